#!/usr/bin/python3
"""Judges a reply with Python's json: strict UTF-8, strict JSON, no trailing bytes but the NUL padding.

Usage: reply_check.py REPLY [RAW]
Prints the reply as json.dumps(sort_keys=True); with RAW (the script's raw
output) prints "match" when result.output is RAW without its trailing
newlines, decoded with U+FFFD for invalid UTF-8.
"""
import json
import sys


def reject(name):
    raise ValueError("non-standard constant " + name)


data = open(sys.argv[1], "rb").read().rstrip(b"\0")
try:
    obj = json.loads(data.decode("utf-8"), parse_constant=reject)
except ValueError as e:
    print("invalid: %s" % e)
    sys.exit(0)
if len(sys.argv) > 2:
    raw = open(sys.argv[2], "rb").read()
    want = raw.rstrip(b"\n").decode("utf-8", "replace")
    got = obj["result"]["output"]
    print("match" if got == want else "mismatch: %r != %r" % (got, want))
else:
    print(json.dumps(obj, sort_keys=True))
