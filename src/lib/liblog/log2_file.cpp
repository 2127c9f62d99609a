// The log file sink: a size-capped text log that keeps its newest half
// when it reaches the cap, or, for a name ending in ".pcap", a pcap file
// that receives every recorded message as a binary record (and never the
// text lines). Runs under the owning logger's mutex; its own troubles go
// to the debug prints only.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bsv.h"
#include "bsvf.h"
#include "log2_inst.h"

log_file_tap_fn log_file_tap;

// The text log has no stream cipher in this system: a configured key
// leaves the file in the clear, which the debug prints say once.
static void key_unused_note(void)
{
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) log2_debug("log file key: no stream cipher, the log is written in the clear\n");
}

void log_file_init(log_file_sink *s)
{
    memset(s, 0, sizeof *s);
    s->mode[0] = 'w';
    s->size_cap = LOG_FILE_SIZE_DEFAULT;
    s->kind = LOG_FILE_KIND_TEXT;
}

int log_file_set_dir(log_file_sink *s, const char *dir)
{
    if (!dir) return -1;
    char path[LOG_FILE_PATH_SIZE];
    if (path_is_absolute(dir)) {
        str_safecopy2(path, sizeof path, dir);
    } else {
        char exe_dir[LOG_FILE_PATH_SIZE];
        if (os_exe_get_dir(exe_dir, sizeof exe_dir) < 0 || path_join(path, sizeof path, exe_dir, dir) != 0)
            str_safecopy2(path, sizeof path, dir);
    }
    char abs[LOG_FILE_PATH_SIZE];
    if (path_get_abs(path, NULL, abs, sizeof abs) == 0) str_safecopy2(path, sizeof path, abs);
    if (os_mkdirs(path) != 0) log2_debug("os_mkdirs %s failed\n", path);
    str_safecopy2(s->dir, sizeof s->dir, path);
    return 0;
}

int log_file_set_mode(log_file_sink *s, const char *mode)
{
    if (!mode || (strcmp(mode, "a") != 0 && strcmp(mode, "w") != 0)) {
        log2_debug("mode %s err\n", mode ? mode : "(null)");
        return -1;
    }
    s->mode[0] = mode[0];
    s->mode[1] = 0;
    return 0;
}

int log_file_set_size(log_file_sink *s, int n)
{
    s->size_cap = n <= LOG_FILE_SIZE_MIN ? LOG_FILE_SIZE_MIN : n;
    return 0;
}

int log_file_set_key(log_file_sink *s, const char *key)
{
    // A key that does not fit is not cut short: a shortened key would
    // silently differ from the configured one.
    if (!key || strlen(key) >= sizeof s->key)
        s->key[0] = 0;
    else
        memcpy(s->key, key, strlen(key) + 1);
    if (!s->fp) return -1;
    int rc = qvfile_set_key(s->fp, "", s->key);
    if (rc != 0) key_unused_note();
    return rc;
}

int log_file_prune(log_file_sink *s, int n)
{
    if (n < 2 || !s->dir[0] || !s->prune_pat[0]) return 0;
    // A pattern without a literal part (a name made only of variables) is
    // refused by the pruning itself: it would match every file.
    if (os_dir_prune(s->dir, s->prune_pat, n) != 0) log2_debug("os_dir_prune %s failed\n", s->prune_pat);
    return 0;
}

VFILE *log_file_reopen(log_file_sink *s, const char *mode)
{
    VFILE *f = qvfsopen(s->cur_name, mode, 32);
    if (f && s->key[0] && qvfile_set_key(f, "", s->key) != 0) key_unused_note();
    return f;
}

static bool ends_with(const char *text, const char *tail)
{
    size_t n = strlen(text), m = strlen(tail);
    return n >= m && strcmp(text + n - m, tail) == 0;
}

int log_file_pcap_write(uint32_t, const void *rec, size_t len, void *sink)
{
    log_file_sink *s = (log_file_sink *)sink;
    if (!s || !s->pcap) return 0;
    bsvf_pcap_write(s->pcap, rec, len);
    bsvf_pcap_set_fsize(s->pcap, s->size_cap);
    return bsvf_pcap_flush(s->pcap);
}

int log_file_open(log_file_sink *s, const char *name)
{
    if (!name || !*name) return -1;
    log_file_close(s);

    char path[LOG_FILE_PATH_SIZE], joined[LOG_FILE_PATH_SIZE], abs[LOG_FILE_PATH_SIZE];
    if (str_expand_vars_s(name, path, sizeof path) != 0) return -1;
    if (str_vars_2_glob_s(name, s->prune_pat, sizeof s->prune_pat) != 0) s->prune_pat[0] = 0;
    if (path_is_absolute(path) || !s->dir[0])
        str_safecopy2(joined, sizeof joined, path);
    else if (str_sprintf_s(joined, sizeof joined, "%s%c%s", s->dir, '/', path) >= (int)sizeof joined)
        return -1;
    if (path_get_abs(joined, NULL, abs, sizeof abs) != 0) return -1;
    log2_debug("log_file_path=[%s] buf=[%s]\n", joined, abs);

    if (ends_with(abs, ".pcap")) {
        int type_id = bsv_reg_log_id();
        s->pcap = s->mode[0] == 'a' ? bsvf_pcap_append(abs, type_id) : bsvf_pcap_create(abs, type_id);
        if (!s->pcap) {
            log2_debug("bsvf_pcap_file %s err\n", abs);
            return -1;
        }
        s->kind = LOG_FILE_KIND_PCAP;
        str_safecopy2(s->cur_name, sizeof s->cur_name, abs);
        bsv_set_pcap_hook(log_file_pcap_write, s);
        return 0;
    }
    s->kind = LOG_FILE_KIND_TEXT;
    s->fp = qvfsopen(abs, s->mode, 32);
    if (!s->fp) {
        log2_debug("fopen [%s] failed\n", abs);
        return -1;
    }
    str_safecopy2(s->cur_name, sizeof s->cur_name, abs);
    return 0;
}

// The prefix of a file line: local time with microseconds, level, process,
// thread label and tag.
static void line_prefix(char *buf, size_t size, int level, const char *tag)
{
    struct timespec ts;
    os_realtime(&ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    char label[OS_THREAD_NAME_SIZE];
    label[0] = 0;
    os_thread_name_get(label, sizeof label);
    buf[0] = 0;
    strcat_printf2(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%06d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(ts.tv_nsec / 1000));
    strcat_printf2(buf, size, "%-5s %d --- [%s] %s ", log2_level_upper_name(level), os_getpid(), label,
                   tag ? tag : "");
}

static bool write_line(VFILE *f, const char *prefix, const char *text, size_t len)
{
    qvwrite(prefix, 1, strlen(prefix), f);
    if (len) qvwrite(text, 1, len, f);
    qvflush(f);
    return !qverror(f);
}

// Keeps the newest half of the file, from its first whole line on.
static void log_file_rotate(log_file_sink *s)
{
    if (qvseek(s->fp, 0, SEEK_END) != 0) return;
    int64_t pos = qvtell(s->fp);
    if (pos < s->size_cap) return;
    int64_t half = s->size_cap / 2;
    // The text stream may be write-only ("w"): the tail is read through a
    // stream of its own.
    VFILE *in = qvfsopen(s->cur_name, "rb", 32);
    if (!in) return;
    char *block = (char *)os_malloc((size_t)half);
    size_t got = 0;
    if (block && qvseek(in, pos - half, SEEK_SET) == 0) got = qvread(block, 1, (size_t)half, in);
    qvclose(in);
    if (got == 0) {
        os_free(block);
        return;
    }
    const char *nl = (const char *)memchr(block, '\n', got);
    const char *keep = nl ? nl + 1 : block + 1;
    size_t keep_len = (size_t)(block + got - keep);
    qvclose(s->fp);
    s->fp = log_file_reopen(s, "w+");
    if (s->fp) {
        if (keep_len) qvwrite(keep, 1, keep_len, s->fp);
        qvflush(s->fp);
        qvseek(s->fp, 0, SEEK_END);
    }
    os_free(block);
}

int log_file_write(log_file_sink *s, int level, const char *tag, const char *text, size_t len)
{
    if (log_file_tap) log_file_tap(level, tag, text, len);
    if (!s->cur_name[0] || s->kind == LOG_FILE_KIND_PCAP) return 0;
    // A log that was deleted or moved away is made again.
    if (!s->fp || os_is_file(s->cur_name) != 1) {
        if (s->fp) qvclose(s->fp);
        s->fp = log_file_reopen(s, "a+");
        if (!s->fp) return -1;
    }
    char prefix[LOG2_LINE_SIZE];
    line_prefix(prefix, sizeof prefix, level, tag);
    if (!write_line(s->fp, prefix, text, len)) {
        log2_debug("log_file_write: fwrite error\n");
        qvclose(s->fp);
        s->fp = log_file_reopen(s, "a+");
        if (!s->fp) return -1;
        if (!write_line(s->fp, prefix, text, len)) {
            qvclose(s->fp);
            s->fp = NULL;
            return -1;
        }
    }
    log_file_rotate(s);
    return 0;
}

void log_file_close(log_file_sink *s)
{
    if (s->fp) qvclose(s->fp);
    s->fp = NULL;
    if (s->pcap) {
        bsv_set_pcap_hook(NULL, s);
        bsvf_pcap_free(s->pcap);
    }
    s->pcap = NULL;
    s->cur_name[0] = 0;
}

void log_file_exit(log_file_sink *s)
{
    log_file_close(s);
}
