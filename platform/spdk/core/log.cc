// SPDK's logger: one line per call, written with a single write(2) so lines of several reactors never mix.
#include "spdk/log.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace {

// Messages whose level is above this are dropped by spdk_vlog: with NOTICE set, errors, warnings
// and notices pass while INFO and DEBUG do not. It is atomic so that a setter can run while other
// threads log without a lock.
std::atomic<int> g_print_level{SPDK_LOG_NOTICE};
std::atomic<int> g_log_level{SPDK_LOG_NOTICE};
// While this is set, spdk_vlog passes the unformatted message to it and does not look at
// g_print_level, so filtering is then up to the callback.
std::atomic<logfunc *> g_log_fn{nullptr};

// Filled by static constructors before main, so it must not depend on initialisation order.
struct flag_list {
    std::mutex lock;
    TAILQ_HEAD(, spdk_log_flag) head = TAILQ_HEAD_INITIALIZER(head);
};

// A function-local static is built on first use, exactly once even with concurrent callers. The
// list is not deleted, so it is still there while static destructors run.
flag_list &flags()
{
    static flag_list *l = [] {
        auto *x = new flag_list;
        TAILQ_INIT(&x->head);
        return x;
    }();
    return *l;
}

const char *level_name(int level)
{
    switch (level) {
    case SPDK_LOG_ERROR: return "ERROR";
    case SPDK_LOG_WARN: return "WARNING";
    case SPDK_LOG_NOTICE: return "NOTICE";
    case SPDK_LOG_INFO: return "INFO";
    case SPDK_LOG_DEBUG: return "DEBUG";
    default: return "";
    }
}

// Returns a pointer into the argument, not a copy: "/a/b/x.cc" gives "x.cc", and a name without a
// slash comes back unchanged.
const char *base_name(const char *file)
{
    const char *slash = strrchr(file, '/');
    return slash ? slash + 1 : file;
}

} // namespace

extern "C" {

void spdk_log_open(logfunc *logf) { g_log_fn.store(logf); }
void spdk_log_close(void) { g_log_fn.store(nullptr); }

void spdk_log_set_level(enum spdk_log_level level) { g_log_level.store(level); }
enum spdk_log_level spdk_log_get_level(void) { return (enum spdk_log_level)g_log_level.load(); }
void spdk_log_set_print_level(enum spdk_log_level level) { g_print_level.store(level); }
enum spdk_log_level spdk_log_get_print_level(void) { return (enum spdk_log_level)g_print_level.load(); }

void spdk_vlog(enum spdk_log_level level, const char *file, const int line, const char *func,
               const char *format, va_list ap)
{
    if (level == SPDK_LOG_DISABLED)
        return;
    // The pointer is loaded once into a local, so a concurrent spdk_log_close cannot turn it null
    // between the test and the call.
    if (logfunc *fn = g_log_fn.load()) {
        fn(level, file, line, func, format, ap);
        return;
    }
    if (level > g_print_level.load())
        return;

    char msg[1024];
    // Longer text is cut to 1023 characters plus the terminator.
    vsnprintf(msg, sizeof(msg), format, ap);

    char out[1400];
    int n;
    // Without a file name the text goes out bare, with no time, place or level.
    if (file == nullptr) {
        n = snprintf(out, sizeof(out), "%s", msg);
    } else {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        // localtime_r fills a caller's buffer; plain localtime shares a static one between
        // threads.
        localtime_r(&tv.tv_sec, &tm);
        char stamp[64];
        strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S", &tm);
        n = snprintf(out, sizeof(out), "[%s.%06ld] %s:%4d:%s: *%s*: %s", stamp, (long)tv.tv_usec, base_name(file),
                     line, func ? func : "", level_name(level), msg);
    }
    if (n < 0)
        return;
    // snprintf returns the length it wanted, not what it stored: a result of 1500 means 1399 bytes
    // and a terminator are in the buffer, so the length is clamped before the write.
    size_t len = (size_t)n < sizeof(out) ? (size_t)n : sizeof(out) - 1;
    ssize_t rc = write(STDERR_FILENO, out, len);
    (void)rc;
}

void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    spdk_vlog(level, file, line, func, format, ap);
    va_end(ap);
}

// Prints rows of up to 16 bytes after their hex offset: 20 bytes give a row at 00000000 and a row
// of four at 00000010. A zero length prints the label alone.
void spdk_log_dump(FILE *fp, const char *label, const void *buf, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(buf);
    fprintf(fp, "%s\n", label);
    for (size_t i = 0; i < len; i += 16) {
        fprintf(fp, "%08zx:", i);
        for (size_t j = i; j < i + 16 && j < len; j++)
            fprintf(fp, " %02x", p[j]);
        fprintf(fp, "\n");
    }
}

// Links the caller's own record and keeps the name pointer, so both must outlive their use in the
// list. Names compare without case; a duplicate is reported and its record stays unlinked.
void spdk_log_register_flag(const char *name, struct spdk_log_flag *flag)
{
    auto &l = flags();
    std::lock_guard<std::mutex> g(l.lock);
    struct spdk_log_flag *it;
    TAILQ_FOREACH(it, &l.head, tailq) {
        if (strcasecmp(it->name, name) == 0) {
            fprintf(stderr, "duplicate log flag %s\n", name);
            return;
        }
    }
    flag->name = name;
    TAILQ_INSERT_TAIL(&l.head, flag, tailq);
}

struct spdk_log_flag *spdk_log_get_first_flag(void)
{
    return TAILQ_FIRST(&flags().head);
}

struct spdk_log_flag *spdk_log_get_next_flag(struct spdk_log_flag *flag)
{
    return TAILQ_NEXT(flag, tailq);
}

// Sets the flag of that name, or the whole list for "all". "all" succeeds even with no flags
// registered, while an unknown name gives -EINVAL.
static int log_flag_set(const char *name, bool value)
{
    if (name == nullptr)
        return -EINVAL;
    auto &l = flags();
    std::lock_guard<std::mutex> g(l.lock);
    bool all = strcasecmp(name, "all") == 0;
    bool found = false;
    struct spdk_log_flag *it;
    TAILQ_FOREACH(it, &l.head, tailq) {
        if (all || strcasecmp(it->name, name) == 0) {
            it->enabled = value;
            found = true;
        }
    }
    return found || all ? 0 : -EINVAL;
}

// An unknown name reads as false, the same as a flag that is switched off.
bool spdk_log_get_flag(const char *name)
{
    auto &l = flags();
    std::lock_guard<std::mutex> g(l.lock);
    struct spdk_log_flag *it;
    TAILQ_FOREACH(it, &l.head, tailq) {
        if (strcasecmp(it->name, name) == 0)
            return it->enabled;
    }
    return false;
}

int spdk_log_set_flag(const char *flag) { return log_flag_set(flag, true); }
int spdk_log_clear_flag(const char *flag) { return log_flag_set(flag, false); }

void spdk_log_usage(FILE *f, const char *log_arg)
{
    fprintf(f, " %s, --logflag <flag>    enable a log flag (all", log_arg);
    auto &l = flags();
    std::lock_guard<std::mutex> g(l.lock);
    struct spdk_log_flag *it;
    TAILQ_FOREACH(it, &l.head, tailq)
        fprintf(f, ", %s", it->name);
    fprintf(f, ")\n");
}

} // extern "C"
