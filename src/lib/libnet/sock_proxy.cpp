// Proxy handshakes: connect to the proxy, then make its socket a tunnel
// to the target with HTTP CONNECT (Basic credentials), SOCKS4 or SOCKS4a,
// or SOCKS5 (RFC 1928) with user name and password (RFC 1929).
//
// Every request is built in one 4096-byte buffer; one that does not fit,
// and a SOCKS5 user, password or host name over 255 bytes (one length byte
// each), fails before anything is sent. Replies are read with exact counts
// through the connection, bounded by the connect time-out and ended by a
// stop request like any other wait, so the first byte left in the socket
// is the tunnel's. No line logged holds a credential, and buffers that
// held one are wiped.
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "libnet.h"

namespace {

constexpr size_t REQ_SIZE = 4096;
constexpr size_t SOCKS5_FIELD_MAX = 255;

// Wipes a buffer that held credentials when it goes.
struct wiped {
    void *p;
    size_t n;
    ~wiped() { explicit_bzero(p, n); }
};

int fail(pl_err *err, int code, const char *msg)
{
    PL_ERR_SET(err, code, "%s", msg);
    return code;
}

bool read_exact(net_conn *c, void *buf, int64_t n)
{
    return net_read(c, buf, n) == n;
}

// The rest of an HTTP reply's header block, one byte at a time, so that
// nothing of the tunnel is read. A line ends at LF after CR; the block
// ends at the next LF after such a line end, only CRs in between.
bool http_skip_headers(net_conn *c)
{
    int state = 0;  // 0 in a line, 1 after CR, 2 after a line end
    for (;;) {
        char b;
        if (net_read(c, &b, 1) != 1) return false;
        if (b == '\r') {
            if (state == 0) state = 1;
        } else if (b == '\n') {
            if (state == 2) return true;
            state = state == 1 ? 2 : 0;
        } else {
            state = 0;
        }
    }
}

const char *socks5_reply_text(int code)
{
    static const char *const texts[] = {
        nullptr,
        "General SOCKS server failure!",
        "Connection not allowed by ruleset!",
        "Network unreachable!",
        "Host unreachable!",
        "Connection refused!",
        "TTL (packet time to live) expired!",
        "SOCKS Command not supported!",
        "Address type not supported!",
    };
    return code > 0 && code < (int)(sizeof texts / sizeof texts[0]) ? texts[code] : nullptr;
}

}  // namespace

int proxy_http_init(net_conn *c, const char *host, int port, const conf_proxy *proxy, pl_err *err)
{
    net_log(LOG2_VERB, "==>\n");
    char req[REQ_SIZE];
    wiped w{req, sizeof req};
    char shown[REQ_SIZE];
    const char *fmt = str_is_ipv6(host) ? "CONNECT [%s]:%d HTTP/1.1\r\nHost: [%s]:%d\r\n"
                                        : "CONNECT %s:%d HTTP/1.1\r\nHost: %s:%d\r\n";
    int n = snprintf(req, sizeof req, fmt, host, port, host, port);
    if (n < 0 || (size_t)n >= sizeof req) return fail(err, -2, "proxy request longer than 4096 bytes");
    size_t len = (size_t)n;
    memcpy(shown, req, len + 1);
    if (proxy->user[0]) {
        static const char head[] = "Proxy-Authorization: Basic ";
        size_t ul = strlen(proxy->user), pl = strlen(proxy->pwd), cl = ul + 1 + pl;
        // the header, the Base64 text (NUL included), its CR LF and the empty line
        if (len + sizeof head - 1 + PL_BASE64_ENCODE_LEN(cl) + 4 > sizeof req)
            return fail(err, -2, "proxy request longer than 4096 bytes");
        char cred[CONF_PROXY_USER_SIZE + CONF_PROXY_PWD_SIZE];
        wiped wc{cred, sizeof cred};
        memcpy(cred, proxy->user, ul);
        cred[ul] = ':';
        memcpy(cred + ul + 1, proxy->pwd, pl);
        memcpy(req + len, head, sizeof head - 1);
        len += sizeof head - 1;
        int b = str_base64_encode(cred, cl, req + len, sizeof req - len);
        if (b < 0) return fail(err, -2, "proxy request longer than 4096 bytes");
        len += (size_t)b;
        memcpy(req + len, "\r\n", 2);
        len += 2;
        strcat_printf2(shown, sizeof shown, "Proxy-Authorization: <hidden>\r\n");
    }
    if (len + 3 > sizeof req) return fail(err, -2, "proxy request longer than 4096 bytes");
    memcpy(req + len, "\r\n", 3);
    len += 2;
    strcat_printf2(shown, sizeof shown, "\r\n");
    net_log(LOG2_VERB, "[%s]", shown);
    if (net_write(c, req, (int64_t)len) != (int64_t)len) return fail(err, -1, "proxy send error");

    char reply[13] = {};
    int64_t r = net_read(c, reply, 12);
    net_log(LOG2_VERB, "ret=%d\n", (int)r);
    if (r != 12) {
        net_log(LOG2_DBG, "net_read ret=%d !=12 error\n", (int)r);
        return fail(err, -1, "proxy recv len error");
    }
    if (reply[9] == '2') {
        net_log(LOG2_VERB, "read last...\n");
        if (!http_skip_headers(c)) return fail(err, -1, "proxy read return error");
        net_log(LOG2_DBG, "proxy init ok!!\n");
        return 0;
    }
    net_log(LOG2_DBG, "net_read [%s] buf[9]=%c !=2 error\n", reply, reply[9]);
    return fail(err, -1, reply[9] == '4' ? "proxy user or pwd error" : "proxy read return error");
}

int proxy_sock4_init(net_conn *c, const char *host, int port, const conf_proxy *proxy, pl_err *err)
{
    net_log(LOG2_VERB, "==>\n");
    // An IPv6 literal is refused by its text: under the IPv4 hint below it
    // would read as a name that does not resolve.
    if (str_is_ipv6(host)) return fail(err, -1, "SOCK4 does not support IPv6");
    os_ipaddr a;
    memset(&a, 0, sizeof a);
    os_ipaddr_family_set(&a, OS_IPADDR_IPV4);
    if (!os_addrinfo_addr(host, &a)) {
        PL_ERR_SET(err, -2, "addrinfo_addr %s error", host);
        return -2;
    }
    if (os_ipaddr_family(&a) != OS_IPADDR_IPV4) return fail(err, -1, "SOCK4 does not support IPv6");

    uint8_t req[REQ_SIZE];
    size_t ul = strlen(proxy->user), hl = strlen(host);
    bool socks4a = a.addr.ipv4[0] == 255 && a.addr.ipv4[1] == 255 && a.addr.ipv4[2] == 255 && a.addr.ipv4[3] == 255;
    size_t len = 8 + ul + 1 + (socks4a ? hl + 1 : 0);
    if (len > sizeof req) return fail(err, -2, "proxy request longer than 4096 bytes");
    req[0] = 4;
    req[1] = 1;
    req[2] = (uint8_t)(port >> 8);
    req[3] = (uint8_t)port;
    memcpy(req + 4, a.addr.ipv4, 4);
    uint32_t hostaddr;
    memcpy(&hostaddr, a.addr.ipv4, 4);
    net_log(LOG2_VERB, "hostaddr=%x\n", hostaddr);
    if (socks4a) {
        net_log(LOG2_VERB, "use socks4a\n");
        const uint8_t one[4] = {0, 0, 0, 1};
        memcpy(req + 4, one, 4);
    }
    memcpy(req + 8, proxy->user, ul + 1);
    if (socks4a) memcpy(req + 8 + ul + 1, host, hl + 1);
    if (net_write(c, req, (int64_t)len) != (int64_t)len) return fail(err, -1, "proxy send error");

    uint8_t reply[8] = {};
    int64_t r = net_read(c, reply, 8);
    if (r == 8 && reply[0] == 0 && reply[1] == 90) return 0;
    net_log(LOG2_DBG, "ret=%d error\n", (int)r);
    return fail(err, -1, "proxy read return error");
}

int proxy_sock5_init(net_conn *c, const char *host, int port, const conf_proxy *proxy, pl_err *err)
{
    net_log(LOG2_VERB, "=>\n");
    size_t ul = strlen(proxy->user), pl = strlen(proxy->pwd), hl = strlen(host);
    if (ul > SOCKS5_FIELD_MAX) return fail(err, -2, "socks5 user name longer than 255 bytes");
    if (pl > SOCKS5_FIELD_MAX) return fail(err, -2, "socks5 password longer than 255 bytes");

    // The request's address: a dotted IPv4 address, an IPv6 literal, or a
    // name the proxy resolves.
    uint8_t req[REQ_SIZE];
    size_t len = 0;
    req[len++] = 5;
    req[len++] = 1;
    req[len++] = 0;
    struct in_addr v4;
    os_ipv6addr v6;
    if (inet_aton(host, &v4)) {
        req[len++] = 1;
        memcpy(req + len, &v4, 4);
        len += 4;
    } else if (str_is_ipv6(host) && os_ipv6_cstr_set(&v6, host)) {
        req[len++] = 4;
        memcpy(req + len, v6.addr, 16);
        len += 16;
    } else {
        if (hl > SOCKS5_FIELD_MAX) return fail(err, -2, "socks5 host name longer than 255 bytes");
        req[len++] = 3;
        req[len++] = (uint8_t)hl;
        memcpy(req + len, host, hl);
        len += hl;
    }
    req[len++] = (uint8_t)(port >> 8);
    req[len++] = (uint8_t)port;

    const uint8_t hello_anon[3] = {5, 1, 0}, hello_login[4] = {5, 2, 0, 2};
    bool login = ul > 0;
    int64_t hl_len = login ? 4 : 3;
    if (net_write(c, login ? hello_login : hello_anon, hl_len) != hl_len) return fail(err, -1, "proxy send error");
    uint8_t b[4] = {};
    int64_t r = net_read(c, b, 2);
    int method = b[1];
    if (!login && method != 0) method = 0xFF;
    if (r != 2 || b[0] != 5 || method == 0xFF) {
        net_log(LOG2_DBG, "nrbytes=%d buf[0]=0x%x buf[1]=0x%x error\n", (int)r, b[0], b[1]);
        return fail(err, -2, "Proxy read return error");
    }
    if (method == 2) {
        uint8_t auth[3 + 2 * SOCKS5_FIELD_MAX];
        wiped w{auth, sizeof auth};
        size_t n = 0;
        auth[n++] = 1;
        auth[n++] = (uint8_t)ul;
        memcpy(auth + n, proxy->user, ul);
        n += ul;
        auth[n++] = (uint8_t)pl;
        memcpy(auth + n, proxy->pwd, pl);
        n += pl;
        if (net_write(c, auth, (int64_t)n) != (int64_t)n) return fail(err, -1, "proxy send error");
        memset(b, 0, sizeof b);
        if (net_read(c, b, 2) != 2 || b[1] != 0) return fail(err, -2, "Proxy password or user name error");
    }

    if (net_write(c, req, (int64_t)len) != (int64_t)len) return fail(err, -1, "proxy send error");
    memset(b, 0, sizeof b);
    r = net_read(c, b, 4);
    if (r != 4 || b[0] != 5 || b[1] != 0) {
        const char *text = socks5_reply_text(b[1]);
        if (text) PL_ERR_SET(err, -1, "%s", text);
        else PL_ERR_SET(err, -1, "proxy unkown error: %d", b[1]);
        return -1;
    }
    // The bound address and port, dropped; a type without a known length
    // leaves no way to find where the tunnel starts.
    uint8_t bound[255 + 2];
    int64_t want;
    if (b[3] == 1) {
        want = 6;
    } else if (b[3] == 4) {
        want = 18;
    } else if (b[3] == 3) {
        uint8_t n;
        if (!read_exact(c, &n, 1)) return fail(err, -1, "proxy read return error");
        want = (int64_t)n + 2;
    } else {
        return fail(err, -1, "proxy read return error");
    }
    if (!read_exact(c, bound, want)) return fail(err, -1, "proxy read return error");
    return 0;
}

os_socket proxy_tcp_connect(const char *host, int port, net_open_opts *opts, pl_err *err)
{
    chk_assert_ret(host && opts && err, 0);
    net_log(LOG2_VERB, "==>\n");
    // The inner connect goes to the proxy itself, directly.
    uint32_t id = opts->proxy.id;
    opts->proxy.id = CONF_PROXY_NONE;
    os_socket sock = sock_tcp_connect(opts->proxy.host, (int)opts->proxy.port, opts, err);
    opts->proxy.id = id;
    if (!sock) {
        net_log(LOG2_DBG, "connect proxy server %s:%d failed\n", opts->proxy.host, (int)opts->proxy.port);
        return 0;
    }
    net_log(LOG2_DBG, "connect proxy ip=%s port=%d ok!\n", opts->proxy.host, (int)opts->proxy.port);

    // The handshake's reads wait on the proxy like any other read: a stop
    // ends them, not the connect time-out.
    net_conn tmp{};
    tmp.type = NET_TCP_TYPE;
    tmp.sock = sock;
    tmp.timeout_ms = opts->connect_timeout_ms;
    tmp.abort = opts->abort;
    int rc;
    switch (id) {
    case CONF_PROXY_HTTP: rc = proxy_http_init(&tmp, host, port, &opts->proxy, err); break;
    case CONF_PROXY_SOCKS4: rc = proxy_sock4_init(&tmp, host, port, &opts->proxy, err); break;
    case CONF_PROXY_SOCKS5: rc = proxy_sock5_init(&tmp, host, port, &opts->proxy, err); break;
    default: PL_ERR_SET(err, -1, "Unsupported proxy type=%d", (int)id); rc = -1; break;
    }
    if (rc != 0) {
        // a stop is reported as one, not as the reply it cut short
        if (tmp.err.code == -70) PL_ERR_SET(err, -70, "%s", verr2str(-70));
        sock_tcp_close(sock);
        return 0;
    }
    return sock;
}
