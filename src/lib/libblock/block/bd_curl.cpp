// The URL driver "curl": a web or file-transfer resource (http, https, ftp,
// ftps, scp, sftp) as a read-only block device through libcurl's easy
// interface.
//
// Read-only: an open whose access bits are not exactly read-only is
// refused before anything is sent, and there is no write operation.
// Fixed size, learnt at open by a probe transfer that ends as soon as the
// length is known (bounded by the device's connect and read time-outs);
// no position of its own, no packed transport. A read is one ranged
// transfer of the bytes asked, cut at the size; a read at or past the size
// answers 0 without a transfer. A read that continues the last one and
// leaves more to come asks instead for everything from its offset on and
// keeps that transfer open (a stream), so the reads after it take their
// bytes from it in turn, with no request of their own: a read elsewhere
// ends the stream, and a stream that breaks or whose reply is refused
// leaves its read to a ranged transfer. A read delivers exactly the bytes
// asked or fails: an HTTP reply must be 206 with a Content-Range that
// starts at the offset asked (a 200 is taken only for a read at offset 0,
// which ends the transfer once the buffer is full); scp has no ranges, so
// its reads skip the bytes before the offset.
//
// Redirects (at most 16) are followed here, not by libcurl, so the cookie
// and the credentials go only to the URL's own scheme, host and port, and a
// secure URL never leads to an insecure one. TLS is 1.2 or later with the
// server verified against the program's trust store; scp and sftp check
// the server's host key against $HOME/.ssh/known_hosts. A stop request
// (the open's abort hooks) ends a transfer within about a second.
//
// Query items read here (none of them is sent to the server): proxy_url
// (Base64 of a proxy URL), proxy (a proxy name), connect_timeout,
// read_timeout, username, password, cookie, ftpport, debug. With debug
// the libcurl trace goes to standard error with credentials, cookies and
// user names hidden. One device is read by one thread at a time: reads of
// the hashing pool are serialised. Transfers run in a multi handle of the
// device's own, which keeps its connections for the next transfer.
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "bd_int.h"
#include "libnet.h"

namespace {

// ---- protocols --------------------------------------------------------------------
struct proto_row {
    const char *prefix;
    int bit;        // libcurl's protocol bit
    bool secure;
    bool ssh;
    int port;       // the scheme's default port
};

static_assert(CURLPROTO_HTTP == 1 && CURLPROTO_HTTPS == 2 && CURLPROTO_FTP == 4 && CURLPROTO_FTPS == 8 &&
                  CURLPROTO_SCP == 16 && CURLPROTO_SFTP == 32,
              "the driver's protocol bits are libcurl's");

const proto_row proto_tab[] = {
    {"ftp://", CURLPROTO_FTP, false, false, 21},   {"ftps://", CURLPROTO_FTPS, true, false, 990},
    {"http://", CURLPROTO_HTTP, false, false, 80}, {"https://", CURLPROTO_HTTPS, true, false, 443},
    {"scp://", CURLPROTO_SCP, true, true, 22},     {"sftp://", CURLPROTO_SFTP, true, true, 22},
};
constexpr const char *PROTOS_STR = "http,https,ftp,ftps,scp,sftp";

const proto_row *proto_of(const char *url)
{
    for (const proto_row &r : proto_tab)
        if (strncasecmp(url, r.prefix, strlen(r.prefix)) == 0) return &r;
    return nullptr;
}

bool is_http(int bit)
{
    return bit == CURLPROTO_HTTP || bit == CURLPROTO_HTTPS;
}

// Query items the system reads itself; they never reach the server.
const char *const own_items[] = {
    // this driver's
    "proxy_url", "proxy", "connect_timeout", "read_timeout", "username", "password", "cookie", "ftpport", "debug",
    // the block layer's and the image cache's
    "alg", "key", "flags", "sector_size", "vol_idx", "sector_off", "write_timeout", "wcache", "wcache_read",
    "wcache_max_size", "pack",
};

constexpr int MAX_REDIRS = 16;
// libcurl's receive buffer: reads are megabytes, and its default of 16 KiB
// costs a system call and a callback per 16 KiB.
constexpr long RECV_BUF = 512 * 1024;
constexpr size_t ITEM_MAX = URL_MAX_LEN;
constexpr size_t PROXY_NAME_MAX = CONF_PROXY_TEXT_MAX;
constexpr const char *HIDDEN = "[hidden]";

// ---- state --------------------------------------------------------------------------
// Where a transfer stands: what it asked and what the reply said so far.
struct xfer {
    bool probe;          // the open's length probe
    int64_t offset;      // first byte asked
    int64_t skip;        // bytes to drop before the first one kept (scp)
    bool http_reply;     // the reply began with an HTTP status line
    long status;         // its status code
    bool have_range;     // a Content-Range was read
    int64_t range_start;
    bool checked;        // the reply was judged at its first body byte
    bool discard;        // a redirect's body
    bool whole;          // a 200 taken from its first byte
    bool ended;          // ended here on purpose: enough bytes, or the length known
    bool stopped;        // ended by a stop request
    bool stream;         // asks everything from the offset on and stays open
    bool paused;         // a stream's bytes wait in libcurl until the next read
    CURLcode result;     // how the last transfer ended
    char why[512];       // the reason this side refused the reply
};

struct curl_state {
    CURL *easy;                 // the reads' handle; another serves the probe
    CURLM *multi;               // runs every transfer of the device
    bool easy_added;            // easy is in multi: a stream is open
    conf_proxy proxy;
    bool has_proxy;
    int32_t connect_timeout;
    int32_t read_timeout;
    char *cookie;
    char *username;
    char *password;
    char *ftpport;
    int32_t debug;
    uint8_t *dst;               // the read under way
    int64_t dst_len;
    int64_t received;
    int proto;
    bool secure;
    bool ssh;
    net_abort_ops *abort;
    char known_hosts[OS_PATH_SIZE];
    char url[URL_MAX_LEN];      // the request URL
    char scheme[16];            // its origin, for redirects
    char host[1024];
    int port;
    xfer x;
    // The stream: bytes come from the spill first (what a callback had no
    // room for), then from the transfer.
    bool streaming;
    int64_t stream_pos;         // the offset of its next byte
    uint8_t *spill;
    size_t spill_size, spill_at, spill_len;
    bool moved;                 // easy's URL is a redirect target of the stream's
    bool no_stream;             // a stream's reply was refused: ranged reads only
    int64_t next_off;           // where the last read ended, -1 after a failure
    char errbuf[CURL_ERROR_SIZE];
    std::mutex lock;            // held around every read
};

bool g_curl_inited;
std::mutex g_curl_init_lock;

void wipe_free(char *&s)
{
    if (!s) return;
    explicit_bzero(s, strlen(s));
    os_free(s);
    s = nullptr;
}

void state_free(curl_state *st)
{
    if (!st) return;
    if (st->easy_added) curl_multi_remove_handle(st->multi, st->easy);
    if (st->easy) curl_easy_cleanup(st->easy);
    if (st->multi) curl_multi_cleanup(st->multi);
    os_free(st->spill);
    wipe_free(st->cookie);
    wipe_free(st->username);
    wipe_free(st->password);
    wipe_free(st->ftpport);
    explicit_bzero(&st->proxy, sizeof(st->proxy));
    st->~curl_state();
    os_free(st);
}

// ---- texts of the trace ---------------------------------------------------------------
bool word_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

// Replaces each occurrence of secret that stands as a word of its own (a
// secret that begins or ends with punctuation needs no boundary there).
void hide_word(char *line, size_t size, const char *secret)
{
    size_t n = secret ? strlen(secret) : 0;
    if (n == 0) return;
    bool head = word_char(secret[0]), tail = word_char(secret[n - 1]);
    char out[4096];
    size_t o = 0;
    for (const char *p = line; *p && o + 1 < sizeof(out);) {
        bool at_start = !head || p == line || !word_char(p[-1]);
        if (at_start && strncmp(p, secret, n) == 0 && (!tail || !word_char(p[n]))) {
            for (const char *h = HIDDEN; *h && o + 1 < sizeof(out); h++) out[o++] = *h;
            p += n;
            continue;
        }
        out[o++] = *p++;
    }
    out[o] = '\0';
    str_safecopy2(line, size, out);
}

bool name_is(const char *line, size_t n, const char *name)
{
    return strlen(name) == n && strncasecmp(line, name, n) == 0;
}

// One trace line without its end of line, made fit to show.
void hide_line(const curl_state *st, curl_infotype type, char *line, size_t size)
{
    if (type == CURLINFO_HEADER_OUT || type == CURLINFO_HEADER_IN) {
        // HTTP headers that carry credentials or cookies
        const char *colon = strchr(line, ':');
        if (colon) {
            size_t n = (size_t)(colon - line);
            while (n && line[n - 1] == ' ') n--;
            for (const char *h : {"Authorization", "Proxy-Authorization", "Cookie"})
                if (name_is(line, n, h)) {
                    str_sprintf_s(line + (colon - line), size - (size_t)(colon - line), ": %s", HIDDEN);
                    return;
                }
        }
        // FTP's login commands
        size_t w = strcspn(line, " ");
        if (type == CURLINFO_HEADER_OUT && line[w] == ' ' && (name_is(line, w, "USER") || name_is(line, w, "PASS"))) {
            str_sprintf_s(line + w, size - w, " %s", HIDDEN);
            return;
        }
    }
    if (type == CURLINFO_TEXT) {
        // "Server auth using Basic with user 'u'" and its proxy form
        char *u = strstr(line, "with user '");
        if (u) {
            u += strlen("with user '");
            char *end = strrchr(u, '\'');
            char rest[256] = "";
            if (end) str_safecopy2(rest, sizeof(rest), end);
            str_sprintf_s(u, size - (size_t)(u - line), "%s%s", HIDDEN, rest);
        }
    }
    // Servers greet a login by its name ("331 Password required for u").
    hide_word(line, size, st->username);
    hide_word(line, size, st->password);
    hide_word(line, size, st->proxy.user);
    hide_word(line, size, st->proxy.pwd);
}

int curl_debug_cb(CURL *, curl_infotype type, char *data, size_t size, void *user)
{
    auto *st = static_cast<curl_state *>(user);
    const char *mark;
    switch (type) {
    case CURLINFO_TEXT: mark = "*"; break;
    case CURLINFO_HEADER_IN: mark = "<"; break;
    case CURLINFO_HEADER_OUT: mark = ">"; break;
    default: return 0;  // bodies and TLS records are not traced
    }
    for (size_t at = 0; at < size;) {
        size_t n = 0;
        while (at + n < size && data[at + n] != '\n') n++;
        size_t len = n;
        if (len && data[at + len - 1] == '\r') len--;
        char line[4096];
        size_t keep = std::min(len, sizeof(line) - 1);
        memcpy(line, data + at, keep);
        line[keep] = '\0';
        hide_line(st, type, line, sizeof(line));
        fprintf(stderr, "%s %s\n", mark, line);
        at += n + 1;
    }
    return 0;
}

// ---- callbacks ------------------------------------------------------------------------
// The reply is judged at its first body byte: an HTTP reply must hold the
// bytes asked, from the offset asked.
bool judge(curl_state *st)
{
    xfer *x = &st->x;
    x->checked = true;
    if (x->http_reply && x->status >= 300 && x->status < 400) {
        x->discard = true;
        return true;
    }
    if (x->probe) {
        x->ended = true;
        return false;
    }
    if (!x->http_reply) return true;
    if (x->status == 206) {
        if (!x->have_range) {
            snprintf(x->why, sizeof(x->why), "server answered %ld without a Content-Range to a read at offset %lld",
                     x->status, (long long)x->offset);
            return false;
        }
        if (x->range_start != x->offset) {
            snprintf(x->why, sizeof(x->why), "server answered %ld with a range starting at %lld to a read at offset %lld",
                     x->status, (long long)x->range_start, (long long)x->offset);
            return false;
        }
        return true;
    }
    if (x->status == 200 && x->offset == 0) {
        x->whole = true;
        return true;
    }
    snprintf(x->why, sizeof(x->why), "server answered %ld to a ranged read at offset %lld (it ignores ranges)",
             x->status, (long long)x->offset);
    return false;
}

// Keeps the bytes of a stream's callback that the read had no room for.
// The spill is empty here: a stream's transfer runs only once the spill
// has been drained.
bool spill_keep(curl_state *st, const char *data, size_t n)
{
    if (n > st->spill_size) {
        auto *p = static_cast<uint8_t *>(os_malloc(n));
        if (!p) return false;
        os_free(st->spill);
        st->spill = p;
        st->spill_size = n;
    }
    memcpy(st->spill, data, n);
    st->spill_at = 0;
    st->spill_len = n;
    return true;
}

size_t curl_write_cb(char *data, size_t size, size_t nmemb, void *user)
{
    auto *st = static_cast<curl_state *>(user);
    xfer *x = &st->x;
    size_t len = size * nmemb;
    if (!x->checked && !judge(st)) return 0;
    if (x->discard) return len;
    // A stream whose read is full holds its bytes in libcurl, which hands
    // them over again once the next read lets it go on.
    if (x->stream && st->received == st->dst_len && len > 0) {
        x->paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    size_t at = 0;
    if (x->skip > 0) {
        at = (size_t)std::min<int64_t>(x->skip, (int64_t)len);
        x->skip -= (int64_t)at;
    }
    int64_t room = st->dst_len - st->received;
    size_t n = (size_t)std::min<int64_t>(room, (int64_t)(len - at));
    if (n) {
        memcpy(st->dst + st->received, data + at, n);
        st->received += (int64_t)n;
    }
    if (x->stream) {
        if (at + n < len && !spill_keep(st, data + at + n, len - at - n)) {
            str_safecopy2(x->why, sizeof(x->why), verr2str(-8));
            return 0;
        }
        return len;
    }
    // A reply that runs past what was asked needs no more reading when it
    // could not have been asked for less: a whole body, or scp.
    if (st->received == st->dst_len && (x->whole || st->proto == CURLPROTO_SCP)) {
        x->ended = true;
        return 0;
    }
    return len;
}

// Parses "bytes A-B/T"; the start or -1.
int64_t range_start_of(const char *v)
{
    while (*v == ' ' || *v == '\t') v++;
    if (strncasecmp(v, "bytes", 5) != 0) return -1;
    v += 5;
    while (*v == ' ' || *v == '\t') v++;
    if (*v < '0' || *v > '9') return -1;
    int64_t a = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        if (a > (INT64_MAX - 9) / 10) return -1;
        a = a * 10 + (*v - '0');
    }
    return *v == '-' ? a : -1;
}

size_t curl_header_cb(char *data, size_t size, size_t nmemb, void *user)
{
    auto *st = static_cast<curl_state *>(user);
    xfer *x = &st->x;
    size_t len = size * nmemb;
    char line[1024];
    size_t keep = std::min(len, sizeof(line) - 1);
    memcpy(line, data, keep);
    line[keep] = '\0';
    line[strcspn(line, "\r\n")] = '\0';
    if (strncmp(line, "HTTP/", 5) == 0) {
        // each reply of a transfer (an interim one, a redirect) starts over
        const char *sp = strchr(line, ' ');
        x->http_reply = true;
        x->status = sp ? strtol(sp + 1, nullptr, 10) : 0;
        x->have_range = false;
        return len;
    }
    if (!x->http_reply) return len;
    if (strncasecmp(line, "Content-Range:", 14) == 0) {
        int64_t a = range_start_of(line + 14);
        x->have_range = a >= 0;
        x->range_start = a;
        return len;
    }
    // The end of a final reply's header block: the probe has the length.
    if (line[0] == '\0' && x->probe && x->status >= 200 && x->status < 300) {
        x->ended = true;
        return 0;
    }
    return len;
}

bool stop_requested(const curl_state *st)
{
    const net_abort_ops *a = st->abort;
    if (!a) return false;
    if (a->stop.load()) return true;
    return a->callback && a->callback(a->user, (int64_t)st->read_timeout * 1000);
}

int curl_progress_cb(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    auto *st = static_cast<curl_state *>(user);
    if (!stop_requested(st)) return 0;
    st->x.stopped = true;
    return 1;
}

// ---- options --------------------------------------------------------------------------
// Collects the first option libcurl refuses.
struct opt_set {
    CURL *h;
    const char *failed = nullptr;
    CURLcode rc = CURLE_OK;

    template <typename T>
    void operator()(CURLoption o, T v, const char *name)
    {
        CURLcode r = curl_easy_setopt(h, o, v);
        if (r != CURLE_OK && !failed) {
            failed = name;
            rc = r;
        }
    }
};
#define SET(s, opt, v) (s)(opt, v, #opt)

// Cookie and credentials for a transfer to url: only to the URL's own
// scheme, host and port.
void set_secrets(opt_set &s, const curl_state *st, bool own)
{
    const char *user = own ? st->username : nullptr;
    const char *pwd = own ? st->password : nullptr;
    SET(s, CURLOPT_COOKIE, own ? st->cookie : nullptr);
    bool ftp = st->proto == CURLPROTO_FTP || st->proto == CURLPROTO_FTPS;
    if (ftp && !(user && pwd)) user = pwd = nullptr;  // half a login is the anonymous one
    SET(s, CURLOPT_USERNAME, user);
    SET(s, CURLOPT_PASSWORD, pwd);
}

// The transfer options of a handle.
int curl_init_state(curl_state *st, CURL *h, pl_err *err)
{
    opt_set s{h};
    SET(s, CURLOPT_URL, st->url);
    // TLS for every handle: a redirect may lead from http to https.
    SET(s, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_2);
    SET(s, CURLOPT_SSL_VERIFYPEER, 1L);
    SET(s, CURLOPT_SSL_VERIFYHOST, 2L);
    // The trust store is the one file, never the system's folder beside it.
    CURLcode ca = curl_easy_setopt(h, CURLOPT_CAINFO, net_ca_file());
    bd_log(LOG2_DBG, "CURLOPT_CAINFO ret=%d\n", (int)ca);
    if (ca != CURLE_OK && !s.failed) s.failed = "CURLOPT_CAINFO", s.rc = ca;
    SET(s, CURLOPT_CAPATH, (const char *)nullptr);
    if (st->known_hosts[0]) SET(s, CURLOPT_SSH_KNOWNHOSTS, st->known_hosts);
    set_secrets(s, st, true);
    SET(s, CURLOPT_CONNECTTIMEOUT, (long)st->connect_timeout);
    SET(s, CURLOPT_TIMEOUT, (long)st->read_timeout);
    SET(s, CURLOPT_AUTOREFERER, 1L);
    SET(s, CURLOPT_FOLLOWLOCATION, 0L);
    SET(s, CURLOPT_MAXREDIRS, (long)MAX_REDIRS);
    SET(s, CURLOPT_NOSIGNAL, 1L);
    SET(s, CURLOPT_FAILONERROR, 1L);
    SET(s, CURLOPT_WRITEFUNCTION, curl_write_cb);
    SET(s, CURLOPT_WRITEDATA, st);
    SET(s, CURLOPT_HEADERFUNCTION, curl_header_cb);
    SET(s, CURLOPT_HEADERDATA, st);
    SET(s, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    SET(s, CURLOPT_XFERINFOFUNCTION, curl_progress_cb);
    SET(s, CURLOPT_XFERINFODATA, st);
    SET(s, CURLOPT_NOPROGRESS, 0L);
    SET(s, CURLOPT_PRIVATE, st);
    SET(s, CURLOPT_BUFFERSIZE, RECV_BUF);
    SET(s, CURLOPT_ERRORBUFFER, st->errbuf);
    if (st->ftpport) SET(s, CURLOPT_FTPPORT, st->ftpport);
    if (st->has_proxy) {
        char hp[CONF_PROXY_HOST_SIZE + 16];
        bool v6 = strchr(st->proxy.host, ':') != nullptr;
        str_sprintf_s(hp, sizeof(hp), v6 ? "[%s]:%d" : "%s:%d", st->proxy.host, (int)st->proxy.port);
        SET(s, CURLOPT_PROXY, hp);
        long type = st->proxy.id == CONF_PROXY_SOCKS5   ? (long)CURLPROXY_SOCKS5
                    : st->proxy.id == CONF_PROXY_SOCKS4 ? (long)CURLPROXY_SOCKS4
                                                        : (long)CURLPROXY_HTTP;
        SET(s, CURLOPT_PROXYTYPE, type);
        if (st->proxy.user[0]) SET(s, CURLOPT_PROXYUSERNAME, st->proxy.user);
        if (st->proxy.pwd[0]) SET(s, CURLOPT_PROXYPASSWORD, st->proxy.pwd);
        if (st->secure) SET(s, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    SET(s, CURLOPT_PROTOCOLS_STR, PROTOS_STR);
    SET(s, CURLOPT_REDIR_PROTOCOLS_STR, PROTOS_STR);
    if (st->debug) {
        SET(s, CURLOPT_DEBUGFUNCTION, curl_debug_cb);
        SET(s, CURLOPT_DEBUGDATA, st);
        SET(s, CURLOPT_VERBOSE, 1L);
    }
    if (!s.failed) return 0;
    PL_ERR_SET(err, s.rc == CURLE_OUT_OF_MEMORY ? -8 : -1, "%s: %s", s.failed, curl_easy_strerror(s.rc));
    return -1;
}

// ---- transfers --------------------------------------------------------------------------
int default_port(const char *scheme)
{
    for (const proto_row &r : proto_tab)
        if (strlen(r.prefix) == strlen(scheme) + 3 && strncasecmp(r.prefix, scheme, strlen(scheme)) == 0)
            return r.port;
    return 0;
}

// Scheme, host and port of a URL; false when it does not parse.
bool origin_of(const char *url, char *scheme, size_t ssize, char *host, size_t hsize, int *port)
{
    auto *buf = static_cast<char *>(os_malloc(URL_MAX_LEN));
    if (!buf) return false;
    str_url u;
    bool ok = url_parser(&u, buf, URL_MAX_LEN, url) == 0 && str_safecopy2(scheme, ssize, u.scheme) == 0 &&
              str_safecopy2(host, hsize, u.host) == 0;
    if (ok) *port = u.port ? u.port : default_port(u.scheme);
    os_free(buf);
    return ok;
}

void fail_text(curl_state *st, CURLcode rc, char *out, size_t size)
{
    const char *text = curl_easy_strerror(rc);
    if (st->errbuf[0] && strcmp(st->errbuf, text) != 0)
        str_sprintf_s(out, size, "%s (%s)", text, st->errbuf);
    else
        str_safecopy2(out, size, text);
}

// Runs the transfer of h in the device's multi handle until it ends, or,
// for a stream, until the read's buffer is full: the stream then stays in
// the multi handle, paused or with its next bytes waiting in the socket,
// and *open says so. A stream has no time-out of libcurl's (it outlives
// many reads); deadline (os_clock_ms, 0 for none) bounds the read instead.
CURLcode curl_run(curl_state *st, CURL *h, int64_t deadline, bool *open)
{
    bool reads = h == st->easy;
    bool stream = reads && st->x.stream;
    *open = false;
    if (!reads || !st->easy_added) {
        CURLMcode m = curl_multi_add_handle(st->multi, h);
        if (m != CURLM_OK) {
            str_safecopy2(st->errbuf, sizeof(st->errbuf), curl_multi_strerror(m));
            return m == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT;
        }
        if (reads) st->easy_added = true;
    }
    auto detach = [&](CURLcode r) {
        curl_multi_remove_handle(st->multi, h);
        if (reads) st->easy_added = false;
        return r;
    };
    for (;;) {
        int running = 0;
        CURLMcode m = curl_multi_perform(st->multi, &running);
        int left = 0;
        for (CURLMsg *msg; (msg = curl_multi_info_read(st->multi, &left)) != nullptr;)
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) return detach(msg->data.result);
        if (m == CURLM_OK && stream && st->received == st->dst_len) {
            *open = true;
            return CURLE_OK;
        }
        int wait = 1000;  // the stop hooks are polled by every perform
        if (m == CURLM_OK && deadline > 0) {
            int64_t rest = deadline - os_clock_ms();
            if (rest <= 0) {
                str_sprintf_s(st->errbuf, sizeof(st->errbuf), "read not done after %d seconds with %lld of %lld bytes",
                              (int)st->read_timeout, (long long)st->received, (long long)st->dst_len);
                return detach(CURLE_OPERATION_TIMEDOUT);
            }
            wait = (int)std::min<int64_t>(wait, rest);
        }
        if (m == CURLM_OK) m = curl_multi_poll(st->multi, nullptr, 0, wait, nullptr);
        if (m != CURLM_OK) {
            str_safecopy2(st->errbuf, sizeof(st->errbuf), curl_multi_strerror(m));
            return detach(m == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_FAILED_INIT);
        }
    }
}

// One transfer with the redirects it meets. 0, or -1 with err filled and
// the reason logged at the given level and format. A stream may be left
// open (see curl_run); a stream's redirect target then stays the handle's
// URL until the stream ends.
int curl_perform(curl_state *st, CURL *h, int level, const char *fmt, int64_t deadline, pl_err *err)
{
    const proto_row *cur = proto_of(st->url);
    bool moved = false;
    int rc = -1;
    auto *next = static_cast<char *>(os_malloc(URL_MAX_LEN));
    if (!next) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    char text[1024];
    for (int hop = 0;; hop++) {
        xfer *x = &st->x;
        bool probe = x->probe, stream = x->stream;
        int64_t offset = x->offset, skip = x->skip;
        memset(x, 0, sizeof(*x));
        x->probe = probe;
        x->stream = stream;
        x->offset = offset;
        x->skip = skip;
        st->received = 0;
        st->errbuf[0] = '\0';
        bool open = false;
        CURLcode r = curl_run(st, h, deadline, &open);
        x->result = r;
        if (open) {
            st->moved = moved;
            moved = false;
            rc = 0;
            break;
        }
        if (r != CURLE_OK && !(r == CURLE_WRITE_ERROR && x->ended)) {
            if (x->stopped) {
                PL_ERR_SET(err, -70, "%s", verr2str(-70));
            } else {
                if (x->why[0])
                    str_safecopy2(text, sizeof(text), x->why);
                else
                    fail_text(st, r, text, sizeof(text));
                bd_log(level, fmt, text);
                PL_ERR_SET(err, -1, "%s", text);
            }
            break;
        }
        if (!(x->http_reply && x->status >= 300 && x->status < 400)) {
            rc = 0;
            break;
        }
        // A redirect: its target is checked before anything goes there.
        char *loc = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &loc);
        const proto_row *to = loc ? proto_of(loc) : nullptr;
        char shown[URL_MAX_LEN];
        if (!loc || str_safecopy2(next, URL_MAX_LEN, loc) != 0) {
            str_sprintf_s(text, sizeof(text), "server answered %ld without a usable redirect target", x->status);
        } else if (hop + 1 > MAX_REDIRS) {
            str_sprintf_s(text, sizeof(text), "%s (%d)", curl_easy_strerror(CURLE_TOO_MANY_REDIRECTS), MAX_REDIRS);
        } else if (!to) {
            str_sprintf_s(text, sizeof(text), "redirect to [%s]: %s", url_safe_hide_fmt(next, shown),
                          curl_easy_strerror(CURLE_UNSUPPORTED_PROTOCOL));
        } else if (cur->secure && !to->secure) {
            str_sprintf_s(text, sizeof(text), "redirect from a secure URL to an insecure one [%s] refused",
                          url_safe_hide_fmt(next, shown));
        } else if (to->ssh && !st->known_hosts[0]) {
            str_sprintf_s(text, sizeof(text), "redirect to [%s]: HOME is not set, no known_hosts to check the host key",
                          url_safe_hide_fmt(next, shown));
        } else {
            text[0] = '\0';
        }
        if (text[0]) {
            bd_log(level, fmt, text);
            PL_ERR_SET(err, -1, "%s", text);
            break;
        }
        char scheme[16], host[1024];
        int port = 0;
        bool own = origin_of(next, scheme, sizeof(scheme), host, sizeof(host), &port) &&
                   strcasecmp(scheme, st->scheme) == 0 && strcasecmp(host, st->host) == 0 && port == st->port;
        bd_log(LOG2_DBG, "redirect %d to [%s]%s\n", hop + 1, url_safe_hide_fmt(next, shown),
               own ? "" : " (another origin: no cookie, no credentials)");
        opt_set s{h};
        SET(s, CURLOPT_URL, next);
        set_secrets(s, st, own);
        if (s.failed) {
            PL_ERR_SET(err, -1, "%s: %s", s.failed, curl_easy_strerror(s.rc));
            break;
        }
        moved = true;
        cur = to;
    }
    if (moved) {
        // The next transfer starts from the URL itself again.
        opt_set s{h};
        SET(s, CURLOPT_URL, st->url);
        set_secrets(s, st, true);
        if (s.failed && rc == 0) {
            PL_ERR_SET(err, -1, "%s: %s", s.failed, curl_easy_strerror(s.rc));
            rc = -1;
        }
    }
    os_free(next);
    return rc;
}

// The resource's length by a transfer that ends when the length is known.
int curl_get_len(curl_state *st, bd_dev *dev)
{
    CURL *h = curl_easy_init();
    if (!h) {
        PL_ERR_SET(&dev->err, -8, "%s", verr2str(-8));
        return -1;
    }
    int rc = curl_init_state(st, h, &dev->err);
    if (rc == 0) {
        st->x = xfer{};
        st->x.probe = true;
        st->dst = nullptr;
        st->dst_len = 0;
        rc = curl_perform(st, h, LOG2_DBG, "error: %s\n", 0, &dev->err);
    }
    curl_off_t len = -1;
    if (rc == 0) {
        CURLcode r = curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
        bd_log(LOG2_DBG, "CONTENT_LENGTH_DOWNLOAD ret=%d d=%ld\n", (int)r, (long)len);
        if (r != CURLE_OK) len = -1;
    }
    curl_easy_cleanup(h);
    if (rc != 0) return -1;
    if (len <= 0) {
        PL_ERR_SET(&dev->err, -1, "Unknown file size or zero-length file");
        return -1;
    }
    dev->size = (int64_t)len;
    return 0;
}

// ---- the request URL ----------------------------------------------------------------------
// Appends to a URL buffer; a text that does not fit marks the overflow.
struct url_w {
    char *out;
    size_t size;
    size_t used = 0;
    bool overflow = false;

    void put(const char *p, size_t n)
    {
        if (overflow || n >= size - used) {
            overflow = true;
            return;
        }
        memcpy(out + used, p, n);
        used += n;
        out[used] = '\0';
    }
};

bool own_item(const char *item, size_t n)
{
    const char *eq = static_cast<const char *>(memchr(item, '=', n));
    if (!eq) return false;  // a bare word is nobody's option
    size_t k = (size_t)(eq - item);
    while (k && (*item == ' ' || *item == '\t')) item++, k--;
    while (k && (item[k - 1] == ' ' || item[k - 1] == '\t')) k--;
    for (const char *o : own_items)
        if (strlen(o) == k && strncmp(o, item, k) == 0) return true;
    return false;
}

// The URL without its user information, and for http and https with the
// user's own query items byte for byte (for the others without a query).
int request_url(const char *url, bool keep_query, char *out, pl_err *err)
{
    const char *auth = strstr(url, "://");
    auth = auth ? auth + 3 : url;
    size_t alen = strcspn(auth, "/?#");
    const char *at = nullptr;
    for (size_t i = 0; i < alen; i++)
        if (auth[i] == '@') at = auth + i;
    const char *q = strchr(auth, '?');
    size_t head_end = q ? (size_t)(q - url) : strlen(url);
    out[0] = '\0';
    url_w o{out, URL_MAX_LEN};
    o.put(url, (size_t)(auth - url));
    const char *host = at ? at + 1 : auth;
    o.put(host, head_end - (size_t)(host - url));
    if (q && keep_query) {
        bool first = true;
        for (const char *p = q + 1;;) {
            size_t n = strcspn(p, "&");
            if (n && !own_item(p, n)) {
                o.put(first ? "?" : "&", 1);
                o.put(p, n);
                first = false;
            }
            if (!p[n]) break;
            p += n + 1;
        }
    }
    if (o.overflow) {
        PL_ERR_SET(err, -2, "request url too long");
        return -1;
    }
    return 0;
}

// ---- driver -----------------------------------------------------------------------------------
int query_text(const char *url, const char *key, char **out, pl_err *err)
{
    if (!url_has_query(url, key)) return 0;
    auto *v = static_cast<char *>(os_malloc(ITEM_MAX));
    if (!v) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    url_get_query(url, key, "", v, ITEM_MAX);
    int rc = 0;
    if (v[0]) {
        *out = os_strdup(v);
        if (!*out) {
            PL_ERR_SET(err, -8, "%s", verr2str(-8));
            rc = -1;
        }
    }
    explicit_bzero(v, ITEM_MAX);
    os_free(v);
    return rc;
}

// A user or password of the URL's own authority, percent-decoded; an item
// already read wins.
int authority_text(const char *field, char **out, pl_err *err)
{
    if (*out || !field[0]) return 0;
    auto *v = static_cast<char *>(os_malloc(ITEM_MAX));
    if (!v) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    int rc = 0;
    if (str_unescape_url_args(field, v, ITEM_MAX) == 0 && v[0]) {
        *out = os_strdup(v);
        if (!*out) {
            PL_ERR_SET(err, -8, "%s", verr2str(-8));
            rc = -1;
        }
    }
    explicit_bzero(v, ITEM_MAX);
    os_free(v);
    return rc;
}

int timeout_item(const char *url, const char *key, int def)
{
    int v = url_get_query_int(url, key, def);
    return v > 0 ? v : def;
}

// The proxy the query, the proxy file or http_proxy chooses.
int choose_proxy(curl_state *st, const char *url, pl_err *err)
{
    auto *enc = static_cast<char *>(os_malloc(ITEM_MAX));
    auto *dec = static_cast<char *>(os_malloc(ITEM_MAX));
    char name[PROXY_NAME_MAX + 1] = "";
    int rc = -1;
    if (!enc || !dec) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        goto out;
    }
    dec[0] = '\0';
    url_get_query(url, "proxy_url", "", enc, ITEM_MAX);
    if (enc[0]) {
        // A proxy URL that does not decode must not become a direct connection.
        // (the engine encodes the text with its NUL)
        int n = str_base64_decode(enc, dec, ITEM_MAX - 1);
        size_t len = n > 0 ? strnlen(dec, (size_t)n) : 0;
        bool tail_nul = len > 0;
        for (size_t i = len; tail_nul && i < (size_t)n; i++) tail_nul = dec[i] == '\0';
        if (!tail_nul) {
            PL_ERR_SET(err, -2, "proxy_url is not the Base64 text of a proxy URL");
            goto out;
        }
        dec[len] = '\0';
    } else if (url_has_query(url, "proxy_url")) {
        PL_ERR_SET(err, -2, "proxy_url is empty");
        goto out;
    }
    url_get_query(url, "proxy", "", enc, ITEM_MAX);
    if (strlen(enc) > PROXY_NAME_MAX) {
        PL_ERR_SET(err, -2, "proxy name of %zu characters is too long (at most %zu)", strlen(enc), PROXY_NAME_MAX);
        goto out;
    }
    memcpy(name, enc, strlen(enc) + 1);
    rc = conf_proxy_get(dec, name, &st->proxy, err);
    if (rc < 0) {
        if (err->code == 0) PL_ERR_SET(err, -1, "proxy failed");
        bd_log(LOG2_ERR, "conf_proxy_get [%s] error: %s\n", name, pl_err_msg(err));
    } else {
        st->has_proxy = rc == 0;
        rc = 0;
    }
out:
    if (enc) explicit_bzero(enc, ITEM_MAX), os_free(enc);
    if (dec) explicit_bzero(dec, ITEM_MAX), os_free(dec);
    return rc;
}

// Everything the open reads from the URL, up to the request URL.
int read_url(curl_state *st, const char *url, pl_err *err)
{
    const proto_row *p = proto_of(url);
    if (!p) {
        PL_ERR_SET(err, -2, "not a URL of this driver");
        return -1;
    }
    st->proto = p->bit;
    st->secure = p->secure;
    st->ssh = p->ssh;
    st->connect_timeout = timeout_item(url, "connect_timeout", BD_CONNECT_TIMEOUT_DEF);
    st->read_timeout = timeout_item(url, "read_timeout", BD_READ_TIMEOUT_DEF);
    if (strchr(url, '?')) {
        if (query_text(url, "username", &st->username, err) != 0 ||
            query_text(url, "password", &st->password, err) != 0 || query_text(url, "cookie", &st->cookie, err) != 0 ||
            query_text(url, "ftpport", &st->ftpport, err) != 0)
            return -1;
        st->debug = url_get_query_int(url, "debug", 0);
        if (choose_proxy(st, url, err) != 0) return -1;
    }
    auto *buf = static_cast<char *>(os_malloc(URL_MAX_LEN));
    if (!buf) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    str_url u;
    int rc = 0;
    if (url_parser(&u, buf, URL_MAX_LEN, url) != 0) {
        PL_ERR_SET(err, -2, "url syntax error");
        rc = -1;
    } else if (authority_text(u.user, &st->username, err) != 0 || authority_text(u.passwd, &st->password, err) != 0) {
        rc = -1;
    } else if (str_safecopy2(st->scheme, sizeof(st->scheme), u.scheme) != 0 ||
               str_safecopy2(st->host, sizeof(st->host), u.host) != 0) {
        PL_ERR_SET(err, -2, "url host too long");
        rc = -1;
    } else {
        st->port = u.port ? u.port : p->port;
        rc = request_url(url, is_http(p->bit), st->url, err);
    }
    explicit_bzero(buf, URL_MAX_LEN);
    os_free(buf);
    if (rc != 0) return -1;
    const char *home = os_getenv("HOME");
    if (home && home[0]) str_sprintf_s(st->known_hosts, sizeof(st->known_hosts), "%s/.ssh/known_hosts", home);
    if (st->ssh && !st->known_hosts[0]) {
        PL_ERR_SET(err, -2, "HOME is not set: no known_hosts to check the server's host key against");
        return -1;
    }
    return 0;
}

int bdrv_curl_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    return curl_url_proto(url) < 0 ? 1 : 0;
}

void *bdrv_curl_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    if ((a->flags & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) != OS_FILE_RDONLY) {
        PL_ERR_SET(&dev->err, -1, "Only read-only operations are supported");
        return nullptr;
    }
    {
        std::lock_guard<std::mutex> g(g_curl_init_lock);
        if (!g_curl_inited) {
            CURLcode r = curl_global_init(CURL_GLOBAL_ALL);
            if (r != CURLE_OK) {
                PL_ERR_SET(&dev->err, -1, "curl_global_init: %s", curl_easy_strerror(r));
                return nullptr;
            }
            g_curl_inited = true;
        }
    }
    void *mem = os_zalloc(sizeof(curl_state));
    if (!mem) {
        PL_ERR_SET(&dev->err, -8, "%s", verr2str(-8));
        return nullptr;
    }
    auto *st = new (mem) curl_state();
    st->abort = a->abort;
    st->next_off = -1;
    st->multi = curl_multi_init();
    if (!st->multi) {
        PL_ERR_SET(&dev->err, -8, "%s", verr2str(-8));
        state_free(st);
        return nullptr;
    }
    if (read_url(st, url, &dev->err) != 0) {
        state_free(st);
        return nullptr;
    }
    char shown[URL_MAX_LEN];
    bd_log(LOG2_DBG, "url=[%s]\n", url_safe_hide_fmt(st->url, shown));
    if (curl_get_len(st, dev) != 0) {
        state_free(st);
        return nullptr;
    }
    st->easy = curl_easy_init();
    if (!st->easy) {
        PL_ERR_SET(&dev->err, -8, "%s", verr2str(-8));
        state_free(st);
        return nullptr;
    }
    if (curl_init_state(st, st->easy, &dev->err) != 0) {
        state_free(st);
        return nullptr;
    }
    return st;
}

int bdrv_curl_close(void *h)
{
    state_free(static_cast<curl_state *>(h));
    return 0;
}

// ---- reads ------------------------------------------------------------------------------------
// The range of a read's transfer: the bytes asked, or for a stream all from
// the offset on; a stream's transfer has no time-out of libcurl's.
int read_setup(curl_state *st, int64_t offset, void *buf, int64_t count, bool stream, pl_err *err)
{
    st->dst = static_cast<uint8_t *>(buf);
    st->dst_len = count;
    st->received = 0;
    st->x = xfer{};
    st->x.offset = offset;
    st->x.stream = stream;
    char range[256] = "";
    if (st->proto == CURLPROTO_SCP)
        st->x.skip = offset;  // scp sends the whole file
    else if (stream)
        str_sprintf_s(range, sizeof(range), "%lld-", (long long)offset);
    else
        str_sprintf_s(range, sizeof(range), "%lld-%lld", (long long)offset, (long long)(offset + count - 1));
    opt_set s{st->easy};
    SET(s, CURLOPT_RANGE, range[0] ? range : nullptr);
    SET(s, CURLOPT_TIMEOUT, stream ? 0L : (long)st->read_timeout);
    if (!s.failed) return 0;
    PL_ERR_SET(err, -1, "%s: %s", s.failed, curl_easy_strerror(s.rc));
    return -1;
}

// Ends the stream; the reads' handle asks the resource's own URL again.
int stream_end(curl_state *st, pl_err *err)
{
    if (st->easy_added) curl_multi_remove_handle(st->multi, st->easy);
    st->easy_added = false;
    st->streaming = false;
    st->spill_at = st->spill_len = 0;
    st->x.stream = st->x.paused = false;
    if (!st->moved) return 0;
    opt_set s{st->easy};
    SET(s, CURLOPT_URL, st->url);
    set_secrets(s, st, true);
    if (!s.failed) {
        st->moved = false;
        return 0;
    }
    PL_ERR_SET(err, -1, "%s: %s", s.failed, curl_easy_strerror(s.rc));
    return -1;
}

// The read's bytes from the open stream: the spill's first, then the
// transfer's.
CURLcode stream_next(curl_state *st, int64_t deadline)
{
    st->errbuf[0] = '\0';
    size_t n = (size_t)std::min<int64_t>(st->dst_len, (int64_t)st->spill_len);
    if (n) memcpy(st->dst, st->spill + st->spill_at, n);
    st->spill_at += n;
    st->spill_len -= n;
    st->received = (int64_t)n;
    if (st->received == st->dst_len) return CURLE_OK;
    if (!st->easy_added) {
        str_safecopy2(st->errbuf, sizeof(st->errbuf), "the stream's transfer has ended");
        return CURLE_PARTIAL_FILE;
    }
    if (st->x.paused) {
        // libcurl hands over what it holds before it returns
        st->x.paused = false;
        CURLcode r = curl_easy_pause(st->easy, CURLPAUSE_CONT);
        if (r != CURLE_OK || st->received == st->dst_len) return r;
    }
    bool open = false;
    CURLcode r = curl_run(st, st->easy, deadline, &open);
    if (r == CURLE_OK && st->received < st->dst_len) {
        str_safecopy2(st->errbuf, sizeof(st->errbuf), "the server ended the stream early");
        r = CURLE_PARTIAL_FILE;
    }
    return r;
}

// Serves a read from the stream, or opens one for a read that continues
// the last read and leaves more to come: 1 served, 0 not served (a ranged
// transfer of its own reads it), -1 failed. A stop or a time-out fails the
// read; any other failure ends the stream and leaves the read to a ranged
// transfer, and a stream's reply that is refused leaves every later read
// to one too.
int stream_read(bd_dev *dev, curl_state *st, int64_t offset, void *buf, int64_t count, int64_t deadline)
{
    bool cont = st->streaming && offset == st->stream_pos;
    if (!cont) {
        if (stream_end(st, &dev->err) != 0) return -1;
        if (st->no_stream || offset != st->next_off || count >= dev->size - offset) return 0;
    }
    pl_err e{};
    char text[1024] = "";
    int rc;
    if (cont) {
        st->dst = static_cast<uint8_t *>(buf);
        st->dst_len = count;
        CURLcode r = stream_next(st, deadline);
        st->x.result = r;
        rc = r == CURLE_OK ? 0 : -1;
        if (rc != 0 && st->x.why[0])
            str_safecopy2(text, sizeof(text), st->x.why);
        else if (rc != 0)
            fail_text(st, r, text, sizeof(text));
    } else {
        if (read_setup(st, offset, buf, count, true, &dev->err) != 0) return -1;
        rc = curl_perform(st, st->easy, LOG2_DBG, "stream: %s\n", deadline, &e);
        if (rc == 0) bd_log(LOG2_DBG, "stream from %lld\n", (long long)offset);
        str_safecopy2(text, sizeof(text), pl_err_msg(&e));
    }
    if (rc == 0 && st->received == count) {
        st->streaming = true;
        st->stream_pos = offset + count;
        return 1;
    }
    if (rc == 0)
        str_sprintf_s(text, sizeof(text), "the stream sent %lld of the %lld bytes", (long long)st->received,
                      (long long)count);
    bool stopped = st->x.stopped, timed_out = st->x.result == CURLE_OPERATION_TIMEDOUT;
    if (st->x.why[0]) st->no_stream = true;
    pl_err end_err{};
    int ended = stream_end(st, &end_err);
    if (stopped) {
        PL_ERR_SET(&dev->err, -70, "%s", verr2str(-70));
        return -1;
    }
    if (timed_out) {
        bd_log(LOG2_ERR, "error=%s\n", text);
        PL_ERR_SET(&dev->err, -1, "%s", text);
        return -1;
    }
    if (ended != 0) {
        pl_err_copy(&dev->err, &end_err);
        return -1;
    }
    bd_log(LOG2_DBG, "stream at %lld: %s; a ranged read instead\n", (long long)offset, text);
    return 0;
}

// Today's read: one ranged transfer of the bytes asked.
int ranged_read(bd_dev *dev, curl_state *st, int64_t offset, void *buf, int64_t count)
{
    if (stream_end(st, &dev->err) != 0 || read_setup(st, offset, buf, count, false, &dev->err) != 0) return -1;
    if (curl_perform(st, st->easy, LOG2_ERR, "error=%s\n", 0, &dev->err) != 0) return -1;
    if (st->received != count) {
        PL_ERR_SET(&dev->err, -1, "server sent %lld of the %lld bytes asked at offset %lld", (long long)st->received,
                   (long long)count, (long long)offset);
        bd_log(LOG2_ERR, "error=%s\n", pl_err_msg(&dev->err));
        return -1;
    }
    return 0;
}

int64_t url_read_file(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len)
{
    auto *st = static_cast<curl_state *>(h);
    if (offset < 0 || len < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    if (offset >= dev->size) return 0;
    int64_t count = std::min(len, dev->size - offset);
    if (count <= 0) return 0;
    std::lock_guard<std::mutex> g(st->lock);
    int64_t deadline = os_clock_ms() + (int64_t)st->read_timeout * 1000;
    int rc = stream_read(dev, st, offset, buf, count, deadline);
    if (rc == 0) rc = ranged_read(dev, st, offset, buf, count) == 0 ? 1 : -1;
    st->next_off = rc > 0 ? offset + count : -1;
    // No callback writes to the caller's buffer once its read is done.
    st->dst = nullptr;
    st->dst_len = st->received = 0;
    return rc > 0 ? count : -1;
}

int64_t bdrv_curl_write(bd_dev *dev, void *, int64_t, const void *, int64_t)
{
    PL_ERR_SET(&dev->err, -37, "Not supported.");
    return -1;
}

int64_t bdrv_curl_size(bd_dev *dev, void *)
{
    return dev->size;
}

int bdrv_curl_ioctl(bd_dev *dev, void *, int code, void *arg, int64_t)
{
    return bd_basic_ioctl(dev, code, arg, "bd_type=curl");
}

int bdrv_curl_exit(void)
{
    std::lock_guard<std::mutex> g(g_curl_init_lock);
    if (g_curl_inited) curl_global_cleanup();
    g_curl_inited = false;
    return 0;
}

const bd_drv bd_curl_desc = {
    .id = BD_DRV_CURL, .plugin = nullptr, .name = "curl",
    .bdrv_probe = bdrv_curl_probe, .bdrv_open = bdrv_curl_open, .bdrv_close = bdrv_curl_close,
    .bdrv_read = url_read_file, .bdrv_readz = nullptr, .bdrv_write = bdrv_curl_write, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_curl_size, .bdrv_ioctl = bdrv_curl_ioctl, .bdrv_exit = bdrv_curl_exit,
};

}  // namespace

int curl_url_proto(const char *url)
{
    const proto_row *p = url ? proto_of(url) : nullptr;
    return p ? p->bit : -1;
}

const bd_drv *bd_curl_drv(void)
{
    return &bd_curl_desc;
}
