/*
 * Builds raw 64-byte NVMe submission entries by hand and compares the text rendered from them,
 * character by character, with fixed lines. Admin entries go through a helper that returns the
 * rendered line as a string, while IO entries also have their return code checked, since it
 * separates plain, verbose and unsupported commands. The golden strings are an exact contract,
 * including double spaces and trailing blanks, so a change of wording in the dump code has to be
 * made here too.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "nvme/cmd_debug.h"

namespace {

// Fields are placed at their NVMe byte offsets with memcpy in host byte order, which matches the
// little-endian wire layout on a little-endian machine. Byte 1, with the fuse and PRP/SGL bits,
// stays zero. The PRPs come last in the argument list although they precede cdw10 in the entry.
struct sqe_bytes {
    uint8_t b[64] = {};
    sqe_bytes(uint8_t opc, uint16_t cid, uint32_t nsid = 0, uint32_t cdw10 = 0, uint32_t cdw11 = 0, uint64_t prp1 = 0,
              uint64_t prp2 = 0)
    {
        b[0] = opc;
        std::memcpy(b + 2, &cid, 2);
        std::memcpy(b + 4, &nsid, 4);
        std::memcpy(b + 24, &prp1, 8);
        std::memcpy(b + 32, &prp2, 8);
        std::memcpy(b + 40, &cdw10, 4);
        std::memcpy(b + 44, &cdw11, 4);
    }
};

std::string admin_text(const sqe_bytes &c)
{
    char buf[512];
    nvme_admin_cmd_text(c.b, buf, sizeof(buf));
    return buf;
}

struct admin_case {
    sqe_bytes cmd;
    const char *line;
};

TEST(CmdDump, AdminGoldenLines)
{
    // Worked fields: power management cdw11 0x45 gives ps 0x45 & 0x1f = 5 and wh 0x45 >> 5 = 2.
    // Create SQ cdw11 0x10005 gives cqid 1, pc 1 and qprio 2. A log page with 1 in cdw11 has that
    // as the upper half of its count, hence 65536 dwords. Log page and queue sizes are printed as
    // the raw zero-based values, but the firmware download count 0x3FF is printed plus one, as
    // 0x400.
    const admin_case cases[] = {
        {{nvme_admin_identify, 7, 0, NVME_IDENTIFY_CNS_CTRL, 0, 0x100001000ull, 0x100002000ull},
         "ACMD: 0x6 IDENTIFY tag: 7 id_ctrl prp1:0x100001000 prp2:0x100002000"},
        {{nvme_admin_identify, 3, 5, NVME_IDENTIFY_CNS_NS, 0, 0x1000, 0},
         "ACMD: 0x6 IDENTIFY tag: 3 id_ns 5 prp1:0x1000 prp2:0x0"},
        {{nvme_admin_identify, 3, 0, 0x10}, "ACMD: 0x6 IDENTIFY tag: 3 allocated_nslist prp1:0x0 prp2:0x0"},
        {{nvme_admin_identify, 3, 0, 0x13}, "ACMD: 0x6 IDENTIFY tag: 3 unsupported prp1:0x0 prp2:0x0"},
        {{nvme_admin_get_features, 1, 0, (3u << 8) | NVME_FEAT_FID_NUM_QUEUES},
         "ACMD: 0xa GET_FTRS tag: 1 num_queues: val caps "},
        {{nvme_admin_get_features, 1, 0, NVME_FEAT_FID_TEMP_THRESH, 1u << 20},
         "ACMD: 0xa GET_FTRS tag: 1 temp_thresh: val current under threshold"},
        {{nvme_admin_get_features, 1, 0, (5u << 8) | 0x06}, "ACMD: 0xa GET_FTRS tag: 1 write_cache: val bad_feature_select unsupported"},
        {{nvme_admin_set_features, 2, 0, NVME_FEAT_FID_POWER_MGMT, 0x45},
         "ACMD: 0x9 SET_FTRS tag: 2 pwr mgmt: 0x2  wh: 0x2 ps: 5"},
        {{nvme_admin_set_features, 2, 0, NVME_FEAT_FID_NUM_QUEUES, 0x001F0007},
         "ACMD: 0x9 SET_FTRS tag: 2 num_queues: 0x7 sq:7 cq:31"},
        {{nvme_admin_set_features, 2, 0, 0x03, 0}, "ACMD: 0x9 SET_FTRS tag: 2 lba_range_type: 0x3 unsupported"},
        {{nvme_admin_get_log_page, 9, 0, (0x3Fu << 16) | (1u << 15) | 0xC0, 0, 0x2000, 0},
         "ACMD: 0x2 GET_LOG_PAGE tag: 9 page id 192 (zx_pkg_log), num dwords 63, 0x3f80c0  prp1:0x2000 prp2:0x0 rae:1"},
        {{nvme_admin_get_log_page, 9, 0, 0x07, 0x1}, "ACMD: 0x2 GET_LOG_PAGE tag: 9 page id 7 (unknown), num dwords 65536, 0x7  prp1:0x0 prp2:0x0 rae:0"},
        {{nvme_admin_create_sq, 4, 0, (63u << 16) | 1, (1u << 16) | 0x5, 0x3000},
         "ACMD: 0x1 CREAT_SQ tag: 4 base:0x3000 id:1 cqid:1 size:63 pc:1 qprio:2"},
        {{nvme_admin_create_cq, 4, 0, (63u << 16) | 1, (2u << 16) | 0x3, 0x4000},
         "ACMD: 0x5 CREAT_CQ tag: 4 base:0x4000 id:1 size:63 int_v:0x2 pc:1 ien:1"},
        {{nvme_admin_delete_sq, 5, 0, 3}, "ACMD: 0x0 DEL_SQ tag: 5 qid:3"},
        {{nvme_admin_delete_cq, 5, 0, 3}, "ACMD: 0x4 DEL_CQ tag: 5 qid:3"},
        {{nvme_admin_abort_cmd, 6, 0, (12u << 16) | 2}, "ACMD: 0x8 ABORT tag: 6 abort cmd with id:12 in queue:2"},
        {{nvme_admin_async_event, 8}, "ACMD: 0xc ASYNC_EV_REQ tag: 8 "},
        {{nvme_admin_fw_commit, 8, 0, (1u << 31) | (3u << 3) | 2},
         "ACMD: 0x10 FW_COMMIT tag: 8 Firmware slot: 2, commit action: 3, boot partition id 1"},
        {{nvme_admin_fw_download, 8, 0, 0x3FF, 0x400, 0x5000, 0},
         "ACMD: 0x11 FW_DOWNLOAD tag: 8 num dwords: 0x400, offset: 0x400, prp1:0x5000 prp2:0x0"},
        {{0xC1, 8, 0, 16, 2, 0x5000, 0},
         "ACMD: 0xc1 VENDOR_SPECIFIC_JSON_RPC_2_0_REQUEST tag: 8 num dwords 16, ndm 2  prp1:0x5000 prp2:0x0"},
        {{nvme_admin_format_nvm, 1}, "ACMD: 0x80 FMT_NVM tag: 1 UNSUPPORTED"},
        {{0x18, 1}, "ACMD: 0x18 UNKNOWN tag: 1 UNSUPPORTED"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(admin_text(c.cmd), c.line);
}

TEST(CmdDump, IoLines)
{
    char buf[256];
    // The three common data path commands return 0, and no text is expected of them here.
    for (uint8_t opc : {nvme_cmd_flush, nvme_cmd_write, nvme_cmd_read}) {
        sqe_bytes c(opc, 1, 1);
        EXPECT_EQ(nvme_io_cmd_text(c.b, buf, sizeof(buf)), 0);
    }
    sqe_bytes wz(nvme_cmd_write_zeroes, 4, 2);
    EXPECT_EQ(nvme_io_cmd_text(wz.b, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "IOCMD: 0x8 WRITE_ZEROES ns:2 tag:4 UNSUPPORTED");
    sqe_bytes unk(0x81, 4, 2);
    EXPECT_EQ(nvme_io_cmd_text(unk.b, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "IOCMD: 0x81 UNKNOWN ns:2 tag:4 UNSUPPORTED");
    // DSM is the one command here that returns 2, apart from the 3 of unsupported opcodes. "(nil)"
    // is how glibc prints a null pointer, so this line depends on the C library.
    sqe_bytes dsm(nvme_cmd_dsm, 9, 1, 3, 0x4, 0x6000, 0);
    EXPECT_EQ(nvme_io_cmd_text(dsm.b, buf, sizeof(buf)), 2);
    EXPECT_STREQ(buf, "cid:9 prp1:0x6000 prp2:(nil) nr 3 attributes 4");
    EXPECT_STREQ(nvme_io_opcode_name(0x03), "UNKNOWN");
    EXPECT_STREQ(nvme_io_opcode_name(0x0A), "UNKNOWN");
}

TEST(CmdDump, DwordZero)
{
    sqe_bytes c(nvme_cmd_read, 1);
    // The constructor cannot set this byte. 0x41 has 1 in bits 0-1 (fuse) and 1 in bits 6-7 (SGL
    // use).
    c.b[1] = 0x41;
    char buf[NVME_CMD_DUMP_LEN];
    nvme_cmd_dump_dword0(c.b, buf);
    EXPECT_STREQ(buf, "FUSE:1 SGL:1 ");
}

} // namespace
