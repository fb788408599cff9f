/*
 * Formats each message into one stack buffer with time and level, and writes it to a descriptor
 * shared by all threads. set_file swaps that descriptor at run time.
 */
#include "platform/kest/common/simlog.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace kestsim::simlog {

namespace {

// Starts as stderr, descriptor 2, which set_file takes care not to close.
std::atomic<int> g_fd{2};

void emit(const char *level, const char *fmt, va_list ap)
{
    char line[1024];
    timeval tv;
    gettimeofday(&tv, nullptr);
    tm t;
    localtime_r(&tv.tv_sec, &t);
    int n = snprintf(line, sizeof(line), "%04d-%02d-%02d %02d:%02d:%02d.%06ld kestsim %s: ", t.tm_year + 1900,
                     t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<long>(tv.tv_usec), level);
    if (n < 0)
        return;
    int m = vsnprintf(line + n, sizeof(line) - n - 1, fmt, ap);
    if (m < 0)
        return;
    // vsnprintf returns the length it wanted, not what it stored. With a 50-byte prefix it can
    // store 972 characters, so a longer message counts as 972 and the newline still fits.
    size_t len = static_cast<size_t>(n) + (static_cast<size_t>(m) < sizeof(line) - n - 1 ? m : sizeof(line) - n - 2);
    line[len++] = '\n';
    // One write per line: lines of several threads never interleave.
    ssize_t w = write(g_fd.load(std::memory_order_relaxed), line, len);
    (void)w;
}

} // namespace

void err(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit("ERR", fmt, ap);
    va_end(ap);
}

void warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit("WARN", fmt, ap);
    va_end(ap);
}

void info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    emit("INFO", fmt, ap);
    va_end(ap);
}

int set_file(const std::string &path)
{
    int fd = 2;
    if (!path.empty()) {
        fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd < 0)
            return -errno;
    }
    // A failed open has returned by now, so the previous log stays in use.
    int old = g_fd.exchange(fd);
    if (old != 2)
        ::close(old);
    return 0;
}

} // namespace kestsim::simlog
