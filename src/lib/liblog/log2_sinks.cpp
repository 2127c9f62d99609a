// The syslog client and the telemetry UDP sink: their records keep every
// setting; the outputs themselves are not connected yet: opens answer -1
// and writes reach nothing.
#include <cstring>

#include "log2_inst.h"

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
