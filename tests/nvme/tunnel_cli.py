#!/usr/bin/python3
"""kest-host nvme FN rpc against nvme_emu_standalone with its tunnel on a JSON-RPC test server.

Usage: tunnel_cli.py <bin dir> <tunnel_server.py>
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = SERVER = None


class Cli(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qorv-tunnel-", dir="/dev/shm")
        self.env = dict(os.environ, KEST_SIM_DIR=self.dir)
        self.env.pop("KEST_SIM_CONFIG", None)
        self.env.pop("KEST_SIM_FAULTS", None)
        sock = os.path.join(self.dir, "rpc.sock")
        self.log = os.path.join(self.dir, "rpc.log")
        self.server = subprocess.Popen(["/usr/bin/python3", SERVER, sock, self.log])
        self.addCleanup(self.server.wait)
        self.addCleanup(self.server.terminate)
        self.addCleanup(shutil.rmtree, self.dir, True)
        for _ in range(6000):
            if os.path.exists(sock):
                break
            time.sleep(0.01)
        conf = os.path.join(self.dir, "conf.json")
        with open(conf, "w") as f:
            json.dump({"ctrl": {"rdma_device": "kestsim0", "offload": False, "rpc_server": sock},
                       "backends": [{"type": "memdisk", "name": "md", "size_mb": 4, "block_order": 9,
                                     "paths": [{"addr": ""}]}]}, f)
        emu_log = os.path.join(self.dir, "emu.log")
        self.emu = subprocess.Popen([os.path.join(BIN, "nvme_emu_standalone"), "-d", "kestsim0", "-i", "0",
                                     "-c", conf, "-n", "1"],
                                    env=dict(self.env, NVME_KEST_LOGFILE_PATH=emu_log),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_emu)
        for _ in range(6000):
            if os.path.exists(emu_log) and "threads is ready on" in open(emu_log).read():
                break
            self.assertIsNone(self.emu.poll(), "nvme_emu_standalone ended during start-up")
            time.sleep(0.01)

    def stop_emu(self):
        if self.emu.poll() is None:
            self.emu.send_signal(signal.SIGINT)
        self.assertEqual(self.emu.wait(timeout=30), 0)

    def kest_host(self, *args):
        return subprocess.run([os.path.join(BIN, "kest-host"), "nvme", "kestsim0/pf0", "rpc", *args],
                              env=self.env, capture_output=True, timeout=60)

    def test_prints_the_reply(self):
        req = '{"jsonrpc": "2.0", "id": 11, "method": "hello", "params": ["w\\u00f6rld"]}'
        r = self.kest_host("--json", req)
        self.assertEqual(r.returncode, 0, r.stderr)
        reply = json.loads(r.stdout.decode("utf-8"))
        sent = (req + " " * (-len(req) % 4)).encode()
        self.assertEqual(reply, {"jsonrpc": "2.0", "id": 11, "result": {"method": "hello", "bytes": len(sent)}})
        with open(self.log) as f:
            (entry,) = [json.loads(line) for line in f]
        self.assertEqual(bytes.fromhex(entry["raw"]), sent)

    def test_usage(self):
        for args in ([], ["--json"], ["--json", ""], ["--bogus"]):
            with self.subTest(args=args):
                self.assertEqual(self.kest_host(*args).returncode, 1)


if __name__ == "__main__":
    BIN, SERVER = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
