#include "foundation/backtrace.h"

// Placeholder until the fatal-signal handlers land.
int backtrace_init(FILE *, bool) { return 0; }
void backtrace_stop(void) {}
void debug_print_backtrace(void) {}
void tarn_error_freeze(void) {}
