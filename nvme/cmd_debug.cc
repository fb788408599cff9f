/*
 * Turns raw NVMe submission commands into one-line log text. Small readers pull fields out of the
 * command by byte offset, and per-opcode formatters decode the bit fields of dwords 10 and 11 into
 * text. Admin commands go through a dispatcher that fills a detail buffer, which is then prefixed
 * with opcode, name and tag and logged at info level. I/O commands take a shorter path whose
 * return value picks the log level, or suppresses the line for flush, write and read. Nothing is
 * kept between calls and the command is only read.
 */
#include "nvme/cmd_debug.h"

#include <cstdio>
#include <cstring>

#include "foundation/logger.h"

// Has to be a macro so that __LINE__ expands to the line of the dump call; inside a helper
// function it would give the same number for every message. The ## drops the trailing comma when
// there are no variadic arguments.
#define dump_log(level, name, fmt, ...) tarn_logger("cmd_debug", __LINE__, level, name, fmt, ##__VA_ARGS__)

namespace {

// Size of the intermediate text fragments. The fragment helpers below take no length and write up
// to this many bytes, so their callers must pass a buffer at least this big.
constexpr size_t kPartLen = 128;

// Copies through memcpy because the command arrives as an untyped pointer; a direct cast and load
// could break alignment or aliasing rules. The value is in host byte order, which matches NVMe's
// little-endian layout only on a little-endian host.
uint32_t rd32(const void *cmd, size_t off)
{
    uint32_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(cmd) + off, sizeof(v));
    return v;
}

uint64_t rd64(const void *cmd, size_t off)
{
    uint64_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(cmd) + off, sizeof(v));
    return v;
}

uint8_t opcode(const void *cmd) { return static_cast<const uint8_t *>(cmd)[0]; }
uint8_t flags(const void *cmd) { return static_cast<const uint8_t *>(cmd)[1]; }
// The command identifier is the upper half of dword 0. With bytes 06 00 07 00 the dword reads
// 0x00070006 on a little-endian host, giving opcode 0x06, flags 0 and cid 7.
uint16_t cid(const void *cmd) { return static_cast<uint16_t>(rd32(cmd, 0) >> 16); }
uint32_t nsid(const void *cmd) { return rd32(cmd, 4); }
uint64_t prp1(const void *cmd) { return rd64(cmd, 24); }
uint64_t prp2(const void *cmd) { return rd64(cmd, 32); }
uint32_t cdw10(const void *cmd) { return rd32(cmd, 40); }
uint32_t cdw11(const void *cmd) { return rd32(cmd, 44); }

// Exists so a 64-bit command address can be printed with %p. The result is never dereferenced
// here: it is an address for the controller, not necessarily one this process can read.
void *as_ptr(uint64_t v) { return reinterpret_cast<void *>(static_cast<uintptr_t>(v)); }

const char *feature_name(uint8_t fid)
{
    switch (fid) {
    case 0x01: return "arbitration";
    case 0x02: return "pwr mgmt";
    case 0x03: return "lba_range_type";
    case 0x04: return "temp_thresh";
    case 0x05: return "error_recovery";
    case 0x06: return "write_cache";
    case 0x07: return "num_queues";
    case 0x08: return "intr_coalescing";
    case 0x09: return "intr_vector_conf";
    case 0x0A: return "write_atomicity";
    case 0x0B: return "async_ev_conf";
    case 0x80: return "software_progress_marker";
    default: return "unknown_feature";
    }
}

const char *select_name(unsigned sel)
{
    static const char *const names[] = {"current", "default", "saved", "caps"};
    // Callers pass a three-bit field, so 4 to 7 can occur and would index past the table without
    // this check.
    return sel < 4 ? names[sel] : "bad_feature_select";
}

const char *log_page_name(uint8_t lid)
{
    switch (lid) {
    case 0x01: return "error_log";
    case 0x02: return "smart_log";
    case 0x03: return "fw_log";
    case 0x04: return "changed_nslist_log";
    case 0x05: return "effects_log";
    case 0xC0: return "zx_pkg_log";
    default: return "unknown";
    }
}

void identify_name(const void *cmd, char *buf)
{
    // The low byte of dword 10 selects which structure is requested; the upper bits are ignored.
    switch (cdw10(cmd) & 0xFF) {
    // The namespace id is printed as signed, so the broadcast value 0xFFFFFFFF shows as -1.
    case 0x00: snprintf(buf, kPartLen, "id_ns %d", (int)nsid(cmd)); break;
    case 0x01: snprintf(buf, kPartLen, "id_ctrl"); break;
    case 0x02: snprintf(buf, kPartLen, "nslist"); break;
    case 0x03: snprintf(buf, kPartLen, "ns_id_descriptor_list"); break;
    case 0x10: snprintf(buf, kPartLen, "allocated_nslist"); break;
    default: snprintf(buf, kPartLen, "unsupported"); break;
    }
}

void set_features_detail(const void *cmd, char *buf)
{
    // Dword 11 carries the new value, and its layout depends on the feature id in the low byte of
    // dword 10, so each case cuts it up differently.
    uint32_t v = cdw11(cmd);
    switch (cdw10(cmd) & 0xFF) {
    case 0x01:
        snprintf(buf, kPartLen, "burst: %d, lpw: %d, mpw: %d, hpw: %d", v & 0x7, (v >> 8) & 0xFF, (v >> 16) & 0xFF,
                 (v >> 24) & 0xFF);
        break;
    // For v = 0x43, bits 5 to 7 give wh 0x2 and the low five bits give ps 3.
    case 0x02: snprintf(buf, kPartLen, " wh: 0x%x ps: %d", (v >> 5) & 0x7, v & 0x1F); break;
    case 0x05: snprintf(buf, kPartLen, " dulbe: %d, tler: %d", (v >> 16) & 1, v & 0xFFFF); break;
    // Both counts are printed as encoded. They are zero-based in NVMe, so sq:7 requests eight
    // submission queues.
    case 0x07: snprintf(buf, kPartLen, "sq:%d cq:%d", v & 0xFFFF, v >> 16); break;
    case 0x08: snprintf(buf, kPartLen, "aggregation threshold %u, aggregation time %u", v & 0xFF, (v >> 8) & 0xFF); break;
    case 0x0B: snprintf(buf, kPartLen, "dw11: 0x%x", v); break;
    default: snprintf(buf, kPartLen, "unsupported"); break;
    }
}

void get_features_detail(const void *cmd, char *buf)
{
    uint8_t fid = cdw10(cmd) & 0xFF;
    // Only the temperature threshold has an extra selector worth showing, in bits 20 and 21 of
    // dword 11. The other recognised ids yield an empty string, so the buffer is terminated on
    // every path and the caller can print it with %s.
    if (fid == 0x04)
        snprintf(buf, kPartLen, "%s threshold", ((cdw11(cmd) >> 20) & 0x3) ? "under" : "over");
    else if (fid == 0x01 || fid == 0x02 || fid == 0x05 || (fid >= 0x07 && fid <= 0x0B))
        buf[0] = '\0';
    else
        snprintf(buf, kPartLen, "unsupported");
}

// Picks the formatter by opcode. The buffer must hold NVME_CMD_DUMP_LEN bytes, since that is the
// bound the formatters use, and every branch leaves a terminated string. Opcodes 0x80 to 0x82 have
// names in the table below but no decoder, so their detail reads UNSUPPORTED.
void admin_detail(const void *cmd, char *buf)
{
    switch (opcode(cmd)) {
    // Deleting a submission queue and deleting a completion queue both keep the queue id in the
    // same bits, so they share a formatter.
    case 0x00:
    case 0x04: nvme_adm_cmd_delete_q_dump(cmd, buf); break;
    case 0x01: nvme_adm_cmd_create_sq_dump(cmd, buf); break;
    case 0x02: nvme_adm_cmd_get_log_page_dump(cmd, buf); break;
    case 0x05: nvme_adm_cmd_create_cq_dump(cmd, buf); break;
    case 0x06: nvme_adm_cmd_identify_dump(cmd, buf); break;
    case 0x08: nvme_adm_abort_dump(cmd, buf); break;
    case 0x09: nvme_adm_cmd_set_features_dump(cmd, buf); break;
    case 0x0A: nvme_acmd_cmd_get_feature_dump(cmd, buf); break;
    // An async event request has no fields to show, but the buffer still needs terminating because
    // the caller prints it.
    case 0x0C: buf[0] = '\0'; break;
    case 0x10:
        // Dword 10 = 0x0A decodes to slot 2 and commit action 1; bit 31 is the boot partition id.
        snprintf(buf, NVME_CMD_DUMP_LEN, "Firmware slot: %u, commit action: %u, boot partition id %u", cdw10(cmd) & 0x7,
                 (cdw10(cmd) >> 3) & 0x7, cdw10(cmd) >> 31);
        break;
    case 0x11:
        // The count is zero-based in the command, so one is added: 0x3FF prints as 0x400. An
        // all-ones field wraps to 0.
        snprintf(buf, NVME_CMD_DUMP_LEN, "num dwords: 0x%x, offset: 0x%x, prp1:0x%lx prp2:0x%lx", cdw10(cmd) + 1,
                 cdw11(cmd), (unsigned long)prp1(cmd), (unsigned long)prp2(cmd));
        break;
    case 0xC1:
    case 0xC2: nvme_adm_cmd_vendor_specific_dump(cmd, buf); break;
    default: snprintf(buf, NVME_CMD_DUMP_LEN, "UNSUPPORTED"); break;
    }
}

} // namespace

const char *nvme_admin_opcode_name(uint8_t opc)
{
    switch (opc) {
    case 0x00: return "DEL_SQ";
    case 0x01: return "CREAT_SQ";
    case 0x02: return "GET_LOG_PAGE";
    case 0x04: return "DEL_CQ";
    case 0x05: return "CREAT_CQ";
    case 0x06: return "IDENTIFY";
    case 0x08: return "ABORT";
    case 0x09: return "SET_FTRS";
    case 0x0A: return "GET_FTRS";
    case 0x0C: return "ASYNC_EV_REQ";
    case 0x10: return "FW_COMMIT";
    case 0x11: return "FW_DOWNLOAD";
    case 0x80: return "FMT_NVM";
    case 0x81: return "SCRT_SEND";
    case 0x82: return "SCRT_RECV";
    case 0xC1: return "VENDOR_SPECIFIC_JSON_RPC_2_0_REQUEST";
    case 0xC2: return "VENDOR_SPECIFIC_JSON_RPC_2_0_RESPONSE";
    default: return "UNKNOWN";
    }
}

const char *nvme_io_opcode_name(uint8_t opc)
{
    switch (opc) {
    case 0x00: return "FLUSH";
    case 0x01: return "WRITE";
    case 0x02: return "READ";
    case 0x04: return "WRITE_UNCOR";
    case 0x05: return "COMPARE";
    case 0x08: return "WRITE_ZEROES";
    case 0x09: return "DSM";
    default: return "UNKNOWN";
    }
}

void nvme_adm_cmd_identify_dump(const void *cmd, char *buf)
{
    char name[kPartLen];
    identify_name(cmd, name);
    snprintf(buf, NVME_CMD_DUMP_LEN, "%s prp1:0x%llx prp2:0x%llx", name, (unsigned long long)prp1(cmd),
             (unsigned long long)prp2(cmd));
}

void nvme_adm_abort_dump(const void *cmd, char *buf)
{
    // The command to abort is named by a pair: its identifier in the high half and its submission
    // queue in the low half.
    snprintf(buf, NVME_CMD_DUMP_LEN, "abort cmd with id:%d in queue:%d", cdw10(cmd) >> 16, cdw10(cmd) & 0xFFFF);
}

void nvme_adm_cmd_create_cq_dump(const void *cmd, char *buf)
{
    // Size is printed as encoded, one less than the number of entries. Dword 10 = 0x003F0001 with
    // dword 11 = 0x00010003 gives id 1, size 63 (64 entries), vector 0x1, pc 1 and ien 1.
    snprintf(buf, NVME_CMD_DUMP_LEN, "base:%p id:%d size:%d int_v:0x%x pc:%d ien:%d", as_ptr(prp1(cmd)),
             cdw10(cmd) & 0xFFFF, cdw10(cmd) >> 16, cdw11(cmd) >> 16, cdw11(cmd) & 1, (cdw11(cmd) >> 1) & 1);
}

void nvme_adm_cmd_create_sq_dump(const void *cmd, char *buf)
{
    // Here the upper half of dword 11 is the completion queue id, not an interrupt vector. Dword
    // 11 = 0x00010005 gives cqid 1, pc 1 and qprio 2.
    snprintf(buf, NVME_CMD_DUMP_LEN, "base:%p id:%d cqid:%d size:%d pc:%d qprio:%d", as_ptr(prp1(cmd)),
             cdw10(cmd) & 0xFFFF, cdw11(cmd) >> 16, cdw10(cmd) >> 16, cdw11(cmd) & 1, (cdw11(cmd) >> 1) & 0x3);
}

void nvme_adm_cmd_delete_q_dump(const void *cmd, char *buf)
{
    snprintf(buf, NVME_CMD_DUMP_LEN, "qid:%d", cdw10(cmd) & 0xFFFF);
}

void nvme_adm_cmd_set_features_dump(const void *cmd, char *buf)
{
    char detail[kPartLen];
    set_features_detail(cmd, detail);
    // The raw dword 10 is printed as well, so an unknown feature id can still be read from the
    // log.
    snprintf(buf, NVME_CMD_DUMP_LEN, "%s: 0x%x %s", feature_name(cdw10(cmd) & 0xFF), cdw10(cmd), detail);
}

void nvme_acmd_cmd_get_feature_dump(const void *cmd, char *buf)
{
    char detail[kPartLen];
    get_features_detail(cmd, detail);
    snprintf(buf, NVME_CMD_DUMP_LEN, "%s: val %s %s", feature_name(cdw10(cmd) & 0xFF),
             select_name((cdw10(cmd) >> 8) & 0x7), detail);
}

void nvme_adm_cmd_get_log_page_dump(const void *cmd, char *buf)
{
    uint8_t lid = cdw10(cmd) & 0xFF;
    // The dword count is split across two dwords: low half from the top of dword 10, high half
    // from the bottom of dword 11. Dword 10 = 0x007F8002 with dword 11 = 0 gives page 2, count 127
    // and rae 1. The count is zero-based and printed unadjusted, so 127 means 128 dwords.
    uint32_t numd = (cdw10(cmd) >> 16) | ((cdw11(cmd) & 0xFFFF) << 16);
    snprintf(buf, NVME_CMD_DUMP_LEN, "page id %u (%s), num dwords %u, 0x%x  prp1:0x%llx prp2:0x%llx rae:%d", lid,
             log_page_name(lid), numd, cdw10(cmd), (unsigned long long)prp1(cmd), (unsigned long long)prp2(cmd),
             (cdw10(cmd) >> 15) & 1);
}

void nvme_adm_cmd_vendor_specific_dump(const void *cmd, char *buf)
{
    snprintf(buf, NVME_CMD_DUMP_LEN, "num dwords %u, ndm %u  prp1:0x%llx prp2:0x%llx", cdw10(cmd), cdw11(cmd),
             (unsigned long long)prp1(cmd), (unsigned long long)prp2(cmd));
}

void nvme_cmd_dump_dword0(const void *cmd, char *buf)
{
    // The second command byte holds both fields, so 0x40 prints FUSE:0 SGL:1.
    snprintf(buf, NVME_CMD_DUMP_LEN, "FUSE:%d SGL:%d ", flags(cmd) & 0x3, (flags(cmd) >> 6) & 0x3);
}

void nvme_admin_cmd_text(const void *cmd, char *buf, size_t len)
{
    // Sized to the bound used by the detail formatters, independent of len, which limits only the
    // final line.
    char detail[NVME_CMD_DUMP_LEN];
    admin_detail(cmd, detail);
    snprintf(buf, len, "ACMD: 0x%x %s tag: %d %s", opcode(cmd), nvme_admin_opcode_name(opcode(cmd)), cid(cmd), detail);
}

// Returns the level to log at, or 0 when there is nothing to log. On 0 the buffer is left
// untouched, so callers must check the result before reading it.
int nvme_io_cmd_text(const void *cmd, char *buf, size_t len)
{
    uint8_t opc = opcode(cmd);
    // Flush, write and read are the ordinary traffic and are left out of the log.
    if (opc <= 0x02)
        return 0;
    if (opc == 0x09) {
        // nr is the zero-based range count, so 0 means one range.
        snprintf(buf, len, "cid:%d prp1:%p prp2:%p nr %u attributes %u", cid(cmd), as_ptr(prp1(cmd)),
                 as_ptr(prp2(cmd)), cdw10(cmd) & 0xFF, cdw11(cmd) & 0x7);
        return TARN_LOG_LEVEL_INFO;
    }
    snprintf(buf, len, "IOCMD: 0x%x %s ns:%d tag:%d UNSUPPORTED", opc, nvme_io_opcode_name(opc), (int)nsid(cmd),
             cid(cmd));
    return TARN_LOG_LEVEL_WARN;
}

void nvme_admin_cmd_dump(const void *cmd)
{
    // The extra 64 bytes cover the prefix: the longest opcode name is 37 characters, and with the
    // labels, opcode and a five-digit tag it comes to 60, so a full detail string still fits.
    char line[NVME_CMD_DUMP_LEN + 64];
    nvme_admin_cmd_text(cmd, line, sizeof(line));
    dump_log(TARN_LOG_LEVEL_INFO, "INFO", "%s", line);
}

void nvme_io_cmd_dump(const void *cmd)
{
    char line[NVME_CMD_DUMP_LEN];
    int level = nvme_io_cmd_text(cmd, line, sizeof(line));
    // The line is uninitialised when the opcode was skipped, so this relies on 0 being different
    // from both level constants. Neither branch then runs.
    if (level == TARN_LOG_LEVEL_INFO)
        dump_log(TARN_LOG_LEVEL_INFO, "INFO", "%s", line);
    else if (level == TARN_LOG_LEVEL_WARN)
        dump_log(TARN_LOG_LEVEL_WARN, "WARN", "%s", line);
}
