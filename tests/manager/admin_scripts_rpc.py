#!/usr/bin/python3
"""storage_admin and network_admin over the application's JSON-RPC socket; replies judged by Python's json.

Usage: admin_scripts_rpc.py <admin_scripts_app> <admin_argv.py>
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

APP = SCRIPT = None


def reject(name):
    raise ValueError("non-standard constant " + name)


class App:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="admin_rpc_")
        self.sock = os.path.join(self.dir, "spdk.sock")
        self.mode_file = os.path.join(self.dir, "mode")
        env = dict(os.environ, QORV_KEST_STORAGE_ADMIN_PATH=SCRIPT, QORV_KEST_NETWORK_ADMIN_PATH=SCRIPT,
                   ADMIN_TEST_MODE_FILE=self.mode_file)
        self.proc = subprocess.Popen([APP, "-r", self.sock], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while True:
            try:
                self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                self.s.settimeout(20)
                self.s.connect(self.sock)
                break
            except OSError:
                self.s.close()
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise RuntimeError("no socket")
                time.sleep(0.01)
        self.buf = b""
        self.next_id = 1

    def call(self, method, params, mode="argv"):
        with open(self.mode_file, "w") as f:
            f.write(mode)
        req = {"jsonrpc": "2.0", "method": method, "id": self.next_id, "params": params}
        self.next_id += 1
        self.s.sendall(json.dumps(req).encode())
        while b"\n" not in self.buf:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError(self.buf)
            self.buf += chunk
        i = self.buf.index(b"\n") + 1
        raw, self.buf = self.buf[:i], self.buf[i:]
        reply = json.loads(raw.decode("utf-8"), parse_constant=reject)
        assert reply["id"] == req["id"], reply
        return reply

    def stop(self):
        self.s.close()
        self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=20)
        shutil.rmtree(self.dir, ignore_errors=True)
        return self.proc.returncode, out.decode(errors="replace")


class AdminMethods(unittest.TestCase):
    def setUp(self):
        self.app = App()

    def tearDown(self):
        rc, out = self.app.stop()
        self.assertEqual(rc, 0, out)

    def result(self, method, params, mode="argv"):
        reply = self.app.call(method, params, mode)
        self.assertIn("result", reply, reply)
        self.assertEqual(sorted(reply["result"]), ["output", "status"])
        return reply["result"]

    def test_storage_vector_status_and_output(self):
        r = self.result("storage_admin", {"protocol": "nvme", "op": "$(touch x)", "qn": "q" * 200})
        self.assertEqual(r["status"], 0)
        self.assertEqual(json.loads(r["output"])[1:], ["--protocol=nvme", "--op=$(touch x)", "--qn=" + "q" * 121])
        # Over RPC the output keeps its newline.
        self.assertEqual(self.result("storage_admin", {"protocol": "n", "op": "x"}, "ok"), {"status": 0, "output": "ok\n"})
        self.assertEqual(self.result("storage_admin", {"protocol": "n", "op": "x"}, "exit1")["status"], 256)

    def test_network_vector(self):
        r = self.result("network_admin", {"op": "o", "action": "a", "port": -5, "mtu": 1500})
        self.assertEqual(json.loads(r["output"])[1:], ["--op=o", "--action=a", "--mtu=1500"])

    def test_output_that_needs_escaping(self):
        r = self.result("network_admin", {"op": "o", "action": "a"}, "nasty")
        raw = (b"q\"uote' back\\slash ?\x00\x01\x07\x08\x09\x0b\x0c\x0d\x1b\x1f\x7f \xff\xfe \xc3\x28 "
               b"\xed\xa0\x80 \xc3\xa9\xe2\x82\xac\n\n")
        self.assertEqual(r["output"], raw.decode("utf-8", "replace"))

    def test_failures_are_invalid_parameters(self):
        cases = [
            ("storage_admin", {"op": "x"}, "argv"),            # protocol missing
            ("storage_admin", {"protocol": "n", "op": "x", "paths": ["p"] * 56}, "argv"),
            ("network_admin", {"op": "o"}, "argv"),             # action missing
            ("storage_admin", {"protocol": "n", "op": "x"}, "size:131072"),
        ]
        for method, params, mode in cases:
            with self.subTest(method=method, mode=mode):
                reply = self.app.call(method, params, mode)
                self.assertEqual(reply["error"], {"code": -32602, "message": "Invalid parameters"})
        self.assertEqual(len(self.result("storage_admin", {"protocol": "n", "op": "x"}, "size:131071")["output"]),
                         131071)


if __name__ == "__main__":
    APP, SCRIPT = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
