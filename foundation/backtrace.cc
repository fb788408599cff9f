// Fatal-signal reports with a backtrace, and the freeze that parks every thread for a debugger.
#include "foundation/backtrace.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// Catches four fatal signals, logs their cause, prints the stack and, if asked to, raises the
// signal again with its default action. backtrace_init installs error_signal_handler and fills
// g_bt, which the handler and print_backtrace read; backtrace_stop puts the default actions back.
// Printing serves both the handler and ordinary callers: in_signal selects the path that avoids
// backtrace_symbols and buffered stream output. tarn_error_freeze works apart from this state and
// parks threads through SIGUSR1 when an environment variable asks for it.
constexpr int BT_MAX_FRAMES = 64;
// fatal_names gives the name at the same index for the error message in set_signal_handler, so
// both arrays have to change together.
constexpr int fatal_signals[] = {SIGILL, SIGTRAP, SIGBUS, SIGSEGV};
constexpr const char *fatal_names[] = {"SIGILL", "SIGTRAP", "SIGBUS", "SIGSEGV"};

// The fields are atomic because a handler may read them on one thread while init or stop writes
// them on another.
struct backtrace_ctx {
    std::atomic<FILE *> stream{nullptr};
    std::atomic<void *> skip{nullptr};
    std::atomic<bool> enabled{false};
    std::atomic<bool> reraise{false};
};

backtrace_ctx g_bt;
// One report at a time; a second faulting thread waits for the first to finish (and kill the process).
std::atomic<bool> g_reporting{false};
// Frame texts read back from backtrace_symbols_fd inside a handler; used only by the reporting thread.
char g_sym_text[64 * 1024];

// Bounded string builder that a signal handler may use.
struct text {
    char buf[512];
    size_t n = 0;
    text() { buf[0] = 0; }
    text &put(const char *s)
    {
        // Stops one byte short of the end to leave room for the NUL, so a long text is cut. A null
        // s adds nothing.
        while (s && *s && n < sizeof(buf) - 1)
            buf[n++] = *s++;
        buf[n] = 0;
        return *this;
    }
    text &put_int(long v, int width = 0)
    {
        char tmp[24];
        int i = 0;
        bool neg = v < 0;
        // Subtracting from 0ul gives the magnitude even of the smallest long, where -v would
        // overflow. Digits come out lowest first, so they are collected in tmp and copied
        // backwards; 7 with width 2 becomes a space and 7.
        unsigned long u = neg ? 0ul - (unsigned long)v : (unsigned long)v;
        do {
            tmp[i++] = (char)('0' + u % 10);
            u /= 10;
        } while (u);
        if (neg)
            tmp[i++] = '-';
        for (int pad = width - i; pad > 0; pad--)
            put(" ");
        while (i > 0 && n < sizeof(buf) - 1)
            buf[n++] = tmp[--i];
        buf[n] = 0;
        return *this;
    }
    // As printf's %p renders it.
    text &put_ptr(const void *p)
    {
        if (!p)
            return put("(nil)");
        char tmp[2 + 2 * sizeof(uintptr_t) + 1];
        uintptr_t v = (uintptr_t)p;
        // Filled from the end towards the front: 0x2a stores a, 2, x and 0 in that order. With
        // 8-byte pointers tmp has 19 bytes, exactly enough for 0x, 16 digits and the NUL.
        int i = sizeof(tmp) - 1;
        tmp[i] = 0;
        do {
            tmp[--i] = "0123456789abcdef"[v & 0xF];
            v >>= 4;
        } while (v);
        tmp[--i] = 'x';
        tmp[--i] = '0';
        return put(tmp + i);
    }
};

const char *code_text(int sig, int code)
{
    static const char *const ill[] = {"illegal opcode",      "illegal operand",    "illegal addressing mode",
                                      "illegal trap",        "privileged opcode",  "privileged register",
                                      "coprocessor error",   "internal stack error"};
    static const char *const trap[] = {"process breakpoint", "process trace trap"};
    static const char *const bus[] = {"invalid address alignment", "nonexistent physical address",
                                      "object-specific hardware error"};
    static const char *const segv[] = {"address not mapped to object", "invalid permissions for mapped object"};
    // Small positive codes mean something different for each signal, so they index that signal's
    // own table: SIGSEGV with code 2 reads segv[1]. A code outside the table falls through to the
    // second switch, whose codes do not depend on the signal.
    switch (sig) {
    case SIGILL:
        if (code >= 1 && code <= 8)
            return ill[code - 1];
        break;
    case SIGTRAP:
        if (code >= 1 && code <= 2)
            return trap[code - 1];
        break;
    case SIGBUS:
        if (code >= 1 && code <= 3)
            return bus[code - 1];
        break;
    case SIGSEGV:
        if (code >= 1 && code <= 2)
            return segv[code - 1];
        break;
    }
    switch (code) {
    case 0:
        return "kill(2) or raise(3)";
    case 128:
        return "Sent by the kernel";
    case -1:
        return "sigqueue(2)";
    case -2:
        return "POSIX timer expired";
    case -3:
        return "POSIX message queue state changed";
    case -4:
        return "AIO completed";
    case -5:
        return "queued SIGIO";
    case -6:
        return "tkill(2) or tgkill(2)";
    }
    return "<unknown si_code>";
}

void write_all(int fd, const char *p, size_t n)
{
    // write may accept only part of the data or be interrupted, so the loop continues from the
    // first unwritten byte. Another error, or 0 bytes written, gives up silently.
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        p += w;
        n -= (size_t)w;
    }
}

// One text of the report: an INFO/ERR line of the logger, or the text alone on the given stream.
void emit(bool in_signal, FILE *stream, unsigned level, const char *level_name, int line, const char *msg)
{
    if (stream) {
        if (in_signal) {
            // The interrupted thread may hold the stream's lock, and fprintf could then wait for
            // it forever, so the handler writes to the descriptor. Text still buffered in the
            // stream can therefore appear after these lines.
            int fd = fileno(stream);
            write_all(fd, msg, strlen(msg));
            write_all(fd, "\n", 1);
        } else {
            fprintf(stream, "%s\n", msg);
            fflush(stream);
        }
        return;
    }
    if (in_signal)
        tarn_logger_signal_safe(__FILE_NAME__, line, level, level_name, msg);
    else
        tarn_logger(__FILE_NAME__, line, level, level_name, "%s", msg);
}

void frame_line(bool in_signal, FILE *stream, int num, const char *sym, size_t len)
{
    text t;
    t.put("   ").put_int(num, 2).put("  ");
    // sym need not end in a NUL, so its length is passed in and the copy is bounded here. The
    // prefix takes 7 characters for numbers up to 99, which leaves 504 of the 511 usable ones.
    size_t room = sizeof(t.buf) - 1 - t.n;
    size_t k = len < room ? len : room;
    memcpy(t.buf + t.n, sym, k);
    t.n += k;
    t.buf[t.n] = 0;
    emit(in_signal, stream, TARN_LOG_LEVEL_INFO, "INFO", __LINE__, t.buf);
}

void print_backtrace(bool in_signal)
{
    if (!g_bt.enabled.load())
        return;
    FILE *stream = g_bt.stream.load();
    void *skip = g_bt.skip.load();
    emit(in_signal, stream, TARN_LOG_LEVEL_INFO, "INFO", __LINE__, "==== backtrace ====");

    void *frames[BT_MAX_FRAMES];
    int n = backtrace(frames, BT_MAX_FRAMES);
    int written = 0;
    if (!in_signal) {
        char **syms = backtrace_symbols(frames, n);
        if (syms) {
            for (int i = 0; i < n; i++) {
                if (frames[i] == skip)
                    continue;
                frame_line(false, stream, written++, syms[i], strlen(syms[i]));
            }
            // backtrace_symbols returns the pointers and their strings in one block, so a single
            // free releases them all.
            free(syms);
        }
    } else {
        // backtrace_symbols mallocs; the _fd variant does not, so read its lines back through a pipe.
        int fds[2];
        // Nothing reads the pipe until all frames are written, so a full pipe would block this
        // thread for good; with O_NONBLOCK the excess text is lost instead. Closing the write end
        // before reading makes read return 0 after the last byte.
        if (n > 0 && pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            backtrace_symbols_fd(frames, n, fds[1]);
            close(fds[1]);
            size_t got = 0;
            for (;;) {
                ssize_t r = read(fds[0], g_sym_text + got, sizeof(g_sym_text) - got);
                if (r < 0 && errno == EINTR)
                    continue;
                if (r <= 0)
                    break;
                got += (size_t)r;
                if (got == sizeof(g_sym_text))
                    break;
            }
            close(fds[0]);
            size_t pos = 0;
            // One line was written per frame, so line i belongs to frames[i]. pos moves on before
            // the skip test, or a skipped frame would shift all later lines. If the text ran out
            // early, the remaining frames are not printed.
            for (int i = 0; i < n && pos < got; i++) {
                const char *start = g_sym_text + pos;
                const char *nl = static_cast<const char *>(memchr(start, '\n', got - pos));
                size_t len = nl ? (size_t)(nl - start) : got - pos;
                pos += len + 1;
                if (frames[i] == skip)
                    continue;
                frame_line(true, stream, written++, start, len);
            }
        }
    }
    emit(in_signal, stream, TARN_LOG_LEVEL_INFO, "INFO", __LINE__, "===================");
}

void debug_handle_error_signal(int sig, siginfo_t *info)
{
    const char *origin = code_text(sig, info ? info->si_code : 0);
    text detail;
    // The address is added for SIGSEGV only. With code 1 and address 0x10 the message ends in
    // "address not mapped to object at address 0x10)".
    if (sig == SIGSEGV && info)
        detail.put(" at address ").put_ptr(info->si_addr);
    const char *name = sigdescr_np(sig);
    text msg;
    msg.put("Caught signal ").put_int(sig).put(" (").put(name ? name : "Unknown signal").put(": ").put(origin);
    msg.put(detail.buf).put(")");
    // This line goes to the logger even when a stream was given to backtrace_init; only the frames
    // follow the stream.
    tarn_logger_signal_safe(__FILE_NAME__, __LINE__, TARN_LOG_LEVEL_ERR, "ERR", msg.buf);
}

void error_signal_handler(int sig, siginfo_t *info, void *)
{
    // The handler may return to the interrupted code, which must not find errno changed by the
    // calls made here.
    int saved_errno = errno;
    bool fatal = false;
    for (int s : fatal_signals)
        fatal |= s == sig;
    if (fatal) {
        bool expected = false;
        // Waits in steps of 1 ms, so about 2 seconds at most, and then reports anyway rather than
        // hang behind a stuck thread. A failed exchange writes the current value into expected,
        // which is why it is reset each round.
        for (int i = 0; i < 2000 && !g_reporting.compare_exchange_strong(expected, true); i++) {
            expected = false;
            struct timespec ts = {0, 1000000};
            nanosleep(&ts, nullptr);
        }
        debug_handle_error_signal(sig, info);
        print_backtrace(true);
        g_reporting.store(false);
    }
    if (g_bt.reraise.load()) {
        // The signal is blocked while its handler runs, so raise leaves it pending and the default
        // action takes effect once the handler returns.
        struct sigaction dfl = {};
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(sig, &dfl, nullptr);
        raise(sig);
    }
    errno = saved_errno;
}

void restore_default(int sig)
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
}

int set_signal_handler(void **skip)
{
    struct sigaction sa = {};
    sa.sa_sigaction = error_signal_handler;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // Receives the SIGSEGV action that was in place before. Its sa_restorer goes back through
    // skip, and print_backtrace leaves out frames with exactly that address.
    struct sigaction old_segv = {};
    for (size_t i = 0; i < std::size(fatal_signals); i++) {
        int sig = fatal_signals[i];
        if (sigaction(sig, &sa, sig == SIGSEGV ? &old_segv : nullptr) != 0) {
            // errno is saved before the rollback, whose sigaction calls could change it. A failure
            // at index 2 resets 1 and then 0 to the default action, so no signal is left with this
            // handler.
            int rc = -errno;
            tarn_log_err("failed to set signal handler for signal %s : %m", fatal_names[i]);
            while (i-- > 0)
                restore_default(fatal_signals[i]);
            return rc;
        }
    }
    *skip = reinterpret_cast<void *>(old_segv.sa_restorer);
    return 0;
}

void tarn_debug_stop_handler(int)
{
    // The signal was sent to one thread and its handler runs there, so pause parks just that
    // thread.
    pause();
}

} // namespace

int backtrace_init(FILE *stream, bool reraise)
{
    // A second init without a stop in between changes nothing and keeps the first stream and
    // reraise setting.
    if (g_bt.enabled.load())
        return -EALREADY;
    // The first backtrace() loads the unwinder; do it now, not inside a signal handler.
    void *warm[2];
    (void)backtrace(warm, 2);
    void *skip = nullptr;
    int rc = set_signal_handler(&skip);
    if (rc < 0)
        return rc;
    g_bt.skip.store(skip);
    g_bt.stream.store(stream);
    g_bt.reraise.store(reraise);
    // Stored last, so whoever sees enabled set also finds the stream and skip that belong to it.
    g_bt.enabled.store(true);
    return 0;
}

void backtrace_stop(void)
{
    if (!g_bt.enabled.load())
        return;
    g_bt.stream.store(nullptr);
    g_bt.enabled.store(false);
    g_bt.reraise.store(false);
    // Sets the default actions, not the handlers that were installed before backtrace_init.
    for (int sig : fatal_signals)
        restore_default(sig);
}

void debug_print_backtrace(void)
{
    print_backtrace(false);
}

void tarn_error_freeze(void)
{
    if (!getenv("TARN_SLEEP_ON_FATAL"))
        return;
    tarn_log_warn("TARN application entered freeze state");

    static const char task_dir[] = "/proc/self/task";
    DIR *dir = opendir(task_dir);
    if (!dir) {
        tarn_log_err("Unable to open %s: %m\n", task_dir);
    } else {
        struct sigaction sa = {};
        sa.sa_handler = tarn_debug_stop_handler;
        sigemptyset(&sa.sa_mask);
        // Has to come before the first tgkill, because the default action of SIGUSR1 ends the
        // process.
        sigaction(SIGUSR1, &sa, nullptr);

        pid_t self = (pid_t)syscall(SYS_gettid);
        pid_t pid = getpid();
        for (;;) {
            // readdir returns null both at the end and on an error; only errno tells them apart,
            // and it does not clear errno itself.
            errno = 0;
            struct dirent *e = readdir(dir);
            if (!e) {
                if (errno != 0)
                    tarn_log_err("Unable to read from %s: %m", task_dir);
                break;
            }
            if (e->d_name[0] == '.')
                continue;
            pid_t tid = (pid_t)strtol(e->d_name, nullptr, 10);
            // The caller is left out, or it would stop in the handler before it had signalled the
            // others.
            if (tid == 0 || tid == self)
                continue;
            if (syscall(SYS_tgkill, pid, tid, SIGUSR1) != 0) {
                // A thread that exited since the listing is no reason to leave the rest running.
                if (errno == ESRCH)
                    continue;
                break;
            }
        }
        closedir(dir);
    }
    // The caller parks itself last, and also when the task list could not be opened. Once a caught
    // signal ends the pause, tarn_fatal goes on to its backtrace and abort.
    pause();
}
