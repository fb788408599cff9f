#!/usr/bin/python3
"""The bdev methods over the socket of an SPDK application, replies judged by Python's json module.

Usage: bdev_rpc.py <spdk application>
"""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

APP = None


class Client:
    def __init__(self, path):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(10)
        self.s.connect(path)
        self.buf = b""
        self.next_id = 1

    def call(self, method, params=None):
        req = {"jsonrpc": "2.0", "method": method, "id": self.next_id}
        self.next_id += 1
        if params is not None:
            req["params"] = params
        self.s.sendall(json.dumps(req).encode())
        while b"\n" not in self.buf:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("connection closed")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        reply = json.loads(line.decode("utf-8"))
        assert reply["id"] == req["id"], reply
        return reply

    def close(self):
        self.s.close()


class App:
    def __init__(self, config=None):
        self.dir = tempfile.mkdtemp(prefix="bdev_rpc_")
        self.sock = os.path.join(self.dir, "spdk.sock")
        args = [APP, "-r", self.sock]
        if config is not None:
            path = os.path.join(self.dir, "config.json")
            with open(path, "w") as f:
                f.write(config)
            args += ["-c", path]
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                return
            try:
                self.client = Client(self.sock)
                return
            except OSError:
                time.sleep(0.01)
        raise RuntimeError("no socket")

    def stop(self):
        if self.proc.poll() is None:
            self.client.close()
            self.proc.send_signal(signal.SIGINT)
        out, _ = self.proc.communicate(timeout=20)
        return self.proc.returncode, out.decode(errors="replace")


class BdevMethods(unittest.TestCase):
    def setUp(self):
        self.app = App()
        self.c = self.app.client

    def tearDown(self):
        rc, out = self.app.stop()
        self.assertNotIn("LeakSanitizer", out)
        self.assertEqual(rc, 0, out)

    def test_failed_decodes_leak_nothing(self):
        # The name decodes before the unknown member fails the request; the leak check at exit judges.
        for i in range(200):
            for method in ("bdev_get_bdevs", "bdev_get_iostat"):
                r = self.c.call(method, {"name": "Malloc%d" % i, "bogus": i})
                self.assertEqual(r["error"]["code"], -32603)

    def test_sizes_and_names_refused(self):
        cases = [
            ("bdev_null_create", {"name": "N", "num_blocks": 2 ** 64 // 512, "block_size": 512}, -22),
            ("bdev_null_create", {"name": "N", "num_blocks": 2 ** 55, "block_size": 4096}, -22),
            ("bdev_malloc_create", {"name": "M", "num_blocks": 2 ** 40, "block_size": 4096}, -12),
            ("bdev_malloc_create", {"name": "M", "num_blocks": 2 ** 64 // 512, "block_size": 512}, -22),
            ("bdev_null_create", {"name": "", "num_blocks": 8, "block_size": 512}, -22),
            ("bdev_malloc_create", {"name": "", "num_blocks": 8, "block_size": 512}, -22),
        ]
        for method, params, code in cases:
            r = self.c.call(method, params)
            self.assertIn("error", r, (method, params))
            self.assertEqual(r["error"]["code"], code, (method, params, r))
        self.assertEqual(self.c.call("bdev_get_bdevs")["result"], [])

    def test_malloc_life(self):
        r = self.c.call("bdev_malloc_create", {"name": "Malloc1", "num_blocks": 128, "block_size": 512})
        self.assertEqual(r["result"], "Malloc1")
        r = self.c.call("bdev_malloc_create", {"name": "Malloc1", "num_blocks": 128, "block_size": 512})
        self.assertEqual(r["error"], {"code": -17, "message": "File exists"})
        r = self.c.call("bdev_get_bdevs", {"name": "Malloc1"})
        (b,) = r["result"]
        self.assertEqual(b["product_name"], "Malloc disk")
        self.assertEqual((b["block_size"], b["num_blocks"]), (512, 128))
        self.assertEqual(b["aliases"], [])
        self.assertEqual(len(b["uuid"]), 36)
        self.assertEqual(b["uuid"], b["uuid"].lower())
        self.assertEqual(b["supported_io_types"]["read"], True)
        self.assertEqual(b["driver_specific"], {})
        r = self.c.call("bdev_get_bdevs", {"name": "NoSuchBdev"})
        self.assertEqual(r["error"], {"code": -19, "message": "No such device"})
        r = self.c.call("bdev_malloc_create", {"num_blocks": 8, "block_size": 4096})
        self.assertEqual(r["result"], "Malloc0")
        r = self.c.call("bdev_malloc_create", {"num_blocks": 0, "block_size": 512})
        self.assertEqual(r["error"]["code"], -22)
        r = self.c.call("bdev_malloc_create", {"num_blocks": 8, "block_size": 512, "uuid": "nope"})
        self.assertEqual(r["error"], {"code": -22, "message": "Failed to parse bdev UUID"})
        r = self.c.call("bdev_malloc_create", {"num_blocks": 8, "block_size": 512, "bogus": 1})
        self.assertEqual(r["error"]["code"], -32603)
        self.assertEqual(self.c.call("bdev_malloc_delete", {"name": "Malloc1"})["result"], True)
        self.assertEqual(self.c.call("bdev_malloc_delete", {"name": "Malloc1"})["error"]["code"], -19)
        names = [b["name"] for b in self.c.call("bdev_get_bdevs")["result"]]
        self.assertEqual(names, ["Malloc0"])

    def test_null_resize_and_modules_kept_apart(self):
        r = self.c.call("bdev_null_create", {"name": "Null0", "num_blocks": 2048, "block_size": 512})
        self.assertEqual(r["result"], "Null0")
        r = self.c.call("bdev_null_create", {"name": "Null1", "num_blocks": 8, "block_size": 600})
        self.assertEqual(r["error"], {"code": -22, "message": "Data block size 600 is not a multiple of 512"})
        self.assertTrue(self.c.call("bdev_null_resize", {"name": "Null0", "new_size": 2})["result"])
        (b,) = self.c.call("bdev_get_bdevs", {"name": "Null0"})["result"]
        self.assertEqual(b["num_blocks"], 4096)
        self.assertEqual(self.c.call("bdev_null_resize", {"name": "Null0", "new_size": 1})["error"]["code"], -22)
        self.c.call("bdev_malloc_create", {"name": "M9", "num_blocks": 8, "block_size": 512})
        r = self.c.call("bdev_null_resize", {"name": "M9", "new_size": 4})
        self.assertEqual(r["error"], {"code": -22, "message": "Invalid argument"})
        r = self.c.call("bdev_null_resize", {"name": "Nope", "new_size": 4})
        self.assertEqual(r["error"]["code"], -19)
        # A null bdev is not deleted by the malloc method.
        self.assertEqual(self.c.call("bdev_malloc_delete", {"name": "Null0"})["error"]["code"], -19)
        self.assertTrue(self.c.call("bdev_null_delete", {"name": "Null0"})["result"])

    def test_aio_and_iostat(self):
        path = os.path.join(self.app.dir, "disk.img")
        with open(path, "wb") as f:
            f.truncate(1 << 20)
        r = self.c.call("bdev_aio_create", {"name": "Aio0", "filename": path})
        self.assertEqual(r["result"], "Aio0")
        (b,) = self.c.call("bdev_get_bdevs", {"name": "Aio0"})["result"]
        self.assertEqual(b["driver_specific"], {"aio": {"filename": path}})
        self.assertEqual(b["num_blocks"], 2048)
        r = self.c.call("bdev_aio_create", {"name": "Aio1", "filename": os.path.join(self.app.dir, "missing")})
        self.assertEqual(r["error"]["code"], -2)
        with open(path, "r+b") as f:
            f.truncate(2 << 20)
        self.assertTrue(self.c.call("bdev_aio_rescan", {"name": "Aio0"})["result"])
        (b,) = self.c.call("bdev_get_bdevs", {"name": "Aio0"})["result"]
        self.assertEqual(b["num_blocks"], 4096)
        st = self.c.call("bdev_get_iostat", {"name": "Aio0"})["result"]
        self.assertGreater(st["tick_rate"], 0)
        self.assertEqual([x["name"] for x in st["bdevs"]], ["Aio0"])
        self.assertEqual(st["bdevs"][0]["num_read_ops"], 0)
        self.assertTrue(self.c.call("bdev_aio_delete", {"name": "Aio0"})["result"])


class StartupConfig(unittest.TestCase):
    def test_config_creates_bdevs_before_start(self):
        cfg = """
        // comments are allowed
        { "subsystems": [ { "subsystem": "bdev", "config": [
            { "method": "bdev_set_options", "params": { "bdev_io_pool_size": 65535 } },
            { "method": "bdev_malloc_create", "params": { "name": "Malloc0", "num_blocks": 256, "block_size": 4096 } },
            { "method": "bdev_null_create", "params": { "name": "Null0", "num_blocks": 1024, "block_size": 512 } },
            { "method": "bdev_wait_for_examine" } ] } ] }
        """
        app = App(cfg)
        names = sorted(b["name"] for b in app.client.call("bdev_get_bdevs")["result"])
        self.assertEqual(names, ["Malloc0", "Null0"])
        rc, out = app.stop()
        self.assertEqual(rc, 0, out)

    def test_bad_entry_fails_start(self):
        cfg = '{ "subsystems": [ { "subsystem": "bdev", "config": [ ' \
              '{ "method": "bdev_malloc_create", "params": { "num_blocks": 0, "block_size": 512 } } ] } ] }'
        app = App(cfg)
        rc, out = app.stop()
        self.assertNotEqual(rc, 0, out)


if __name__ == "__main__":
    APP = sys.argv.pop(1)
    unittest.main()
