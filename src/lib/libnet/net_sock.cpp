// Connections: opening a URL (parse, proxy choice, connect, TLS), reads
// and writes of whole buffers against the connection's deadline, the
// memory transport and closing.
//
// A read or write call has one deadline, measured from its start however
// many slices it takes. Between slices it looks at the connection's stop
// flag and the caller's abort hooks, so a stop ends a read within 300 ms
// and a write within 500 ms; a write blocked by a peer that does not read
// is a stop's most common target, so writes poll the hooks as reads do.
#include <cerrno>
#include <cstring>

#include "libnet.h"

// Writes append; a write after a read empties the buffer first, so each
// exchange reads back what was written since the last one.
struct net_mem {
    mem_buf buf;
    // Never passes buf.len: mem_read advances it by at most what is left, and mem_write resets it
    // together with the length.
    uint64_t rpos;
    // Set by every accepted read, even one that returns 0 bytes; tells the next write to empty the
    // buffer first.
    uint8_t reading;
};

namespace {

constexpr int READ_SLICE_MS = 300;
constexpr int WRITE_SLICE_MS = 500;
constexpr uint64_t MEM_BUF_SIZE = 4096;

// Goes from the cheapest check to the dearest: the connection's own flag, the hooks' stop word,
// then the callback, which runs only when both are clear.
bool stop_requested(net_conn *c)
{
    if (c->stop.load()) return true;
    net_abort_ops *a = c->abort;
    if (!a) return false;
    if (a->stop.load()) return true;
    return a->callback && a->callback(a->user, c->timeout_ms);
}

void set_errno_err(pl_err *err)
{
    int code = os_verr_get(errno);
    PL_ERR_SET(err, code, "%s", verr2str(code));
}

void set_code_err(pl_err *err, int code)
{
    PL_ERR_SET(err, code, "%s", verr2str(code));
}

// The shorter of the two, except that a budget of 0 or less gives the full slice: 200 and 300 give
// 200, 15000 and 300 give 300, 0 and 300 give 300.
int slice_of(int budget, int slice)
{
    return budget > 0 && budget < slice ? budget : slice;
}

// A query item of at most CONF_PROXY_TEXT_MAX characters into out; false
// with err filled for a longer one: cutting or dropping it would connect
// without the proxy the user asked for.
bool proxy_item(const char *url, const char *key, char *out, size_t size, pl_err *err)
{
    // Sized for a whole URL so that an overlong item arrives uncut and the length test below can
    // see it.
    char raw[URL_MAX_LEN];
    url_get_query(url, key, "", raw, sizeof raw);
    if (strlen(raw) > CONF_PROXY_TEXT_MAX) {
        net_log(LOG2_ERR, "query item [%s] longer than %d characters\n", key, CONF_PROXY_TEXT_MAX);
        PL_ERR_SET(err, -2, "%s longer than %d characters", key, CONF_PROXY_TEXT_MAX);
        return false;
    }
    str_safecopy(out, size, raw);
    return true;
}

// proxy_url holds a plain URL ("://" in it) or the engine's URL-safe
// Base64 form of one, whose NUL came along.
bool proxy_url_decode(char *text, size_t size, pl_err *err)
{
    if (!text[0] || strstr(text, "://")) return true;
    // One byte more than the decoder is told about, which leaves room for the terminator at dec[n]
    // even when the output is full.
    char dec[CONF_PROXY_TEXT_MAX + 1];
    int n = str_base64_decode(text, dec, sizeof dec - 1);
    if (n < 0) {
        PL_ERR_SET(err, -2, "proxy_url is neither a URL nor the Base64 form of one");
        return false;
    }
    dec[n] = '\0';
    str_safecopy(text, size, dec);
    return true;
}

// Touches the connection only once both allocations have succeeded, so a failure leaves type and
// mem as they were.
int open_mem(net_conn *c)
{
    auto *m = static_cast<net_mem *>(os_zalloc(sizeof(net_mem)));
    if (!m) return -1;
    if (mem_buf_init(&m->buf, MEM_BUF_SIZE) != 0) {
        os_free(m);
        return -1;
    }
    c->type = NET_MEM_TYPE;
    c->mem = m;
    return 0;
}

int64_t mem_read(net_conn *c, void *buf, int64_t n)
{
    net_mem *m = c->mem;
    if (!m || n < 0) return -1;
    m->reading = 1;
    uint64_t left = m->buf.len - m->rpos;
    // With 10 bytes stored, rpos 6 and n 8, left is 4, so 4 bytes are copied and rpos becomes 10;
    // the next read answers 0 at once, without waiting.
    uint64_t take = (uint64_t)n < left ? (uint64_t)n : left;
    // Returning here also keeps a NULL buf, which net_read accepts for n 0, away from memcpy.
    if (take == 0) return 0;
    memcpy(buf, m->buf.data + m->rpos, take);
    m->rpos += take;
    return (int64_t)take;
}

int64_t mem_write(net_conn *c, const void *buf, int64_t n)
{
    net_mem *m = c->mem;
    if (!m || n < 0) return -1;
    if (m->reading) {
        // a write after a read starts a new exchange
        mem_buf_set_len(&m->buf, 0);
        // Must go back to 0 along with the length: the unsigned len - rpos in mem_read would
        // otherwise wrap to a huge count.
        m->rpos = 0;
        m->reading = 0;
    }
    if (mem_buf_append(&m->buf, buf, (uint64_t)n) != 0) {
        set_code_err(&c->err, -8);
        return -1;
    }
    return n;
}

}  // namespace

// Receives first and waits only when nothing came, then tries again until n bytes are in. A hard
// error or a stop answers -1 even if some bytes have already been stored in buf; a failed wait, a
// passed deadline or a close by the peer answers the count so far.
int64_t net_sock_read(net_conn *c, void *buf, int64_t n)
{
    int64_t start = os_clock_ms();
    if (c->eof) {
        set_code_err(&c->err, -452);
        return -1;
    }
    int64_t got = 0;
    bool readable = false;
    while (got < n) {
        // Cleared on each pass because the end-of-stream test below relies on errno telling about
        // this receive alone.
        errno = 0;
        int r = os_socket_recv(c->sock, static_cast<char *>(buf) + got, (size_t)(n - got));
        if (r > 0) {
            got += r;
            continue;
        }
        if (r < 0) {
            int e = errno;
            set_errno_err(&c->err);
            net_log(LOG2_VERB, "socket_recv error [%d] [%s]\n", e, os_errno_str());
            return -1;
        }
        // A receive of 0 bytes means the peer closed only if the last wait reported the socket
        // readable and errno stayed 0. On the first pass readable is false, so a 0 there leads to
        // a wait. Later calls fail with -452.
        if (readable && errno == 0) {
            c->eof = 1;
            return got;
        }
        if (stop_requested(c)) {
            errno = verr_2_posix(-70);
            set_code_err(&c->err, -70);
            return -1;
        }
        int w = os_socket_wait(c->sock, OS_SOCKET_READABLE, slice_of(c->timeout_ms, READ_SLICE_MS));
        if (w < 0) {
            int e = errno;
            set_errno_err(&c->err);
            net_log(LOG2_VERB, "socket_wait error [%d] [%s]\n", e, os_errno_str());
            return got;
        }
        // Looked at only after a wait, and slices are cut from the whole timeout, not from the
        // remainder: with 1000 ms and a silent peer the waits end near 300, 600, 900 and 1200 ms,
        // and the last one gives up.
        if (os_clock_ms() - start >= c->timeout_ms) {
            set_code_err(&c->err, -40);
            return got;
        }
        readable = (w & OS_SOCKET_READABLE) != 0;
    }
    return n;
}

// Mirrors net_sock_read with sends and longer slices: a send of 0 bytes right after the socket was
// reported writable, with errno still 0, marks the connection as ended. After a -1 the peer may
// already have received part of the buffer.
int64_t net_sock_write(net_conn *c, const void *buf, int64_t n)
{
    int64_t start = os_clock_ms();
    if (c->eof) {
        set_code_err(&c->err, -452);
        return -1;
    }
    int64_t sent = 0;
    bool writable = false;
    while (sent < n) {
        errno = 0;
        int r = os_socket_send(c->sock, static_cast<const char *>(buf) + sent, (size_t)(n - sent));
        if (r > 0) {
            sent += r;
            continue;
        }
        if (r < 0) {
            int e = errno;
            set_errno_err(&c->err);
            net_log(LOG2_VERB, "socket_send error [%d] [%s]\n", e, os_errno_str());
            return -1;
        }
        if (writable && errno == 0) {
            c->eof = 1;
            return sent;
        }
        if (stop_requested(c)) {
            errno = verr_2_posix(-70);
            set_code_err(&c->err, -70);
            return -1;
        }
        int w = os_socket_wait(c->sock, OS_SOCKET_WRITABLE, slice_of(c->timeout_ms, WRITE_SLICE_MS));
        if (w < 0) {
            int e = errno;
            set_errno_err(&c->err);
            net_log(LOG2_VERB, "socket_wait error [%d] [%s]\n", e, os_errno_str());
            return -1;
        }
        if (os_clock_ms() - start >= c->timeout_ms) {
            set_code_err(&c->err, -40);
            return sent;
        }
        writable = (w & OS_SOCKET_WRITABLE) != 0;
    }
    return n;
}

// The loops belong to one TLS session, so net_close and a failed handshake in net_open3 clear both
// again.
void net_set_procs(net_conn *c, net_io_proc read_proc, net_io_proc write_proc)
{
    c->read_proc = read_proc;
    c->write_proc = write_proc;
}

int64_t net_ssl_read_proc(net_conn *c, void *buf, int64_t n)
{
    // net_read comes here whenever c->ssl is set, so a session whose connect hook installed no
    // loops ends in this assert.
    if (!c->read_proc) pl_assert_failed("g_ssl_read_proc!=NULL", __FILE__, __LINE__, __func__);
    return c->read_proc(c, buf, n);
}

int64_t net_ssl_write_proc(net_conn *c, const void *buf, int64_t n)
{
    if (!c->write_proc) pl_assert_failed("g_ssl_write_proc!=NULL", __FILE__, __LINE__, __func__);
    // Both directions share one procedure type with a non-const buffer; the write loop must still
    // leave the bytes unchanged, since callers pass const data.
    return c->write_proc(c, const_cast<void *>(buf), n);
}

int64_t net_read(net_conn *c, void *buf, int64_t n)
{
    chk_assert_ret(c && (buf || n == 0) && n >= 0, -1);
    switch (c->type) {
    case NET_TCP_TYPE:
    case NET_SSL_TYPE:
        return c->ssl ? net_ssl_read_proc(c, buf, n) : net_sock_read(c, buf, n);
    case NET_MEM_TYPE:
        return mem_read(c, buf, n);
    default:
        set_code_err(&c->err, -37);
        return -1;
    }
}

int64_t net_write(net_conn *c, const void *buf, int64_t n)
{
    chk_assert_ret(c && (buf || n == 0) && n >= 0, -1);
    // An empty write never reaches the transport, so it succeeds even after end of stream and does
    // not start a new exchange on a memory connection.
    if (n == 0) return 0;
    switch (c->type) {
    case NET_TCP_TYPE:
    case NET_SSL_TYPE:
        return c->ssl ? net_ssl_write_proc(c, buf, n) : net_sock_write(c, buf, n);
    case NET_MEM_TYPE:
        return mem_write(c, buf, n);
    default:
        set_code_err(&c->err, -37);
        return -1;
    }
}

void net_reset_flags(net_conn *c)
{
    c->eof = 0;
    c->stop = 0;
}

int net_close(net_conn *c)
{
    chk_assert_ret(c, 0);
    net_reset_flags(c);
    // Handled apart because sock and mem share a union: the code below would take the buffer's
    // pointer for a socket.
    if (c->type == NET_MEM_TYPE) {
        if (c->mem) {
            mem_buf_exit(&c->mem->buf);
            os_free(c->mem);
        }
        c->mem = nullptr;
        return 0;
    }
    // The session goes before the socket because its close hook still sends close_notify over it.
    if (c->ssl) {
        if (g_net_ssl_hooks.close) g_net_ssl_hooks.close(c->ssl);
        c->ssl = nullptr;
    }
    c->read_proc = c->write_proc = nullptr;
    if (c->sock) sock_tcp_close(c->sock);
    c->sock = 0;
    return 0;
}

int net_open3(net_conn *c, const char *url, net_open_opts *opts, pl_err *errp)
{
    pl_assert(errp!=NULL);
    chk_assert_ret(c && url, -1);
    char shown[URL_MAX_LEN];
    char ubuf[URL_MAX_LEN];
    str_url u;
    if (url_parser(&u, ubuf, sizeof ubuf, url) != 0) {
        net_log(LOG2_ERR, "url [%s] syntax error\n", url_safe_hide_fmt(url, shown));
        PL_ERR_SET(errp, -2, "url syntax error");
        return -1;
    }
    c->ssl = nullptr;
    if (strcmp(u.scheme, "net") == 0 && strcmp(u.host, "mem") == 0) {
        if (open_mem(c) != 0) {
            set_code_err(errp, -8);
            return -1;
        }
        return 0;
    }
    // The URL counts in seconds, so the default of 15 becomes 15000 ms. The result stays in the
    // connection, and a later open with another URL keeps it unless the user sets it back to 0.
    if (c->timeout_ms == 0)
        c->timeout_ms = var_int_check(url_get_query_int(url, "read_timeout", 15), "read_timeout", 1, 600, 15) * 1000;
    if (!url_is_net(&u)) {
        net_log(LOG2_ERR, "unkouwn protocol [%s]\n", u.scheme);
        PL_ERR_SET(errp, -37, "unkouwn protocol");
        return -1;
    }
    net_open_opts local;
    if (!opts) {
        // Zeroing matters beyond tidiness: conf_proxy_get leaves the proxy untouched when there is
        // none, and id 0 is what makes the connect direct.
        memset(&local, 0, sizeof local);
        local.connect_timeout_ms =
            var_int_check(url_get_query_int(url, "connect_timeout", 6), "connect_timeout", 1, 600, 6) * 1000;
        local.abort = c->abort;
        opts = &local;
    }

    char proxy_name[CONF_PROXY_TEXT_MAX + 1], proxy_url[CONF_PROXY_TEXT_MAX + 1];
    if (!proxy_item(url, "proxy", proxy_name, sizeof proxy_name, errp) ||
        !proxy_item(url, "proxy_url", proxy_url, sizeof proxy_url, errp) ||
        !proxy_url_decode(proxy_url, sizeof proxy_url, errp))
        return -1;
    // Cleared so that a code of 0 after a failure shows that no reason was filled in, and the
    // generic message is used instead.
    errp->code = 0;
    if (conf_proxy_get(proxy_url, proxy_name, &opts->proxy, errp) < 0) {
        if (errp->code == 0) PL_ERR_SET(errp, -1, "proxy failed");
        net_log(LOG2_ERR, "conf_proxy_get [%s] error: %s", proxy_name, pl_err_msg(errp));
        return -1;
    }

    int port = url_get_port(&u);
    if (port == 0) {
        net_log(LOG2_ERR, "needs to specify the port");
        PL_ERR_SET(errp, -2, "needs to specify the port");
        return -1;
    }

    bool tls = url_is_ssl(&u);
    // At most two rounds: a -52 from the first handshake connects afresh, a second -52 falls
    // through to the final error.
    for (int attempt = 0;; attempt++) {
        c->type = NET_TCP_TYPE;
        c->sock = sock_tcp_connect(u.host, port, opts, errp);
        if (!c->sock) {
            net_log(LOG2_DBG, "tcp_connect %s error: %s\n", url_safe_hide_fmt(url, shown), pl_err_msg(errp));
            return -1;
        }
        if (!tls) return 0;
        // Preset to -1 so that a missing connect hook counts as a final failure, not as one worth
        // a retry.
        int ssl_err = -1;
        void *session = g_net_ssl_hooks.connect ? g_net_ssl_hooks.connect(c, u.host, &ssl_err) : nullptr;
        if (session) {
            c->ssl = session;
            return 0;
        }
        net_log(LOG2_DBG, "ssl_cli_connect failed");
        sock_tcp_close(c->sock);
        // Zeroed so that a later net_close does not close the same socket again.
        c->sock = 0;
        c->read_proc = c->write_proc = nullptr;
        if (ssl_err == -52 && attempt == 0) {
            net_log(LOG2_DBG, "ssl_cli_connect aggin ...");
            // The failed handshake may have set eof on this connection; left set, it would make
            // socket reads and writes of the second attempt fail with -452.
            net_reset_flags(c);
            continue;
        }
        PL_ERR_SET(errp, -1, "ssl connection failed");
        return -1;
    }
}
