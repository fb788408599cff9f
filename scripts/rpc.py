#!/usr/bin/env python3
"""JSON-RPC 2.0 client for the service's Unix socket, in the shape SPDK users know.

  rpc.py [-s SOCK] [-t TIMEOUT] <method> [arguments]

SPDK's own methods take SPDK's arguments (e.g. `bdev_malloc_create -b Malloc0 64 512`,
size in MiB). The service's methods take their parameters as options, `--key value`, each
sent with the type the service decodes it as (a string stays a string: `--serial_number
12345`; a flag alone means true); `rpc.py <method> --help` lists them. A method the client
does not know takes `--key value` too (the value is read as JSON when it parses, else as a
string). Any method also takes one object, `--json '{"key": 1}'`, sent as it is given. The
result is printed as indented JSON; an error reply goes to stderr and the exit status is 1.
"""

import argparse
import json
import os
import socket
import sys
import time

DEFAULT_SOCK = "/var/tmp/spdk.sock"


class RpcError(Exception):
    pass


def _reject_constant(name):
    raise ValueError("invalid JSON constant " + name)


def call(sock_path, method, params=None, timeout=60.0, req_id=1):
    """Sends one request and returns the decoded reply object."""
    req = {"jsonrpc": "2.0", "method": method, "id": req_id}
    if params is not None:
        req["params"] = params
    data = json.dumps(req).encode()
    deadline = time.monotonic() + timeout
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.settimeout(timeout)
        s.connect(sock_path)
        s.sendall(data)
        buf = b""
        decoder = json.JSONDecoder(parse_constant=_reject_constant)
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise RpcError("timed out waiting for the reply")
            s.settimeout(remaining)
            chunk = s.recv(1 << 20)
            if not chunk:
                raise RpcError("connection closed before a complete reply")
            buf += chunk
            if b"\n" not in chunk:
                continue
            try:
                text = buf.decode("utf-8")
                obj, _ = decoder.raw_decode(text.lstrip())
                return obj
            except ValueError:
                continue  # a newline inside a string; keep reading
    finally:
        s.close()


def _json_value(text):
    try:
        return json.loads(text, parse_constant=_reject_constant)
    except ValueError:
        return text


def generic_params(args):
    """--key value pairs and/or --json OBJECT for methods without their own parser."""
    params = {}
    i = 0
    while i < len(args):
        a = args[i]
        if a == "--json":
            if i + 1 >= len(args):
                raise SystemExit("--json needs a JSON object")
            obj = json.loads(args[i + 1])
            if not isinstance(obj, dict):
                raise SystemExit("--json needs a JSON object")
            params.update(obj)
            i += 2
            continue
        if not a.startswith("--") or len(a) == 2:
            raise SystemExit("unexpected argument %r (use --key value or --json OBJECT)" % a)
        key = a[2:].replace("-", "_")
        if i + 1 < len(args) and not args[i + 1].startswith("--"):
            params[key] = _json_value(args[i + 1])
            i += 2
        else:
            params[key] = True
            i += 1
    return params or None


def _drop_none(d):
    return {k: v for k, v in d.items() if v is not None} or None


def _sub(name):
    return argparse.ArgumentParser(prog="rpc.py " + name)


def p_rpc_get_methods(argv):
    p = _sub("rpc_get_methods")
    p.add_argument("--current", action="store_true")
    p.add_argument("--include-aliases", action="store_true")
    a = p.parse_args(argv)
    return _drop_none({"current": True if a.current else None,
                       "include_aliases": True if a.include_aliases else None})


def p_none(name):
    def parse(argv):
        _sub(name).parse_args(argv)
        return None
    return parse


def p_spdk_kill_instance(argv):
    p = _sub("spdk_kill_instance")
    p.add_argument("sig_name")
    return {"sig_name": p.parse_args(argv).sig_name}


def _mib_to_blocks(mib, block_size):
    return int(mib * 1024 * 1024) // block_size


def p_bdev_malloc_create(argv):
    p = _sub("bdev_malloc_create")
    p.add_argument("-b", "--name")
    p.add_argument("-u", "--uuid")
    p.add_argument("total_size", type=float, help="MiB")
    p.add_argument("block_size", type=int)
    a = p.parse_args(argv)
    return _drop_none({"name": a.name, "uuid": a.uuid, "block_size": a.block_size,
                       "num_blocks": _mib_to_blocks(a.total_size, a.block_size)})


def p_bdev_null_create(argv):
    p = _sub("bdev_null_create")
    p.add_argument("name")
    p.add_argument("total_size", type=float, help="MiB")
    p.add_argument("block_size", type=int)
    p.add_argument("-u", "--uuid")
    p.add_argument("-m", "--md-size", type=int)
    p.add_argument("-t", "--dif-type", type=int)
    p.add_argument("-d", "--dif-is-head-of-md", action="store_true")
    a = p.parse_args(argv)
    return _drop_none({"name": a.name, "uuid": a.uuid, "block_size": a.block_size,
                       "num_blocks": _mib_to_blocks(a.total_size, a.block_size),
                       "md_size": a.md_size, "dif_type": a.dif_type,
                       "dif_is_head_of_md": True if a.dif_is_head_of_md else None})


def p_bdev_null_resize(argv):
    p = _sub("bdev_null_resize")
    p.add_argument("name")
    p.add_argument("new_size", type=int, help="MiB")
    a = p.parse_args(argv)
    return {"name": a.name, "new_size": a.new_size}


def p_bdev_aio_create(argv):
    p = _sub("bdev_aio_create")
    p.add_argument("filename")
    p.add_argument("name")
    p.add_argument("block_size", type=int, nargs="?")
    a = p.parse_args(argv)
    return _drop_none({"filename": a.filename, "name": a.name, "block_size": a.block_size})


def p_name_only(name):
    def parse(argv):
        p = _sub(name)
        p.add_argument("name")
        return {"name": p.parse_args(argv).name}
    return parse


def p_optional_b(name):
    def parse(argv):
        p = _sub(name)
        p.add_argument("-b", "--name")
        return _drop_none({"name": p.parse_args(argv).name})
    return parse


METHODS = {
    "rpc_get_methods": p_rpc_get_methods,
    "spdk_get_version": p_none("spdk_get_version"),
    "spdk_kill_instance": p_spdk_kill_instance,
    "framework_wait_init": p_none("framework_wait_init"),
    "bdev_malloc_create": p_bdev_malloc_create,
    "bdev_malloc_delete": p_name_only("bdev_malloc_delete"),
    "bdev_null_create": p_bdev_null_create,
    "bdev_null_delete": p_name_only("bdev_null_delete"),
    "bdev_null_resize": p_bdev_null_resize,
    "bdev_aio_create": p_bdev_aio_create,
    "bdev_aio_delete": p_name_only("bdev_aio_delete"),
    "bdev_aio_rescan": p_name_only("bdev_aio_rescan"),
    "bdev_get_bdevs": p_optional_b("bdev_get_bdevs"),
    "bdev_get_iostat": p_optional_b("bdev_get_iostat"),
}


# The service's own methods and their parameters as the service's decoders read them: (name, type, required).
# Types: "string", "int" (a JSON number), "bool", "strings" (an array of strings).
_NAME = [("name", "string", True)]
_OPT_NAME = [("name", "string", False)]
_CTRL_LOOKUP = [("ctrl", "string", False), ("subnqn", "string", False), ("cntlid", "int", False)]
_NET_INT = ("port", "ipv4_prefix", "ipv6_prefix", "mtu", "cable_len")
_NET_STR = ("ipv4_addr", "ipv6_addr", "ipv4_gateway", "ipv6_gateway", "trust", "ecn", "dscp2prio", "prio_tc", "pfc",
            "prio2buffer", "ratelimit", "buffer_size", "roce_accl")
_NET_LIST = ("ipv4_nameservers", "ipv6_nameservers", "domains")

SERVICE_METHODS = {
    "subsystem_nvme_create": [("nqn", "string", False), ("serial_number", "string", True),
                              ("model_number", "string", True), ("number_namespaces", "int", False),
                              ("maximum_namespaces", "int", False)],
    "subsystem_nvme_delete": [("nqn", "string", False)],
    "subsystem_nvme_list": None,
    "controller_nvme_create": [("nqn", "string", False), ("subsys_id", "int", False),
                               ("emulation_manager", "string", True), ("pci_bdf", "string", False),
                               ("pf_id", "int", False), ("vf_id", "int", False), ("conf_file", "string", False),
                               ("nr_io_queues", "int", False), ("mdts", "int", False),
                               ("max_namespaces", "int", False), ("quirks", "int", False),
                               ("rdma_device", "string", False), ("mem", "string", False), ("cntlid", "int", False)],
    "controller_nvme_delete": [("name", "string", False), ("subnqn", "string", False), ("cntlid", "int", False)],
    "controller_nvme_get_iostat": _OPT_NAME,
    "controller_nvme_get_debugstat": [("name", "string", False), ("fw_counters", "bool", True)],
    "controller_nvme_namespace_attach": [("nsid", "int", True), ("bdev_type", "string", True),
                                         ("bdev", "string", True)] + _CTRL_LOOKUP +
                                        [("qn", "string", False), ("protocol", "string", False),
                                         ("uuid", "string", False), ("nguid", "string", False),
                                         ("eui64", "string", False)],
    "controller_nvme_namespace_detach": [("nsid", "int", True)] + _CTRL_LOOKUP,
    "controller_nvme_namespace_list": _CTRL_LOOKUP,
    "emulation_managers_list": None,
    "emulation_functions_list": None,
    "controller_list": None,
    "emulation_device_attach": [("emulation_manager", "string", True), ("device_type", "string", True),
                                ("total_vf", "int", False), ("id", "int", False), ("vid", "int", False),
                                ("revid", "int", False), ("class_code", "int", False), ("ssid", "int", False),
                                ("ssvid", "int", False), ("num_msix", "int", False), ("num_queues", "int", False),
                                ("queue_depth", "int", False), ("bdev_type", "string", False),
                                ("bdev", "string", False), ("version", "string", False)],
    "emulation_device_detach": [("emulation_manager", "string", True), ("device_type", "string", True),
                                ("pci_bdf", "string", False), ("pci_index", "int", False), ("force", "bool", False),
                                ("vuid", "string", False)],
    "qorv_kest_params_list": None,
    "mempool_get_debugstat": None,
    "controller_virtio_blk_create": [("emulation_manager", "string", True), ("pci_bdf", "string", False),
                                     ("pf_id", "int", False), ("vf_id", "int", False),
                                     ("bdev_type", "string", True), ("bdev", "string", False),
                                     ("num_queues", "int", False), ("queue_depth", "int", False),
                                     ("size_max", "int", False), ("seg_max", "int", False),
                                     ("serial", "string", False), ("force_in_order", "bool", False),
                                     ("suspend", "bool", False), ("recover", "bool", False),
                                     ("mem", "string", False)],
    "controller_virtio_blk_delete": [("name", "string", True), ("force", "bool", False)],
    "controller_virtio_blk_bdev_attach": [("name", "string", True), ("bdev_type", "string", True),
                                          ("bdev", "string", True), ("size_max", "int", False),
                                          ("seg_max", "int", False)],
    "controller_virtio_blk_bdev_detach": _NAME,
    "controller_virtio_blk_bdev_list": _NAME,
    "controller_virtio_blk_get_iostat": _OPT_NAME,
    "controller_virtio_blk_get_debugstat": _OPT_NAME,
    "controller_virtio_blk_suspend": [("name", "string", True), ("timeout", "int", False)],
    "controller_virtio_blk_resume": _NAME,
    "controller_virtio_blk_lm_enable": [("name", "string", True), ("lm_channel_name", "string", True)],
    "controller_virtio_blk_lm_disable": _NAME,
    "controller_virtio_blk_state": [("name", "string", True), ("save", "string", False),
                                    ("restore", "string", False)],
    "controller_virtio_fs_create": [("emulation_manager", "string", True), ("pci_bdf", "string", False),
                                    ("pf_id", "int", False), ("vf_id", "int", False), ("bdev_type", "string", True),
                                    ("num_queues", "int", False), ("queue_depth", "int", False),
                                    ("tag", "string", True), ("force_in_order", "bool", False),
                                    ("suspend", "bool", False), ("recover", "bool", False)],
    "controller_virtio_fs_delete": [("name", "string", True), ("force", "bool", False)],
    "storage_admin": [("protocol", "string", True), ("op", "string", True), ("policy", "string", False),
                      ("qn", "string", False), ("hostqn", "string", False), ("paths", "strings", False),
                      ("dev", "string", False), ("type", "string", False)],
    "network_admin": [("op", "string", True), ("action", "string", True)] +
                     [(n, "int", False) for n in _NET_INT] + [(n, "string", False) for n in _NET_STR] +
                     [(n, "strings", False) for n in _NET_LIST],
}


def _bool(text):
    t = text.lower()
    if t in ("true", "1", "yes"):
        return True
    if t in ("false", "0", "no"):
        return False
    raise argparse.ArgumentTypeError("%r is not true or false" % text)


def _int(text):
    try:
        return int(text, 0)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not an integer" % text) from None


def _json_object(text):
    try:
        obj = json.loads(text, parse_constant=_reject_constant)
    except ValueError as e:
        raise argparse.ArgumentTypeError("not JSON: %s" % e) from None
    if not isinstance(obj, dict):
        raise argparse.ArgumentTypeError("needs a JSON object")
    return obj


def p_service(name, table):
    """The parser of one of the service's methods, from its parameter table."""
    def parse(argv):
        p = argparse.ArgumentParser(
            prog="rpc.py " + name,
            description="Parameters of %s (the service's own method)." % name if table else
            "%s takes no parameters." % name)
        for key, kind, required in table or []:
            flags = ["--" + key] + (["--" + key.replace("_", "-")] if "_" in key else [])
            what = kind + (", required" if required else "")
            if kind == "bool":
                p.add_argument(*flags, dest=key, type=_bool, nargs="?", const=True, metavar="true|false",
                               help="bool (a flag alone means true)" + (", required" if required else ""))
            elif kind == "int":
                p.add_argument(*flags, dest=key, type=_int, metavar="N", help=what)
            elif kind == "strings":
                p.add_argument(*flags, dest=key, action="append", metavar="TEXT",
                               help="array of strings, one value per option" + (", required" if required else ""))
            else:
                p.add_argument(*flags, dest=key, metavar="TEXT", help=what)
        p.add_argument("--json", type=_json_object, metavar="OBJECT",
                       help="the parameters as one JSON object, sent as given (options above are added to it)")
        a = vars(p.parse_args(argv))
        obj = a.pop("json")
        given = {k: v for k, v in a.items() if v is not None}
        if obj is None:
            missing = ["--" + k for k, _, required in table or [] if required and k not in given]
            if missing:
                p.error("the following arguments are required: " + ", ".join(missing))
            return given or None
        obj.update(given)
        return obj
    return parse


for _m, _t in SERVICE_METHODS.items():
    METHODS[_m] = p_service(_m, _t)


def main(argv):
    top = argparse.ArgumentParser(
        prog="rpc.py", description=__doc__.split("\n")[0],
        usage="rpc.py [-s SOCK] [-t TIMEOUT] [-v] method [arguments]")
    top.add_argument("-s", "--server", dest="sock", default=DEFAULT_SOCK,
                     help="Unix socket path (default %s)" % DEFAULT_SOCK)
    top.add_argument("-t", "--timeout", type=float, default=60.0, help="seconds to wait for the reply")
    top.add_argument("-v", "--verbose", action="store_true", help="print the request on stderr")
    top.add_argument("method")
    top.add_argument("args", nargs=argparse.REMAINDER)
    a = top.parse_args(argv)
    if "--json" in a.args and a.method in METHODS and a.method not in SERVICE_METHODS:
        params = generic_params(a.args)
    elif a.method in METHODS:
        params = METHODS[a.method](a.args)
    else:
        params = generic_params(a.args)
    if a.verbose:
        print(json.dumps({"method": a.method, "params": params}, indent=2), file=sys.stderr)
    try:
        reply = call(a.sock, a.method, params, a.timeout)
    except (OSError, RpcError) as e:
        print("rpc.py: %s: %s" % (a.sock, e), file=sys.stderr)
        return 1
    if "error" in reply:
        print("Got JSON-RPC error response", file=sys.stderr)
        print("response:", file=sys.stderr)
        print(json.dumps(reply["error"], indent=2), file=sys.stderr)
        return 1
    print(json.dumps(reply.get("result"), indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
