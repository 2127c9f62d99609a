// The sink records of a logger instance and the calls the logger core
// makes on them. The records keep every setting; the outputs themselves
// (text and pcap log files, the syslog client, telemetry packets) are not
// connected yet: opens answer -1 and writes reach nothing.
#include <cstring>

#include "log2_inst.h"

log_file_tap_fn log_file_tap;

// ---- log file -----------------------------------------------------------------
void log_file_init(log_file_sink *s)
{
    memset(s, 0, sizeof *s);
    s->mode[0] = 'w';
    s->size_cap = LOG_FILE_SIZE_DEFAULT;
    s->kind = LOG_FILE_KIND_TEXT;
}

int log_file_open(log_file_sink *s, const char *name)
{
    if (!name || !*name) return -1;
    log_file_close(s);
    log2_debug("fopen [%s] failed\n", name);
    return -1;
}

int log_file_set_dir(log_file_sink *s, const char *dir)
{
    if (!dir) return -1;
    str_safecopy2(s->dir, sizeof s->dir, dir);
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
    return s->fp ? 0 : -1;
}

int log_file_prune(log_file_sink *, int)
{
    return 0;
}

int log_file_write(log_file_sink *s, int level, const char *tag, const char *text, size_t len)
{
    if (log_file_tap) log_file_tap(level, tag, text, len);
    if (!s->cur_name[0] || s->kind == LOG_FILE_KIND_PCAP) return 0;
    return 0;
}

void log_file_close(log_file_sink *s)
{
    s->fp = NULL;
    s->pcap = NULL;
}

void log_file_exit(log_file_sink *s)
{
    log_file_close(s);
}

// ---- syslog -------------------------------------------------------------------
int log_net_open(log_net_sink *s, const char *url)
{
    s->state = 0;
    if (!url) return -1;
    if (log2_debug_get()) {
        char shown[URL_MAX_LEN];
        log2_debug("log_net_open [%s]\n", url_safe_hide_fmt(url, shown));
    }
    str_safecopy2(s->url, sizeof s->url, url);
    return -1;
}

int log_net_write(log_net_sink *s, int, const char *, const char *, size_t)
{
    if (s->state == 0) return 0;
    return -1;
}

void log_net_close(log_net_sink *s)
{
    s->sock = 0;
    s->state = 0;
}

// ---- telemetry UDP ------------------------------------------------------------
void log_bsv_udp_init(log_bsv_udp_sink *s)
{
    s->port = LOG_BSV_PORT_DEFAULT;
}

int log_bsv_udp_open(log_bsv_udp_sink *s, const char *url)
{
    if (!url) return -1;
    str_safecopy2(s->url, sizeof s->url, url);
    return -1;
}

void log_bsv_udp_close(log_bsv_udp_sink *s)
{
    s->sock = 0;
    s->pending_len = 0;
    s->url[0] = 0;
}
