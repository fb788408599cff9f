#!/usr/bin/env python3
"""A real Linux guest as the host of the emulation service's virtio-blk controller: QEMU's vhost-user-blk-pci on
the socket the simulated adapter's topology names, the guest's own virtio_blk driver, the service driven over
JSON-RPC (scripts/rpc.py). The guest checks what its kernel made of the device (sysfs, blockdev) and its O_DIRECT
data; this side checks the bdev's bytes and the controller's counters.

usage: vhost_blk_guest.py SERVICE RPC_PY RUN_SH GUEST_DIR CASE
  CASE malloc   identity, IO on both queues, a driver reset, the controller deleted and created again under
                the live driver (the front-end reconnects), then a second boot reads the data back
  CASE aio      identity, IO judged against the backing file, a resize by RPC seen by the guest
  CASE suspend  suspend and resume by RPC while the guest writes on both queues; nothing is lost
  CASE second   a second QEMU on the socket of the live guest is turned away at once; a resize after it has
                gone still reaches the live guest
  CASE restart  the service is stopped (SIGTERM) and started again under the live guest: no IO thread forced
                out at the stop, the front-end reconnects and the data is intact in the backing file
Exit 0 passed, 1 failed, 77 skipped (QEMU or the guest image cannot be had here).
"""

import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

SERVICE, RPC_PY, RUN_SH, GUEST_DIR, CASE = sys.argv[1:6]
HERE = os.path.dirname(os.path.abspath(__file__))
START_LINE = "QORV_KEST started successfully"
SKIP = 77
QUEUES = 2  # one per guest CPU (the harness boots two)


class Failure(Exception):
    pass


def check(cond, what):
    if not cond:
        raise Failure(what)


class Setup:
    """The service on its own simulator directory, with virtio-blk PF0 served on a vhost-user socket."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="qorv-vhost-", dir="/dev/shm")
        self.sock = os.path.join(self.dir, "spdk.sock")
        self.vhost = os.path.join(self.dir, "vblk0.sock")
        topo = {"managers": [{"name": "kestsim0", "types": ["virtio_blk"],
                              "virtio_blk": [{"pf": 0, "vhost_user_socket": self.vhost}]}]}
        with open(os.path.join(self.dir, "topology.json"), "w") as f:
            json.dump(topo, f)
        self.env = dict(os.environ)
        self.env.update({"KEST_SIM_DIR": os.path.join(self.dir, "sim"),
                         "KEST_SIM_CONFIG": os.path.join(self.dir, "topology.json"),
                         "NVME_KEST_LOGFILE_PATH": os.path.join(self.dir, "service.log"),
                         "KEST_SIM_STRICT": "1"})
        self.err_path = os.path.join(self.dir, "service.err")
        self.proc = None

    def start(self):
        # Appended across restarts: the whole run's lines stay for the checks at the end.
        mark = os.path.getsize(self.err_path) if os.path.exists(self.err_path) else 0
        self.err = open(self.err_path, "a")
        self.proc = subprocess.Popen([SERVICE, "-m", "0x3", "-r", self.sock], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=self.err, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        while START_LINE not in self.stderr()[mark:]:
            check(self.proc.poll() is None and time.monotonic() < deadline, "service did not start")
            time.sleep(0.05)

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def rpc(self, method, params=None):
        cmd = [sys.executable, RPC_PY, "-s", self.sock, method]
        if params is not None:
            cmd += ["--json", json.dumps(params)]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60, stdin=subprocess.DEVNULL)
        check(r.returncode == 0, "%s failed: %s" % (method, r.stderr.strip()))
        return json.loads(r.stdout)

    def controller(self, bdev, serial):
        name = self.rpc("controller_virtio_blk_create",
                        {"emulation_manager": "kestsim0", "pf_id": 0, "bdev_type": "spdk", "bdev": bdev,
                         "num_queues": QUEUES, "serial": serial})
        check(name == "VblkEmu0pf0", "controller name %r" % name)
        return name

    def stats(self):
        bdev = self.rpc("controller_virtio_blk_get_iostat")["controllers"][0]["bdevs"][0]
        return bdev["read_ios"], bdev["write_ios"]

    def queue_descs(self):
        dbg = self.rpc("controller_virtio_blk_get_debugstat", {"name": "VblkEmu0pf0"})["controllers"][0]
        return [q["hw_received_descs"] for q in dbg["queues"]]

    def stop(self):
        """Stops the service as its user does (SIGTERM); its exit status, or None when it had to be killed."""
        if not self.proc:
            return None
        rc = self.proc.poll()
        if rc is None:
            self.proc.terminate()
            try:
                rc = self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                rc = None
        self.err.close()
        self.proc = None
        return rc


FORCED_EXIT = ("did not release its pollers and channels", "destroyed with IO channels still held")


class Guest:
    """One boot of the harness's guest with the vhost-user disk; answers the script's waits with handlers."""

    def __init__(self, setup, env, handlers=None):
        self.setup = setup
        self.handlers = handlers or {}
        n = len([f for f in os.listdir(setup.dir) if f.startswith("guest")])
        self.log = os.path.join(setup.dir, "guest%d.log" % n)
        self.envfile = os.path.join(setup.dir, "vhost.env")
        with open(self.envfile, "w") as f:
            for k, v in env.items():
                f.write("%s=%s\n" % (k, v))

    def run(self):
        fifo = os.path.join(self.setup.dir, "console.in")
        if os.path.exists(fifo):
            os.unlink(fifo)
        os.mkfifo(fifo, 0o600)
        # Opened both ways so neither QEMU's open nor ours blocks; the guest reads what we write.
        console = os.open(fifo, os.O_RDWR)
        env = dict(os.environ)
        env.update({
            "QORV_GUEST_STDIN": fifo,
            # SeaBIOS sets up only the first queue of a virtio disk: its disk services must not be used.
            "QORV_GUEST_APPEND": "edd=off",
            "QORV_GUEST_QEMU_ARGS": " ".join([
                "-object", "memory-backend-memfd,id=mem,size=1G,share=on", "-numa", "node,memdev=mem",
                "-chardev", "socket,id=vu0,path=%s,reconnect=1" % self.setup.vhost,
                "-device", "vhost-user-blk-pci,chardev=vu0,num-queues=%d" % QUEUES]),
        })
        open(self.log, "w").close()
        t0 = time.monotonic()
        proc = subprocess.Popen([RUN_SH, "-d", GUEST_DIR, "-l", self.log, os.path.join(HERE, "vhost_blk.sh"),
                                 self.envfile], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, text=True)
        out = []
        reader = threading.Thread(target=lambda: out.append(proc.stdout.read()))
        reader.start()
        done = 0
        error = None
        while True:
            finished = proc.poll() is not None
            lines = self.lines()
            for line in lines[done:]:
                if line.startswith("VHOST-WAIT ") and error is None:
                    step = line.split()[1]
                    try:
                        self.handlers[step]()
                    except Exception as e:  # the guest is told, then the failure is reported
                        error = e
                    os.write(console, b"go\n" if error is None else b"stop\n")
            done = len(lines)
            if finished:
                break
            time.sleep(0.1)
        reader.join()
        os.close(console)
        self.seconds = time.monotonic() - t0
        self.output = "".join(out)
        if error is not None:
            raise error
        if proc.returncode == SKIP:
            raise SkipGuest(self.output.strip())
        check(proc.returncode == 0 and "VHOST-DONE" in self.lines(),
              "guest failed (status %d):\n%s" % (proc.returncode, self.output))
        return self

    def lines(self):
        """The console's complete lines so far (a line still being written is left for the next look)."""
        with open(self.log, errors="replace") as f:
            return f.read().replace("\r", "").split("\n")[:-1]

    def tagged(self, tag):
        return [l.split()[1:] for l in self.lines() if l.startswith(tag + " ")]

    def data(self):
        """The VHOST-DATA regions: (offset, length, md5)."""
        out = []
        for fields in self.tagged("VHOST-DATA"):
            kv = dict(f.split("=", 1) for f in fields)
            out.append((int(kv["off"]), int(kv["len"]), kv["md5"]))
        return out


class SkipGuest(Exception):
    pass


def file_md5(path, off, length):
    with open(path, "rb") as f:
        f.seek(off)
        return hashlib.md5(f.read(length)).hexdigest()


def guest_env(case, sectors, lbs, serial, **more):
    env = {"CASE": case, "SECTORS": sectors, "LBS": lbs, "SERIAL": serial, "QUEUES": QUEUES}
    env.update(more)
    return env


def case_malloc(s, times):
    blocks, bs, serial = 8192, 4096, "vhost-malloc-01"
    s.rpc("bdev_malloc_create", {"name": "Malloc0", "num_blocks": blocks, "block_size": bs})
    s.controller("Malloc0", serial)
    def both_queues():
        # Both queues took requests: the writers ran on different CPUs.
        descs = s.queue_descs()
        check(len(descs) == QUEUES and all(d > 0 for d in descs), "per-queue descriptors %r" % descs)

    def reconnect():
        both_queues()
        check(s.rpc("controller_virtio_blk_delete", {"name": "VblkEmu0pf0", "force": True}) is True, "delete")
        check(not os.path.exists(s.vhost), "the socket outlived its controller")
        s.controller("Malloc0", serial)

    g = Guest(s, guest_env("write", blocks * bs // 512, bs, serial), {"reconnect": reconnect}).run()
    times.append(g.seconds)
    regions = g.data()
    check(len(regions) == 5, "data regions %r" % regions)
    both_queues()  # of the controller created again
    reads, writes = s.stats()
    check(writes > 0 and reads > 0, "controller counters read %d write %d" % (reads, writes))
    # A second boot, a new connection to the same controller, finds the bytes in the bdev.
    off, length, md5 = regions[0]
    g2 = Guest(s, guest_env("read", blocks * bs // 512, bs, serial, OFF=off, LEN=length)).run()
    times.append(g2.seconds)
    got = g2.tagged("VHOST-DIGEST")
    check(got == [[md5]], "second boot read %r, first wrote %s" % (got, md5))


def aio_file(s, mib):
    path = os.path.join(s.dir, "aio0.img")
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    s.rpc("bdev_aio_create", {"name": "Aio0", "filename": path, "block_size": 512})
    return path


def check_file(path, regions):
    check(regions, "the guest reported no data")
    for off, length, md5 in regions:
        check(file_md5(path, off, length) == md5, "backing file differs at %d+%d" % (off, length))


def resize_under_guest(s, times, serial, new_mib, before=None):
    """A 48 MiB aio disk grown to new_mib by RPC while the guest is live (after `before`, when given): the guest
    sees the new capacity and uses its grown part."""
    path = aio_file(s, 48)
    s.controller("Aio0", serial)

    def resize():
        if before:
            before()
        with open(path, "r+b") as f:
            f.truncate(new_mib << 20)
        s.rpc("bdev_aio_rescan", {"name": "Aio0"})
        listed = s.rpc("controller_virtio_blk_bdev_list", {"name": "VblkEmu0pf0"})["bdev"]
        check(listed["num_blocks"] == (new_mib << 20) // 512, "controller sees %r" % listed)

    g = Guest(s, guest_env("resize", (48 << 20) // 512, 512, serial, NEW_SECTORS=(new_mib << 20) // 512),
              {"resize": resize}).run()
    times.append(g.seconds)
    regions = g.data()
    check(len(regions) == 2 and regions[1][0] + regions[1][1] == new_mib << 20, "regions %r" % regions)
    check_file(path, regions)


def case_aio(s, times):
    resize_under_guest(s, times, "vhost-aio-000000007", 64)


def case_suspend(s, times):
    serial = "vhost-suspend"
    path = aio_file(s, 32)
    s.controller("Aio0", serial)
    held = {}

    def wait_growth(before, what):
        deadline = time.monotonic() + 60
        while sum(s.stats()) <= sum(before):
            check(time.monotonic() < deadline, "no IO %s" % what)
            time.sleep(0.2)

    def suspend():
        # The guest's writers are running: let requests flow, then hold them.
        wait_growth((0, 0), "before the suspension")
        check(s.rpc("controller_virtio_blk_suspend", {"name": "VblkEmu0pf0", "timeout": 60}) is True,
              "suspend did not complete")
        held["at"] = s.stats()
        time.sleep(1.5)
        check(s.stats() == held["at"], "requests taken while suspended: %r -> %r" % (held["at"], s.stats()))
        check(s.rpc("controller_virtio_blk_resume", {"name": "VblkEmu0pf0"}) is True, "resume failed")
        wait_growth(held["at"], "after the resume")

    g = Guest(s, guest_env("suspend", (32 << 20) // 512, 512, serial), {"suspend": suspend}).run()
    times.append(g.seconds)
    check("at" in held, "the guest never reached the suspension")
    check_file(path, g.data())


def second_frontend(s):
    """A second QEMU with the same vhost-user disk, as a user starting a VM on a socket already in use; its exit
    status once the service has turned it away."""
    qemu = shutil.which("qemu-system-x86_64")
    check(qemu, "qemu-system-x86_64 vanished")
    log = os.path.join(s.dir, "second-qemu.log")
    with open(log, "w") as out:
        proc = subprocess.Popen([qemu, "-accel", "tcg", "-S", "-display", "none", "-nodefaults", "-m", "256M",
                                 "-object", "memory-backend-memfd,id=mem,size=256M,share=on",
                                 "-numa", "node,memdev=mem",
                                 "-chardev", "socket,id=vu0,path=%s" % s.vhost,
                                 "-device", "vhost-user-blk-pci,chardev=vu0,num-queues=%d" % QUEUES],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        try:
            rc = proc.wait(120)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            rc = None
    with open(log) as f:
        text = f.read()
    check(rc is not None, "the second front-end was not turned away: QEMU still waits on the socket")
    check(rc != 0, "the second QEMU started on a socket already in use:\n" + text)
    return text


def case_second(s, times):
    def second_came_and_went():
        for _ in range(2):
            second_frontend(s)
        refused = s.stderr().count("a second front-end connected while one is live; refused")
        check(refused == 1, "refusal logged %d times for one live front-end" % refused)

    resize_under_guest(s, times, "vhost-second-0001", 80, second_came_and_went)


def case_restart(s, times):
    serial = "vhost-restart-001"
    mib = 32
    path = aio_file(s, mib)
    s.controller("Aio0", serial)
    stops = []

    def restart():
        # The guest's driver stays live; its QEMU reconnects to the socket the new service opens.
        rc = s.stop()
        text = s.stderr()
        check(rc == 0, "service exit status %r at the restart" % rc)
        for line in FORCED_EXIT:
            check(line not in text, "the stop logged \"%s\"" % line)
        stops.append(rc)
        s.start()
        s.rpc("bdev_aio_create", {"name": "Aio0", "filename": path, "block_size": 512})
        s.controller("Aio0", serial)

    g = Guest(s, guest_env("write", (mib << 20) // 512, 512, serial), {"reconnect": restart}).run()
    times.append(g.seconds)
    check(stops == [0], "the guest never reached the restart")
    regions = g.data()
    check(len(regions) == 5, "data regions %r" % regions)
    check_file(path, regions)


def main():
    cases = {"malloc": case_malloc, "aio": case_aio, "suspend": case_suspend, "second": case_second,
             "restart": case_restart}
    if CASE not in cases:
        print(__doc__)
        return 2
    s = Setup()
    times = []
    try:
        s.start()
        cases[CASE](s, times)
        # The socket's connections end and the controller goes with the service, cleanly.
        rc = s.stop()
        check(rc == 0, "service exit status %r after the guest" % rc)
        for line in FORCED_EXIT:
            check(line not in s.stderr(), "the stop logged \"%s\"" % line)
        print("guest vhost-user %s: passed; guest runs %s s" % (CASE, ", ".join("%.1f" % t for t in times)))
        return 0
    except SkipGuest as e:
        print(e)
        return SKIP
    except Failure as e:
        print("FAIL: %s" % e)
        print("--- service stderr (tail)\n" + "\n".join(s.stderr().splitlines()[-30:]))
        return 1
    finally:
        s.stop()
        if os.environ.get("QORV_KEEP_GUEST_DIR"):
            print("kept " + s.dir)
        else:
            shutil.rmtree(s.dir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
