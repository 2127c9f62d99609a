// The logger instance record and the calls shared by the logger's own
// files (and its tests). Other modules use log2.h only.
#pragma once

#include <atomic>

#include "log2.h"
#include "log2_sinks.h"
#include "pal.h"

struct log2_inst {
    // Threads inside the building and dispatch of a message, and the one
    // holding the instance: together they let a thread that re-enters from
    // an output see that it already holds the instance.
    std::atomic<int32_t> busy;
    std::atomic<uint32_t> owner;
    os_mutex *mutex;
    // Settings are atomics because the level filter reads them without the
    // lock while a configuring thread may write them.
    std::atomic<uint32_t> flags;
    std::atomic<int32_t> level;
    std::atomic<uint8_t> console_on;
    std::atomic<int32_t> console_level;
    std::atomic<uint8_t> file_on;
    std::atomic<uint8_t> syslog_on;
    std::atomic<log2_line_cb> info_cb;  // levels 5 to 8
    std::atomic<log2_line_cb> err_cb;   // levels 2 to 4
    str_tail_buf recent;
    char recent_mem[LOG2_RECENT_SIZE];
    str_buf *plain;  // the message without the console prefix
    log_file_sink file;
    log_net_sink syslog;
    log_bsv_udp_sink bsv;
};

// Sends one finished line to the outputs; len -1 means strlen(line).
int log2_dispatch(log2_inst *inst, uint32_t level, const char *tag, const char *line, int64_t len,
                  const char *plain);
int log2_stderr_write(log2_inst *inst, int level, const char *tag, const char *line, int64_t len);

// The instance a configuration call works on: the process-wide one until
// it has been configured once, then a new separate one.
log2_inst *log2_conf_inst(void);

// The debug-print switch.
void log2_debug_set(int on);
int log2_debug_get(void);
