// Test helper: opens the logger like a program does, then misbehaves in the way argv[1] names.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "foundation/backtrace.h"
#include "foundation/logger.h"

namespace {

// A missing file counts as 0, so this can be polled while the new log does not exist yet.
int count_headers(const char *path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    int n = 0;
    for (size_t pos = 0; (pos = s.find("NVMe KEST Application Log", pos)) != std::string::npos; pos++)
        n++;
    return n;
}

// Polls up to 500 times with 10 ms sleeps, about 5 seconds, so that the reopen need not be
// finished when kill returns.
bool wait_headers(const char *path, int want)
{
    for (int i = 0; i < 500; i++) {
        if (count_headers(path) >= want)
            return true;
        usleep(10000);
    }
    return false;
}


uint64_t *g_counters;

void *spin(void *arg)
{
    auto slot = (intptr_t)arg;
    for (;;) {
        __atomic_fetch_add(&g_counters[slot], 1, __ATOMIC_RELAXED);
        usleep(1000);
    }
    return nullptr;
}

} // namespace

// Exported, so the backtrace can name it.
extern "C" __attribute__((noinline, no_sanitize("undefined"))) int probe_read_null()
{
    // volatile makes the compiler really load the pointer and read through it, instead of using
    // its knowledge that it is null.
    int *volatile p = nullptr;
    return *p;
}

// The exit status tells which step failed: 64 for a missing or unknown mode, 1 for a failed logger
// start, 2 to 7 for a failed step inside a mode.
int main(int argc, char **argv)
{
    if (argc < 2)
        return 64;
    std::string mode = argv[1];
    if (nvme_init_logger() != 0)
        return 1;
    const char *path = getenv("NVME_KEST_LOGFILE_PATH");

    if (mode == "hup") {
        // Same file: header again, appended. Then a rotated-away file: header in the new one.
        tarn_log_info("before hup");
        kill(getpid(), SIGHUP);
        if (!wait_headers(path, 2))
            return 2;
        tarn_log_info("after first hup");
        std::string old = std::string(path) + ".1";
        // Renaming moves the name but not an open descriptor, so the logger keeps writing to the
        // .1 file until the next SIGHUP. The old path then has no file, which is why one header is
        // enough below.
        if (rename(path, old.c_str()) != 0)
            return 3;
        kill(getpid(), SIGHUP);
        if (!wait_headers(path, 1))
            return 4;
        tarn_log_info("after second hup");
        return nvme_close_logger();
    }
    if (mode == "errno") {
        errno = EACCES;
        tarn_log_err("error is %m");
        // Saved before the second call, so both the printed line and the suppressed one are
        // checked for leaving errno alone.
        int e = errno;
        tarn_log_info("below threshold %m");
        return (e == EACCES && errno == EACCES) ? nvme_close_logger() : 5;
    }
    if (mode == "after-close") {
        nvme_close_logger();
        tarn_log_err("late line %d", 42);
        kill(getpid(), SIGHUP); // no effect after close
        usleep(10000);
        return 0;
    }
    if (mode == "segv")
        return probe_read_null();
    if (mode == "segv-under-lock") {
        // Faults inside the logger while this thread holds its lock.
        tarn_log_err("bad text %s", reinterpret_cast<const char *>(uintptr_t{8}));
        return 0;
    }
    if (mode == "segv-after-stop") {
        backtrace_stop();
        return probe_read_null();
    }
    if (mode == "sigill-kill") {
        kill(getpid(), SIGILL);
        return 0;
    }
    if (mode == "sigill-code9") {
        siginfo_t si = {};
        si.si_signo = SIGILL;
        si.si_code = 9;
        // Unlike kill, this lets the sender choose si_code; Linux accepts a positive one only from
        // a process signalling itself.
        syscall(SYS_rt_tgsigqueueinfo, getpid(), (pid_t)syscall(SYS_gettid), SIGILL, &si);
        return 0;
    }
    if (mode == "init-twice")
        return backtrace_init(nullptr, true) == -EALREADY ? nvme_close_logger() : 6;
    if (mode == "assert") {
        int sqid = 7;
        tarn_assert(sqid < 4, "Invalid sqid");
        return 0;
    }
    if (mode == "freeze" && argc >= 3) {
        // argv[2]: a shared file of counters; [0..1] worker ticks, [2] set once the freeze is entered.
        int fd = open(argv[2], O_RDWR);
        // The file must not be empty, since touching a mapped page beyond its end raises SIGBUS. A
        // failed open gives fd -1, which makes mmap fail and ends with 7.
        void *m = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (m == MAP_FAILED)
            return 7;
        g_counters = static_cast<uint64_t *>(m);
        pthread_t t[2];
        for (intptr_t i = 0; i < 2; i++)
            pthread_create(&t[i], nullptr, spin, (void *)i);
        pthread_t quick;
        pthread_create(&quick, nullptr, [](void *) -> void * { return nullptr; }, nullptr);
        pthread_join(quick, nullptr);
        // Three ticks from each worker prove that both are running before the freeze starts; the
        // joined thread has already ended by then.
        while (__atomic_load_n(&g_counters[0], __ATOMIC_RELAXED) < 3 ||
               __atomic_load_n(&g_counters[1], __ATOMIC_RELAXED) < 3)
            usleep(1000);
        __atomic_store_n(&g_counters[2], 1, __ATOMIC_RELEASE);
        tarn_error_freeze();
        __atomic_store_n(&g_counters[3], 1, __ATOMIC_RELEASE); // woken
        return 0;
    }
    return 64;
}
