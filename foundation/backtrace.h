// Fatal-signal reports with a backtrace, and the freeze-on-fatal used by broken-invariant checks.
#pragma once
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>

#include "foundation/logger.h"

#ifdef __cplusplus
extern "C" {
#endif

int backtrace_init(FILE *stream, bool reraise);
void backtrace_stop(void);
void debug_print_backtrace(void);
void tarn_error_freeze(void);

#ifdef __cplusplus
}
#endif

// A broken internal rule: log, freeze if asked to, backtrace, abort.
#define tarn_fatal(fmt, ...)                                                                                    \
    do {                                                                                                        \
        tarn_log_err(fmt, ##__VA_ARGS__);                                                                       \
        tarn_error_freeze();                                                                                    \
        debug_print_backtrace();                                                                                \
        abort();                                                                                                \
    } while (0)

// tarn_assert(cond, "Invalid sqid") logs "assertion failure: <cond> Invalid sqid".
#define tarn_assert(cond, what)                                                                                 \
    do {                                                                                                        \
        if (__builtin_expect(!(cond), 0))                                                                       \
            tarn_fatal("assertion failure: %s " what, #cond);                                                   \
    } while (0)
