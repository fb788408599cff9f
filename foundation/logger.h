// Process-wide logger: one line per call, flushed at once, reopened on SIGHUP.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TARN_LOG_LEVEL_MAX = 0,
    TARN_LOG_LEVEL_DBG = 1,
    TARN_LOG_LEVEL_INFO = 2,
    TARN_LOG_LEVEL_WARN = 3,
    TARN_LOG_LEVEL_ERR = 4,
};

int nvme_init_logger(void);
int nvme_close_logger(void);
void tarn_logger(const char *file, int line, unsigned level, const char *level_name, const char *fmt, ...)
    __attribute__((format(printf, 5, 6)));
// One finished message as a log line, for signal handlers: no stdio, no malloc, and no wait on a logger lock
// that the interrupted thread itself holds (the line is then written straight to the descriptor).
void tarn_logger_signal_safe(const char *file, int line, unsigned level, const char *level_name, const char *msg);

#ifdef __cplusplus
}
#endif

struct ibv_device_attr;
// The first RDMA device through the verbs seam: its attributes (extended query where offered, else the
// basic one); with header_lines, also the log header's firmware-version line and a query of each physical
// port. Failures are logged as WARN lines under the caller's file name. 0 with *attr filled, or -1.
int tarn_query_first_rdma_device(const char *file, struct ibv_device_attr *attr, int header_lines);

// Callers log through these; the file name and line are filled in.
#define tarn_log_info(fmt, ...) tarn_logger(__FILE_NAME__, __LINE__, TARN_LOG_LEVEL_INFO, "INFO", fmt, ##__VA_ARGS__)
#define tarn_log_warn(fmt, ...) tarn_logger(__FILE_NAME__, __LINE__, TARN_LOG_LEVEL_WARN, "WARN", fmt, ##__VA_ARGS__)
#define tarn_first_rdma_device(attr, header_lines) tarn_query_first_rdma_device(__FILE_NAME__, attr, header_lines)
#define tarn_log_err(fmt, ...) tarn_logger(__FILE_NAME__, __LINE__, TARN_LOG_LEVEL_ERR, "ERR", fmt, ##__VA_ARGS__)
