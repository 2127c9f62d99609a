// The logger core: builds a message's console line and plain copy, hands
// them to the outputs, writes the console with its level colours, serves
// the control codes and the level and flag-word tables, and owns instance
// lifetime.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string_view>

#include "bsv.h"
#include "log2_inst.h"

// The record layer is linked with the logger; tests swap in their own.
log2_bsv_hook_fn bsv_log_hook = bsv_log_hook_imp;
// log2_exit calls this once, on the first process-wide shutdown, after the outputs are closed and
// before the instance is freed.
void (*bsv_exit_hook)(void) = bsv_exit;

// Created on demand by log2_get_inst, which publishes it with a compare-exchange. log2_exit swaps
// it back to NULL.
static std::atomic<log2_inst *> g_log2_inst;
// The first log2_conf_inst call sets this, and nothing here clears it.
static std::atomic<bool> g_log2_configured;
// Set once by log2_exit and not cleared here, so log2_get_inst makes no new process-wide instance
// after shutdown.
static std::atomic<bool> g_log2_closed;
static std::atomic<int> g_log2_debug;
// Set while this thread makes the process-wide instance, so that anything
// logged from inside the making is dropped instead of recursing.
static thread_local bool t_log2_making;

// ---- level and colour tables ------------------------------------------------
static pl_idname log2_level_names[] = {
    {LOG2_CRIT, "crit"}, {LOG2_ERR, "err"}, {LOG2_WARN, "warn"}, {LOG2_NOTI, "noti"},
    {LOG2_INFO, "info"}, {LOG2_DBG, "dbg"}, {LOG2_VERB, "verb"},
};
static pl_idname log2_level_upper_names[] = {
    {LOG2_CRIT, "CRIT"}, {LOG2_ERR, "ERROR"}, {LOG2_WARN, "WARN"}, {LOG2_NOTI, "NOTI"},
    {LOG2_INFO, "INFO"}, {LOG2_DBG, "DEBUG"}, {LOG2_VERB, "VERB"},
};
static const size_t log2_level_count = sizeof log2_level_names / sizeof log2_level_names[0];
static_assert(sizeof log2_level_upper_names / sizeof log2_level_upper_names[0] == log2_level_count);

// Console colour index by level number; info stays plain.
static const int log2_level_color[(int)LOG2_VERB + 1] = {0, 0, 9, 8, 7, 2, 0, 5, 3};

// Sorting rewrites the two static tables in place, so it must run once and finish before another
// thread searches them.
static std::once_flag log2_tables_once;

void log2_name_tables_init(void)
{
    std::call_once(log2_tables_once, [] {
        pl_idtab_sort(log2_level_names, log2_level_count);
        pl_idtab_sort(log2_level_upper_names, log2_level_count);
    });
}

const char *log2_level_name(int n)
{
    log2_name_tables_init();
    return pl_idtab_name_sorted(n, log2_level_names, log2_level_count);
}

const char *log2_level_upper_name(int n)
{
    log2_name_tables_init();
    return pl_idtab_name_sorted(n, log2_level_upper_names, log2_level_count);
}

// Returns -1 for NULL silently, and for an unknown name after a message. That message goes
// straight to stderr, so a bad setting is reported without needing an instance.
int log2_level_by_name(const char *name)
{
    if (!name) return -1;
    log2_name_tables_init();
    int n = pl_idtab_id(name, log2_level_names, log2_level_count);
    if (n < 0) fprintf(stderr, "error: invalid level [%s]\n", name);
    return n;
}

// ---- flag words -----------------------------------------------------------------
struct log2_flag_word {
    const char *word;
    // Bits removed before the set bits are added.
    uint32_t clear;
    uint32_t set;
};
// Words apply in the order written. "time|time_ms" ends with only the millisecond bit, because
// time_ms clears LOG2_F_TIME. "time_ms|time" keeps both bits, and log2_time_prefix then prints the
// seconds form.
static const log2_flag_word log2_flag_words[] = {
    {"no_colour", LOG2_F_COLOUR, 0},
    {"time", 0, LOG2_F_TIME},
    {"time_ms", LOG2_F_TIME, LOG2_F_TIME_MS},
    {"func", 0, LOG2_F_FUNC},
    {"tid", 0, LOG2_F_TID},
    {"tid_name", 0, LOG2_F_TID_NAME},
    {"file", 0, LOG2_F_FILE | LOG2_F_FILE_BASE},
};

// Builds a complete new flag set rather than editing the current one. It starts from colour alone,
// which is also the result for NULL or an empty text. "no_colour|tid" goes from colour to 0 and
// then to LOG2_F_TID.
uint32_t log_flags_2_int(const char *text)
{
    uint32_t flags = LOG2_F_COLOUR;
    std::string_view rest = text ? text : "";
    while (!rest.empty()) {
        size_t bar = rest.find('|');
        // Without a further bar, find gives npos, and substr then takes all that remains.
        std::string_view word = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
        // Doubled, leading or trailing bars give empty words, which are skipped without a message.
        if (word.empty()) continue;
        const log2_flag_word *row = NULL;
        for (const log2_flag_word &w : log2_flag_words)
            if (word == w.word) row = &w;
        if (!row) {
            // The view points into the middle of the caller's text and has no zero byte at its
            // end, so its length must be passed.
            fprintf(stderr, "Invalid tags: [%.*s]\n", (int)word.size(), word.data());
            continue;
        }
        flags = (flags & ~row->clear) | row->set;
    }
    log2_debug("log_flags_2_int=%s 0x%x\n", text ? text : "", flags);
    return flags;
}

// ---- debug prints -------------------------------------------------------------
void log2_debug_set(int on)
{
    g_log2_debug = on;
}

int log2_debug_get(void)
{
    return g_log2_debug;
}

// Writes straight to stderr and touches no instance or mutex, so the sinks can call it while
// log2_printf holds the instance. Text beyond 4095 bytes is cut.
void log2_debug(const char *fmt, ...)
{
    if (!g_log2_debug) return;
    char buf[4096];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    fputs(buf, stderr);
    fflush(stderr);
}

// ---- instances ------------------------------------------------------------------
static void log2_free(log2_inst *inst)
{
    // log2_new also comes here when the mutex or the buffer could not be made, so either pointer
    // may be NULL.
    str_buf_free(inst->plain);
    mutex_free(inst->mutex);
    // The object was built by placement new in os_zalloc memory, so its destructor is called by
    // hand before the memory is returned.
    inst->~log2_inst();
    os_free(inst);
}

log2_inst *log2_new(void)
{
    void *mem = os_zalloc(sizeof(log2_inst));
    if (!mem) return NULL;
    log2_inst *inst = new (mem) log2_inst();
    inst->mutex = mutex_malloc();
    inst->plain = str_buf_new();
    if (!inst->mutex || !inst->plain) {
        log2_free(inst);
        return NULL;
    }
    inst->flags = LOG2_FLAGS_DEFAULT;
    inst->level = LOG2_LEVEL_DEFAULT;
    // Only the console starts switched on. The file and syslog switches and both callbacks stay
    // zero until a control code sets them.
    inst->console_on = 1;
    inst->console_level = LOG2_LEVEL_DEFAULT;
    str_tail_buf_init(&inst->recent, inst->recent_mem, sizeof inst->recent_mem);
    log_file_init(&inst->file);
    log_bsv_udp_init(&inst->bsv);
    // syslog_write reads the owner's flags to know how many time characters to cut from the front
    // of a line.
    inst->syslog.owner = inst;
    return inst;
}

// An explicit instance is returned unchanged. NULL means the process-wide one, made on first use.
// The result is NULL after shutdown, when memory runs out, or while this thread is still making
// that instance, so callers must check it.
log2_inst *log2_get_inst(log2_inst *inst)
{
    if (inst) return inst;
    log2_inst *g = g_log2_inst.load(std::memory_order_acquire);
    if (g || g_log2_closed || t_log2_making) return g;
    t_log2_making = true;
    log2_inst *made = log2_new();
    t_log2_making = false;
    if (!made) return NULL;
    // Two threads racing to the first message: the loser drops its copy.
    log2_inst *expected = NULL;
    // The release half publishes the finished fields to threads that load the pointer with
    // acquire. On failure, expected receives the winner's pointer, which is returned instead.
    if (!g_log2_inst.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
        log2_free(made);
        return expected;
    }
    return made;
}

// The instance the next configuration call works on: the process-wide one
// the first time, a separate one afterwards.
log2_inst *log2_conf_inst(void)
{
    // The exchange lets one caller alone claim the process-wide instance, even when several
    // configure at once. If that instance cannot be had, the claim falls through to a separate
    // one.
    if (!g_log2_configured.exchange(true)) {
        log2_inst *g = log2_get_inst(NULL);
        if (g) return g;
    }
    return log2_new();
}

int log2_exit(log2_inst *inst)
{
    // NULL and the process-wide pointer mean the same thing here: full shutdown. Any other
    // instance is closed and freed alone, without the exit hook.
    bool global = !inst || inst == g_log2_inst.load();
    if (global) {
        // The closed flag goes up before the pointer is taken out, so a later log2_get_inst(NULL)
        // does not build a replacement. Repeated calls end here.
        if (g_log2_closed.exchange(true)) return 0;
        inst = g_log2_inst.exchange(NULL);
    }
    if (inst) {
        // The sinks live inside the instance, so they are closed before its memory goes. Closing
        // the file also detaches a pcap sink from the record layer.
        log_bsv_udp_close(&inst->bsv);
        log_net_close(&inst->syslog);
        log_file_exit(&inst->file);
    }
    if (global) {
        if (bsv_exit_hook) bsv_exit_hook();
        os_thread_name_exit();
    }
    if (inst) log2_free(inst);
    return 0;
}

int log2_set_level(log2_inst *inst, int n)
{
    inst = log2_get_inst(inst);
    if (inst) {
        // Both limits move together here, while LOG2_IOCTL_SET_LEVEL changes only the first. A
        // console line must pass both: with level 6 and console level 4, a level 5 message reaches
        // the file but not the console.
        inst->level = n;
        inst->console_level = n;
    }
    return n;
}

int log2_set_level_str(log2_inst *inst, const char *name)
{
    // The name is checked first, so a bad one changes nothing and does not create the process-wide
    // instance.
    int n = log2_level_by_name(name);
    if (n < 0) return -1;
    inst = log2_get_inst(inst);
    if (!inst) return -1;
    inst->level = n;
    inst->console_level = n;
    return 0;
}

const char *log2_get_recent(log2_inst *inst)
{
    inst = log2_get_inst(inst);
    // This is the instance's own buffer, not a copy: later messages change it, and it ends with
    // the instance.
    return inst ? inst->recent.buf : "";
}

// ---- outputs --------------------------------------------------------------------
int log2_stderr_write(log2_inst *inst, int level, const char *, const char *line, int64_t)
{
    inst = log2_get_inst(inst);
    int color = 0;
    // The range check guards the table index. Levels outside it, and instances without the colour
    // flag, print with colour 0.
    if (inst && (inst->flags & LOG2_F_COLOUR) && level >= (int)LOG2_CRIT && level <= (int)LOG2_VERB)
        color = log2_level_color[level];
    os_color_fputs(color, line, stderr);
    fflush(stderr);
    return 0;
}

int log2_dispatch(log2_inst *inst, uint32_t level, const char *tag, const char *line, int64_t len,
                  const char *plain)
{
    inst = log2_get_inst(inst);
    if (!inst) return -1;
    // The low 8 bits hold the level; the bits above carry options such as LOG2_NO_EXIT.
    int lv = (int)(level & 0xff);
    // log2_printf has already filtered, but direct callers of this function have not.
    if (lv > inst->level) return 0;
    if (len < 0) len = (int64_t)strlen(line);
    char tag_text[256];
    str_safecopy2(tag_text, sizeof tag_text, tag ? tag : "");

    // One callback alone is a half-made registration: neither is used.
    log2_line_cb info = inst->info_cb, err = inst->err_cb;
    if (info && err) (lv <= (int)LOG2_WARN ? err : info)(lv, tag_text, line, (size_t)len);

    if (inst->console_on && lv <= inst->console_level) log2_stderr_write(inst, lv, tag_text, line, len);
    if (inst->file_on) {
        // The file makes its own time and level prefix, so it gets the plain copy; the console
        // line is used only when there is none.
        if (plain && *plain)
            log_file_write(&inst->file, lv, tag_text, plain, strlen(plain));
        else
            log_file_write(&inst->file, lv, tag_text, line, (size_t)len);
    }
    if (inst->syslog_on) log_net_write(&inst->syslog, lv, tag_text, line, (size_t)len);
    str_tail_buf_add(&inst->recent, line);

    // The mask keeps the level and the no-exit bit, so only a crit message without LOG2_NO_EXIT
    // ends the process, after the outputs have had it. One that was filtered out, or sent with
    // LOG2_BSV_ONLY, never gets this far.
    if ((level & (0xff | LOG2_NO_EXIT)) == LOG2_CRIT) exit(1);
    return 0;
}

// ---- log2_printf ------------------------------------------------------------------
namespace {
// Every way out of log2_printf leaves errno as the caller had it.
struct errno_keeper {
    // Captured at construction, so the keeper must be the first thing log2_printf creates. The
    // same value serves as the error number for LOG2_ERRNO.
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};
} // namespace

static void log2_time_prefix(uint32_t flags, char *line, size_t size)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char t[32];
    // The seconds form wins when both bits are set. syslog_write tests the bits in the same order.
    if (flags & LOG2_F_TIME)
        snprintf(t, sizeof t, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
    else
        snprintf(t, sizeof t, "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ts.tv_nsec / 1000000));
    // syslog_write cuts this prefix by fixed length: 9 characters for "01:03:52 " and 13 for
    // "01:03:52.123 ". A change of format here needs the same change there.
    strcat_printf2(line, size, "%s ", t);
}

// Builds and dispatches one message; the caller holds the instance.
static int log2_build(log2_inst *inst, uint32_t level, const char *tag, const char *file, int line_no,
                      const char *func, int eno, uint32_t tid, const char *fmt, va_list ap)
{
    // Three forms are built side by side: line with the console prefix, msg with the bare text for
    // the record layer, and plain for the log file.
    char line[LOG2_LINE_SIZE];
    char msg[LOG2_LINE_SIZE];
    line[0] = 0;
    uint32_t flags = inst->flags;
    str_buf *plain = inst->plain;
    // The buffer is reused from message to message, which works because the caller holds the
    // mutex.
    str_buf_clear(plain);

    // The time must stay first, because syslog_write removes it from the start of the line.
    if (flags & (LOG2_F_TIME | LOG2_F_TIME_MS)) log2_time_prefix(flags, line, sizeof line);
    if (flags & LOG2_F_TID) strcat_printf2(line, sizeof line, "[%u] ", tid);
    if (flags & LOG2_F_TID_NAME) {
        char label[OS_THREAD_NAME_SIZE];
        label[0] = 0;
        os_thread_name_get(label, sizeof label);
        strcat_printf2(line, sizeof line, "[%s] ", label);
    }
    if ((flags & LOG2_F_FILE) && file) {
        const char *name = file;
        if (flags & LOG2_F_FILE_BASE) {
            // Either separator counts, so "src/lib/a.cpp" is shown as "a.cpp".
            const char *sep = str_rfind_any(file, "\\/");
            if (sep) name = sep + 1;
        }
        strcat_printf2(line, sizeof line, "[%s:%d] ", name, line_no);
    }
    if ((flags & LOG2_F_FUNC) && func && *func) {
        strcat_printf2(line, sizeof line, "%s(): ", func);
        str_buf_printf(plain, "%s(): ", func);
    }

    char *text = NULL;
    int n = os_vasprintf(&text, fmt, ap);
    if (n >= 0 && text) {
        str_safecopy2(msg, sizeof msg, text);
        // The plain copy keeps the whole message: the log file gets it uncut.
        str_buf_add_str(plain, text);
    } else {
        // The caller gets -1, but the message is not lost silently: a fixed text takes its place
        // in line and msg.
        n = -1;
        str_safecopy2(msg, sizeof msg, "!!! vasprintf faild not msg !!!");
    }
    os_free(text);
    str_safecat2(line, sizeof line, msg);

    if (level & LOG2_ERRNO) {
        char etext[256];
        // Uses the number saved on entry, since the formatting above may have changed errno.
        os_errno_str_r(eno, etext, sizeof etext);
        strcat_printf2(line, sizeof line, "%s\n", etext);
        strcat_printf2(msg, sizeof msg, "%s\n", etext);
        str_buf_printf(plain, "%s\n", etext);
    }

    // Runs before the LOG2_BSV_ONLY test, so every message built here is offered to the record
    // layer, whether or not the outputs see it.
    if (bsv_log_hook) bsv_log_hook(level, tag, file, line_no, func, msg);

    if (!(level & LOG2_BSV_ONLY)) {
        str_add_chr_not_exist_tail(line, sizeof line, '\n');
        str_buf_add_chr_not_exist_tail(plain, '\n');
        log2_dispatch(inst, level, tag, line, -1, str_buf_data(plain));
    }
    return n;
}

// Returns -1 after shutdown or when formatting fails, 0 when the message is filtered or dropped,
// and otherwise the formatter's count for the message text, without prefixes.
int log2_printf(log2_inst *inst, uint32_t level, const char *tag, const char *file, int line, const char *func,
                const char *fmt, ...)
{
    errno_keeper keep;
    if (g_log2_closed) return -1;
    inst = log2_get_inst(inst);
    if (!inst) return g_log2_closed ? -1 : 0;
    if (!tag || !*tag) tag = "tag";
    // Filtering before the lock keeps unwanted messages cheap and free of waiting.
    if ((int)(level & 0xff) > inst->level) return 0;

    uint32_t self = os_gettid();
    // An output, callback or hook that logs to the same instance arrives here on the thread
    // already holding it. The message is dropped instead of recursing into the buffers in use.
    // Other threads see a different owner and wait for the mutex.
    if (inst->busy != 0 && inst->owner == self) return 0;
    mutex_lock(inst->mutex);
    inst->busy++;
    inst->owner = self;

    va_list ap;
    va_start(ap, fmt);
    int n = log2_build(inst, level, tag, file, line, func, keep.saved, self, fmt, ap);
    va_end(ap);

    // Both marks are reset before unlocking; afterwards the writes could wipe out those of the
    // next holder.
    inst->owner = 0;
    inst->busy--;
    mutex_unlock(inst->mutex);
    return n;
}

// ---- control codes -----------------------------------------------------------------
static inline intptr_t ioctl_num(const void *value)
{
    // The number travels in the pointer value itself; nothing is dereferenced.
    return (intptr_t)value;
}

static inline const char *ioctl_text(const void *value)
{
    return (const char *)value;
}

static int ioctl_set_level(log2_inst *inst, const void *value, size_t)
{
    // The console keeps its own limit, unlike with log2_set_level.
    inst->level = (int32_t)ioctl_num(value);
    return 0;
}

static int ioctl_set_flags(log2_inst *inst, const void *value, size_t)
{
    inst->flags = (uint32_t)ioctl_num(value);
    return 0;
}

static int ioctl_set_level_str(log2_inst *inst, const void *value, size_t)
{
    int n = log2_level_by_name(ioctl_text(value));
    if (n < 0) return -1;
    inst->level = n;
    return 0;
}

static int ioctl_set_console_level_str(log2_inst *inst, const void *value, size_t)
{
    int n = log2_level_by_name(ioctl_text(value));
    if (n < 0) return -1;
    inst->console_level = n;
    return 0;
}

static int ioctl_set_flags_str(log2_inst *inst, const void *value, size_t)
{
    // NULL is refused here because log_flags_2_int would read it as colour alone and replace the
    // current flags.
    if (!value) return -1;
    inst->flags = log_flags_2_int(ioctl_text(value));
    return 0;
}

static int ioctl_set_info_cb(log2_inst *inst, const void *value, size_t)
{
    // NULL removes the callback, which also silences err_cb, as dispatch uses them only as a pair.
    inst->info_cb = reinterpret_cast<log2_line_cb>(const_cast<void *>(value));
    return 0;
}

static int ioctl_set_err_cb(log2_inst *inst, const void *value, size_t)
{
    inst->err_cb = reinterpret_cast<log2_line_cb>(const_cast<void *>(value));
    return 0;
}

static int ioctl_get_level(log2_inst *inst, const void *value, size_t size)
{
    // Here value is an output buffer, so its size is checked. memcpy puts no alignment demand on
    // it.
    if (!value || size < sizeof(int32_t)) return -1;
    int32_t level = inst->level;
    memcpy(const_cast<void *>(value), &level, sizeof level);
    return 0;
}

static int ioctl_file_open(log2_inst *inst, const void *value, size_t)
{
    const char *name = ioctl_text(value);
    if (!name || !*name) return -1;
    // Opening does not set file_on, so text lines need LOG2_IOCTL_FILE_ON too. A relative name is
    // joined to the directory set so far, so LOG2_IOCTL_FILE_DIR must come first.
    return log_file_open(&inst->file, name);
}

static int ioctl_file_dir(log2_inst *inst, const void *value, size_t)
{
    if (!value) return -1;
    log_file_set_dir(&inst->file, ioctl_text(value));
    return 0;
}

static int ioctl_file_size(log2_inst *inst, const void *value, size_t)
{
    log_file_set_size(&inst->file, (int)ioctl_num(value));
    return 0;
}

static int ioctl_file_max_num(log2_inst *inst, const void *value, size_t)
{
    // Prunes at once rather than storing a limit. It does nothing for numbers below 2, or before a
    // directory is set and a file name has supplied the pattern.
    log_file_prune(&inst->file, (int)ioctl_num(value));
    return 0;
}

static int ioctl_file_key(log2_inst *inst, const void *value, size_t)
{
    if (!value) return -1;
    return log_file_set_key(&inst->file, ioctl_text(value));
}

static int ioctl_bsv_udp_open(log2_inst *inst, const void *value, size_t)
{
    if (!value) return -1;
    return log_bsv_udp_open(&inst->bsv, ioctl_text(value));
}

static int ioctl_syslog_open(log2_inst *inst, const void *value, size_t)
{
    if (!value) return -1;
    // This only parses and stores the URL; the connection is tried at the first line written, once
    // syslog_on is set.
    return log_net_open(&inst->syslog, ioctl_text(value));
}

static int ioctl_console_on(log2_inst *inst, const void *value, size_t)
{
    inst->console_on = ioctl_num(value) != 0;
    return 0;
}

static int ioctl_file_on(log2_inst *inst, const void *value, size_t)
{
    inst->file_on = ioctl_num(value) != 0;
    return 0;
}

static int ioctl_syslog_on(log2_inst *inst, const void *value, size_t)
{
    inst->syslog_on = ioctl_num(value) != 0;
    return 0;
}

struct log2_ioctl_row {
    int code;
    // The meaning of value depends on the code: a number, a text, a callback or an output buffer.
    int (*fn)(log2_inst *inst, const void *value, size_t size);
};
static const log2_ioctl_row log2_ioctl_tab[] = {
    {LOG2_IOCTL_SET_LEVEL, ioctl_set_level},
    {LOG2_IOCTL_SET_FLAGS, ioctl_set_flags},
    {LOG2_IOCTL_SET_LEVEL_STR, ioctl_set_level_str},
    {LOG2_IOCTL_SET_CONSOLE_LEVEL_STR, ioctl_set_console_level_str},
    {LOG2_IOCTL_SET_FLAGS_STR, ioctl_set_flags_str},
    {LOG2_IOCTL_SET_INFO_CB, ioctl_set_info_cb},
    {LOG2_IOCTL_SET_ERR_CB, ioctl_set_err_cb},
    {LOG2_IOCTL_GET_LEVEL, ioctl_get_level},
    {LOG2_IOCTL_FILE_OPEN, ioctl_file_open},
    {LOG2_IOCTL_FILE_DIR, ioctl_file_dir},
    {LOG2_IOCTL_FILE_SIZE, ioctl_file_size},
    {LOG2_IOCTL_FILE_MAX_NUM, ioctl_file_max_num},
    {LOG2_IOCTL_FILE_KEY, ioctl_file_key},
    {LOG2_IOCTL_BSV_UDP_OPEN, ioctl_bsv_udp_open},
    {LOG2_IOCTL_SYSLOG_OPEN, ioctl_syslog_open},
    {LOG2_IOCTL_CONSOLE_ON, ioctl_console_on},
    {LOG2_IOCTL_FILE_ON, ioctl_file_on},
    {LOG2_IOCTL_SYSLOG_ON, ioctl_syslog_on},
};

int log2_ioctl(log2_inst *inst, int code, const void *value, size_t size)
{
    for (const log2_ioctl_row &row : log2_ioctl_tab) {
        if (row.code != code) continue;
        // The instance is looked up only after the code matches, so an unknown code does not
        // create the process-wide one.
        inst = log2_get_inst(inst);
        return inst ? row.fn(inst, value, size) : -1;
    }
    fprintf(stderr, "Invalid command code=%d\n", code);
    return -1;
}
