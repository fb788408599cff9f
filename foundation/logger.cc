// The process-wide logger.
#include "foundation/logger.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <pthread.h>
#include <semaphore.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <rdma_plat.h>

#include "foundation/backtrace.h"

// The platform assertion, kept in release builds too (NDEBUG hides its declaration).
extern "C" [[noreturn]] void __assert_fail(const char *assertion, const char *file, unsigned int line,
                                          const char *function) noexcept;

namespace {

// Longest path in characters, without the terminator; the path buffer is one byte larger, so a
// path of exactly 255 characters fits.
constexpr size_t LOG_PATH_MAX = 255;
constexpr const char *LOG_DEFAULT_DIR = "/var/log/qorv_kest/";
constexpr const char *LOG_PATH_HINT = "set NVME_KEST_LOGFILE_PATH to a writable file, or to stdout or stderr";

// State shared by logging callers, the logrotate thread and signal handlers. The lock guards fp,
// fp_is_file and the stream's contents; the atomics are what code reads without holding it.
struct logger_ctx {
    pthread_mutex_t lock;
    sem_t reopen_sem;
    pthread_t reopen_thread;
    FILE *fp;
    char path[LOG_PATH_MAX + 1];
    bool fp_is_file;
    unsigned threshold;
    std::atomic<int> stop;
    // The SIGHUP handler only posts while this is set, so it never touches a destroyed semaphore.
    std::atomic<bool> sem_live;
    std::atomic<bool> closed;
    std::atomic<bool> opened;      // a stream was chosen once; logging before that is a programming error
    std::atomic<int> fd;           // descriptor of fp, for fatal-signal reports written with write(2)
    std::atomic<pthread_t> owner;  // holder of lock, so a fault under it does not wait for itself
    long gmtoff;                   // local offset at open, for time stamps formatted inside signal handlers
};

logger_ctx g_log;

// Not recursive: code that holds this lock must not call tarn_logger, which takes it too. The
// owner is recorded after the lock is won, so a handler can tell whether its own thread is the
// holder.
void lock_log()
{
    pthread_mutex_lock(&g_log.lock);
    g_log.owner.store(pthread_self(), std::memory_order_relaxed);
}

void unlock_log()
{
    // Cleared while the lock is still held; done after the unlock, it could erase the id of the
    // next holder.
    g_log.owner.store(pthread_t{}, std::memory_order_relaxed);
    pthread_mutex_unlock(&g_log.lock);
}

// The caller holds the lock. Stream, file flag and descriptor change together here, so signal
// reports go to the same place as ordinary lines.
void set_stream_nolock(FILE *fp, bool is_file)
{
    g_log.fp = fp;
    g_log.fp_is_file = is_file;
    g_log.fd.store(fileno(fp), std::memory_order_relaxed);
}

// Writes directly to stderr because the open and close helpers run under the log lock, where
// tarn_logger would deadlock. The format must be a string literal and must bring its own newline.
#define LOG_STDERR(fmt, ...)                                                                                    \
    do {                                                                                                        \
        fprintf(stderr, "%s:%d " fmt, __FILE_NAME__, __LINE__, ##__VA_ARGS__);                                  \
        fflush(stderr);                                                                                         \
    } while (0)

// Reopening needs locks and stdio, which a handler cannot use, so it only wakes the logrotate
// thread. errno is restored because the signal may land between a failed call and the code that
// reads its errno.
void logger_handle_sig(int)
{
    int saved = errno;
    if (g_log.sem_live.load(std::memory_order_acquire))
        sem_post(&g_log.reopen_sem);
    errno = saved;
}

// The caller holds the lock. A stream is set on every return: false means the file could not be
// opened and stderr took its place, so logging still works.
bool open_log_file_nolock()
{
    g_log.fp_is_file = false;
    g_log.opened.store(true, std::memory_order_release);
    if (strcmp(g_log.path, "stderr") == 0) {
        set_stream_nolock(stderr, false);
        return true;
    }
    if (strcmp(g_log.path, "stdout") == 0) {
        set_stream_nolock(stdout, false);
        return true;
    }
    // A first run on a machine has no log directory yet: the default one is made, readable by all.
    bool hinted = false;
    // This is a prefix test, so a path from the environment under the default directory gets the
    // directory made as well. Only that one level is created, and the mode of an existing
    // directory is left alone.
    if (strncmp(g_log.path, LOG_DEFAULT_DIR, strlen(LOG_DEFAULT_DIR)) == 0) {
        std::string dir(LOG_DEFAULT_DIR, strlen(LOG_DEFAULT_DIR) - 1);
        if (mkdir(dir.c_str(), 0755) == 0)
            chmod(dir.c_str(), 0755); // whatever the umask
        else if (errno != EEXIST) {
            LOG_STDERR("ERROR failed to create log directory %s: %s; %s\n", dir.c_str(), strerror(errno),
                       LOG_PATH_HINT);
            hinted = true;
        }
    }
    // Append mode keeps the lines already there when the same path is reopened; the e flag closes
    // the descriptor on exec, so child programs do not inherit it.
    FILE *fp = fopen(g_log.path, "ae");
    if (fp) {
        set_stream_nolock(fp, true);
        return true;
    }
    int err = errno;
    LOG_STDERR("ERROR failed to open log file: %s, error: %s setting to stderr\n", g_log.path, strerror(err));
    // The hint was already printed if making the directory failed, so it is not repeated.
    if (!hinted)
        LOG_STDERR("ERROR %s\n", LOG_PATH_HINT);
    set_stream_nolock(stderr, false);
    return false;
}

// The caller holds the lock. Does nothing for stdout and stderr, which the logger did not open and
// must not close.
void close_file_nolock()
{
    if (g_log.fp_is_file) {
        FILE *fp = g_log.fp;
        fflush(fp);
        // The switch to stderr comes before fclose, so that fd no longer names the file's
        // descriptor once that is closed and its number can be reused.
        set_stream_nolock(stderr, false);
        if (fclose(fp) != 0)
            LOG_STDERR("ERROR failed to close log file\n");
    }
}

// Relies on a variable called file in the calling function, which puts the requester's file name
// in the message.
#define SEAM_WARN(fmt, ...) tarn_logger(file, __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)

// Through the verbs seam, so the emulation managers' own devices answer as well as rdma-core's.
int query_first_rdma_device(const char *file, ibv_device_attr *out, int header_lines)
{
    int num = 0;
    ibv_device **list = rdma_plat_get_device_list(&num);
    if (!list) {
        SEAM_WARN("Failed to get IB devices list");
        return -1;
    }
    // The result stays -1 until the attributes are copied, so *out is written only on success.
    // Every path below reaches the release of the device list.
    int result = -1;
    ibv_context *ctx = nullptr;
    if (num <= 0) {
        SEAM_WARN("Failed to get RDMA devices");
    } else if (!(ctx = rdma_plat_open_device(list[0]))) {
        SEAM_WARN("Failed to open device");
    } else {
        ibv_device_attr_ex attr = {};
        int rc = rdma_plat_query_device_ex(ctx, nullptr, &attr);
        // This one code means retrying with the plain query, which fills the same orig_attr part;
        // any other nonzero code is reported. The sign is removed for strerror, which expects a
        // positive errno value.
        if (rc == -95)
            rc = rdma_plat_query_device(ctx, &attr.orig_attr);
        if (rc != 0) {
            SEAM_WARN("Failed to query device props, error = %s", strerror(rc < 0 ? -rc : rc));
        } else {
            *out = attr.orig_attr;
            result = 0;
            if (header_lines && attr.orig_attr.fw_ver[0])
                tarn_logger(file, __LINE__, TARN_LOG_LEVEL_INFO, "INFO", "fw_ver:\t%s", attr.orig_attr.fw_ver);
            else if (header_lines)
                SEAM_WARN("fw_ver:failed to locate fw version");
            // The counter is wider than the 8-bit port number: with 255 ports, an 8-bit counter
            // would wrap to 0 and the loop would not end. The port attributes are discarded; only
            // a failed query leaves a trace.
            for (unsigned port = 1; header_lines && port <= attr.orig_attr.phys_port_cnt; port++) {
                ibv_port_attr pattr;
                if (rdma_plat_query_port(ctx, (uint8_t)port, &pattr) != 0)
                    SEAM_WARN("Failed to query port %u props", port);
            }
        }
        if (rdma_plat_close_device(ctx) != 0)
            SEAM_WARN("Failed to close device");
    }
    rdma_plat_free_device_list(list);
    return result;
}

// Must run without the log lock, because each line goes through tarn_logger.
void print_header()
{
    tarn_log_info("------------NVMe KEST Application Log-------------");
    struct utsname u;
    if (uname(&u) != 0) {
        tarn_log_warn("failed to get os info");
    } else {
        tarn_log_info("system name = %s", u.sysname);
        tarn_log_info("node name   = %s", u.nodename);
        tarn_log_info("release     = %s", u.release);
        tarn_log_info("version     = %s", u.version);
        tarn_log_info("machine     = %s", u.machine);
    }

    struct ibv_device_attr attr;
    // Called for the firmware and port lines it logs; attr is not used afterwards, so a failure
    // needs no handling here.
    tarn_first_rdma_device(&attr, 1);
}

// Each SIGHUP post leads to one close and reopen of the same path. If the file was renamed in the
// meantime, fopen creates a new one under the old name.
void *logrotate(void *)
{
    for (;;) {
        // A signal handled on this thread interrupts the wait with EINTR, which is not a request
        // to reopen.
        while (sem_wait(&g_log.reopen_sem) != 0 && errno == EINTR) {
        }
        // Checked after every wakeup: nvme_close_logger sets stop and then posts, so that post
        // ends the thread instead of reopening the log.
        if (g_log.stop.load(std::memory_order_acquire))
            return nullptr;
        lock_log();
        close_file_nolock();
        open_log_file_nolock();
        unlock_log();
        // Comes after the unlock, so a reopened log starts with its own header without
        // deadlocking.
        print_header();
    }
}

// The process id keeps apart two processes started in the same second; for pid 812 the name ends
// in _qorv_kest_log_812.log.
void default_path(char *out, size_t len)
{
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    char stamp[64];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d_%H-%M-%S", &tm);
    snprintf(out, len, "%s%s_%s_%d%s", LOG_DEFAULT_DIR, stamp, "qorv_kest_log", (int)getpid(), ".log");
}

// Names must match exactly, capitals included: an unset variable means INFO, while "warn" is
// reported as invalid and gives the same threshold as MAX.
unsigned threshold_from_env()
{
    const char *v = getenv("NVME_KEST_LOG_LEVEL");
    if (!v || strcmp(v, "INFO") == 0)
        return TARN_LOG_LEVEL_INFO;
    if (strcmp(v, "DBG") == 0)
        return TARN_LOG_LEVEL_DBG;
    if (strcmp(v, "WARN") == 0)
        return TARN_LOG_LEVEL_WARN;
    if (strcmp(v, "ERR") == 0)
        return TARN_LOG_LEVEL_ERR;
    if (strcmp(v, "MAX") == 0)
        return TARN_LOG_LEVEL_MAX;
    LOG_STDERR("ERROR ERROR:: Invalid logging verbosity requested: %s\n", v);
    return TARN_LOG_LEVEL_MAX;
}

struct sigaction g_old_hup;

} // namespace

// Returns 0, or 1 after undoing the steps already taken. The semaphore exists before the handler
// is installed, and a SIGHUP that arrives before the logrotate thread starts stays counted in it
// until the thread waits.
int nvme_init_logger(void)
{
    if (sem_init(&g_log.reopen_sem, 0, 0) != 0) {
        LOG_STDERR("ERROR failed to init logger semaphore\n");
        return 1;
    }
    g_log.sem_live.store(true, std::memory_order_release);

    struct sigaction sa = {};
    sa.sa_handler = logger_handle_sig;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGHUP, &sa, &g_old_hup);

    const char *p = getenv("NVME_KEST_LOGFILE_PATH");
    // A path that is too long is refused and not cut, since a shortened path would name a
    // different file.
    if (p && strlen(p) <= LOG_PATH_MAX) {
        snprintf(g_log.path, sizeof(g_log.path), "%s", p);
    } else {
        if (p)
            LOG_STDERR("ERROR Logfile path = %s is longer thanmaximum length (%d). Using default path\n", p,
                       (int)LOG_PATH_MAX);
        default_path(g_log.path, sizeof(g_log.path));
    }

    g_log.threshold = threshold_from_env();
    {
        time_t now = time(nullptr);
        struct tm tm;
        localtime_r(&now, &tm);
        g_log.gmtoff = tm.tm_gmtoff;
    }

    auto undo_sem = [] {
        // Stop the handler from posting, then give SIGHUP back its old action.
        g_log.sem_live.store(false, std::memory_order_release);
        sigaction(SIGHUP, &g_old_hup, nullptr);
        sem_destroy(&g_log.reopen_sem);
    };

    if (pthread_mutex_init(&g_log.lock, nullptr) != 0) {
        LOG_STDERR("ERROR failed to init logger mutex\n");
        undo_sem();
        return 1;
    }

    lock_log();
    bool opened = open_log_file_nolock();
    unlock_log();

    // Runs before the result of the open is examined, so after a failure the header still appears
    // on stderr.
    print_header();

    if (!opened) {
        LOG_STDERR("ERROR failed to open log file\n");
        undo_sem();
        // Set before the mutex is destroyed: from here tarn_logger writes to stderr without
        // touching the lock.
        g_log.closed.store(true);
        pthread_mutex_destroy(&g_log.lock);
        return 1;
    }

    if (pthread_create(&g_log.reopen_thread, nullptr, logrotate, nullptr) != 0) {
        LOG_STDERR("ERROR failed to create logrotate thread\n");
        lock_log();
        close_file_nolock();
        unlock_log();
        undo_sem();
        g_log.closed.store(true);
        pthread_mutex_destroy(&g_log.lock);
        return 1;
    }
    pthread_setname_np(g_log.reopen_thread, "logrotate");

    // A missing backtrace facility costs only crash details, so logging starts without it.
    if (backtrace_init(nullptr, true) < 0)
        tarn_log_warn("failed to init backtracing, continue anyway...");
    return 0;
}

// Needs a successful nvme_init_logger, since it joins the thread started there. A failed step is
// remembered in the result, but the remaining cleanup still runs.
int nvme_close_logger(void)
{
    int result = 0;
    // Stop is stored before the post, so the thread sees it when it wakes. After the join nothing
    // else reopens the file.
    g_log.stop.store(1, std::memory_order_release);
    sem_post(&g_log.reopen_sem);
    if (pthread_join(g_log.reopen_thread, nullptr) != 0) {
        LOG_STDERR("ERROR failed to join rotate thread\n");
        result = 1;
    }
    // A SIGHUP after close has no effect.
    struct sigaction ign = {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGHUP, &ign, nullptr);
    g_log.sem_live.store(false, std::memory_order_release);

    lock_log();
    close_file_nolock();
    // Set under the lock, together with the closing of the file; later lines take the stderr
    // branch in tarn_logger.
    g_log.closed.store(true, std::memory_order_release);
    unlock_log();

    if (sem_destroy(&g_log.reopen_sem) != 0) {
        LOG_STDERR("ERROR failed to destory sem rotate log\n");
        result = 1;
    }
    if (pthread_mutex_destroy(&g_log.lock) != 0) {
        LOG_STDERR("ERROR failed to destroy logger lock\n");
        return 1;
    }
    return result;
}

// Formats one line and writes it under the lock, so lines from different threads do not mix. Not
// for signal handlers: it uses locks, localtime_r and stdio.
void tarn_logger(const char *file, int line, unsigned level, const char *level_name, const char *fmt, ...)
{
    int saved_errno = errno; // %m and callers that read errno afterwards see their own error
    // Comes before the level filter, so logging too early aborts even for a line that would have
    // been dropped.
    if (!g_log.opened.load(std::memory_order_acquire))
        __assert_fail("Tried to log without opening the logfile", __FILE__, __LINE__, __func__);
    if (level < g_log.threshold)
        return;

    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char stamp[32];
    strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);

    va_list ap;
    va_start(ap, fmt);
    if (g_log.closed.load(std::memory_order_acquire)) {
        // After close a line still reaches someone.
        fprintf(stderr, "[%s.%06ld] %s::%s:%d:: ", stamp, ts.tv_nsec / 1000, level_name, file, line);
        errno = saved_errno;
        vfprintf(stderr, fmt, ap);
        fputc('\n', stderr);
        va_end(ap);
        errno = saved_errno;
        return;
    }

    int oldstate;
    // The stdio calls below may be cancellation points; a thread cancelled there would leave the
    // lock held for good.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &oldstate);
    lock_log();
    FILE *fp = g_log.fp;
    // Dividing nanoseconds by 1000 gives microseconds, padded to six digits: 1500000 ns prints as
    // .001500.
    fprintf(fp, "[%s.%06ld] %s::%s:%d:: ", stamp, ts.tv_nsec / 1000, level_name, file, line);
    // The prefix output may have changed errno, and a %m in the caller's format reads it during
    // the next call.
    errno = saved_errno;
    vfprintf(fp, fmt, ap);
    fputc('\n', fp);
    // Flushing each line leaves nothing in the stdio buffer, so a crash does not lose it and a
    // signal report written straight to the descriptor follows it in order.
    fflush(fp);
    unlock_log();
    pthread_setcancelstate(oldstate, nullptr);
    va_end(ap);
    errno = saved_errno;
}

namespace {

// Text builder over a caller's buffer, with no allocation or stdio, so it can be used in a signal
// handler. Text beyond cap is dropped silently, and no terminator is added.
struct sig_buf {
    char *p;
    size_t cap;
    size_t n;
    void put(const char *s)
    {
        while (*s && n < cap)
            p[n++] = *s++;
    }
    void put_dec(unsigned long v, int width)
    {
        char tmp[24];
        int i = 0;
        // Digits come out lowest first and are copied back in reverse. Value 7 with width 2 is
        // stored as 7, 0 and written as 07; the do loop makes 0 give one digit even with width 0.
        do {
            tmp[i++] = (char)('0' + v % 10);
            v /= 10;
        } while (v && i < (int)sizeof(tmp));
        while (i < width && i < (int)sizeof(tmp))
            tmp[i++] = '0';
        while (i > 0 && n < cap)
            p[n++] = tmp[--i];
    }
};

// Local broken-down time without localtime(3), which takes locks a signal handler must not.
void civil_from_secs(long secs, long *y, unsigned *mo, unsigned *d, unsigned *h, unsigned *mi, unsigned *s)
{
    long days = secs / 86400;
    long rem = secs % 86400;
    // C++ division truncates toward zero, so times before the epoch need a step back: -1 becomes
    // day -1 with 86399 seconds, which is 23:59:59.
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    *h = (unsigned)(rem / 3600);
    *mi = (unsigned)(rem % 3600 / 60);
    *s = (unsigned)(rem % 60);
    // Counts in years that begin in March, which puts the leap day last. Day 0 gives z 719468, era
    // 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1 of month 1; January and February then
    // add one to the year, 1969 to 1970.
    long z = days + 719468;
    // Rounds down for negative values too: z = -1 belongs to era -1, where plain division would
    // give 0.
    long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned long doe = (unsigned long)(z - era * 146097);
    // The corrections take out leap days before dividing: doe 1460 is the last day of a leap year
    // and gives 3, where 1460 / 365 would give 4.
    unsigned long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long yy = (long)yoe + era * 400;
    unsigned long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned long mp = (5 * doy + 2) / 153;
    *d = (unsigned)(doy - (153 * mp + 2) / 5 + 1);
    *mo = (unsigned)(mp < 10 ? mp + 3 : mp - 9);
    *y = yy + (*mo <= 2);
}

// Set once a report has waited in vain for the lock; later reports then skip the wait and write
// without it.
std::atomic<bool> g_sig_lock_stuck{false};

} // namespace

// Counterpart of tarn_logger for fatal-signal handlers: the message arrives already formatted, and
// the line is built on the stack and sent with write(2). It also works before the log is opened
// and after it is closed, using stderr.
void tarn_logger_signal_safe(const char *file, int line, unsigned level, const char *level_name, const char *msg)
{
    int saved_errno = errno;
    if (level < g_log.threshold) {
        errno = saved_errno;
        return;
    }
    char out[1024];
    // One byte is held back, so the newline fits even when a long message fills the buffer.
    sig_buf b{out, sizeof(out) - 1, 0};
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    long y;
    unsigned mo, d, h, mi, s;
    // Adding the local offset first lets the plain calendar arithmetic yield local time.
    civil_from_secs((long)ts.tv_sec + g_log.gmtoff, &y, &mo, &d, &h, &mi, &s);
    b.put("[");
    b.put_dec((unsigned long)y, 4);
    b.put("-");
    b.put_dec(mo, 2);
    b.put("-");
    b.put_dec(d, 2);
    b.put(" ");
    b.put_dec(h, 2);
    b.put(":");
    b.put_dec(mi, 2);
    b.put(":");
    b.put_dec(s, 2);
    b.put(".");
    b.put_dec((unsigned long)(ts.tv_nsec / 1000), 6);
    b.put("] ");
    b.put(level_name);
    b.put("::");
    b.put(file);
    b.put(":");
    b.put_dec((unsigned long)(line < 0 ? 0 : line), 0);
    b.put(":: ");
    b.put(msg);
    out[b.n++] = '\n';

    // If this thread already holds the lock, waiting could not succeed, so the line is written
    // without it and may land inside an unfinished one.
    bool locked = false;
    if (g_log.opened.load(std::memory_order_acquire) && !g_log.closed.load(std::memory_order_acquire) &&
        !pthread_equal(g_log.owner.load(std::memory_order_relaxed), pthread_self())) {
        // Another thread may be mid-line; give it a moment, but never wait on a lock that will not come free.
        for (int i = 0; i < 200 && !g_sig_lock_stuck.load(std::memory_order_relaxed); i++) {
            if (pthread_mutex_trylock(&g_log.lock) == 0) {
                locked = true;
                break;
            }
            struct timespec pause_ts = {0, 1000000};
            nanosleep(&pause_ts, nullptr);
        }
        if (!locked)
            g_sig_lock_stuck.store(true, std::memory_order_relaxed);
    }
    int fd = 2;
    if (g_log.opened.load(std::memory_order_acquire) && !g_log.closed.load(std::memory_order_acquire))
        fd = g_log.fd.load(std::memory_order_relaxed);
    // write may accept only part of the line, so it continues from the offset. An interrupted call
    // is retried; any other error, or no progress, abandons the rest.
    size_t off = 0;
    while (off < b.n) {
        ssize_t w = write(fd, out + off, b.n - off);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        off += (size_t)w;
    }
    // Uses the raw mutex call to match the trylock above, which did not record an owner.
    if (locked)
        pthread_mutex_unlock(&g_log.lock);
    errno = saved_errno;
}

int tarn_query_first_rdma_device(const char *file, ibv_device_attr *attr, int header_lines)
{
    return query_first_rdma_device(file, attr, header_lines);
}
