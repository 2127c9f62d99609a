// The syslog client: every console line of the owning logger as one
// RFC 3164 message over UDP or TCP. It runs inside the logger's dispatch,
// under the instance's mutex, so a connect waits at most a short while
// and a failed one is not tried again for a while: lines meanwhile are
// dropped, as they are while unconnected. Failures of its own go to
// standard error and the debug prints, never through the logger.
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "log2_inst.h"

int log_net_connect_ms = LOG_NET_CONNECT_MS;
int log_net_retry_ms = LOG_NET_RETRY_MS;

// ---- priority names -------------------------------------------------------------
static const syslog_code syslog_facilities[] = {
    {"kern", 0},        {"user", 8},       {"mail", 16},      {"daemon", 24},    {"auth", 32},
    {"security", 32},   {"syslog", 40},    {"lpr", 48},       {"news", 56},      {"uucp", 64},
    {"cron", 72},       {"authpriv", 80},  {"ftp", 88},       {"mark", 192},     {"local0", 128},
    {"local1", 136},    {"local2", 144},   {"local3", 152},   {"local4", 160},   {"local5", 168},
    {"local6", 176},    {"local7", 184},   {NULL, -1},
};

static const syslog_code syslog_severities[] = {
    {"emerg", 0}, {"panic", 0},   {"alert", 1},  {"crit", 2},  {"err", 3},   {"error", 3},  {"warn", 4},
    {"warning", 4}, {"notice", 5}, {"info", 6},  {"debug", 7}, {"none", 16}, {NULL, -1},
};

// Severity names by logger level number.
static const char *const syslog_level_names[] = {"panic", "alert", "crit", "error", "warn",
                                                 "notice", "info", "debug", "debug"};

const char *syslog_pri_name(int level)
{
    if (level < 0 || level >= (int)(sizeof syslog_level_names / sizeof syslog_level_names[0])) return "debug";
    return syslog_level_names[level];
}

int syslog_decode(const char *text, const syslog_code *table)
{
    if (isdigit((unsigned char)*text)) return atoi(text);
    for (const syslog_code *c = table; c->name; c++)
        if (strcasecmp(text, c->name) == 0) return c->value;
    return -1;
}

// "facility.severity" (or a severity alone, for the user facility) to the
// priority number; -1 after a message for an unknown name.
int syslog_priority(const char *text)
{
    char buf[64];
    str_safecopy2(buf, sizeof buf, text);
    int facility = 8;
    char *sev = buf;
    char *dot = strchr(buf, '.');
    if (dot) {
        *dot = 0;
        sev = dot + 1;
        facility = syslog_decode(buf, syslog_facilities);
        if (facility < 0) {
            fprintf(stderr, "unknown facility name: %s", buf);
            return -1;
        }
        facility &= 0x3f8;
    }
    int severity = syslog_decode(sev, syslog_severities);
    if (severity < 0) {
        fprintf(stderr, "unknown priority name: %s", sev);
        return -1;
    }
    return facility | (severity & 7);
}

// ---- host name --------------------------------------------------------------------
static char g_syslog_host[128];
static std::once_flag g_syslog_host_once;

static const char *syslog_host(void)
{
    std::call_once(g_syslog_host_once, [] {
        char buf[128];
        if (gethostname(buf, sizeof buf) != 0) buf[0] = 0;
        buf[sizeof buf - 1] = 0;
        if (!buf[0] || strcmp(buf, "(none)") == 0) snprintf(buf, sizeof buf, "%s", "unknown");
        memcpy(g_syslog_host, buf, sizeof buf);
    });
    return g_syslog_host;
}

// ---- connection -------------------------------------------------------------------
// The service a URL without a port goes to, and the number it falls back
// to on a system that does not know the name.
static const char *default_service(int transport)
{
    return transport == LOG_NET_TCP ? "syslog-conn" : "syslog";
}

static const char *fallback_port(int transport)
{
    return transport == LOG_NET_TCP ? "601" : "514";
}

// Connects a non-blocking socket and waits at most the connect time for
// the outcome; the socket stays blocking afterwards. true when connected.
static bool connect_wait(int fd, const struct addrinfo *ai)
{
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
        if (errno != EINPROGRESS && errno != EINTR) return false;
        if (os_socket_wait((os_socket)fd + 1, OS_SOCKET_WRITABLE, log_net_connect_ms) <= 0) return false;
    }
    int fl = fcntl(fd, F_GETFL);
    return fl >= 0 && fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0;
}

int syslog_open(const char *host, const char *port, int transport)
{
    log2_debug("syslog_open [%s:%s]==>\n", host ? host : "", port ? port : "");
    syslog_host();
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = transport == LOG_NET_TCP ? SOCK_STREAM : SOCK_DGRAM;
    const char *service = port ? port : default_service(transport);
    struct addrinfo *res = NULL;
    int rc = getaddrinfo(host, service, &hints, &res);
    if (rc == EAI_SERVICE && !port) {
        service = fallback_port(transport);
        rc = getaddrinfo(host, service, &hints, &res);
    }
    if (rc != 0 || !res) {
        fprintf(stderr, "getaddrinfo: %s\n", rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
        fprintf(stderr, "failed to resolve name %s port %s", host ? host : "", service);
        if (res) freeaddrinfo(res);
        return -1;
    }
    int fd = socket(res->ai_family, res->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, res->ai_protocol);
    if (fd >= 0 && !connect_wait(fd, res)) {
        close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
        fprintf(stderr, "failed to connect to %s port %s", host ? host : "", service);
        return -1;
    }
    return fd;
}

// The 15 characters that follow the weekday in ctime's text ("Sep  6
// 01:03:52"), made once a second per thread: every message carries them.
static const char *syslog_when(time_t now)
{
    static thread_local time_t made = -1;
    static thread_local char text[32];
    if (now != made) {
        char ct[32];
        if (ctime_r(&now, ct) && strlen(ct) >= 19)
            memcpy(text, ct + 4, 15);
        else
            memset(text, ' ', 15);
        text[15] = 0;
        made = now;
    }
    return text;
}

// Appends at most max bytes of a text, within the room left.
struct msg_out {
    char *p;
    size_t left;
    void add(const char *s, size_t max)
    {
        size_t n = strnlen(s, max);
        if (n > left) n = left;
        memcpy(p, s, n);
        p += n;
        left -= n;
    }
    void num(long v)
    {
        char d[24];
        int i = sizeof d;
        bool neg = v < 0;
        unsigned long u = neg ? 0UL - (unsigned long)v : (unsigned long)v;
        d[--i] = 0;
        do d[--i] = (char)('0' + u % 10); while ((u /= 10) != 0);
        if (neg) d[--i] = '-';
        add(d + i, sizeof d);
    }
};

int syslog_write(log2_inst *owner, int fd, const char *pri_text, const char *tag, const char *line)
{
    int pri = syslog_priority(pri_text);
    uint32_t flags = owner ? owner->flags.load() : 0;
    size_t cut = (flags & LOG2_F_TIME) ? 9 : (flags & LOG2_F_TIME_MS) ? 13 : 0;
    size_t len = strnlen(line, cut);
    line += len;
    // "<%d>%.15s %.32s %.64s%s: %.800s" and its zero byte, in 1536 bytes
    char msg[LOG_NET_MSG_SIZE];
    msg_out o{msg, sizeof msg - 1};
    o.add("<", 1);
    o.num(pri);
    o.add(">", 1);
    o.add(syslog_when(time(NULL)), 15);
    o.add(" ", 1);
    o.add(syslog_host(), 32);
    o.add(" ", 1);
    o.add(tag && *tag ? tag : "<someone>", 64);
    o.add("[", 1);
    o.num(os_getpid());
    o.add("]: ", 3);
    o.add(line, 800);
    *o.p++ = 0;
    ssize_t sent = send(fd, msg, (size_t)(o.p - msg), MSG_NOSIGNAL);
    return sent < 0 ? -1 : (int)sent;
}

// ---- the sink -----------------------------------------------------------------------
static void show_url(const char *fmt, const char *url)
{
    if (!log2_debug_get()) return;
    char shown[URL_MAX_LEN];
    log2_debug(fmt, url_safe_hide_fmt(url, shown));
}

int log_net_open(log_net_sink *s, const char *url)
{
    s->state = 0;
    if (!url) return -1;
    show_url("log_net_open [%s]\n", url);
    str_safecopy2(s->url, sizeof s->url, url);
    char buf[URL_MAX_LEN];
    str_url u;
    int rc = url_parser(&u, buf, sizeof buf, url);
    if (rc < 0) {
        char shown[URL_MAX_LEN];
        LOG2_AT(LOG2_DBG, "tag", "url_parser %s failed\n", url_safe_hide_fmt(url, shown));
        return -1;
    }
    s->transport = strcasecmp(u.scheme, "tcp") == 0 ? LOG_NET_TCP : LOG_NET_UDP;
    str_safecopy2(s->host, sizeof s->host, u.host);
    s->port = u.port;
    log_net_close(s);
    s->retry_at_ms = 0;
    s->state = 1;
    return rc;
}

int log_net_connect(log_net_sink *s)
{
    // After a failed attempt the next one waits: each attempt may hold the
    // logging threads for the connect time.
    if (s->retry_at_ms && os_clock_ms() < s->retry_at_ms) return -1;
    char port[16];
    if (s->port) snprintf(port, sizeof port, "%d", (int)s->port);
    int fd = syslog_open(s->host, s->port ? port : NULL, s->transport);
    if (fd < 0) {
        s->retry_at_ms = os_clock_ms() + log_net_retry_ms;
        if (!s->retry_at_ms) s->retry_at_ms = 1;
        return -1;
    }
    s->retry_at_ms = 0;
    s->sock = fd + 1;
    return fd;
}

static void close_sock(log_net_sink *s)
{
    if (s->sock) close(s->sock - 1);
    s->sock = 0;
}

int log_net_write(log_net_sink *s, int level, const char *tag, const char *line, size_t)
{
    if (s->state == 0) return 0;
    if (s->state == 1) {
        log_net_connect(s);
        s->state = 2;
    }
    char pri[32];
    snprintf(pri, sizeof pri, "user.%s", syslog_pri_name(level));
    if (s->sock) {
        int rc = syslog_write(s->owner, s->sock - 1, pri, tag, line);
        if (rc >= 0) return rc;
    }
    // Failed, or no socket to send on: one reconnect and one resend.
    close_sock(s);
    int fd = log_net_connect(s);
    if (fd < 0) return fd;
    int rc = syslog_write(s->owner, fd, pri, tag, line);
    if (rc < 0) {
        char shown[URL_MAX_LEN];
        fprintf(stderr, "syslog_write %s err\n", url_safe_hide_fmt(s->url, shown));
    }
    return rc;
}

void log_net_close(log_net_sink *s)
{
    close_sock(s);
    s->state = 0;
}
