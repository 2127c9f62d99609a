// The levelled logger: one entry point for every module, console lines
// with configurable prefixes and colours, outputs (callbacks, console, log
// file, syslog, recent lines, telemetry hook), configuration by control
// codes and from an ini file.
#pragma once

#include <cstddef>
#include <cstdint>

enum log2_level : uint32_t {
    LOG2_CRIT = 2,
    LOG2_ERR = 3,
    LOG2_WARN = 4,
    LOG2_NOTI = 5,
    LOG2_INFO = 6,
    LOG2_DBG = 7,
    LOG2_VERB = 8,
    LOG2_ERRNO = 0x100,
    LOG2_NO_EXIT = 0x200,
    LOG2_BSV = 0x400,
    LOG2_BSV_ONLY = 0x800,
};

enum log2_flag : uint32_t {
    LOG2_F_TID = 0x01,
    LOG2_F_TIME = 0x02,
    LOG2_F_FUNC = 0x04,
    LOG2_F_FILE = 0x08,
    LOG2_F_FILE_BASE = 0x10,
    LOG2_F_COLOUR = 0x20,
    LOG2_F_TIME_MS = 0x40,
    LOG2_F_TID_NAME = 0x80,
};

enum log2_ioctl_code : int {
    LOG2_IOCTL_SET_LEVEL = 1,
    LOG2_IOCTL_SET_FLAGS = 2,
    LOG2_IOCTL_SET_LEVEL_STR = 3,
    LOG2_IOCTL_SET_CONSOLE_LEVEL_STR = 4,
    LOG2_IOCTL_SET_FLAGS_STR = 5,
    LOG2_IOCTL_SET_INFO_CB = 6,
    LOG2_IOCTL_SET_ERR_CB = 7,
    LOG2_IOCTL_GET_LEVEL = 8,
    LOG2_IOCTL_FILE_OPEN = 20,
    LOG2_IOCTL_FILE_DIR = 21,
    LOG2_IOCTL_FILE_SIZE = 22,
    LOG2_IOCTL_FILE_MAX_NUM = 23,
    LOG2_IOCTL_FILE_KEY = 24,
    LOG2_IOCTL_BSV_UDP_OPEN = 30,
    LOG2_IOCTL_SYSLOG_OPEN = 31,
    LOG2_IOCTL_CONSOLE_ON = 40,
    LOG2_IOCTL_FILE_ON = 42,
    LOG2_IOCTL_SYSLOG_ON = 43,
};

struct log2_inst;
typedef void (*log2_line_cb)(int level, const char *tag, const char *line, size_t len);

int log2_printf(log2_inst *inst, uint32_t level, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// Log through the process-wide logger with a module tag.
#define LOG2_AT(level, tag, ...) log2_printf(NULL, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)

// value is a number (cast through intptr_t), a text or a pointer, by code;
// size matters only for LOG2_IOCTL_GET_LEVEL.
int log2_ioctl(log2_inst *inst, int code, const void *value, size_t size);
#define LOG2_NUM(n) ((const void *)(intptr_t)(n))
