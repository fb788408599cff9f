#!/usr/bin/python3
"""JSON-RPC conformance over the real socket; every reply judged by Python's json module.

Usage: rpc_conformance.py <rpc_test_server> <rpc_dup_server> <rpc.py>
"""

import json
import os
import shutil
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SERVER = DUP_SERVER = RPC_PY = None


def _reject_constant(name):
    raise ValueError("non-standard constant " + name)


def strict_loads(raw):
    """A reply must be one strict JSON document in UTF-8 ending with a newline."""
    assert raw.endswith(b"\n"), raw[-80:]
    text = raw.decode("utf-8")
    obj = json.loads(text, parse_constant=_reject_constant)
    return obj


def wait_for_socket(path, proc, timeout=60.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError("server exited with %d" % proc.returncode)
        if os.path.exists(path):
            try:
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                s.connect(path)
                s.close()
                return
            except OSError:
                pass
        time.sleep(0.01)
    raise RuntimeError("no socket at " + path)


class Conn:
    """One client connection that reads newline-terminated replies."""

    def __init__(self, path, timeout=30.0):
        self.s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.s.settimeout(timeout)
        self.s.connect(path)
        self.buf = b""

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        self.s.sendall(data)

    def reply_raw(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(1 << 20)
            if not chunk:
                raise EOFError("closed; have %r" % self.buf[:200])
            self.buf += chunk
        i = self.buf.index(b"\n") + 1
        raw, self.buf = self.buf[:i], self.buf[i:]
        return raw

    def reply(self):
        return strict_loads(self.reply_raw())

    def closed_by_peer(self):
        try:
            return self.s.recv(1) == b""
        except ConnectionResetError:
            return True

    def call(self, method, params=None, req_id=1):
        req = {"jsonrpc": "2.0", "method": method, "id": req_id}
        if params is not None:
            req["params"] = params
        self.send(json.dumps(req))
        return self.reply()

    def close(self):
        self.s.close()


class ServerCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="rpc_conf_")
        cls.sock = os.path.join(cls.dir, "spdk.sock")
        cls.log = open(os.path.join(cls.dir, "server.log"), "w+")
        cls.proc = subprocess.Popen([SERVER, "-r", cls.sock], stdout=cls.log, stderr=subprocess.STDOUT)
        wait_for_socket(cls.sock, cls.proc)

    @classmethod
    def tearDownClass(cls):
        rc = cls.proc.poll()
        if rc is None:
            cls.proc.terminate()
            try:
                rc = cls.proc.wait(20)
            except subprocess.TimeoutExpired:
                cls.proc.kill()
                cls.proc.wait()
        cls.log.flush()
        with open(cls.log.name, errors="replace") as f:
            log = f.read()
        cls.log.close()
        shutil.rmtree(cls.dir, ignore_errors=True)
        # Sanitizer reports of the server (leaks show at exit) fail the run.
        for mark in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
            if mark in log:
                raise AssertionError("server log holds a %s report:\n%s" % (mark, log[-6000:]))
        if rc != 0:
            raise AssertionError("server exited with %r:\n%s" % (rc, log[-3000:]))

    def conn(self):
        c = Conn(self.sock)
        self.addCleanup(c.close)
        return c

    def assert_alive(self):
        self.assertIsNone(self.proc.poll(), "server died; log:\n" + self.server_log())

    def server_log(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()[-4000:]

    def assert_error(self, reply, code, req_id, message=None):
        self.assertEqual(reply.get("jsonrpc"), "2.0", reply)
        self.assertIn("error", reply, reply)
        self.assertNotIn("result", reply)
        self.assertEqual(reply["id"], req_id, reply)
        self.assertEqual(reply["error"]["code"], code, reply)
        if message is not None:
            self.assertEqual(reply["error"]["message"], message)


class Conformance(ServerCase):
    def test_reference_bytes(self):
        # Byte-exact replies of a real SPDK 21.10 target.
        cases = [
            ('{"jsonrpc":"2.0","method":"no_such_method","id":3}',
             b'{"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found"}}\n'),
            ('{"jsonrpc":"2.0","method":"spdk_get_version","id":8, "params": {"bogus": 1}}',
             b'{"jsonrpc":"2.0","id":8,"error":{"code":-32602,'
             b'"message":"spdk_get_version method requires no parameters"}}\n'),
            ('[{"jsonrpc":"2.0","method":"spdk_get_version","id":1}]',
             b'{"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid request"}}\n'),
        ]
        c = self.conn()
        for req, want in cases:
            c.send(req)
            self.assertEqual(c.reply_raw(), want)

    def test_version_shape(self):
        r = self.conn().call("spdk_get_version", req_id=11)
        self.assertEqual(r["id"], 11)
        res = r["result"]
        self.assertEqual(res["version"], "SPDK v21.10")
        self.assertEqual({k: res["fields"][k] for k in ("major", "minor", "patch", "suffix")},
                         {"major": 21, "minor": 10, "patch": 0, "suffix": ""})
        self.assertIsInstance(res["fields"]["commit"], str)
        # "jsonrpc" may be left out by the client.
        c = self.conn()
        c.send('{"method":"spdk_get_version","id":12}')
        self.assertEqual(c.reply()["id"], 12)

    def test_parse_error_closes(self):
        for bad in ['{"jsonrpc":"2.0",]', '{"a":01}', '{"a":"\x01"}', '\xff{}', '[' * 70 + ']' * 70]:
            c = self.conn()
            c.send(bad.encode("latin-1"))
            self.assert_error(c.reply(), -32700, None, "Parse error")
            self.assertTrue(c.closed_by_peer(), bad)
        self.assert_alive()

    def test_incomplete_waits(self):
        c = self.conn()
        c.send('{"jsonrpc":"2.0","method":"spdk_get_version","id":9')
        c.s.settimeout(0.3)
        with self.assertRaises(socket.timeout):
            c.s.recv(1)
        c.s.settimeout(30)
        c.send("}")
        self.assertEqual(c.reply()["id"], 9)

    def test_envelope_faults(self):
        cases = [
            ('{"jsonrpc":"1.0","method":"spdk_get_version","id":1}', 1),
            ('{"jsonrpc":2.0,"method":"spdk_get_version","id":2}', 2),
            ('{"method":5,"id":3}', 3),
            ('{"id":4}', 4),
            ('{"method":"spdk_get_version","id":5,"params":5}', 5),
            ('{"method":"spdk_get_version","id":6,"params":"x"}', 6),
            ('{"method":"spdk_get_version","id":7,"extra":1}', 7),
            ('{"method":"spdk_get_version","method":"x","id":8}', 8),
            ('{"method":"spdk_get_version","id":{"a":1}}', None),
            ('{"method":"spdk_get_version","id":[1]}', None),
            ('{"method":"spdk_get_version","id":true}', None),
            ('"just a string"', None),
            ('17 ', None),
            ('[]', None),
        ]
        c = self.conn()
        for req, req_id in cases:
            c.send(req)
            self.assert_error(c.reply(), -32600, req_id, "Invalid request")
        # The connection stays usable after envelope faults.
        self.assertEqual(c.call("spdk_get_version", req_id=99)["id"], 99)

    def test_ids_echoed_verbatim(self):
        c = self.conn()
        for raw_id in ['7', '"x"', '-1.5e3', '0', '"\\u00e9\\n"', '""', '18446744073709551616']:
            c.send('{"jsonrpc":"2.0","method":"spdk_get_version","id":%s}' % raw_id)
            raw = c.reply_raw()
            r = strict_loads(raw)
            self.assertEqual(r["id"], json.loads(raw_id))
            if not raw_id.startswith('"'):
                self.assertIn(b'"id":' + raw_id.encode() + b',', raw)

    def test_notifications(self):
        c = self.conn()
        # No id and id null: no result reply at all ...
        c.send('{"jsonrpc":"2.0","method":"spdk_get_version"}')
        c.send('{"jsonrpc":"2.0","method":"spdk_get_version","id":null}')
        c.send('{"jsonrpc":"2.0","method":"test_defer","params":{"tag":"n","delay_us":1000}}')
        # ... but errors are answered with id null.
        c.send('{"jsonrpc":"2.0","method":"no_such_method"}')
        self.assert_error(c.reply(), -32601, None)
        time.sleep(0.05)
        self.assertEqual(c.call("spdk_get_version", req_id=5)["id"], 5)

    def test_params_null_is_absent(self):
        c = self.conn()
        c.send('{"jsonrpc":"2.0","method":"spdk_get_version","id":1,"params":null}')
        self.assertIn("result", c.reply())
        c.send('{"jsonrpc":"2.0","method":"test_echo","id":2,"params":null}')
        self.assertIsNone(c.reply()["result"])

    def test_framing(self):
        c = self.conn()
        two = ('{"jsonrpc":"2.0","method":"test_echo","id":1,"params":[1]}'
               ' \n {"jsonrpc":"2.0","method":"test_echo","id":2,"params":{"a":"\u00e9"}}')
        c.send(two)
        self.assertEqual(c.reply(), {"jsonrpc": "2.0", "id": 1, "result": [1]})
        self.assertEqual(c.reply(), {"jsonrpc": "2.0", "id": 2, "result": {"a": "\u00e9"}})
        # One request written byte by byte, cut inside multi-byte characters too.
        one = json.dumps({"jsonrpc": "2.0", "method": "test_echo", "id": 3,
                          "params": {"s": "\u00e9\u20ac\U0001f600"}}, ensure_ascii=False).encode()
        for i in range(len(one)):
            c.send(one[i:i + 1])
            time.sleep(0.0005)
        self.assertEqual(c.reply()["result"], {"s": "\u00e9\u20ac\U0001f600"})

    def test_strict_params(self):
        cases = [
            ({"name": "a"}, None),
            ({"name": "a", "count": 4294967295, "flag": True, "delta": -2147483648, "big": 1e3}, None),
            ({"name": "a", "bogus": 1}, -32602),          # unknown key
            ({"count": 1}, -32602),                       # missing required key
            ({"name": 1}, -32602),                        # wrong types
            ({"name": "a", "count": "1"}, -32602),
            ({"name": "a", "count": -1}, -32602),
            ({"name": "a", "count": 1.5}, -32602),
            ({"name": "a", "count": 4294967296}, -32602),
            ({"name": "a", "delta": 2147483648}, -32602),
            ({"name": "a", "flag": 1}, -32602),
            ({"name": "a\u0000b"}, -32602),
            (["a"], -32602),                              # not an object
        ]
        c = self.conn()
        for i, (params, code) in enumerate(cases):
            r = c.call("test_strict", params, req_id=i)
            if code is None:
                self.assertEqual(r["result"]["name"], "a", r)
            else:
                self.assert_error(r, code, i, "Invalid parameters")
        # Duplicate key: Python's json cannot write one, so by hand.
        c.send('{"jsonrpc":"2.0","method":"test_strict","id":50,"params":{"name":"a","name":"b"}}')
        self.assert_error(c.reply(), -32602, 50)
        r = c.call("test_strict", None, req_id=51)
        self.assert_error(r, -32602, 51)

    def test_deferred_and_out_of_order(self):
        c = self.conn()
        c.send('{"jsonrpc":"2.0","method":"test_defer","id":1,"params":{"tag":"slow","delay_us":100000}}')
        c.send('{"jsonrpc":"2.0","method":"test_defer","id":2,"params":{"tag":"msg"}}')
        c.send('{"jsonrpc":"2.0","method":"test_echo","id":3,"params":[3]}')
        got = [c.reply() for _ in range(3)]
        self.assertEqual([r["id"] for r in got][2], 1, got)  # the slow one finishes last
        self.assertEqual({r["id"]: r["result"] for r in got}, {1: "slow", 2: "msg", 3: [3]})

    def test_client_leaves_before_reply(self):
        for _ in range(8):
            c = Conn(self.sock)
            c.send('{"jsonrpc":"2.0","method":"test_defer","id":1,"params":{"tag":"late","delay_us":50000}}')
            c.close()
        # A client that leaves mid-reply of a large result.
        c = Conn(self.sock, timeout=60)  # building the reply is slow in the sanitizer builds
        c.send('{"jsonrpc":"2.0","method":"test_big_reply","id":1,"params":{"size":8000000}}')
        c.s.recv(1000)
        c.close()
        time.sleep(0.3)
        self.assert_alive()
        # Every slot is free again: 64 clients at once are served.
        self.many_clients(64)

    def test_pipelined_flood(self):
        # Thousands of requests in flight on one connection, deferred ones too: all answered once.
        c = Conn(self.sock, timeout=20)
        self.addCleanup(c.close)
        n = 3000
        reqs = []
        for i in range(n):
            if i % 3 == 0:
                reqs.append('{"jsonrpc":"2.0","method":"test_defer","id":%d,"params":{"tag":"d%d","delay_us":20000}}'
                            % (i, i))
            else:
                reqs.append('{"jsonrpc":"2.0","method":"test_echo","id":%d,"params":[%d]}' % (i, i))
        sender = threading.Thread(target=c.send, args=("".join(reqs),))
        sender.start()
        got = {}
        for _ in range(n):
            r = c.reply()
            got[r["id"]] = r["result"]
        sender.join(20)
        self.assertEqual(got, {i: ("d%d" % i if i % 3 == 0 else [i]) for i in range(n)})

    def test_replies_from_other_pthreads(self):
        c = self.conn()
        n = 50
        for i in range(n):
            c.send('{"jsonrpc":"2.0","method":"test_defer","id":%d,"params":{"tag":"t%d","delay_us":%d,'
                   '"from_pthread":true}}' % (i, i, (i * 7919) % 3000))
        got = {}
        for _ in range(n):
            r = c.reply()
            got[r["id"]] = r["result"]
        self.assertEqual(got, {i: "t%d" % i for i in range(n)})
        # Some leave before their reply is made on the other thread.
        for i in range(20):
            c2 = Conn(self.sock)
            c2.send('{"jsonrpc":"2.0","method":"test_defer","id":1,"params":{"tag":"x","delay_us":%d,'
                    '"from_pthread":true}}' % (i * 100))
            c2.close()
        time.sleep(0.1)
        self.assert_alive()

    def many_clients(self, n):
        conns = [Conn(self.sock, timeout=30) for _ in range(n)]
        try:
            for i, c in enumerate(conns):
                c.send('{"jsonrpc":"2.0","method":"test_echo","id":%d,"params":[%d]}' % (i, i))
            for i, c in enumerate(conns):
                self.assertEqual(c.reply(), {"jsonrpc": "2.0", "id": i, "result": [i]})
        finally:
            for c in conns:
                c.close()

    def test_many_clients_at_once(self):
        errors = []

        def worker(k):
            try:
                c = Conn(self.sock, timeout=30)
                for j in range(20):
                    r = c.call("test_echo", {"k": k, "j": j}, req_id=j)
                    if r != {"jsonrpc": "2.0", "id": j, "result": {"k": k, "j": j}}:
                        errors.append(r)
                c.close()
            except Exception as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

        threads = [threading.Thread(target=worker, args=(k,)) for k in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(30)
        self.assertEqual(errors, [])

    def test_large_request_and_reply(self):
        c = Conn(self.sock, timeout=20)
        self.addCleanup(c.close)
        big = "".join(chr(0x20 + (i % 90)) for i in range(900 * 1024))
        r = c.call("test_echo", {"s": big, "u": "\u00e9" * 1000}, req_id=1)
        self.assertEqual(r["result"], {"s": big, "u": "\u00e9" * 1000})
        r = c.call("test_big_reply", {"size": 5 * 1024 * 1024}, req_id=2)
        self.assertEqual(len(r["result"]), 5 * 1024 * 1024)
        # Above 1 MiB a request is refused and the connection closed.
        c2 = self.conn()
        try:
            c2.send('{"jsonrpc":"2.0","method":"test_echo","id":3,"params":{"s":"' + "x" * (1100 * 1024) + '"}}')
        except BrokenPipeError:
            pass  # closed while the rest was still being written; the error is queued for us
        self.assert_error(c2.reply(), -32700, None)
        self.assertTrue(c2.closed_by_peer())
        # More than 1024 values in one request is a parse error too.
        c3 = self.conn()
        c3.send(json.dumps({"jsonrpc": "2.0", "method": "test_echo", "id": 4, "params": list(range(1100))}))
        self.assert_error(c3.reply(), -32700, None)
        # A reply above 32 MiB cannot be sent: an internal error instead. Writing 32 MiB first is slow
        # under a sanitizer on a loaded machine, so this reply gets more time than the default.
        c4 = Conn(self.sock, timeout=60)
        self.addCleanup(c4.close)
        r = c4.call("test_big_reply", {"size": 33 * 1024 * 1024}, req_id=5)
        self.assert_error(r, -32603, 5, "Internal error")

    def test_writer_failure_is_internal_error(self):
        r = self.conn().call("test_bad_utf8", req_id=7)
        self.assert_error(r, -32603, 7, "Internal error")

    def test_state_gate_and_methods(self):
        c = self.conn()
        r = c.call("test_startup_only", req_id=1)
        self.assert_error(r, -1, 1, "Method may only be called before framework is initialized. Use "
                          "--wait-for-rpc command line parameter and then issue this RPC before the "
                          "framework_start_init RPC.")
        names = c.call("rpc_get_methods", req_id=2)["result"]
        for m in ["rpc_get_methods", "spdk_get_version", "spdk_kill_instance", "framework_wait_init",
                  "test_echo", "test_startup_only"]:
            self.assertIn(m, names)
        self.assertEqual(len(names), len(set(names)))
        current = c.call("rpc_get_methods", {"current": True}, req_id=3)["result"]
        self.assertNotIn("test_startup_only", current)
        self.assertIn("spdk_kill_instance", current)
        self.assert_error(c.call("rpc_get_methods", {"current": 1}, req_id=4), -32602, 4,
                          "Invalid parameters")
        self.assert_error(c.call("rpc_get_methods", {"bogus": True}, req_id=5), -32602, 5)
        self.assertIs(c.call("framework_wait_init", req_id=6)["result"], True)
        for bad in [{"sig_name": "SIGFOO"}, {"sig_name": "99"}, {}, {"sig_name": 15}, None]:
            self.assert_error(c.call("spdk_kill_instance", bad, req_id=7), -32602, 7, "Invalid parameters")
        self.assert_alive()

    def test_socket_is_owner_only(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.sock).st_mode), 0o600)
        self.assertTrue(os.path.exists(self.sock + ".lock"))

    def test_second_server_on_same_path_fails(self):
        p = subprocess.run([SERVER, "-r", self.sock], capture_output=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"in use", p.stdout + p.stderr)
        self.assertEqual(self.conn().call("spdk_get_version", req_id=1)["id"], 1)

    def test_rpc_py(self):
        def run(*args):
            return subprocess.run([sys.executable, RPC_PY, "-s", self.sock] + list(args),
                                  capture_output=True, text=True, timeout=20)
        p = run("spdk_get_version")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout)["fields"]["major"], 21)
        p = run("test_strict", "--name", "n1", "--count", "5", "--flag")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(json.loads(p.stdout), {"name": "n1", "count": 5, "flag": True, "delta": 0, "big": 0})
        p = run("test_echo", "--json", '{"a": [1, "x"], "b": {"c": null}}')
        self.assertEqual(json.loads(p.stdout), {"a": [1, "x"], "b": {"c": None}})
        p = run("no_such_method")
        self.assertEqual(p.returncode, 1)
        self.assertIn("-32601", p.stderr)
        p = run("rpc_get_methods", "--current")
        self.assertIn("test_echo", json.loads(p.stdout))

    def test_round_trip_time(self):
        c = self.conn()
        times = []
        for i in range(200):
            t0 = time.perf_counter()
            c.call("spdk_get_version", req_id=i)
            times.append(time.perf_counter() - t0)
        times.sort()
        # Reported, not judged: timing never decides a test.
        print("\nspdk_get_version round trip: median %.1f us, p99 %.1f us"
              % (times[100] * 1e6, times[197] * 1e6), file=sys.stderr)


class ProcessCase(unittest.TestCase):
    def run_with_config(self, text, *extra):
        d = tempfile.mkdtemp(prefix="rpc_cfg_")
        self.addCleanup(shutil.rmtree, d, True)
        cfg = os.path.join(d, "cfg.json")
        with open(cfg, "w") as f:
            f.write(text)
        sock = os.path.join(d, "s.sock")
        log = open(os.path.join(d, "log"), "w+")
        self.addCleanup(log.close)
        proc = subprocess.Popen([SERVER, "-r", sock, "-c", cfg] + list(extra), stdout=log,
                                stderr=subprocess.STDOUT)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        return proc, sock, log


class Lifecycle(ProcessCase):
    def test_duplicate_registration_fails_start(self):
        d = tempfile.mkdtemp(prefix="rpc_dup_")
        try:
            p = subprocess.run([DUP_SERVER, "-r", os.path.join(d, "s.sock")], capture_output=True, timeout=20)
            self.assertNotEqual(p.returncode, 0)
            self.assertIn(b"duplicate RPC test_echo registered", p.stdout + p.stderr)
        finally:
            shutil.rmtree(d, ignore_errors=True)

    def test_stale_socket_file_is_replaced(self):
        d = tempfile.mkdtemp(prefix="rpc_stale_")
        self.addCleanup(shutil.rmtree, d, True)
        sock = os.path.join(d, "s.sock")
        dead = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        dead.bind(sock)  # left behind by an instance that died
        dead.close()
        proc = subprocess.Popen([SERVER, "-r", sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        wait_for_socket(sock, proc)
        c = Conn(sock)
        self.assertEqual(c.call("spdk_get_version", req_id=3)["id"], 3)
        c.close()
        proc.terminate()
        self.assertEqual(proc.wait(15), 0)

    def test_path_that_is_not_a_socket_is_left_alone(self):
        d = tempfile.mkdtemp(prefix="rpc_file_")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "notes.txt")
        with open(path, "w") as f:
            f.write("a user's file\n")
        p = subprocess.run([SERVER, "-r", path], capture_output=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"exists and is not a socket", p.stdout + p.stderr)
        with open(path) as f:
            self.assertEqual(f.read(), "a user's file\n")

    def test_connection_limit_and_stalled_partial_request(self):
        d = tempfile.mkdtemp(prefix="rpc_limit_")
        self.addCleanup(shutil.rmtree, d, True)
        sock = os.path.join(d, "s.sock")
        log = open(os.path.join(d, "log"), "w+")
        self.addCleanup(log.close)
        env = dict(os.environ, RPC_TEST_PARTIAL_TIMEOUT_MS="300")
        proc = subprocess.Popen([SERVER, "-r", sock], stdout=log, stderr=subprocess.STDOUT, env=env)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait()))
        wait_for_socket(sock, proc)
        # One at a time, each answered before the next: the probe connection of wait_for_socket is gone by then.
        conns = []
        self.addCleanup(lambda: [c.close() for c in conns])
        for i in range(64):
            conns.append(Conn(sock, timeout=20))
            self.assertEqual(conns[-1].call("test_echo", [i], req_id=i)["result"], [i])
        # Every slot is held by an idle client: a newcomer is still served, and the client idle longest
        # (the first) makes room for it.
        extra = Conn(sock, timeout=20)
        self.assertEqual(extra.call("spdk_get_version", req_id=99)["id"], 99)
        self.assertTrue(conns[0].closed_by_peer())
        conns[0].close()
        conns[0] = extra
        # Part of a request and then silence: closed after the time-out; idle clients without one stay.
        conns[1].send('{"jsonrpc":"2.0","method":"test_echo","id":')
        self.assertTrue(conns[1].closed_by_peer())
        self.assertEqual(conns[2].call("test_echo", [2], req_id=7)["result"], [2])
        # The limit stays for clients that all wait for answers: each of the 64 has a request held, and a
        # newcomer hears that there is no room and is closed, not left hanging.
        conns[1].close()
        conns[1] = Conn(sock, timeout=20)
        for c in conns:
            c.send('{"jsonrpc":"2.0","method":"test_hold","id":5}')
        # The held requests were in the server's hands before the newcomer connected.
        extra = Conn(sock, timeout=20)
        refused = extra.reply()
        self.assertTrue(extra.closed_by_peer())
        extra.close()
        self.assertEqual(refused["id"], None)
        self.assertEqual(refused["error"]["code"], -32603)
        self.assertEqual(refused["error"]["message"], "Too many connections")
        conns[0].send('{"jsonrpc":"2.0","method":"test_release","id":6}')
        first = [conns[0].reply(), conns[0].reply()]
        self.assertEqual(sorted((r["id"], r["result"]) for r in first), [(5, True), (6, 64)])
        for c in conns[1:]:
            self.assertEqual(c.reply(), {"jsonrpc": "2.0", "id": 5, "result": True})
        proc.terminate()
        self.assertEqual(proc.wait(15), 0)
        log.seek(0)
        text = log.read()
        self.assertEqual(text.count("closing the one idle longest"), 1, text)
        self.assertEqual(text.count("closing new connections until one ends"), 1, text)
        self.assertIn("sent part of a request and nothing more for 300 ms", text)
        for mark in ("AddressSanitizer", "LeakSanitizer", "ThreadSanitizer", "runtime error:"):
            self.assertNotIn(mark, text)

    def test_socket_path_too_long(self):
        p = subprocess.run([SERVER, "-r", "/tmp/" + "x" * 120], capture_output=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)
        self.assertIn(b"too long", p.stdout + p.stderr)

    def test_kill_instance_and_cleanup(self):
        d = tempfile.mkdtemp(prefix="rpc_kill_")
        sock = os.path.join(d, "s.sock")
        proc = subprocess.Popen([SERVER, "-r", sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_for_socket(sock, proc)
            c = Conn(sock)
            c.send('{"jsonrpc":"2.0","method":"spdk_kill_instance","id":1,"params":{"sig_name":"SIGTERM"}}')
            try:
                r = c.reply()
                self.assertIs(r["result"], True)
            except (EOFError, ConnectionResetError):
                pass  # the signal may end the process before the reply leaves
            c.close()
            self.assertEqual(proc.wait(15), 0)
            self.assertFalse(os.path.exists(sock))
            self.assertFalse(os.path.exists(sock + ".lock"))
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            shutil.rmtree(d, ignore_errors=True)

    def test_config_file(self):
        good = '''// start-up entries first, then the runtime ones, each waiting for its reply
            { "subsystems": [
              { "subsystem": "test", "config": [
                { "method": "test_defer", "params": { "tag": "cfg", "delay_us": 20000 } },
                { "method": "test_startup_only" },
                { "method": "test_echo", "params": { "a": [1, 2] } } ] },
              { "subsystem": "none", "config": null } ] }'''
        proc, sock, log = self.run_with_config(good)
        wait_for_socket(sock, proc)
        c = Conn(sock)
        self.assertIs(c.call("framework_wait_init")["result"], True)
        c.close()
        deadline = time.monotonic() + 60
        text = ""
        while "test_defer cfg replied" not in text and time.monotonic() < deadline:
            time.sleep(0.01)
            with open(log.name) as f:
                text = f.read()
        self.assertIn("test_startup_only ran in state 1", text)
        self.assertIn("test_defer cfg replied in state 2", text)
        self.assertLess(text.index("test_startup_only ran"), text.index("test_defer cfg replied"))
        proc.terminate()
        self.assertEqual(proc.wait(15), 0)


class ConfigErrors(ProcessCase):
    def test_config_errors(self):
        bad_cases = [
            '{ "subsystems": [ { "subsystem": "x", "config": [ { "method": "no_such_method" } ] } ] }',
            '{ "subsystems": [ { "subsystem": "x", "config": [ { "method": "test_strict", '
            '"params": { "bogus": 1 } } ] } ] }',
            '{ "subsystems": [ { "subsystem": "x", "config": [ { "params": {} } ] } ] }',
            '{ "subsystems": [ { "config": [] } ] }',
            '{ "subsystems": [ { "subsystem": "x", "config": [ { "method": "test_echo", "params": 5 } ] } ] }',
            '{ "subsystems": [ ',
            '[]',
        ]
        for text in bad_cases:
            proc, sock, log = self.run_with_config(text)
            self.assertNotEqual(proc.wait(15), 0, text)
        # A failing entry is only logged with --json-ignore-init-errors.
        proc, sock, log = self.run_with_config(bad_cases[0], "--json-ignore-init-errors")
        wait_for_socket(sock, proc)
        c = Conn(sock)
        self.assertIs(c.call("framework_wait_init")["result"], True)
        c.close()
        proc.terminate()
        self.assertEqual(proc.wait(15), 0)
        # A missing file fails start-up.
        p = subprocess.run([SERVER, "-r", os.path.join(tempfile.gettempdir(), "nosock%d" % os.getpid()),
                            "-c", "/nonexistent/cfg.json"], capture_output=True, timeout=20)
        self.assertNotEqual(p.returncode, 0)


if __name__ == "__main__":
    SERVER, DUP_SERVER, RPC_PY = sys.argv[1:4]
    del sys.argv[1:4]
    unittest.main(verbosity=2)
