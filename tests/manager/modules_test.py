#!/usr/bin/env python3
"""The relocatable modules export what their users link against, and their static registrations run in a
program that links them (judged through the parameter registry and the method registry)."""

import subprocess
import sys
import unittest

LIB, TESTS = sys.argv[1], sys.argv[2]

MODULES = {
    "emu_mgr_module": {
        "symbols": [
            "spdk_emu_list", "spdk_emu_list_lock",
            "spdk_emu_init", "spdk_emu_clear", "spdk_emu_ctx_create", "spdk_emu_ctx_destroy",
            "spdk_emu_ctx_fini_cb_rpc", "spdk_emu_ctx_find_by_emu_name", "spdk_emu_ctx_find_by_pci_bdf",
            "spdk_emu_ctx_find_by_pci_id", "spdk_emu_ctx_find_by_nqn_cntlid", "spdk_emu_ctx_find",
            "spdk_emu_hotunplug_device_begin", "spdk_emu_hotunplug_timeout", "spdk_emu_vf_change_event_begin",
            "spdk_emu_ctrl_destroy_device_detach_cb", "spdk_emu_device_detach_end",
            "spdk_emu_device_detach_timeout", "spdk_emu_hotunplug_create_controller",
            "spdk_get_kest_blacklist_method", "spdk_handle_kest_blacklist_method",
            "kest_env_register_MEM_POOL_SIZE",
        ],
        "params": {"MEM_POOL_SIZE": "0"},
        "methods": ["qorv_kest_params_list", "mempool_get_debugstat", "emulation_managers_list",
                    "emulation_functions_list", "controller_list", "emulation_device_attach",
                    "emulation_device_detach", "controller_virtio_blk_create", "controller_virtio_blk_delete",
                    "controller_virtio_blk_bdev_attach", "controller_virtio_blk_bdev_detach",
                    "controller_virtio_blk_bdev_list", "controller_virtio_blk_get_iostat",
                    "controller_virtio_blk_get_debugstat", "controller_virtio_blk_suspend",
                    "controller_virtio_blk_resume", "controller_virtio_blk_lm_enable",
                    "controller_virtio_blk_lm_disable", "controller_virtio_blk_state", "controller_virtio_fs_create",
                    "controller_virtio_fs_delete", "storage_admin", "network_admin"],
    },
    "nvme_controller_module": {
        "symbols": [
            "nvme_ctrl_init", "nvme_ctrl_destroy", "nvme_ctrl_suspend", "nvme_ctrl_is_suspended", "nvme_ctrl_stop",
            "nvme_ctrl_progress_admin", "nvme_ctrl_progress_all_io", "nvme_ctrl_progress_io",
            "nvme_ctrl_progress_mmio", "nvme_ctrl_pgs_suspend", "nvme_ctrl_pgs_resume", "nvme_ctrl_query_caps",
            "nvme_ctrl_bar_write_event", "nvme_bar_write_cb", "nvme_set_thread_attr",
            "kest_env_register_NVME_SGL_SUPP", "kest_env_register_NVME_FW_SUPP",
        ],
        "params": {"NVME_SGL_SUPP": "1", "NVME_FW_SUPP": "0"},
        "methods": [],
    },
}


def defined_globals(obj):
    """Names of the global symbols the object defines (C++ names without their argument lists)."""
    out = subprocess.run(["nm", "-C", "--defined-only", "-g", obj], check=True, capture_output=True,
                         text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "TDBRVW":
            names.add(parts[2].split("(")[0])
    return names


def probe(module, params, methods):
    out = subprocess.run([TESTS + "/" + module + "_probe", *params, "--", *methods], check=True,
                         capture_output=True, text=True, env={"NVME_KEST_LOGFILE_PATH": "stderr"}).stdout
    got = {}
    for line in out.splitlines():
        kind, rest = line.split(" ", 1)
        name, value = rest.split("=", 1)
        got[(kind, name)] = value
    return got


class Modules(unittest.TestCase):
    def test_exports_and_registrations(self):
        for module, want in MODULES.items():
            with self.subTest(module=module):
                names = defined_globals(LIB + "/" + module + ".o")
                self.assertEqual([s for s in want["symbols"] if s not in names], [], "not exported")
                got = probe(module, list(want["params"]), want["methods"])
                for name, value in want["params"].items():
                    self.assertEqual(got[("param", name)], value, name)
                for m in want["methods"]:
                    # Callable only once the application runs (SPDK's runtime state), never at start-up.
                    self.assertEqual(got[("method", m)], "runtime-only", m)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
