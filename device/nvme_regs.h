// NVMe controller register file (BAR0 00h-4Fh): the image pair, the register table, field accessors and dumps.
#pragma once
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The register file as the host sees it, little-endian.
typedef struct __attribute__((packed)) nvme_bar {
    // Field positions must equal the offsets in nvme_regs, since nvme_reg_get and nvme_reg_set
    // address an image by row offset alone.
    uint64_t cap;
    uint32_t vs;
    uint32_t intms;
    uint32_t intmc;
    uint32_t cc;
    // Fills 0x18, which has no row, and so puts csts at 0x1C.
    uint32_t rsvd1;
    uint32_t csts;
    uint32_t nssrc;
    uint32_t aqa;
    uint64_t asq;
    uint64_t acq;
    uint32_t cmbloc;
    uint32_t cmbsz;
    uint32_t bpinfo;
    uint32_t bprsel;
    uint64_t bpmbl;
} nvme_bar_t;

#ifdef __cplusplus
// The last field, bpmbl, starts at 72 and takes 8 bytes, which gives 80. A field of the wrong
// width would break this sum.
static_assert(sizeof(nvme_bar_t) == 80, "nvme_bar_t is the 80-byte register file");
#else
_Static_assert(sizeof(nvme_bar_t) == 80, "nvme_bar_t is the 80-byte register file");
#endif

// Bit flags, so a row can combine them, as CSTS does with RO and RW1C.
enum {
    NVME_REG_RO = 1,
    NVME_REG_RW = 2,
    NVME_REG_RW1S = 4,
    NVME_REG_RW1C = 8,
};

// Offset 0 belongs to CAP, so the end row needs a value that no register uses.
#define NVME_REG_END_OFFSET 0xFFFFFFFFu
// Length of the registers a poll reads: CAP through ACQ.
#define NVME_BAR_POLL_LEN 56u
// Size of the decoded field text; a whole dump line gets twice this.
#define NVME_REG_DUMP_LEN 256u

typedef struct nvme_reg {
    uint32_t offset;
    // In bytes: 4 or 8, and 0 in the end row.
    uint32_t size;
    // Descriptive only for nvme_reg_get and nvme_reg_set, which ignore it.
    uint32_t access;
    const char *name;
    const char *desc;
    // Null where the register is shown as a plain number; nvme_reg_format checks for that.
    void (*dump)(uint64_t value, char *buf, size_t len);
} nvme_reg;

// Row indexes of nvme_regs.
enum nvme_reg_row {
    // The order is that of the rows in nvme_regs, and the first ten also index
    // nvme_regs_modify_mask.
    NVME_REG_ROW_CAP = 0,
    NVME_REG_ROW_VS,
    NVME_REG_ROW_INTMS,
    NVME_REG_ROW_INTMC,
    NVME_REG_ROW_CC,
    NVME_REG_ROW_CSTS,
    NVME_REG_ROW_NSSR,
    NVME_REG_ROW_AQA,
    NVME_REG_ROW_ASQ,
    NVME_REG_ROW_ACQ,
    NVME_REG_ROW_CMBLOC,
    NVME_REG_ROW_CMBSZ,
    NVME_REG_ROW_BPINFO,
    NVME_REG_ROW_BPRSEL,
    NVME_REG_ROW_BPMBL,
    NVME_REG_ROW_COUNT,
};

// 15 rows and the end row.
extern const nvme_reg nvme_regs[NVME_REG_ROW_COUNT + 1];
// Device modify-mask bit per row for the first ten rows (1 CAP/VS/CSTS, 2 CC, 4 admin queue, 0 never).
extern const uint32_t nvme_regs_modify_mask[10];
#define NVME_BAR_MODIFY_CAP_VS_CSTS 1u
#define NVME_BAR_MODIFY_CC 2u
#define NVME_BAR_MODIFY_ADMINQ 4u
// No row of nvme_regs_modify_mask carries this bit.
#define NVME_BAR_MODIFY_HOTPLUG 8u

// curr is the latest reading and prev the state already reported; a difference between them is a
// change still to be delivered.
typedef struct nvme_bar_pair {
    nvme_bar_t curr;
    nvme_bar_t prev;
    // Set by nvme_bar_init and passed to the read function on each update.
    void *ctx;
} nvme_bar_pair;

// Returns 0 on success. The offset counts from the start of the register file, and dst points at
// the place for that offset, not at the image base.
typedef int (*nvme_bar_read_fn)(void *ctx, void *dst, uint32_t offset, uint32_t len);
typedef int (*nvme_bar_write_fn)(void *ctx, const void *src, uint32_t offset, uint32_t len);
// Called from within nvme_bar_update, before prev takes new_val.
typedef void (*nvme_bar_change_fn)(nvme_bar_pair *pair, const nvme_reg *row, uint64_t new_val, uint64_t old_val);

// Call order: nvme_bar_init, then nvme_bar_init_modify, then nvme_bar_update for each poll. The
// first two return 0 or -1, as does the update.
int nvme_bar_init(nvme_bar_read_fn read, nvme_bar_pair *pair, void *ctx);
int nvme_bar_init_modify(nvme_bar_write_fn write, nvme_bar_pair *pair, void *ctx);
int nvme_bar_update(nvme_bar_pair *pair, nvme_bar_read_fn read, nvme_bar_change_fn change);

// image is the start of a register image, not the address of the register.
uint64_t nvme_reg_get(const nvme_reg *row, const void *image);
void nvme_reg_set(const nvme_reg *row, void *image, uint64_t value);
void nvme_reg_dump(const nvme_reg *row, const void *image, bool to_stdout);
void nvme_bar_dump(const void *image, uint32_t length);
// The dump line of a row and value (no newline), into buf.
void nvme_reg_format(const nvme_reg *row, uint64_t value, char *buf, size_t len);

void nvme_reg_cap_dump(uint64_t value, char *buf, size_t len);
void nvme_reg_vs_dump(uint64_t value, char *buf, size_t len);
void nvme_reg_cc_dump(uint64_t value, char *buf, size_t len);
void nvme_reg_csts_dump(uint64_t value, char *buf, size_t len);
void nvme_reg_aqa_dump(uint64_t value, char *buf, size_t len);

// Shifts the field down to bit 0 and masks it: for 0x00460001 with lo 16 and width 4, the shift
// gives 0x46 and the mask 0xF leaves 6. The result is unsigned int, so a field may have at most 32
// bits.
#define NVME_REG_FIELD(v, lo, width) ((unsigned)(((v) >> (lo)) & ((1ull << (width)) - 1)))

// Zero-based: 1023 stands for queues of up to 1024 entries.
static inline unsigned nvme_reg_cap_mqes(uint64_t cap) { return NVME_REG_FIELD(cap, 0, 16); }
static inline unsigned nvme_reg_cap_cqr(uint64_t cap) { return NVME_REG_FIELD(cap, 16, 1); }
static inline unsigned nvme_reg_cap_ams(uint64_t cap) { return NVME_REG_FIELD(cap, 17, 2); }
static inline unsigned nvme_reg_cap_to(uint64_t cap) { return NVME_REG_FIELD(cap, 24, 8); }
static inline unsigned nvme_reg_cap_dstrd(uint64_t cap) { return NVME_REG_FIELD(cap, 32, 4); }
static inline unsigned nvme_reg_cap_nssrs(uint64_t cap) { return NVME_REG_FIELD(cap, 36, 1); }
// A bit set in bits 37 to 44; nvme_bar_init accepts only the value 1, the lowest bit alone.
static inline unsigned nvme_reg_cap_css(uint64_t cap) { return NVME_REG_FIELD(cap, 37, 8); }
static inline unsigned nvme_reg_cap_bps(uint64_t cap) { return NVME_REG_FIELD(cap, 45, 1); }
static inline unsigned nvme_reg_cap_mpsmin(uint64_t cap) { return NVME_REG_FIELD(cap, 48, 4); }
static inline unsigned nvme_reg_cap_mpsmax(uint64_t cap) { return NVME_REG_FIELD(cap, 52, 4); }

static inline unsigned nvme_reg_vs_ter(uint32_t vs) { return NVME_REG_FIELD(vs, 0, 8); }
static inline unsigned nvme_reg_vs_mnr(uint32_t vs) { return NVME_REG_FIELD(vs, 8, 8); }
// Takes the whole upper half, so 0x00010400 gives major 1, with minor 4 and tertiary 0 from the
// two bytes below.
static inline unsigned nvme_reg_vs_mjr(uint32_t vs) { return NVME_REG_FIELD(vs, 16, 16); }

static inline unsigned nvme_reg_cc_en(uint32_t cc) { return NVME_REG_FIELD(cc, 0, 1); }
static inline unsigned nvme_reg_cc_css(uint32_t cc) { return NVME_REG_FIELD(cc, 4, 3); }
static inline unsigned nvme_reg_cc_mps(uint32_t cc) { return NVME_REG_FIELD(cc, 7, 4); }
static inline unsigned nvme_reg_cc_ams(uint32_t cc) { return NVME_REG_FIELD(cc, 11, 3); }
static inline unsigned nvme_reg_cc_shn(uint32_t cc) { return NVME_REG_FIELD(cc, 14, 2); }
static inline unsigned nvme_reg_cc_iosqes(uint32_t cc) { return NVME_REG_FIELD(cc, 16, 4); }
static inline unsigned nvme_reg_cc_iocqes(uint32_t cc) { return NVME_REG_FIELD(cc, 20, 4); }

static inline unsigned nvme_reg_csts_rdy(uint32_t csts) { return NVME_REG_FIELD(csts, 0, 1); }
static inline unsigned nvme_reg_csts_cfs(uint32_t csts) { return NVME_REG_FIELD(csts, 1, 1); }
static inline unsigned nvme_reg_csts_shst(uint32_t csts) { return NVME_REG_FIELD(csts, 2, 2); }
static inline unsigned nvme_reg_csts_nssro(uint32_t csts) { return NVME_REG_FIELD(csts, 4, 1); }
static inline unsigned nvme_reg_csts_pp(uint32_t csts) { return NVME_REG_FIELD(csts, 5, 1); }

// Both sizes are 12 bits wide and zero-based, with bits 12 to 15 between them skipped.
static inline unsigned nvme_reg_aqa_asqs(uint32_t aqa) { return NVME_REG_FIELD(aqa, 0, 12); }
static inline unsigned nvme_reg_aqa_acqs(uint32_t aqa) { return NVME_REG_FIELD(aqa, 16, 12); }

// Bits the controller sets in the images.
#define NVME_REG_CC_EN_BIT 0x1u
// In place, not shifted down: 0xC000 covers the two bits that nvme_reg_cc_shn returns as 0 to 3.
#define NVME_REG_CC_SHN_MASK (0x3u << 14)
#define NVME_REG_CSTS_RDY_BIT 0x1u
#define NVME_REG_CSTS_CFS_BIT 0x2u
// Equals 0xC, the bits read by nvme_reg_csts_shst; a new state must be shifted left by 2 before it
// is stored under this mask.
#define NVME_REG_CSTS_SHST_MASK (0x3u << 2)

#ifdef __cplusplus
}
#endif
