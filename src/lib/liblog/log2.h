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

// Defaults of a new instance.
#define LOG2_FLAGS_DEFAULT (LOG2_F_TID | LOG2_F_TIME | LOG2_F_FUNC | LOG2_F_COLOUR)
#define LOG2_LEVEL_DEFAULT LOG2_DBG
// Console line and message copy per call; longer text is cut there.
#define LOG2_LINE_SIZE 8192
// Recent-lines area inside an instance.
#define LOG2_RECENT_SIZE 1024

struct log2_inst;
// (level number, tag, console line, its length in bytes)
typedef void (*log2_line_cb)(int level, const char *tag, const char *line, size_t len);

// Answers the formatted message's length; -1 when formatting failed (the
// line is still written, with a fixed text) or the process-wide logger is
// closed; 0 when the level filter or the re-entry guard dropped it.
// errno is left as it was found.
int log2_printf(log2_inst *inst, uint32_t level, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...) __attribute__((format(printf, 7, 8)));

// Log through the process-wide logger with a module tag.
#define LOG2_AT(level, tag, ...) log2_printf(NULL, (level), (tag), __FILE__, __LINE__, __func__, __VA_ARGS__)

// value is a number (cast through intptr_t), a text or a pointer, by code;
// size matters only for LOG2_IOCTL_GET_LEVEL.
int log2_ioctl(log2_inst *inst, int code, const void *value, size_t size);
#define LOG2_NUM(n) ((const void *)(intptr_t)(n))

// inst itself, or for NULL the process-wide instance (made on first use;
// NULL once it has been closed).
log2_inst *log2_get_inst(log2_inst *inst);
// A separate instance with the defaults; ends with log2_exit(inst).
log2_inst *log2_new(void);
// Closes inst; NULL closes the process-wide logger once, after which every
// log2_printf answers -1. Answers 0.
int log2_exit(log2_inst *inst);

// Level and console level := n; answers n.
int log2_set_level(log2_inst *inst, int n);
// 0, or -1 (nothing changed) for an unknown name.
int log2_set_level_str(log2_inst *inst, const char *name);
// -1 for NULL (silently) or an unknown name (reported on stderr).
int log2_level_by_name(const char *name);
// "crit" ... "verb"; "CRIT", "ERROR" ... "VERB" for file lines; unknown
// numbers give "unkown(<n>)".
const char *log2_level_name(int n);
const char *log2_level_upper_name(int n);
// Sorts the number-to-name tables once; the lookups call it themselves.
void log2_name_tables_init(void);
// Flags word from "|"-separated flag words; colour stays on unless
// "no_colour" is named.
uint32_t log_flags_2_int(const char *text);
// The newest console lines, each ending in a newline.
const char *log2_get_recent(log2_inst *inst);

// Configure from "qvdd.ini"-style files or text; name selects the section
// "log_<name>" in place of "log". The first call configures the
// process-wide instance, later ones make and return separate instances.
// Never NULL.
log2_inst *log2_init(const char *path, const char *name);
log2_inst *log2_init_imp(const char *type, const char *conf, const char *name);

// The logger's own diagnostics: plain lines on stderr while switched on by
// QV_LOG_DBG or the ini key "debug".
void log2_debug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- hooks filled by the libraries above this one -------------------------
// Telemetry record hook, called for every message that passed the level
// filter, inside the instance's lock: (level word, tag, file, line, func,
// message). Points at the record layer (bsv_log_hook_imp) from the start.
typedef void (*log2_bsv_hook_fn)(uint32_t level, const char *tag, const char *file, int line, const char *func,
                                 const char *msg);
extern log2_bsv_hook_fn bsv_log_hook;
// Frees the telemetry record registry when the process-wide logger closes.
extern void (*bsv_exit_hook)(void);

// The configuration store as log2_init_imp uses it. NULL while the store is
// not linked in: then every load counts as failed.
struct conf_handle;
struct log2_conf_ops {
    conf_handle *(*load)(const char *path);                 // conf_load
    conf_handle *(*load_str)(const char *text, int type);   // conf_load_str
    const char *(*get_str)(conf_handle *h, const char *section, const char *key, const char *def);
    int (*free)(conf_handle *h);                            // conf_free
};
extern const log2_conf_ops *log2_conf_loader;

// Reads one value of a loaded configuration: def when the key is absent.
typedef const char *(*log2_conf_get_fn)(void *user, const char *section, const char *key, const char *def);
// Applies the keys of section (debug, level, flags, syslog, bsvlog,
// file_dir, file_mode, file, max_num_file, key, file_size, in that order)
// to inst; a key whose value is empty is skipped.
void log2_conf_apply(log2_inst *inst, const char *section, log2_conf_get_fn get, void *user);
