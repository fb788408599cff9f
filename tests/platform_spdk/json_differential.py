#!/usr/bin/python3
"""The SPDK-compatible JSON parser and writer against CPython's json module.

Parser: over generated documents and their mutations, ours accepts exactly when CPython
accepts (strict: NaN/Infinity refused, lone surrogates refused, UTF-8 decoded strictly), and
our rewrite of an accepted document decodes to CPython's value. Writer: strings of random code
points come out as CPython's ASCII escaping (upper-case hex, DEL escaped too); random bytes are
refused exactly when they are not UTF-8.

Usage: json_differential.py <json_check helper>
"""

import json
import random
import re
import struct
import subprocess
import sys

SEED = 20261219
MAX_DEPTH = 64


def reject_constant(name):
    raise ValueError(name)


def has_surrogate(v):
    if isinstance(v, str):
        return any(0xD800 <= ord(c) <= 0xDFFF for c in v)
    if isinstance(v, list):
        return any(has_surrogate(x) for x in v)
    if isinstance(v, dict):
        return any(has_surrogate(k) or has_surrogate(x) for k, x in v.items())
    return False


def depth(v):
    if isinstance(v, list):
        return 1 + max((depth(x) for x in v), default=0)
    if isinstance(v, dict):
        return 1 + max((depth(x) for x in v.values()), default=0)
    return 0


def cpython(doc):
    """CPython's verdict: ('ok', value), ('reject', None) or ('skip', None) for depth beyond ours."""
    try:
        text = doc.decode("utf-8")
        v = json.loads(text, parse_constant=reject_constant)
    except (UnicodeDecodeError, ValueError, RecursionError):
        return "reject", None
    if has_surrogate(v):
        return "reject", None
    if depth(v) > MAX_DEPTH:
        return "skip", None
    return "ok", v


def rand_string(rng):
    pools = [
        lambda: chr(rng.randrange(0x20, 0x7F)),
        lambda: chr(rng.randrange(0, 0x20)),
        lambda: rng.choice('"\\/\x7f'),
        lambda: chr(rng.randrange(0x80, 0x800)),
        lambda: chr(rng.choice([rng.randrange(0x800, 0xD800), rng.randrange(0xE000, 0x10000)])),
        lambda: chr(rng.randrange(0x10000, 0x110000)),
    ]
    return "".join(rng.choice(pools)() for _ in range(rng.randrange(0, 12)))


def rand_number_text(rng):
    sign = rng.choice(["", "-"])
    intpart = rng.choice(["0", str(rng.randrange(1, 10 ** rng.randrange(1, 25)))])
    frac = rng.choice(["", "." + str(rng.randrange(0, 10 ** rng.randrange(1, 6))).zfill(rng.randrange(1, 4))])
    exp = rng.choice(["", "", "e" + str(rng.randrange(0, 30)), "E+" + str(rng.randrange(0, 30)),
                      "e-" + str(rng.randrange(0, 30))])
    return sign + intpart + frac + exp


def rand_ws(rng):
    return "".join(rng.choice(" \t\n\r") for _ in range(rng.choice([0, 0, 0, 1, 2])))


def rand_doc(rng, d=0):
    """A valid document as text, written by hand so number forms and whitespace vary."""
    kind = rng.randrange(8 if d < 5 else 5)
    ws = rand_ws(rng)
    if kind == 0:
        return ws + rand_number_text(rng) + ws
    if kind == 1:
        return ws + json.dumps(rand_string(rng), ensure_ascii=rng.random() < 0.5) + ws
    if kind in (2, 3, 4):
        return ws + rng.choice(["true", "false", "null"]) + ws
    if kind in (5, 6):
        items = [rand_doc(rng, d + 1) for _ in range(rng.randrange(0, 5))]
        return ws + "[" + ",".join(items) + rand_ws(rng) + "]" + ws
    items = [rand_ws(rng) + json.dumps(rand_string(rng), ensure_ascii=rng.random() < 0.5) + rand_ws(rng) + ":" +
             rand_doc(rng, d + 1) for _ in range(rng.randrange(0, 5))]
    return ws + "{" + ",".join(items) + rand_ws(rng) + "}" + ws


INTERESTING = [b'"', b"\\", b",", b"]", b"}", b"[", b"{", b":", b"\x00", b"\x1f", b"\x7f", b"\xff", b"\xc3",
               b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xc0\xaf", b"0", b"-", b"e", b".", b"u", b" ", b"\\u",
               b"\\ud800", b"\\udc00", b"NaN", b"Infinity", b"tru", b"nul", b"01", b"/*", b"+"]


def mutate(rng, doc):
    if not doc:
        return rng.choice(INTERESTING)
    i = rng.randrange(len(doc) + 1)
    op = rng.randrange(4)
    if op == 0:
        return doc[:i]
    if op == 1:
        return doc[:i] + rng.choice(INTERESTING) + doc[i:]
    if op == 2:
        return doc[:i] + rng.choice(INTERESTING) + doc[i + 1:]
    return doc[:i] + doc[i + 1:]


HAND = [b"", b" ", b"[]", b"{}", b"[1,]", b"{\"a\":1,}", b"[01]", b"[-]", b"[1.]", b"[.1]", b"[1e]", b"[1e+]",
        b"[-0]", b"[-0.0e-0]", b"[\"\\u0000\"]", b"[\"\\ud83d\\ude00\"]", b"[\"\\ud83d\"]", b"[\"\\ude00\"]",
        b"[\"\\uD83D\\uDE00\"]", b"\xef\xbb\xbf[]", b"[true false]", b"{\"a\" \"b\"}", b"{\"a\":}", b"[\"\t\"]",
        b"[\"\\a\"]", b"[\"\\u12G4\"]", b"[" * 64 + b"]" * 64, b"[" * 65 + b"]" * 65, b"[1]x", b"[1] [2]",
        b"\"\xf0\x9f\x98\x80\"", b"\"\xf0\x9f\x98\"", b"\"\xe0\x80\x80\"", b"[1E400]", b"[-1e-400]"]


def run_helper(helper, records):
    blob = b"".join(kind + struct.pack("<I", len(data)) + data for kind, data in records)
    p = subprocess.run([helper], input=blob, capture_output=True, timeout=120)
    if p.returncode != 0:
        raise SystemExit("helper failed: %r" % p.stderr[-2000:])
    lines = p.stdout.decode().split("\n")[:-1]
    assert len(lines) == len(records), (len(lines), len(records))
    return lines


def cpython_ascii_escape(s):
    """CPython's ASCII escaping with SPDK's two differences: upper-case hex and DEL escaped."""
    out = json.dumps(s, ensure_ascii=True)
    out = re.sub(r"\\u([0-9a-f]{4})", lambda m: "\\u" + m.group(1).upper(), out)
    return out.replace("\x7f", "\\u007F")


def main():
    helper = sys.argv[1]
    rng = random.Random(SEED)
    docs = list(HAND)
    for _ in range(3000):
        d = rand_doc(rng).encode()
        docs.append(d)
        for _ in range(2):
            docs.append(mutate(rng, d))
    # A newline ends a bare number at the end of the buffer, which is otherwise incomplete.
    docs = [d + b"\n" for d in docs]
    lines = run_helper(helper, [(b"P", d) for d in docs])
    failures = []
    counts = {"ok": 0, "reject": 0, "skip": 0}
    for doc, line in zip(docs, lines):
        verdict, value = cpython(doc)
        counts[verdict] += 1
        ours_ok = line.startswith("OK ")
        if verdict == "skip":
            if line != "ERR -3":
                failures.append(("depth", doc[:80], line))
            continue
        if ours_ok != (verdict == "ok"):
            failures.append(("accept", doc[:200], line, verdict))
            continue
        if ours_ok:
            rewritten = bytes.fromhex(line[3:])
            try:
                again = json.loads(rewritten.decode("ascii"))
            except (UnicodeDecodeError, ValueError) as e:
                failures.append(("rewrite", doc[:200], rewritten[:200], repr(e)))
                continue
            if again != value:
                failures.append(("value", doc[:200], rewritten[:200]))

    # Writer: code point strings, then raw bytes.
    strings = [rand_string(rng) for _ in range(2000)]
    strings += ["", "\x00", "\x7f", "/", "\U0010ffff", "\ufffe", "\u2028"]
    raws = [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 8))) for _ in range(3000)]
    raws += [b"\xed\xa0\x80", b"\xed\x9f\xbf", b"\xf4\x8f\xbf\xbf", b"\xf4\x90\x80\x80", b"\xc0\x80", b"\xc2\x80",
             b"\xe0\x9f\xbf", b"\xe0\xa0\x80", b"\xf0\x8f\xbf\xbf", b"\xf0\x90\x80\x80", b"\xf8\x88\x80\x80\x80"]
    records = [(b"W", s.encode("utf-8")) for s in strings] + [(b"W", r) for r in raws]
    lines = run_helper(helper, records)
    for s, line in zip(strings, lines[:len(strings)]):
        want = cpython_ascii_escape(s)
        got = bytes.fromhex(line[3:]).decode("ascii") if line.startswith("OK ") else line
        if got != want:
            failures.append(("write", s, got, want))
    for r, line in zip(raws, lines[len(strings):]):
        try:
            s = r.decode("utf-8")
        except UnicodeDecodeError:
            s = None
        if (s is None) != (line == "FAIL"):
            failures.append(("write-bytes", r, line))
        elif s is not None and (not line.startswith("OK ") or
                                bytes.fromhex(line[3:]).decode("ascii") != cpython_ascii_escape(s)):
            failures.append(("write-bytes-escape", r, line))

    print("documents: %d accepted, %d rejected, %d too deep; %d strings, %d byte strings"
          % (counts["ok"], counts["reject"], counts["skip"], len(strings), len(raws)))
    for f in failures[:30]:
        print("MISMATCH", f)
    if failures:
        print("%d mismatches" % len(failures))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
