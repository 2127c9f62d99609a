// The telemetry UDP sink: "bsv" packets of the messages that ask for
// telemetry, one datagram each. A connector thread "bsvnet" resolves the
// receiver and connects while logging goes on; until its socket is there
// the first packet is kept and later ones are dropped, so no logging
// thread ever waits for a name to resolve. A "udps" URL enciphers the
// packets under the 16-byte key in its query item "key".
#include <strings.h>

#include <cctype>
#include <cstring>

#include "bsv.h"
#include "log2_inst.h"

void (*log_bsv_udp_conn_hook)(log_bsv_udp_sink *s);

void log_bsv_udp_init(log_bsv_udp_sink *s)
{
    s->port = LOG_BSV_PORT_DEFAULT;
}

// The packet key of a "udps" URL: exactly 32 hex digits.
static bool url_pkt_key(const char *url, uint8_t key[BSV_PKT_KEY_SIZE])
{
    char text[128];
    if (url_get_query_imp(url, "key", "", text, sizeof text) < 0 || strlen(text) != 2 * BSV_PKT_KEY_SIZE) return false;
    for (int i = 0; i < 2 * BSV_PKT_KEY_SIZE; i++)
        if (!isxdigit((unsigned char)text[i])) return false;
    for (int i = 0; i < BSV_PKT_KEY_SIZE; i++)
        key[i] = (uint8_t)(str_hex_digit_val(text[2 * i]) << 4 | str_hex_digit_val(text[2 * i + 1]));
    return true;
}

int log_bsv_udp_open(log_bsv_udp_sink *s, const char *url)
{
    if (!url) return -1;
    char shown[URL_MAX_LEN];
    char buf[URL_MAX_LEN];
    str_url u;
    if (url_parser(&u, buf, sizeof buf, url) < 0) {
        LOG2_AT(LOG2_DBG, "bsv", "url_parser%s failed\n", url_safe_hide_fmt(url, shown));
        return -1;
    }
    bool udps = strcasecmp(u.scheme, "udps") == 0;
    uint8_t key[BSV_PKT_KEY_SIZE];
    // Never in the clear and never under an empty key: without its key an
    // enciphered sink is not opened at all.
    if (udps && !url_pkt_key(url, key)) {
        if (log2_debug_get()) log2_debug("bsvlog %s needs key=<32 hex digits>\n", url_safe_hide_fmt(url, shown));
        return -1;
    }
    log_bsv_udp_close(s);
    if (!s->lock) s->lock = mutex_malloc();
    if (!s->lock) return -1;
    s->port = u.port ? u.port : LOG_BSV_PORT_DEFAULT;
    str_safecopy2(s->host, sizeof s->host, u.host);
    str_safecopy2(s->url, sizeof s->url, url);
    if (udps) {
        bsv_set_pkt_key(key, sizeof key);
        bsv_set_udps(1);
    }
    memset(key, 0, sizeof key);
    bsv_set_udp_hook(log_bsv_udp_send, s);
    s->conn_running = 1;
    s->conn = os_thread_init("bsvnet", log_bsv_udp_thread, s, 0);
    if (!s->conn) {
        mutex_lock(s->lock);
        s->conn_running = 0;
        mutex_unlock(s->lock);
    }
    return 0;
}

void *log_bsv_udp_thread(void *arg)
{
    log_bsv_udp_sink *s = (log_bsv_udp_sink *)arg;
    if (log_bsv_udp_conn_hook) log_bsv_udp_conn_hook(s);
    os_socket sock = os_udp_open(s->host, s->port);
    mutex_lock(s->lock);
    s->sock = sock;
    if (s->pending_len > 0 && s->sock) os_udp_send(s->sock, s->pending, (size_t)s->pending_len);
    s->pending_len = 0;
    s->conn_running = 0;
    mutex_unlock(s->lock);
    return NULL;
}

void log_bsv_udp_write(const void *pkt, size_t len, log_bsv_udp_sink *s)
{
    if (s->sock) os_udp_send(s->sock, pkt, len);
}

int log_bsv_udp_send(uint32_t, const void *pkt, size_t len, void *sink)
{
    log_bsv_udp_sink *s = (log_bsv_udp_sink *)sink;
    if (!s || !pkt || len == 0) return 0;
    mutex_lock(s->lock);
    if (s->conn_running && s->pending_len == 0) {
        size_t n = len < sizeof s->pending ? len : sizeof s->pending;
        memcpy(s->pending, pkt, n);
        s->pending_len = (int32_t)n;
    } else {
        // Without a socket (still connecting with one packet kept, or the
        // connection failed) the packet is dropped.
        log_bsv_udp_write(pkt, len, s);
    }
    mutex_unlock(s->lock);
    return 0;
}

void log_bsv_udp_close(log_bsv_udp_sink *s)
{
    if (s->conn) {
        os_thread_wait(s->conn, -1, NULL);
        os_thread_exit(s->conn);
        s->conn = NULL;
    }
    bsv_set_udp_hook(NULL, s);
    if (s->sock) os_udp_close(s->sock);
    s->sock = 0;
    s->pending_len = 0;
    s->conn_running = 0;
    s->url[0] = 0;
    // Nobody reaches the sink any more: the hook is gone, the connector too.
    mutex_free(s->lock);
    s->lock = NULL;
}
