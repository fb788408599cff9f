#!/usr/bin/python3
"""A stand-in admin script: prints its argument vector as JSON.

The mode comes from the file named by ADMIN_TEST_MODE_FILE (else "argv"):
argv, exit1 (argv, then exit code 1), ok ("ok\\n"), size:N (N bytes), nasty
(quotes, backslashes, control characters and invalid UTF-8), empty, fds (the
open descriptors and where stdin leads), slow (prints "done" after 0.3 s).
"""
import json
import os
import sys

mode = "argv"
path = os.environ.get("ADMIN_TEST_MODE_FILE")
if path and os.path.exists(path):
    with open(path) as f:
        mode = f.read().strip() or "argv"

out = sys.stdout.buffer
if mode in ("argv", "exit1"):
    out.write(json.dumps(sys.argv).encode())
elif mode == "ok":
    out.write(b"ok\n")
elif mode.startswith("size:"):
    out.write(b"x" * int(mode[5:]))
elif mode == "fds":
    out.write(json.dumps({"fds": sorted(int(f) for f in os.listdir("/proc/self/fd")),
                          "stdin": os.readlink("/proc/self/fd/0")}).encode())
elif mode == "slow":
    import time
    time.sleep(0.3)
    out.write(b"done")
elif mode == "nasty":
    out.write(b"q\"uote' back\\slash ?\x00\x01\x07\x08\x09\x0b\x0c\x0d\x1b\x1f\x7f \xff\xfe \xc3\x28 \xed\xa0\x80 \xc3\xa9\xe2\x82\xac\n\n")
out.flush()
sys.exit(1 if mode == "exit1" else 0)
