// Fixture of the end-to-end tests: nvme_emu_standalone in a child process on a private simulated adapter,
// the host library in the test.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nvme/types.h>

#include "platform/kest/host/nvme_host.h"
#include "tests/e2e/standalone.h"

namespace e2e {

using namespace kesthost;

constexpr uint32_t page = 4096;

inline void fill(uint8_t *p, size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(rng());
}

inline std::string sf_text(uint16_t sf)
{
    return status_text(sf);
}

class e2e_fixture : public ::testing::Test {
protected:
    // Starts the controller on backend (type, name) of size_mb MiB and enables it with nq IO queues.
    void start(const std::string &type, const std::string &name, uint64_t size_mb, unsigned order, int nthreads = 0,
               uint16_t nq = 1)
    {
        ASSERT_TRUE(dir_.ok());
        setenv("KEST_SIM_DIR", dir_.path().c_str(), 1);
        unsetenv("KEST_SIM_CONFIG");
        size_ = size_mb << 20;
        lba_ = 1u << order;
        ASSERT_EQ(emu_.start(QORV_EMU_BIN, dir_.path(), ctrl_config(type, name, size_mb, order), nthreads,
                             {"KEST_SIM_STRICT=1"}),
                  0);
        ASSERT_TRUE(emu_.wait_ready()) << emu_.log();
        fn_ = open_host_fn();
        ASSERT_TRUE(fn_);
        host_ = std::make_unique<nvme_host>(*fn_);
        host_->set_command_timeout(5000);
        ASSERT_NO_FATAL_FAILURE(enable(nq));
    }

    void enable(uint16_t nq)
    {
        ASSERT_EQ(host_->enable(), 0) << emu_.log();
        host_buf id;
        ASSERT_EQ(fn_->alloc(page, page, id), 0);
        uint16_t sf = 0xFFFF;
        auto *ns = reinterpret_cast<const nvme_id_ns *>(id.ptr);
        // The backend's namespace is there once the controller is ready.
        ASSERT_EQ(host_->identify(NVME_IDENTIFY_CNS_NS, 1, id, &sf), 0);
        ASSERT_EQ(sf, 0) << sf_text(sf);
        EXPECT_EQ(ns->nsze, size_ / lba_);
        EXPECT_EQ(1u << ns->lbaf[ns->flbas & 0xF].ds, lba_);
        ASSERT_EQ(host_->identify(NVME_IDENTIFY_CNS_CTRL, 0, id, &sf), 0);
        ASSERT_EQ(sf, 0);
        fn_->free(id);
        ASSERT_EQ(host_->create_io_queues(nq, 64), 0);
        ASSERT_EQ(host_->io_queue_count(), nq);
    }

    // CC.EN 1 -> 0 the way a careful host does it: clear EN, wait for RDY 0 (the controller has retired its
    // queues), then reset the doorbells.
    void disable()
    {
        uint32_t cc = fn_->read32(NVME_REG_CC);
        fn_->write32(NVME_REG_CC, cc & ~uint32_t(NVME_CC_EN_MASK << NVME_CC_EN_SHIFT));
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (fn_->read32(NVME_REG_CSTS) & (NVME_CSTS_RDY_MASK << NVME_CSTS_RDY_SHIFT)) {
            ASSERT_LT(std::chrono::steady_clock::now(), end) << "RDY stays 1\n" << emu_.log();
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        fn_->controller_reset();
    }

    void TearDown() override
    {
        host_.reset();
        fn_.reset();
        if (emu_.pid() > 0) {
            EXPECT_EQ(emu_.stop(), 0) << emu_.log();
        }
        EXPECT_EQ(emu_.log().find("assertion failure"), std::string::npos) << emu_.log();
    }

    // One IO; returns the status field (0xFFFF when the host saw no completion).
    uint16_t io(bool write, uint64_t lba, const host_buf &buf, size_t len, const data_opts &opts, uint16_t qid = 1)
    {
        uint16_t sf = 0xFFFF;
        int rc = host_->rw(qid, write, 1, lba, static_cast<uint32_t>(len / lba_), buf, lba_, &sf, opts);
        EXPECT_EQ(rc, 0);
        return rc ? 0xFFFF : sf;
    }

    // A view of a window allocation at a byte offset.
    host_buf alloc(size_t len, size_t offset = 0)
    {
        host_buf b;
        EXPECT_EQ(fn_->alloc(len + offset, page, b), 0);
        bufs_.push_back(b);
        return {b.haddr + offset, b.ptr + offset, len};
    }

    // Writes each shape case at its own LBA, reads it back into a fresh buffer and compares; check sees the
    // LBA and the data written.
    void roundtrip(const std::function<void(uint64_t, const host_buf &)> &check);

    temp_dir dir_{"e2e"};
    standalone emu_;
    std::unique_ptr<function> fn_;
    std::unique_ptr<nvme_host> host_;
    std::vector<host_buf> bufs_;
    uint64_t size_ = 0;
    uint32_t lba_ = 512;
};

struct shape_case {
    const char *name;
    data_opts write, read;
    size_t len;
    size_t offset; // of the host buffer within its page
};

inline const data_opts prp{data_shape::prp};
inline const data_opts sgl1{data_shape::sgl_block};
inline const data_opts sgl4k{data_shape::sgl_chain, 4096, 4};
inline const data_opts sgl512{data_shape::sgl_chain, 512, 3};

inline const shape_case shape_cases[] = {
    {"prp one page", prp, prp, 4096, 0},
    {"prp two pages", prp, prp, 8192, 0},
    {"prp offset first page, list", prp, prp, 8192, 512},
    {"prp list 64 KiB", prp, prp, 64 << 10, 0},
    {"prp list at max transfer", prp, prp, 256 << 10, 0},
    {"sgl data block", sgl1, sgl1, 16 << 10, 0},
    {"sgl chained segments", sgl4k, sgl4k, 64 << 10, 0},
    {"sgl 512-byte blocks, 3 per segment", sgl512, sgl512, 8 << 10, 1024},
    {"write prp list, read sgl chain", prp, sgl4k, 32 << 10, 0},
    {"write sgl chain, read prp list", sgl512, prp, 12 << 10, 512},
};

inline void e2e_fixture::roundtrip(const std::function<void(uint64_t, const host_buf &)> &check)
{
    uint64_t lba = 8;
    uint32_t seed = 1;
    for (const shape_case &c : shape_cases) {
        SCOPED_TRACE(c.name);
        host_buf w = alloc(c.len, c.offset), r = alloc(c.len, c.offset);
        fill(w.ptr, c.len, seed++);
        uint16_t sf = io(true, lba, w, c.len, c.write);
        EXPECT_EQ(sf, 0) << sf_text(sf);
        sf = io(false, lba, r, c.len, c.read);
        EXPECT_EQ(sf, 0) << sf_text(sf);
        EXPECT_EQ(memcmp(w.ptr, r.ptr, c.len), 0);
        if (check)
            check(lba, w);
        if (::testing::Test::HasFailure())
            return;
        lba += c.len / 512 + 24;
    }
}

} // namespace e2e
