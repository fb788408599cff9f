// Firmware slot files, commit actions, activation through the admin script, and the package-information record.
#include "nvme/fw.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <infiniband/verbs.h> // struct ibv_device_attr

#include "foundation/logger.h"
#include "foundation/nic_utils.h"
#include "nvme/nvme_ctrl.h"

namespace {

// Stages a downloaded firmware image in the slot 0 file, moves it to a numbered slot on commit,
// and has the admin script check and activate it. The staged image lives in ctrl->fw_fd and
// ctrl->fw_path, and a negative fw_fd means nothing is staged. Chunks come first, then one commit,
// which renames the staging file, activates a slot, or does both. Script answers are JSON objects
// that pass through the same success check before their flags are read. The slot log page and the
// package record are built here too, and a source that fails leaves its part of them at the fill
// value.
constexpr int kSpdkMajor = 21, kSpdkMinor = 10, kSpdkPatch = 0;

// A slot file opens for reading (symbolic links are not followed); the errno otherwise.
int slot_file_check(const char *path)
{
    // O_NOFOLLOW makes a slot path that is itself a link fail here, so the caller gets an errno
    // other than ENOENT for it.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    close(fd);
    return 0;
}

// Makes a rename durable: the directory entry itself.
void sync_parent_dir(const char *path)
{
    // dirname may modify its argument, so it works on a copy and the caller's path stays whole.
    char tmp[NVME_FW_PATH_LEN];
    snprintf(tmp, sizeof(tmp), "%s", path);
    int dfd = open(dirname(tmp), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the rename has already happened, so a directory that cannot be opened is not
    // reported.
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
}

// A flag of a script answer, read as one byte; false when the answer lacks it (after logging what).
bool answer_flag(const nvme_json_t *doc, const char *name, const char *missing_msg, bool *present = nullptr)
{
    // The present output lets a caller tell a flag that is missing from one that is there and
    // false; the return value is false for both.
    uint8_t v = 0;
    bool ok = nvme_json_get_value(doc, name, &v, sizeof(v)) == 0;
    if (!ok && missing_msg)
        tarn_log_err("%s", missing_msg);
    if (present)
        *present = ok;
    return ok && v != 0;
}

// The "success" part common to every answer: true when the script did what was asked.
bool answer_succeeded(const nvme_json_t *doc)
{
    if (!doc) {
        tarn_log_err("Nic utils operation failed");
        return false;
    }
    bool present;
    bool success = answer_flag(doc, "success", "Failed to retrieve success flag", &present);
    if (!present)
        return false;
    if (!success) {
        tarn_log_err("Nic utils operation finished but error occured");
        return false;
    }
    return true;
}

// Runs one script function with the path, plus a boolean when flag is given. The format string
// must match the arguments: "s" for the path alone, "sb" with the boolean passed as an int. The
// caller owns the answer and hands it to nic_utils_free_obj.
nvme_json_t *call_script(nic_utils *nu, const char *func, const char *path, const bool *flag)
{
    if (flag)
        return nic_utils_exec(nu, func, "sb", path, *flag ? 1 : 0);
    return nic_utils_exec(nu, func, "s", path);
}

// Writes no terminator and touches nothing after the text, so the spaces already in the record
// remain as padding. The text is cut at max bytes.
void copy_field(fw_zx_pkg_info *rec, size_t off, const char *text, size_t max)
{
    size_t n = strnlen(text, max);
    memcpy(rec->raw + off, text, n);
}

} // namespace

// Slot 0 names the staging file, the others the committed images. With the directory set to /data
// and slot 2 the result is /data/firmware_slot2.bin. An unset variable takes the same error path
// as a name that is too long.
int nvme_fw_slot_path(size_t slot, char *buf, size_t len)
{
    const char *dir = getenv("NVME_FW_UPDATE_PERSISTENT_LOCATION");
    int n = dir ? snprintf(buf, len, "%s/firmware_slot%zu.bin", dir, slot) : -1;
    // snprintf returns the length it needed, so n equal to len already means a cut name. The sign
    // is tested first because the casts would turn -1 into a huge value.
    if (n < 0 || (size_t)n >= len || (size_t)n > NVME_FW_PATH_LEN - 1) {
        tarn_log_err("Failed to get firmware slot file name for slot %zu", slot);
        return -1;
    }
    return 0;
}

// NUMD 0 means 4 bytes, and NUMD 262143 gives exactly 1048576, the largest chunk accepted. The
// length is stored even when the chunk is refused, so the caller can log it.
int nvme_fw_chunk_check(uint32_t numd, uint32_t ofst, uint64_t *len)
{
    // In 64 bits: NUMD 0xFFFFFFFF must not wrap to an empty chunk, nor OFST past the image limit.
    uint64_t l = ((uint64_t)numd + 1) * 4;
    uint64_t end = (uint64_t)ofst * 4 + l;
    *len = l;
    if (l == 0 || l > NVME_FW_MAX_CHUNK || end > NVME_FW_MAX_IMAGE)
        return -1;
    return 0;
}

// Does nothing when no image is staged, so error paths and teardown can call it without checking.
// The stored path is used rather than a new one, so the file removed is the one that was opened.
void nvme_fw_drop_staged(nvme_ctrl *ctrl)
{
    if (ctrl->fw_fd < 0)
        return;
    close(ctrl->fw_fd);
    ctrl->fw_fd = -1;
    unlink(ctrl->fw_path);
    ctrl->fw_path[0] = '\0';
}

// The first chunk creates and truncates the file; later ones reuse the descriptor and so keep what
// is already written. Each chunk is placed by its own offset, so they need not arrive in order.
uint16_t nvme_fw_write_chunk(nvme_ctrl *ctrl, const void *buf, uint32_t len, uint32_t dword_offset)
{
    if (ctrl->fw_fd < 0) {
        char path[NVME_FW_PATH_LEN];
        if (nvme_fw_slot_path(0, path, sizeof(path)) != 0)
            return NVME_FW_SC_INTERNAL;
        // Never through a planted link, never readable by others.
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            tarn_log_err("Create file '%s' operation failed with code %d", path, errno);
            return NVME_FW_SC_INTERNAL;
        }
        // An old staging file keeps its mode through O_CREAT.
        fchmod(fd, 0600);
        ctrl->fw_fd = fd;
        snprintf(ctrl->fw_path, sizeof(ctrl->fw_path), "%s", path);
    }
    // Widened before multiplying: dword offset 0x40000000 is byte 4294967296, which would be 0 in
    // 32 bits.
    off_t off = (off_t)dword_offset * 4;
    if (lseek(ctrl->fw_fd, off, SEEK_SET) != off) {
        tarn_log_err("File seek operation failed with code %d", errno);
        nvme_fw_drop_staged(ctrl);
        return NVME_FW_SC_INTERNAL;
    }
    ssize_t w;
    // A signal that arrives before any byte is written is no failure, so the same write is issued
    // again.
    do {
        w = write(ctrl->fw_fd, buf, len);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
        tarn_log_err("File write operation failed with code %d", errno);
        nvme_fw_drop_staged(ctrl);
        return NVME_FW_SC_INTERNAL;
    }
    // A short write would leave a gap inside the image, so it costs the whole staged file just as
    // an error does.
    if ((uint32_t)w != len) {
        tarn_log_err("File write operation failed, written %u bytes instead of %u bytes", (unsigned)w, len);
        nvme_fw_drop_staged(ctrl);
        return NVME_FW_SC_INTERNAL;
    }
    return NVME_FW_SC_OK;
}

// Slot 1 is refused before the staged image is looked at, so the image survives and can still be
// committed to another slot. The distinct status also lets commit action 3 tell this case from an
// absent image.
uint16_t nvme_copy_image_to_slot(nvme_ctrl *ctrl, size_t slot)
{
    if (slot == 1)
        return NVME_FW_SC_INVALID_SLOT;
    char path[NVME_FW_PATH_LEN];
    if (nvme_fw_slot_path(slot, path, sizeof(path)) != 0)
        return NVME_FW_SC_INTERNAL;
    if (ctrl->fw_fd < 0)
        return NVME_FW_SC_INVALID_IMAGE;
    // The staging file is the temporary copy: flushed, then renamed over the slot in one step, so a crash
    // leaves either the old image or the whole new one.
    fsync(ctrl->fw_fd);
    close(ctrl->fw_fd);
    // Staging ends here: the next chunk opens the slot 0 file afresh and truncates it.
    ctrl->fw_fd = -1;
    if (rename(ctrl->fw_path, path) != 0) {
        tarn_log_err("Rename operation failed with errno: %d", errno);
        return NVME_FW_SC_INTERNAL;
    }
    sync_parent_dir(path);
    ctrl->fw_path[0] = '\0';
    return NVME_FW_SC_OK;
}

// Works on the file already in the slot, never on the staged one. The script first validates the
// image in one session, then activates it in a second, and activation is not tried unless the
// answer says the image is valid.
uint16_t nvme_activate_firmware(size_t slot, bool immediate)
{
    char path[NVME_FW_PATH_LEN];
    if (nvme_fw_slot_path(slot, path, sizeof(path)) != 0)
        return NVME_FW_SC_INTERNAL;
    // A missing file means the slot holds no image, which is the host's mistake; other errors,
    // such as a link in its place, are reported as internal.
    int err = slot_file_check(path);
    if (err)
        return err == ENOENT ? NVME_FW_SC_INVALID_IMAGE : NVME_FW_SC_INTERNAL;

    nic_utils *nu = nic_utils_open();
    if (!nu)
        return NVME_FW_SC_INTERNAL;
    if (slot_file_check(path) != 0) {
        nic_utils_close(nu);
        return NVME_FW_SC_INTERNAL;
    }
    nvme_json_t *info = call_script(nu, "fw_get_zxk_info", path, nullptr);
    uint16_t status = NVME_FW_SC_OK;
    if (!answer_succeeded(info))
        status = NVME_FW_SC_INTERNAL;
    else if (!answer_flag(info, "valid", "Failed to retrieve valid flag"))
        status = NVME_FW_SC_INVALID_IMAGE;
    // The flags are read before this point because the answer is gone afterwards; only the status
    // outlives the session.
    nic_utils_free_obj(info);
    nic_utils_close(nu);
    if (status != NVME_FW_SC_OK)
        return status;

    nu = nic_utils_open();
    if (!nu)
        return NVME_FW_SC_INTERNAL;
    nvme_json_t *act = call_script(nu, "fw_activate_zxk", path, &immediate);
    if (!answer_succeeded(act))
        status = NVME_FW_SC_INTERNAL;
    else if (answer_flag(act, "reset_required", "Failed to retrieve reset_required flag"))
        status = NVME_FW_SC_RESET_REQUIRED;
    nic_utils_free_obj(act);
    nic_utils_close(nu);
    return status;
}

// The slot is in bits 2:0 and the action in bits 5:3. CDW10 0x0A gives slot 2 and action 1: store
// the staged image in slot 2, then activate it without the immediate flag.
uint16_t nvme_fw_commit(nvme_ctrl *ctrl, uint32_t cdw10)
{
    if (!ctrl->fw_supported)
        return NVME_FW_SC_INVALID_OPCODE;
    size_t fs = cdw10 & 0x7;
    unsigned ca = (cdw10 >> 3) & 0x7;
    // Slot 0 passes the mask but is the staging file, so it must not be a commit target.
    if (fs < 1 || fs > NVME_FW_NUM_SLOTS)
        return NVME_FW_SC_INVALID_SLOT;
    uint16_t st;
    switch (ca) {
    case 0:
        return nvme_copy_image_to_slot(ctrl, fs);
    case 1:
        st = nvme_copy_image_to_slot(ctrl, fs);
        return st != NVME_FW_SC_OK ? st : nvme_activate_firmware(fs, false);
    // Activates what the slot already holds, so a staged image is discarded rather than left for a
    // later commit.
    case 2:
        nvme_fw_drop_staged(ctrl);
        return nvme_activate_firmware(fs, false);
    case 3:
        // An existing slot image may be activated without a new download.
        st = nvme_copy_image_to_slot(ctrl, fs);
        // With nothing staged the copy returns INVALID_IMAGE, and activation goes on with the file
        // the slot already has.
        if (st == NVME_FW_SC_INVALID_SLOT)
            return st;
        return nvme_activate_firmware(fs, true);
    case 4:
    case 5:
        return NVME_FW_SC_INVALID_FIELD;
    // The action has three bits, so this covers 6 and 7.
    default:
        nvme_fw_drop_staged(ctrl);
        return NVME_FW_SC_BOOT_PART_WP;
    }
}

// Byte 0 holds the active slot in bits 2:0 and the next one in bits 6:4; the version of slot n
// takes 8 bytes at 8 * n. Without firmware support the page shows slot 1 as active with a fixed
// version byte.
void nvme_fw_slot_page_fill(nvme_ctrl *ctrl, uint8_t page[NVME_FW_SLOT_PAGE_LEN])
{
    memset(page, 0, NVME_FW_SLOT_PAGE_LEN);
    if (!ctrl->fw_supported) {
        page[0] = 1;
        page[8] = 0x01;
        return;
    }
    nic_utils *nu = nic_utils_open();
    if (!nu)
        return;
    for (size_t n = 1; n <= NVME_FW_NUM_SLOTS; n++) {
        char path[NVME_FW_PATH_LEN];
        // A slot without a readable file keeps its zero version, and the loop goes on to the next
        // one.
        if (nvme_fw_slot_path(n, path, sizeof(path)) != 0 || slot_file_check(path) != 0)
            continue;
        nvme_json_t *info = call_script(nu, "fw_get_zxk_info", path, nullptr);
        if (answer_succeeded(info)) {
            char version[8] = {};
            if (nvme_json_get_value(info, "version", version, sizeof(version)) == 0)
                memcpy(page + 8 * n, version, sizeof(version));
            else
                tarn_log_err("Failed to retrieve zxk version");
            // Each field is cleared before it is set, so the two do not disturb each other: slot 1
            // active and slot 3 next give 0x31.
            if (answer_flag(info, "next", "Failed to retrieve zxk next flag"))
                page[0] = (uint8_t)((page[0] & ~0x70u) | (n << 4));
            if (answer_flag(info, "active", "Failed to retrieve zxk active flag"))
                page[0] = (uint8_t)((page[0] & ~0x07u) | n);
        }
        nic_utils_free_obj(info);
    }
    nic_utils_close(nu);
}

// Only a double-quoted value matches, since the opening quote is part of the key. When the file or
// the closing quote is missing, the field is left as it was.
void fw_zx_pkg_info_set_os_name(fw_zx_pkg_info *rec, const char *os_release_path)
{
    FILE *f = fopen(os_release_path, "re");
    if (!f) {
        tarn_log_warn("Failed to get OS name");
        return;
    }
    static const char key[] = "PRETTY_NAME=\"";
    char line[128];
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, key, sizeof(key) - 1) != 0)
            continue;
        const char *start = line + sizeof(key) - 1;
        // Searching from the end keeps any quotes inside the name.
        const char *end = strrchr(start, '"');
        if (end) {
            size_t n = (size_t)(end - start);
            memcpy(rec->raw + FW_ZX_PKG_OS_OFF, start, n < FW_ZX_PKG_OS_LEN ? n : FW_ZX_PKG_OS_LEN);
        }
        break;
    }
    fclose(f);
}

void fw_zx_pkg_info_init(fw_zx_pkg_info *rec)
{
    // The spaces must go in first: the fields below are laid over them, and one whose source fails
    // simply stays blank.
    memset(rec->raw, ' ', sizeof(rec->raw));

    struct utsname u;
    if (uname(&u) != 0)
        tarn_log_warn("Failed to get kernel version");
    else
        copy_field(rec, FW_ZX_PKG_KERNEL_OFF, u.release, FW_ZX_PKG_KERNEL_LEN);

    struct ibv_device_attr attr;
    if (tarn_first_rdma_device(&attr, 0) == 0)
        copy_field(rec, FW_ZX_PKG_FW_VER_OFF, attr.fw_ver, FW_ZX_PKG_FW_VER_LEN);

    char spdk[16];
    int n = snprintf(spdk, sizeof(spdk), "%d.%d.%d", kSpdkMajor, kSpdkMinor, kSpdkPatch);
    // n is 7 for "21.10.0", so the terminator is not copied into the record.
    memcpy(rec->raw + FW_ZX_PKG_SPDK_OFF, spdk, (size_t)n);
    memcpy(rec->raw + FW_ZX_PKG_PKG_OFF, FW_ZX_PKG_VERSION, sizeof(FW_ZX_PKG_VERSION) - 1);

    fw_zx_pkg_info_set_os_name(rec, "/etc/os-release");
}
