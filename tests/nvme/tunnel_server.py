#!/usr/bin/python3
"""A JSON-RPC 2.0 server over a Unix stream socket for the tunnel tests.

Usage: tunnel_server.py SOCKET LOG
SOCKET is a Unix socket path, or tcp:PORTFILE for the loopback (the port is written to PORTFILE).

Every request is logged to LOG, before its reply is sent, as one JSON line
{"conn": N, "raw": hex of the bytes received for it, "reply": hex of the reply}.
Methods: "fixed" replies params["reply"] byte for byte; "close" drops the
connection without a reply; anything else gets
{"jsonrpc": "2.0", "id": <id>, "result": {"method": <method>, "bytes": <received>}}.
"""

import json
import os
import socket
import sys
import threading

SOCK, LOG = sys.argv[1], sys.argv[2]
log_lock = threading.Lock()
decoder = json.JSONDecoder()


def log(entry):
    with log_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def serve(conn, n):
    buf = b""
    with conn:
        while True:
            try:
                text = buf.decode("utf-8")
                stripped = text.lstrip()
                req, _ = decoder.raw_decode(stripped) if stripped else (None, 0)
            except (UnicodeDecodeError, json.JSONDecodeError):
                req = None
            if req is None:
                chunk = conn.recv(1 << 20)
                if not chunk:
                    return
                buf += chunk
                continue
            # What else arrived with it (the host's padding) belongs to this request.
            conn.setblocking(False)
            try:
                while True:
                    more = conn.recv(1 << 20)
                    if not more:
                        break
                    buf += more
            except BlockingIOError:
                pass
            conn.setblocking(True)
            raw, buf = buf, b""
            method = req.get("method") if isinstance(req, dict) else None
            if method == "close":
                log({"conn": n, "raw": raw.hex(), "reply": ""})
                return
            if method == "fixed":
                reply = req["params"]["reply"].encode()
            else:
                reply = (json.dumps({"jsonrpc": "2.0", "id": req.get("id"),
                                     "result": {"method": method, "bytes": len(raw)}}) + "\n").encode()
            log({"conn": n, "raw": raw.hex(), "reply": reply.hex()})
            conn.sendall(reply)


def main():
    if SOCK.startswith("tcp:"):
        # TCP on the loopback: the port chosen goes to the file named after "tcp:".
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.bind(("127.0.0.1", 0))
        s.listen(8)
        with open(SOCK[4:] + ".tmp", "w") as f:
            f.write(str(s.getsockname()[1]))
        os.rename(SOCK[4:] + ".tmp", SOCK[4:])
    else:
        # The path appears only once the socket listens: a client that finds it may connect at once.
        tmp = SOCK + ".tmp"
        if os.path.exists(tmp):
            os.unlink(tmp)
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.bind(tmp)
        s.listen(8)
        os.rename(tmp, SOCK)
    n = 0
    while True:
        conn, _ = s.accept()
        n += 1
        threading.Thread(target=serve, args=(conn, n), daemon=True).start()


main()
