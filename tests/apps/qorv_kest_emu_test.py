#!/usr/bin/env python3
"""qorv_kest_emu as a user runs it, on the simulated adapter: options and exit statuses, the stop signals, the
JSON-RPC methods over the application's socket (scripts/rpc.py and raw requests judged by Python's json),
hot-plug records checked by a host-side probe, detach with a cooperating or a silent host, and VF changes.

usage: qorv_kest_emu_test.py SERVICE RPC_PY HOST_PROBE [unittest args]
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

SERVICE, RPC_PY, HOST_PROBE = sys.argv[1:4]
START_LINE = "QORV_KEST started successfully"


def strict_loads(text):
    def bad_constant(name):
        raise ValueError("invalid JSON constant " + name)
    return json.loads(text, parse_constant=bad_constant)


class Service:
    """One service process with its own simulator directory, socket and log file."""

    def __init__(self, args=("-m", "0x3"), env=None, topology=None):
        self.dir = tempfile.mkdtemp(prefix="qorv-emu-", dir="/dev/shm")
        self.sock = os.path.join(self.dir, "spdk.sock")
        self.log = os.path.join(self.dir, "service.log")
        self.env = dict(os.environ)
        self.env.update({"KEST_SIM_DIR": os.path.join(self.dir, "sim"), "NVME_KEST_LOGFILE_PATH": self.log,
                         "NVME_KEST_LOG_LEVEL": "INFO", "KEST_SIM_STRICT": "1"})
        self.env.pop("KEST_SIM_CONFIG", None)
        if topology is not None:
            path = os.path.join(self.dir, "topology.json")
            with open(path, "w") as f:
                json.dump(topology, f)
            self.env["KEST_SIM_CONFIG"] = path
        self.env.update(env or {})
        self.args = [SERVICE, *args, "-r", self.sock]
        self.proc = None
        self.err_path = os.path.join(self.dir, "stderr")
        self.out_path = os.path.join(self.dir, "stdout")

    def start(self, wait=True):
        for f in ("err_f", "out_f"):
            if hasattr(self, f):
                getattr(self, f).close()
        self.err_f = open(self.err_path, "w")
        self.out_f = open(self.out_path, "w")
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=self.out_f, stderr=self.err_f)
        if wait:
            deadline = time.monotonic() + 30
            while START_LINE not in self.stderr():
                if self.proc.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("service did not start:\n" + self.stderr())
                time.sleep(0.02)
        return self

    def run(self, timeout=30):
        """Runs to completion (for options that end it at once)."""
        self.start(wait=False)
        self.proc.wait(timeout)
        return self.proc.returncode

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def logtext(self):
        try:
            with open(self.log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def rpc(self, method, params=None, check=True):
        """Through scripts/rpc.py, as a user calls it: the decoded result, or the error object."""
        cmd = [sys.executable, RPC_PY, "-s", self.sock, method]
        if params is not None:
            cmd += ["--json", json.dumps(params)]
        r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
        if r.returncode == 0:
            return strict_loads(r.stdout)
        if check:
            raise AssertionError("%s failed: %s" % (method, r.stderr))
        return None

    def raw(self, requests, replies, timeout=20):
        """Writes raw request texts on one connection and reads `replies` reply lines."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(timeout)
        s.connect(self.sock)
        try:
            for r in requests:
                s.sendall(r.encode() if isinstance(r, str) else r)
            buf = b""
            out = []
            while len(out) < replies:
                chunk = s.recv(1 << 20)
                if not chunk:
                    break
                buf += chunk
                while b"\n" in buf:
                    line, buf = buf.split(b"\n", 1)
                    out.append(strict_loads(line.decode()))
            return out
        finally:
            s.close()

    def call(self, method, params=None, req_id=1):
        """One request with a raw envelope; the whole reply object."""
        req = {"jsonrpc": "2.0", "method": method, "id": req_id}
        if params is not None:
            req["params"] = params
        return self.raw([json.dumps(req)], 1)[0]

    def stop(self, sig=signal.SIGINT, timeout=60):
        self.proc.send_signal(sig)
        self.proc.wait(timeout)
        return self.proc.returncode

    def close(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for f in ("err_f", "out_f"):
            if hasattr(self, f):
                getattr(self, f).close()
        shutil.rmtree(self.dir, ignore_errors=True)


def probe(svc, *args, check=True):
    r = subprocess.run([HOST_PROBE, *args], capture_output=True, text=True, env=svc.env, timeout=60)
    if check and r.returncode != 0:
        raise AssertionError("host_probe %s: %s %s" % (args, r.stdout, r.stderr))
    return strict_loads(r.stdout) if r.stdout.strip() else None


class ServiceTest(unittest.TestCase):
    def service(self, **kw):
        svc = Service(**kw)
        self.addCleanup(svc.close)
        return svc


class Lifecycle(ServiceTest):
    def test_stop_signals_end_in_order_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGPIPE):
            with self.subTest(sig=sig.name):
                svc = self.service().start()
                methods = set(svc.rpc("rpc_get_methods"))
                for m in ("rpc_get_methods", "spdk_get_version", "bdev_malloc_create", "emulation_managers_list",
                          "emulation_functions_list", "controller_list", "emulation_device_attach",
                          "emulation_device_detach", "qorv_kest_params_list", "mempool_get_debugstat",
                          "controller_virtio_blk_create", "controller_virtio_fs_delete", "storage_admin",
                          "network_admin"):
                    self.assertIn(m, methods)
                managers = svc.rpc("emulation_managers_list")
                self.assertEqual(managers, [{"emulation_manager": "kestsim0", "hotplug_support": True,
                                             "supported_types": ["nvme", "virtio_blk", "virtio_fs"]}])
                funcs = svc.rpc("emulation_functions_list")
                self.assertEqual([(f["emulation_type"], f["pf_index"], f["num_vfs"]) for f in funcs],
                                 [("nvme", 0, 4), ("nvme", 1, 4), ("virtio_blk", 0, 0), ("virtio_blk", 1, 0),
                                  ("virtio_fs", 0, 0)])
                self.assertEqual(svc.stop(sig), 0, svc.stderr())
                err = svc.stderr()
                self.assertLess(err.index(START_LINE), err.index("Exiting..."))
                self.assertFalse(os.path.exists(svc.sock), "the socket is removed at stop")

    def test_orderly_stops_never_force_io_threads_out(self):
        # Two cores give IO threads; an NVMe controller with a namespace and a virtio-blk controller hold their
        # pollers and bdev channels there until the stop has destroyed them. The stop is repeated because the
        # fault it guards against shows on some stops only.
        forced = ("did not release its pollers and channels", "destroyed with IO channels still held")
        for round_ in range(8):
            with self.subTest(round=round_):
                svc = self.service(args=("-m", "0x3")).start()
                svc.rpc("bdev_malloc_create", {"name": "Malloc0", "num_blocks": 8192, "block_size": 512})
                svc.rpc("bdev_malloc_create", {"name": "Malloc1", "num_blocks": 8192, "block_size": 512})
                nqn = "nqn.2021-06.qorv.kest:stop:%d" % round_
                svc.rpc("subsystem_nvme_create", {"nqn": nqn, "serial_number": "STOP%04d" % round_,
                                                  "model_number": "stop test"})
                svc.rpc("controller_nvme_create", {"nqn": nqn, "emulation_manager": "kestsim0", "pf_id": 0,
                                                   "nr_io_queues": 4})
                svc.rpc("controller_nvme_namespace_attach", {"ctrl": "NvmeEmu0pf0", "nsid": 1,
                                                             "bdev_type": "spdk", "bdev": "Malloc0"})
                self.assertEqual(vblk(svc, 0, "Malloc1", num_queues=2)["result"], "VblkEmu0pf0")
                self.assertEqual(len(svc.rpc("controller_list")), 2)
                self.assertEqual(svc.stop(signal.SIGTERM), 0, svc.stderr())
                text = svc.stderr() + svc.stdout() + svc.logtext()
                self.assertIn("Exiting...", text)
                for line in forced:
                    self.assertNotIn(line, text)

    def test_second_stop_signal_is_absorbed(self):
        svc = self.service().start()
        svc.proc.send_signal(signal.SIGTERM)
        time.sleep(0.05)
        try:
            svc.proc.send_signal(signal.SIGINT)
        except ProcessLookupError:
            pass
        svc.proc.wait(60)
        self.assertEqual(svc.proc.returncode, 0, svc.stderr())
        self.assertEqual(svc.stderr().count("Exiting..."), 1)

    def test_exit_statuses_before_serving(self):
        cases = [
            # (name, args, env, topology, status, stream and text)
            ("help", ["-h"], {}, None, 0, ("out", "options:")),
            ("bad option", ["--no-such-option"], {}, None, 2, None),
            ("logger", [], {"NVME_KEST_LOGFILE_PATH": "/nonexistent-dir/x/service.log"}, None, 1, None),
            ("no manager", ["-m", "0x1"], {}, {"managers": [], "rdma_devices": [{"name": "kestrdma0"}]}, 255,
             ("err", "Failed to start QORV_KEST")),
        ]
        for name, args, env, topo, status, text in cases:
            with self.subTest(name):
                svc = self.service(args=args, env=env, topology=topo)
                rc = svc.run()
                self.assertEqual(rc, status, svc.stderr() + svc.stdout())
                if text:
                    self.assertIn(text[1], svc.stdout() if text[0] == "out" else svc.stderr())
                if name in ("help", "bad option"):
                    # Nothing started: no function file was made and SPDK never came up.
                    self.assertFalse(os.path.exists(svc.env["KEST_SIM_DIR"]))
                    self.assertNotIn("Total cores available", svc.stderr())
                if name == "no manager":
                    self.assertIn("No emulation managers detected", svc.logtext())
                    # The service's own lines name its unit, level and line: "ERR::qorv_kest_spdk:N:: text".
                    self.assertRegex(svc.logtext(),
                                     r"\] ERR::qorv_kest_spdk:\d+:: Failed to init emulation managers list\n")


class Methods(ServiceTest):
    def test_parameter_conventions_table(self):
        svc = self.service(args=("-m", "0x1")).start()
        invalid = (-32602, "Invalid parameters")
        no_params = (-32602, "No parameters required")
        rows = [
            # (method, params, expected error or None for a result)
            ("qorv_kest_params_list", {}, no_params),
            ("qorv_kest_params_list", [], no_params),
            ("qorv_kest_params_list", None, None),
            ("emulation_managers_list", {}, no_params),
            ("emulation_functions_list", [], no_params),
            ("controller_list", {"x": 1}, no_params),
            ("controller_list", None, None),
            ("mempool_get_debugstat", {}, (-32600, "Memory pool is not created")),
            ("emulation_device_attach", None, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "nvme", "bogus": 1},
             invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "nvme", "total_vf": "2"},
             invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                         "queue_depth": 70000}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                         "queue_depth": 1}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                         "version": "1.4"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "scsi"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "nosuch0", "device_type": "nvme"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "nvme", "total_vf": 9},
             invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "virtio_blk",
                                         "bdev_type": "spdk"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "virtio_blk",
                                         "bdev_type": "none", "bdev": "Malloc0"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "virtio_fs",
                                         "bdev_type": "spdk"}, invalid),
            ("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "virtio_blk",
                                         "queue_depth": 512}, invalid),
            ("emulation_device_detach", {"emulation_manager": "kestsim0"}, invalid),
            ("emulation_device_detach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                         "pci_index": 0}, invalid),
            ("emulation_device_detach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                         "pci_index": 7}, invalid),
        ]
        for i, (method, params, want) in enumerate(rows):
            with self.subTest(method=method, params=params):
                reply = svc.call(method, params, req_id=i + 100)
                self.assertEqual(reply.get("jsonrpc"), "2.0")
                self.assertEqual(reply["id"], i + 100)
                if want is None:
                    self.assertIn("result", reply)
                else:
                    self.assertEqual((reply["error"]["code"], reply["error"]["message"]), want, reply)
        # A string id comes back as it was; "params": null counts as absent.
        reply = svc.raw(['{"jsonrpc":"2.0","method":"qorv_kest_params_list","params":null,"id":"abc"}'], 1)[0]
        self.assertEqual(reply["id"], "abc")
        self.assertIn("MEM_POOL_SIZE=0", reply["result"])
        # A notification gets no reply: the next reply on the connection is the later request's.
        replies = svc.raw(['{"jsonrpc":"2.0","method":"controller_list"}',
                           '{"jsonrpc":"2.0","method":"controller_list","id":5}'], 1)
        self.assertEqual(replies, [{"jsonrpc": "2.0", "id": 5, "result": []}])
        self.assertEqual(svc.stop(), 0)

    def test_params_list_through_rpc_py(self):
        svc = self.service(args=("-m", "0x1"), env={"MEM_POOL_SIZE": "0"}).start()
        params = svc.rpc("qorv_kest_params_list")
        for p in ("MEM_POOL_SIZE=0", "NVME_SGL_SUPP=1", "NVME_FW_SUPP=0", "KEST_DMA_Q_OPMODE=0"):
            self.assertIn(p, params)
        self.assertTrue(all(isinstance(p, str) and len(p) <= 63 for p in params))
        self.assertEqual(svc.stop(), 0)

    def test_mempool_debugstat_per_thread_slot(self):
        counters = ["chunks", "chunks_alloc", "chunks_free", "alloc", "async", "immediate", "cancel", "free",
                    "error", "nomem", "quota"]
        for mask, threads in (("0x1", 1), ("0x3", 2)):
            with self.subTest(mask=mask):
                svc = self.service(args=("-m", mask), env={"MEM_POOL_SIZE": str(16 << 20)}).start()
                reply = svc.raw(['{"jsonrpc":"2.0","method":"mempool_get_debugstat","id":1}'], 1)[0]
                # Key order matters here: read the pairs as they come.
                text = json.dumps(reply["result"])
                pairs = json.loads(text, object_pairs_hook=lambda kv: kv)
                slots = pairs[0][1]
                self.assertEqual(len(slots), threads + 1)
                for i, slot in enumerate(slots):
                    self.assertEqual([k for k, _ in slot], ["id"] + counters)
                    self.assertEqual(slot[0][1], i - 1)
                    self.assertTrue(all(isinstance(v, int) and v >= 0 for _, v in slot[1:]))
                self.assertEqual(svc.stop(), 0)


class SharedSimDir(ServiceTest):
    def test_second_service_is_refused_a_function_the_first_serves(self):
        first = self.service(args=("-m", "0x1")).start()
        second = self.service(args=("-m", "0x1"), env={"KEST_SIM_DIR": first.env["KEST_SIM_DIR"]}).start()
        sub = {"nqn": "nqn.2024-01.test:shared", "serial_number": "S1", "model_number": "M1"}
        for svc in (first, second):
            svc.rpc("subsystem_nvme_create", sub)
        ctrl = {"nqn": sub["nqn"], "emulation_manager": "kestsim0", "pf_id": 0}
        self.assertEqual(first.rpc("controller_nvme_create", ctrl)["name"], "NvmeEmu0pf0")
        reply = second.call("controller_nvme_create", ctrl)
        self.assertEqual(reply.get("error"), {"code": -32602, "message": "Invalid parameters"}, reply)
        said = second.stderr()
        self.assertIn("served by another emulation process (pid %d)" % first.proc.pid, said)
        self.assertIn("KEST_SIM_DIR " + first.env["KEST_SIM_DIR"], said)
        # Another function is the second service's to serve; the first's goes when the first stops.
        ctrl1 = dict(ctrl, pf_id=1)
        self.assertEqual(second.rpc("controller_nvme_create", ctrl1)["name"], "NvmeEmu0pf1")
        self.assertEqual(first.stop(), 0)
        self.assertEqual(second.rpc("controller_nvme_create", ctrl)["name"], "NvmeEmu0pf0")
        self.assertEqual(second.stop(), 0)


class HotPlug(ServiceTest):
    def attach(self, svc, **params):
        params.setdefault("emulation_manager", "kestsim0")
        return svc.rpc("emulation_device_attach", params)

    def test_nvme_attach_records(self):
        svc = self.service().start()
        cases = [
            # (params, mqes, (major, minor, tertiary), vendor id)
            ({}, 63, (1, 3, 0), 0xfffe),
            ({"queue_depth": 128, "version": "1.4.0", "vid": 0x1234, "ssid": 7, "ssvid": 9}, 127, (1, 4, 0), 0x1234),
        ]
        for i, (params, mqes, vs, vid) in enumerate(cases):
            with self.subTest(params=params):
                r = self.attach(svc, device_type="nvme", **params)
                self.assertEqual(r, {"emulation_manager": "kestsim0", "emulation_type": "nvme",
                                     "pci_type": "physical function", "pci_index": 2 + i})
                regs = probe(svc, "nvme-regs", "kestsim0/pf%d" % (2 + i))
                self.assertEqual(regs["mqes"], mqes)
                self.assertEqual((regs["cqr"], regs["to"], regs["css_nvm"], regs["mpsmin"], regs["mpsmax"]),
                                 (1, 255, True, 0, 4))
                self.assertEqual((regs["vs_major"], regs["vs_minor"], regs["vs_tertiary"]), vs)
                self.assertEqual((regs["device_id"], regs["vendor_id"], regs["class_code"]), (0x6001, vid, 0x010802))
                self.assertEqual((regs["subsys_id"], regs["subsys_vendor_id"]),
                                 (params.get("ssid", 0), params.get("ssvid", 0)))
                self.assertEqual((regs["num_msix"], regs["hot_plugged"]), (2, 1))
        listed = [f for f in svc.rpc("emulation_functions_list") if f["hotplugged"]]
        self.assertEqual([(f["emulation_type"], f["pf_index"]) for f in listed], [("nvme", 2), ("nvme", 3)])
        self.assertEqual(svc.stop(), 0)

    def test_virtio_attach_records(self):
        svc = self.service().start()
        cases = [
            # (device_type, kind, params, pf index, sr_iov)
            ("virtio_blk", "blk", {"vid": 0x1234}, 2, False),
            ("virtio_blk", "blk", {"total_vf": 1, "bdev_type": "spdk", "bdev": "NoSuchBdev"}, 3, True),
            ("virtio_fs", "fs", {"bdev_type": "none", "total_vf": 0}, 1, False),
        ]
        for dtype, kind, params, index, sr_iov in cases:
            with self.subTest(dtype=dtype, params=params):
                r = self.attach(svc, device_type=dtype, **params)
                self.assertEqual(r["pci_index"], index)
                regs = probe(svc, "virtio-regs", "kestsim0/pf%d" % index, kind)
                self.assertEqual(regs["device_id"], regs["expected_device_id"])
                self.assertEqual((regs["vendor_id"], regs["class_code"]), (0x1af4, 0x018000))
                self.assertEqual(regs["subsys_id"], 0x6002 if kind == "blk" else 0x6004)
                self.assertEqual(regs["subsys_vendor_id"], 0xfffe)
                self.assertTrue(regs["access_platform"])
                self.assertTrue(regs["version_1"])
                self.assertEqual(regs["sr_iov"], sr_iov)
                if kind == "blk":
                    self.assertEqual((regs["blk_size_max"], regs["blk_seg_max"], regs["blk_blk_size"]),
                                     (True, True, True))
        self.assertEqual(svc.stop(), 0)

    def test_detach_without_controller(self):
        svc = self.service().start()
        self.attach(svc, device_type="nvme")
        reply = svc.call("emulation_device_detach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                                    "pci_index": 2})
        self.assertEqual(reply["error"]["code"], -32602, "no controller and no force")
        bdf = [f["pci_bdf"] for f in svc.rpc("emulation_functions_list") if f["hotplugged"]][0]
        t0 = time.monotonic()
        reply = svc.call("emulation_device_detach", {"emulation_manager": "kestsim0", "device_type": "nvme",
                                                    "pci_bdf": bdf, "force": True})
        self.assertEqual(reply.get("result"), True, reply)
        # answered without waiting out the 10 s unplug time-out of a silent host
        self.assertLess(time.monotonic() - t0, 9)
        self.assertEqual(probe(svc, "state", "kestsim0/pf2", "nvme")["plugged"], 0)
        self.assertNotIn(2, [f["pf_index"] for f in svc.rpc("emulation_functions_list")
                             if f["emulation_type"] == "nvme"])
        self.assertEqual(svc.stop(), 0)


class HostIO:
    """A host doing IO on a virtio-blk function in its own process (host library)."""

    def __init__(self, svc, fn, seconds, keep=False):
        args = [HOST_PROBE, "vblk-io", fn, str(seconds)] + (["keep"] if keep else [])
        self.proc = subprocess.Popen(args, env=svc.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if line.strip() != "open":
            raise AssertionError("host could not open %s: %s %s" % (fn, line, self.proc.stderr.read()))

    def result(self, timeout=120):
        out, err = self.proc.communicate(timeout=timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return strict_loads(out.strip().splitlines()[-1])


def vblk(svc, pf, bdev="Malloc0", **extra):
    params = {"emulation_manager": "kestsim0", "pf_id": pf, "bdev_type": "spdk", "bdev": bdev}
    params.update(extra)
    return svc.call("controller_virtio_blk_create", {k: v for k, v in params.items() if v is not None})


class Virtio(ServiceTest):
    def test_virtio_blk_life_cycle_under_host_io(self):
        svc = self.service(args=("-m", "0x3")).start()
        self.assertEqual(svc.call("bdev_malloc_create", {"name": "Malloc0", "num_blocks": 32768,
                                                         "block_size": 512})["result"], "Malloc0")
        self.assertEqual(vblk(svc, 0)["result"], "VblkEmu0pf0")
        for again in ({"pf_id": 0}, {"pf_id": -1, "pci_bdf": "0000:20:00.0"}):
            params = {"emulation_manager": "kestsim0", "bdev_type": "none", **again}
            self.assertEqual(svc.call("controller_virtio_blk_create", params)["error"]["code"], -32602)
        name = {"name": "VblkEmu0pf0"}
        host = HostIO(svc, "kestsim0/pf0", 6)
        listed = svc.rpc("controller_list")
        self.assertEqual([(c["name"], c["type"], c["pci_bdf"]) for c in listed],
                         [("VblkEmu0pf0", "virtio_blk", "0000:20:00.0")])
        self.assertEqual(svc.rpc("controller_virtio_blk_bdev_list", name)["bdev"],
                         {"bdev": "Malloc0", "bdev_type": "spdk", "block_size": 512, "num_blocks": 32768,
                          "kest-direct": False})
        # The driver is up: a delete without force is refused and the controller keeps running.
        reply = svc.call("controller_virtio_blk_delete", name)
        self.assertEqual(reply["error"], {"code": -32600, "message": "Emulation cannot be deleted"})
        reply = svc.call("controller_virtio_blk_bdev_detach", name)
        self.assertEqual(reply["error"]["code"], -32602)
        time.sleep(0.5)
        stats = svc.rpc("controller_virtio_blk_get_iostat")["controllers"]
        self.assertEqual([c["name"] for c in stats], ["VblkEmu0pf0"])
        bdev = stats[0]["bdevs"][0]
        self.assertEqual(list(bdev)[:2], ["bdev_name", "read_ios"])
        self.assertEqual(len(bdev), 17)
        self.assertGreater(bdev["write_ios"], 0)
        dbg = svc.rpc("controller_virtio_blk_get_debugstat", name)["controllers"]
        self.assertEqual(list(dbg[0]), ["name", "global", "queues"])
        self.assertGreaterEqual(len(dbg[0]["queues"]), 1)
        state_file = os.path.join(svc.dir, "vblk.state")
        self.assertIs(svc.rpc("controller_virtio_blk_suspend", {"name": "VblkEmu0pf0", "timeout": 20}), True)
        self.assertIs(svc.rpc("controller_virtio_blk_state", {"name": "VblkEmu0pf0", "save": state_file}), True)
        self.assertGreater(os.path.getsize(state_file), 0)
        self.assertIs(svc.rpc("controller_virtio_blk_state",
                              {"name": "VblkEmu0pf0", "save": state_file + ".2", "restore": "/nonexistent"}), True)
        self.assertTrue(os.path.exists(state_file + ".2"), "with both paths only save runs")
        self.assertIs(svc.rpc("controller_virtio_blk_state", {"name": "VblkEmu0pf0", "restore": state_file}), True)
        self.assertIs(svc.rpc("controller_virtio_blk_state", name), True)
        self.assertIs(svc.rpc("controller_virtio_blk_resume", name), True)
        self.assertIs(svc.rpc("controller_virtio_blk_lm_enable", {"name": "VblkEmu0pf0", "lm_channel_name": "lm0"}),
                      True)
        self.assertIs(svc.rpc("controller_virtio_blk_lm_disable", name), True)
        io = host.result()
        self.assertEqual((io["errors"], io["mismatches"]), (0, 0), io)
        self.assertGreater(io["ios"], 0)
        # The host has let go: the delete goes through and answers once the controller is gone.
        self.assertIs(svc.rpc("controller_virtio_blk_delete", name), True)
        self.assertEqual(svc.rpc("controller_list"), [])
        self.assertIn("Controller VblkEmu0pf0 was destroyed", svc.stderr())
        self.assertEqual(svc.stop(), 0)

    def test_kinds_names_and_suspended_delete(self):
        svc = self.service(args=("-m", "0x1")).start()
        svc.call("bdev_malloc_create", {"name": "Malloc0", "num_blocks": 2048, "block_size": 512})
        fs = svc.call("controller_virtio_fs_create", {"emulation_manager": "kestsim0", "pf_id": 0,
                                                      "bdev_type": "none", "tag": "fs0"})
        self.assertEqual(fs["result"], "VfsEmu0pf0")
        rows = [
            ("controller_virtio_blk_create", {"emulation_manager": "kestsim0", "pf_id": 1, "bdev_type": "none",
                                              "mem": "huge"}, -32602),
            ("controller_virtio_blk_create", {"emulation_manager": "kestsim0", "pf_id": 1, "bdev_type": "spdk"},
             -32602),
            ("controller_virtio_blk_create", {"emulation_manager": "kestsim0", "pf_id": 1, "bdev_type": "none",
                                              "bdev": "Malloc0"}, -32602),
            ("controller_virtio_blk_create", {"emulation_manager": "kestsim0", "pf_id": 9, "bdev_type": "none"},
             -32602),
            ("controller_virtio_fs_create", {"emulation_manager": "kestsim0", "pf_id": 0, "bdev_type": "none",
                                             "tag": "fs1"}, -32602),
            ("controller_virtio_fs_create", {"emulation_manager": "kestsim0", "pf_id": 0, "bdev_type": "spdk",
                                             "tag": "fs1"}, -32602),
            ("controller_virtio_blk_suspend", {"name": "VfsEmu0pf0"}, -32602),
            ("controller_virtio_blk_resume", {"name": "NoSuchEmu0pf0"}, -32602),
            ("controller_virtio_blk_bdev_list", {"name": "VfsEmu0pf0"}, -32602),
            ("controller_virtio_blk_bdev_attach", {"name": "VfsEmu0pf0", "bdev_type": "spdk", "bdev": "Malloc0"},
             -32602),
            ("controller_virtio_blk_state", {"name": "VfsEmu0pf0"}, -32602),
            ("controller_virtio_blk_lm_enable", {"name": "VfsEmu0pf0"}, -32602),
            ("controller_virtio_blk_delete", {"name": "VfsEmu0pf0"}, -32602),
            ("controller_virtio_fs_delete", {"name": "VfsEmu0pf0", "force": "yes"}, -32602),
            ("controller_virtio_blk_get_debugstat", {"name": "NoSuchEmu0pf0"}, -32602),
            ("controller_virtio_blk_get_debugstat", {"name": ""}, -32602),
        ]
        for method, params, code in rows:
            with self.subTest(method=method, params=params):
                self.assertEqual(svc.call(method, params)["error"]["code"], code)
        self.assertEqual(svc.rpc("controller_virtio_blk_get_iostat"), {"controllers": []})
        self.assertEqual(svc.rpc("controller_virtio_blk_get_debugstat", {"name": "VfsEmu0pf0"}),
                         {"controllers": []})
        # mem "static" means no pool; without a host the controller is stopped, so suspend answers true.
        self.assertEqual(vblk(svc, 1, bdev_type="none", bdev=None, mem="static")["result"], "VblkEmu0pf1")
        self.assertEqual(svc.rpc("controller_virtio_blk_bdev_list", {"name": "VblkEmu0pf1"}),
                         {"name": "VblkEmu0pf1", "bdev": {}})
        # An empty name selects every virtio-blk controller for iostat, none for debugstat (refused above).
        self.assertEqual(svc.rpc("controller_virtio_blk_get_iostat", {"name": ""}),
                         {"controllers": [{"name": "VblkEmu0pf1", "bdevs": []}]})
        self.assertIs(svc.rpc("controller_virtio_blk_suspend", {"name": "VblkEmu0pf1", "timeout": 0}), True)
        self.assertEqual(svc.rpc("controller_virtio_blk_bdev_attach",
                                 {"name": "VblkEmu0pf1", "bdev_type": "spdk", "bdev": "Malloc0"}), "VblkEmu0pf1")
        self.assertEqual(svc.rpc("controller_virtio_blk_bdev_detach", {"name": "VblkEmu0pf1"}), "VblkEmu0pf1")
        self.assertIs(svc.rpc("controller_virtio_blk_delete", {"name": "VblkEmu0pf1"}), True)
        # Stopping with a controller left: its teardown line comes before the service ends.
        self.assertEqual(svc.stop(signal.SIGTERM), 0)
        err = svc.stderr()
        self.assertLess(err.index("Controller VfsEmu0pf0 was destroyed"), err.index("Exiting..."))

    def test_client_leaving_before_a_deferred_reply(self):
        svc = self.service(args=("-m", "0x1")).start()
        svc.call("bdev_malloc_create", {"name": "Malloc0", "num_blocks": 2048, "block_size": 512})
        vblk(svc, 0)
        host = HostIO(svc, "kestsim0/pf0", 4, keep=True)
        # The suspend waits for the host's requests; the client is gone before its answer is written.
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(svc.sock)
        s.sendall(b'{"jsonrpc":"2.0","method":"controller_virtio_blk_suspend",'
                  b'"params":{"name":"VblkEmu0pf0","timeout":1},"id":1}')
        s.close()
        time.sleep(1.5)
        self.assertIsNone(svc.proc.poll(), "the service must outlive the client")
        self.assertIs(svc.rpc("controller_virtio_blk_resume", {"name": "VblkEmu0pf0"}), True)
        host.result()
        # The host left its driver up: only a forced delete goes through.
        self.assertEqual(svc.call("controller_virtio_blk_delete", {"name": "VblkEmu0pf0"})["error"]["code"],
                         -32600)
        self.assertIs(svc.rpc("controller_virtio_blk_delete", {"name": "VblkEmu0pf0", "force": True}), True)
        self.assertEqual(svc.rpc("controller_list"), [])
        self.assertEqual(svc.stop(signal.SIGPIPE), 0)


class Detach(ServiceTest):
    def hotplug_vblk(self, svc):
        r = svc.rpc("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "virtio_blk"})
        pf = r["pci_index"]
        self.assertEqual(vblk(svc, pf, bdev_type="none", bdev=None)["result"], "VblkEmu0pf%d" % pf)
        return pf

    def detach(self, svc, pf, **extra):
        return {"emulation_manager": "kestsim0", "device_type": "virtio_blk", "pci_index": pf, **extra}

    def test_cooperating_host(self):
        svc = self.service().start()
        pf = self.hotplug_vblk(svc)
        fn = "kestsim0/pf%d" % pf
        host = HostIO(svc, fn, 2, keep=True)
        host.result()
        acker = subprocess.Popen([HOST_PROBE, "ack-unplug", fn, "blk", "20000"], env=svc.env,
                                 stdout=subprocess.PIPE, text=True)
        reply = svc.call("emulation_device_detach", self.detach(svc, pf))
        self.assertIs(reply.get("result"), True, reply)
        acker.communicate(timeout=30)
        err = svc.stderr()
        # true comes only after the controller was destroyed and the function unplugged.
        self.assertLess(err.index("Controller VblkEmu0pf%d was destroyed" % pf), err.index("is detached"))
        self.assertEqual(svc.rpc("controller_list"), [])
        self.assertEqual(probe(svc, "state", fn, "blk")["plugged"], 0)
        self.assertEqual(svc.stop(), 0)

    def test_silent_host_and_second_request(self):
        svc = self.service().start()
        pf = self.hotplug_vblk(svc)
        fn = "kestsim0/pf%d" % pf
        HostIO(svc, fn, 1, keep=True).result()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(40)
        s.connect(svc.sock)
        t0 = time.monotonic()
        s.sendall(json.dumps({"jsonrpc": "2.0", "method": "emulation_device_detach", "id": 1,
                              "params": self.detach(svc, pf)}).encode())
        time.sleep(0.3)
        # A second request while the first waits is refused; the first keeps waiting.
        second = svc.call("emulation_device_detach", self.detach(svc, pf))
        self.assertEqual(second["error"]["code"], -32602)
        buf = b""
        while b"\n" not in buf:
            buf += s.recv(65536)
        s.close()
        first = strict_loads(buf.decode())
        self.assertEqual(first["error"], {"code": -32603, "message": "Failed to detach PCI function"})
        self.assertGreater(time.monotonic() - t0, 8)
        self.assertEqual([c["name"] for c in svc.rpc("controller_list")], ["VblkEmu0pf%d" % pf])
        self.assertEqual(probe(svc, "state", fn, "blk")["plugged"], 1)
        self.assertEqual(svc.stop(), 0)

    def test_virtio_vf_change_and_detach_with_vf_controllers(self):
        svc = self.service().start()
        r = svc.rpc("emulation_device_attach", {"emulation_manager": "kestsim0", "device_type": "virtio_blk",
                                                "total_vf": 2})
        pf = r["pci_index"]
        fn = "kestsim0/pf%d" % pf
        self.assertEqual(vblk(svc, pf, bdev_type="none", bdev=None)["result"], "VblkEmu0pf%d" % pf)
        # The host enables two VFs: the PF's controller follows with a rescan.
        probe(svc, "set-vfs", fn, "blk", "2")
        deadline = time.monotonic() + 60
        while True:
            funcs = [f for f in svc.rpc("emulation_functions_list")
                     if f["emulation_type"] == "virtio_blk" and f["pf_index"] == pf]
            if funcs and funcs[0]["num_vfs"] == 2:
                break
            self.assertLess(time.monotonic(), deadline, svc.logtext()[-3000:])
            time.sleep(0.05)
        vf = svc.call("controller_virtio_blk_create", {"emulation_manager": "kestsim0", "pf_id": pf, "vf_id": 1,
                                                      "bdev_type": "none"})
        self.assertEqual(vf["result"], "VblkEmu0pf%dvf1" % pf)
        # Its VF still has a controller: the PF cannot go.
        reply = svc.call("emulation_device_detach", self.detach(svc, pf, force=True))
        self.assertEqual(reply["error"]["code"], -32602)
        self.assertIn("VblkEmu0pf%dvf1" % pf, [c["name"] for c in svc.rpc("controller_list")])
        # Fewer VFs: the VF controllers go, then the rescan.
        probe(svc, "set-vfs", fn, "blk", "1")
        deadline = time.monotonic() + 60
        while "VblkEmu0pf%dvf1" % pf in [c["name"] for c in svc.rpc("controller_list")]:
            self.assertLess(time.monotonic(), deadline, svc.logtext()[-3000:])
            time.sleep(0.05)
        self.assertIn("Deleting VF controller VblkEmu0pf%dvf1" % pf, svc.logtext())
        self.assertEqual(svc.stop(), 0)

    def test_placeholder_at_start_finishes_the_unplug(self):
        svc = self.service().start()
        pf = self.hotplug_vblk(svc)
        fn = "kestsim0/pf%d" % pf
        HostIO(svc, fn, 1, keep=True).result()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.connect(svc.sock)
        s.sendall(json.dumps({"jsonrpc": "2.0", "method": "emulation_device_detach", "id": 1,
                              "params": self.detach(svc, pf)}).encode())
        deadline = time.monotonic() + 60
        while probe(svc, "state", fn, "blk")["hotplug_state"] != 2:
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        # The service dies mid-unplug; the next run finds the function still plugged, unplug requested.
        svc.proc.kill()
        svc.proc.wait()
        s.close()
        os.unlink(svc.sock)
        svc.start()
        self.assertIn("Created dummy controller for hotplug function", svc.logtext())
        # Only the PF left mid-unplug got one; it stays while the host's driver still reports ready.
        self.assertEqual([c["name"] for c in svc.rpc("controller_list")], ["VblkEmu0pf%d" % pf])
        probe(svc, "ack-unplug", fn, "blk", "100", check=False)
        deadline = time.monotonic() + 60
        while probe(svc, "state", fn, "blk")["plugged"] != 0:
            self.assertLess(time.monotonic(), deadline, svc.logtext()[-2000:])
            time.sleep(0.05)
        self.assertEqual(svc.rpc("controller_list"), [])
        self.assertEqual(svc.stop(), 0)


def load_rpc_py():
    import importlib.util
    spec = importlib.util.spec_from_file_location("rpc_py", RPC_PY)
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    return mod


SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(RPC_PY)), ".."))
SYSTEM_DIRS = ("manager", "spdk_backend", "nvme", "apps")
# How the service's decoders read a member, by the decoder function (or the table's own macro).
DECODED_AS = {"spdk_json_decode_string": "string", "spdk_json_decode_int32": "int", "spdk_json_decode_uint16": "int",
              "spdk_json_decode_uint32": "int", "decode_opt_u32": "int", "spdk_json_decode_bool": "bool",
              "spdk_decode_args_list": "strings", "NET_STR": "string", "NET_INT": "int", "NET_LIST": "strings"}


def system_sources():
    import glob
    for d in SYSTEM_DIRS:
        for path in sorted(glob.glob(os.path.join(SOURCE, d, "**", "*.cc"), recursive=True)):
            with open(path) as f:
                yield path, f.read()


def decoder_tables(text):
    """name -> {member: (type, required)} of every object decoder table in a source text."""
    import re
    tables = {}
    for m in re.finditer(r"spdk_json_object_decoder\s+(\w+)\[\]\s*=\s*\{(.*?)\n\};", text, re.S):
        members = {}
        for e in re.finditer(r'\{"(\w+)",\s*offsetof\([^)]*\),\s*(\w+),\s*(true|false)\}', m.group(2)):
            if e.group(2) in DECODED_AS:  # other decoders read no method's parameters (the tunnel's envelope)
                members[e.group(1)] = (DECODED_AS[e.group(2)], e.group(3) == "false")
        for e in re.finditer(r"\b(NET_STR|NET_INT|NET_LIST)\((\w+)\)", m.group(2)):
            members[e.group(2)] = (DECODED_AS[e.group(1)], False)
        tables[m.group(1)] = members
    return tables


def function_body(text, name):
    import re
    m = re.search(r"\n(?:static )?[\w*]+ \**" + name + r"\([^)]*\)\n\{\n(.*?)\n\}\n", text, re.S)
    return m.group(1) if m else ""


def method_decoders():
    """method -> the members its handler decodes, from the tables the handler (or a function it hands its
    parameters to) names."""
    import re
    sources = dict(system_sources())
    text = "\n".join(sources.values())
    tables = decoder_tables(text)

    def used_in(body):
        return [t for t in tables if re.search(r"\b" + t + r"\b", body)]

    out = {}
    for m in re.finditer(r'SPDK_RPC_REGISTER\("(\w+)",\s*(\w+)', text):
        body = function_body(text, m.group(2))
        used = used_in(body)
        if not used:  # one level down: the functions the handler names
            for name in sorted(set(re.findall(r"\b([a-z_]\w*)\b", body))):
                used += used_in(function_body(text, name))
        members = {}
        for t in used:
            members.update(tables[t])
        out[m.group(1)] = members
    return out


class Client(ServiceTest):
    """scripts/rpc.py against the service: every method of the service with its parameters and their types."""

    def run_rpc(self, svc, *args):
        return subprocess.run([sys.executable, RPC_PY, "-s", svc.sock, *args], capture_output=True, text=True,
                              timeout=60)

    def test_every_method_has_the_parameters_its_decoder_reads(self):
        table = load_rpc_py().SERVICE_METHODS
        decoders = method_decoders()
        self.assertEqual(sorted(table), sorted(decoders), "methods the system registers")
        for method, members in decoders.items():
            with self.subTest(method=method):
                listed = {k: (t, r) for k, t, r in table[method] or []}
                self.assertEqual(listed, members)
        # And the running service registers each of them.
        svc = self.service(args=("-m", "0x1")).start()
        registered = set(svc.rpc("rpc_get_methods"))
        self.assertEqual(set(table) - registered, set())
        self.assertEqual(svc.stop(), 0)

    def test_values_go_with_their_types_and_help_lists_them(self):
        svc = self.service(args=("-m", "0x1")).start()
        r = self.run_rpc(svc, "subsystem_nvme_create", "--nqn", "nqn.2024-01.test:c", "--serial_number", "12345",
                         "--model_number", "007")
        self.assertEqual(r.returncode, 0, r.stderr)
        listed = svc.rpc("subsystem_nvme_list")
        self.assertEqual([(s["serial_number"], s["model_number"]) for s in listed], [("12345", "007")])
        r = self.run_rpc(svc, "controller_nvme_create", "--nqn", "nqn.2024-01.test:c", "--emulation_manager",
                         "kestsim0", "--pf_id", "0", "--nr_io_queues", "0x4")
        self.assertEqual(r.returncode, 0, r.stderr)
        svc.rpc("bdev_malloc_create", {"name": "123", "num_blocks": 2048, "block_size": 512})
        r = self.run_rpc(svc, "controller_nvme_namespace_attach", "--ctrl", "NvmeEmu0pf0", "--nsid", "1",
                         "--bdev_type", "spdk", "--bdev", "123")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_rpc(svc, "controller_nvme_get_debugstat", "--name", "NvmeEmu0pf0", "--fw_counters", "false")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_rpc(svc, "controller_nvme_delete", "--name", "NvmeEmu0pf0")
        self.assertEqual((r.returncode, strict_loads(r.stdout)), (0, True), r.stderr)
        # Refused before anything is sent: a value of the wrong type, a missing or an unknown parameter.
        for args, said in ((["--nsid", "one", "--bdev_type", "spdk", "--bdev", "b"], "is not an integer"),
                           (["--bdev_type", "spdk", "--bdev", "b"], "required: --nsid"),
                           (["--nsid", "1", "--bdev_type", "spdk", "--bdev", "b", "--nsdi", "2"], "--nsdi")):
            with self.subTest(args=args):
                r = self.run_rpc(svc, "controller_nvme_namespace_attach", *args)
                self.assertEqual(r.returncode, 2, r.stdout)
                self.assertIn(said, r.stderr)
        # Each method's --help names every parameter with its type.
        for method, params in load_rpc_py().SERVICE_METHODS.items():
            with self.subTest(method=method):
                r = self.run_rpc(svc, method, "--help")
                self.assertEqual(r.returncode, 0, r.stderr)
                for key, kind, _ in params or []:
                    self.assertIn("--" + key, r.stdout)
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]])
