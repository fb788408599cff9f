/* Logging: lines on stderr in SPDK's form, per-component INFO/DEBUG flags. */
#ifndef SPDK_LOG_H
#define SPDK_LOG_H

#include "spdk/stdinc.h"
#include "spdk/queue.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Routes messages through spdk_log, which takes a level, a source position and a printf format;
   the macros fill in level and position at the call site. INFO and DEBUG messages are first gated
   by a flag object that SPDK_LOG_REGISTER_COMPONENT defines and registers at load time, so a call
   site tests the flag directly instead of looking it up by name. Levels rise from -1 for disabled
   through 0 for errors to 4 for debug, so a larger number means more detail. */
enum spdk_log_level {
    SPDK_LOG_DISABLED = -1,
    SPDK_LOG_ERROR,
    SPDK_LOG_WARN,
    SPDK_LOG_NOTICE,
    SPDK_LOG_INFO,
    SPDK_LOG_DEBUG,
};

/* A function type, not a pointer type, hence the star in spdk_log_open. The arguments arrive as a
   va_list, which can be walked only once; a logger that formats twice needs va_copy. */
typedef void logfunc(int level, const char *file, const int line, const char *func, const char *format,
                     va_list args);

/* With a function, every line goes to it instead of stderr; NULL restores stderr. */
void spdk_log_open(logfunc *logf);
void spdk_log_close(void);

void spdk_log_set_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_level(void);
void spdk_log_set_print_level(enum spdk_log_level level);
enum spdk_log_level spdk_log_get_print_level(void);

void spdk_log(enum spdk_log_level level, const char *file, const int line, const char *func,
              const char *format, ...) __attribute__((format(printf, 5, 6)));
void spdk_vlog(enum spdk_log_level level, const char *file, const int line, const char *func,
               const char *format, va_list ap);
void spdk_log_dump(FILE *fp, const char *label, const void *buf, size_t len);

/* The list links sit inside the object, so a flag must stay alive and unmoved while it is on the
   list. */
struct spdk_log_flag {
    TAILQ_ENTRY(spdk_log_flag) tailq;
    const char *name;
    bool enabled;
};

void spdk_log_register_flag(const char *name, struct spdk_log_flag *flag);
struct spdk_log_flag *spdk_log_get_first_flag(void);
struct spdk_log_flag *spdk_log_get_next_flag(struct spdk_log_flag *flag);
bool spdk_log_get_flag(const char *flag);
/* "all" names every flag; 0 or -EINVAL for an unknown name. */
int spdk_log_set_flag(const char *flag);
int spdk_log_clear_flag(const char *flag);
void spdk_log_usage(FILE *f, const char *log_arg);

/* Use at file scope, once per FLAG in a program: the flag has external linkage so that logging
   macros in other files can reach it, and a second definition would clash at link time. */
#define SPDK_LOG_REGISTER_COMPONENT(FLAG)                                                                     \
    struct spdk_log_flag SPDK_LOG_##FLAG = {{NULL, NULL}, #FLAG, false};                                      \
    __attribute__((constructor)) static void register_flag_##FLAG(void)                                       \
    {                                                                                                         \
        spdk_log_register_flag(#FLAG, &SPDK_LOG_##FLAG);                                                      \
    }

#define SPDK_NOTICELOG(...) spdk_log(SPDK_LOG_NOTICE, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_WARNLOG(...) spdk_log(SPDK_LOG_WARN, __FILE__, __LINE__, __func__, __VA_ARGS__)
#define SPDK_ERRLOG(...) spdk_log(SPDK_LOG_ERROR, __FILE__, __LINE__, __func__, __VA_ARGS__)
/* Passes no source position: file and function are NULL and the line is -1. */
#define SPDK_PRINTF(...) spdk_log(SPDK_LOG_NOTICE, NULL, -1, NULL, __VA_ARGS__)

/* The flag is tested before the call, so the message arguments are not evaluated while it is off.
   The extern declaration lets a file log under a flag defined elsewhere. */
#define SPDK_INFOLOG(FLAG, ...)                                                                               \
    do {                                                                                                      \
        extern struct spdk_log_flag SPDK_LOG_##FLAG;                                                          \
        if (SPDK_LOG_##FLAG.enabled) {                                                                        \
            spdk_log(SPDK_LOG_INFO, __FILE__, __LINE__, __func__, __VA_ARGS__);                               \
        }                                                                                                     \
    } while (0)

#ifdef DEBUG
#define SPDK_DEBUGLOG(FLAG, ...)                                                                              \
    do {                                                                                                      \
        extern struct spdk_log_flag SPDK_LOG_##FLAG;                                                          \
        if (SPDK_LOG_##FLAG.enabled) {                                                                        \
            spdk_log(SPDK_LOG_DEBUG, __FILE__, __LINE__, __func__, __VA_ARGS__);                              \
        }                                                                                                     \
    } while (0)
#else
/* Without DEBUG the arguments vanish, flag name included, so they must not have side effects the
   program relies on. */
#define SPDK_DEBUGLOG(...)                                                                                    \
    do {                                                                                                      \
    } while (0)
#endif

#ifdef __cplusplus
}
#endif

#endif
