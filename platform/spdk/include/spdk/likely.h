/* Branch hints. */
#ifndef SPDK_LIKELY_H
#define SPDK_LIKELY_H

/* Tells the compiler which way a branch usually goes; !! makes a value like 4 match the expected
   1. */
#define spdk_likely(cond) __builtin_expect(!!(cond), 1)
#define spdk_unlikely(cond) __builtin_expect(!!(cond), 0)

#endif
