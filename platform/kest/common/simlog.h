// The simulator's own log: stderr, or the file the topology names ("log_file"). The platform logs
// through nothing of the system's.
#pragma once

#include <string>

namespace kestsim::simlog {

void err(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void warn(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void info(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// Lines go to path from now on (appended); an empty path means stderr. 0 or -errno.
int set_file(const std::string &path);

} // namespace kestsim::simlog
