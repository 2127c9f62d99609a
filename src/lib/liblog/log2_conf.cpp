// Configuring a logger instance from the "log" section of an ini file or
// ini text. Loading goes through a hook table that points at the
// configuration store from the start (tests swap in their own); the
// key-applying step only needs a "value of section/key" reader.
#include <cstdio>
#include <cstring>

#include "conf.h"
#include "log2_inst.h"

// Constant-initialised, so it is in place before any code can log or
// configure, whatever the order of static constructors.
static const log2_conf_ops log2_conf_store = {conf_load, conf_load_str, conf_get_str, conf_free};
const log2_conf_ops *log2_conf_loader = &log2_conf_store;

#define LOG2_FILE_SIZE_LEAST 2048

// How a key's value may appear in the debug prints.
enum log2_conf_show : int {
    LOG2_SHOW_TEXT,  // as it is
    LOG2_SHOW_URL,   // display form, credentials left out
    LOG2_SHOW_NONE,  // never: secrets and values the applying step prints itself
};

struct log2_conf_key {
    const char *key;
    log2_conf_show show;
    void (*apply)(log2_inst *inst, const char *value);
};

static void conf_debug(log2_inst *, const char *value)
{
    if (strcmp(value, "1") == 0) log2_debug_set(1);
}

static void conf_level(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_SET_LEVEL_STR, value, 0);
}

static void conf_flags(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, value, 0);
}

// The switches go on even when the open failed: the sink stays silent then.
static void conf_syslog(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_SYSLOG_OPEN, value, 0);
    log2_ioctl(inst, LOG2_IOCTL_SYSLOG_ON, LOG2_NUM(1), 0);
}

static void conf_bsvlog(log2_inst *inst, const char *value)
{
    log_bsv_udp_open(&inst->bsv, value);
}

static void conf_file_dir(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, value, 0);
}

static void conf_file_mode(log2_inst *inst, const char *value)
{
    log_file_set_mode(&inst->file, value);
}

static void conf_file(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_FILE_OPEN, value, 0);
    log2_ioctl(inst, LOG2_IOCTL_FILE_ON, LOG2_NUM(1), 0);
}

static void conf_max_num_file(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_FILE_MAX_NUM, LOG2_NUM(str_atoi(value)), 0);
}

static void conf_key(log2_inst *inst, const char *value)
{
    log2_ioctl(inst, LOG2_IOCTL_FILE_KEY, value, 0);
}

static void conf_file_size(log2_inst *inst, const char *value)
{
    int32_t n = (int32_t)str_atosize(value);
    if (n < LOG2_FILE_SIZE_LEAST) {
        LOG2_AT(LOG2_WARN, "tag", "log2_ioctl log.file_size=%d (must>=%d error)\n", n, LOG2_FILE_SIZE_LEAST);
        return;
    }
    log2_debug("log2_ioctl log.file_size=%d\n", n);
    log2_ioctl(inst, LOG2_IOCTL_FILE_SIZE, LOG2_NUM(n), 0);
}

// Order matters: file_dir and file_mode before file so that the open uses
// them; max_num_file, key and file_size act on the opened file.
static const log2_conf_key log2_conf_keys[] = {
    {"debug", LOG2_SHOW_TEXT, conf_debug},
    {"level", LOG2_SHOW_TEXT, conf_level},
    {"flags", LOG2_SHOW_TEXT, conf_flags},
    {"syslog", LOG2_SHOW_URL, conf_syslog},
    {"bsvlog", LOG2_SHOW_URL, conf_bsvlog},
    {"file_dir", LOG2_SHOW_TEXT, conf_file_dir},
    {"file_mode", LOG2_SHOW_NONE, conf_file_mode},
    {"file", LOG2_SHOW_TEXT, conf_file},
    {"max_num_file", LOG2_SHOW_TEXT, conf_max_num_file},
    {"key", LOG2_SHOW_NONE, conf_key},
    {"file_size", LOG2_SHOW_TEXT, conf_file_size},
};

void log2_conf_apply(log2_inst *inst, const char *section, log2_conf_get_fn get, void *user)
{
    inst = log2_get_inst(inst);
    if (!inst) return;
    for (const log2_conf_key &k : log2_conf_keys) {
        const char *value = get(user, section, k.key, "");
        if (!value || !*value) continue;
        if (k.show == LOG2_SHOW_TEXT) {
            log2_debug("log.%s=%s\n", k.key, value);
        } else if (k.show == LOG2_SHOW_URL && log2_debug_get()) {
            char shown[URL_MAX_LEN];
            log2_debug("log.%s=%s\n", k.key, url_safe_hide_fmt(value, shown));
        }
        k.apply(inst, value);
    }
}

namespace {
struct conf_reader {
    const log2_conf_ops *ops;
    conf_handle *h;
};
} // namespace

static const char *conf_reader_get(void *user, const char *section, const char *key, const char *def)
{
    conf_reader *r = (conf_reader *)user;
    return r->ops->get_str ? r->ops->get_str(r->h, section, key, def) : def;
}

log2_inst *log2_init(const char *path, const char *name)
{
    return log2_init_imp("ini_file", path, name);
}

log2_inst *log2_init_imp(const char *type, const char *conf, const char *name)
{
    if (os_getenv_int("QV_LOG_DBG", 0) != 0) log2_debug_set(1);
    log2_inst *inst = log2_conf_inst();
    if (!inst) return NULL;  // out of memory

    // Configuration text may hold the log file's key: only its size is shown.
    bool is_text = type && strcmp(type, "ini_str") == 0;
    char shown[64];
    if (is_text && conf)
        snprintf(shown, sizeof shown, "(text of %zu bytes)", strlen(conf));
    else
        snprintf(shown, sizeof shown, "%s", "");
    const char *conf_shown = is_text && conf ? shown : conf ? conf : "(null)";

    log2_debug("conf=[%s]\n", conf_shown);
    if (!conf) return inst;

    const log2_conf_ops *ops = log2_conf_loader;
    conf_handle *h = NULL;
    if (type && strcmp(type, "ini_file") == 0) {
        h = (ops && ops->load) ? ops->load(conf) : NULL;
        if (!h) {
            log2_debug("conf_load [%s] failed\n", conf_shown);
            return inst;
        }
    } else if (is_text) {
        h = (ops && ops->load_str) ? ops->load_str(conf, 0) : NULL;
        if (!h) {
            log2_debug("conf_load_str [%s] failed\n", conf_shown);
            return inst;
        }
    } else {
        log2_debug("type [%s] error\n", type ? type : "(null)");
        return inst;
    }

    char section[256];
    if (name && *name)
        snprintf(section, sizeof section, "log_%s", name);
    else
        snprintf(section, sizeof section, "%s", "log");
    conf_reader reader = {ops, h};
    log2_conf_apply(inst, section, conf_reader_get, &reader);
    if (ops->free) ops->free(h);
    return inst;
}
