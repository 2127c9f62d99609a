// Sessions: the handshake over a connected socket, the receive and send
// loops the connection's net_read and net_write call, and the close.
//
// The transport callbacks are the connection's own deadline-bound reads and
// writes, so each transport read or write of the handshake and of later
// records is bound by the connection's time budget and stop checks. They
// tell mbedTLS a closed transport (0) from a deadline that passed with
// nothing moved ("call again"), so a timed-out receive answers what came
// and the session stays usable, while a closed one is never read again.
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "libssl.h"
#include "ssl_cli_impl.h"

namespace {

void set_code_err(pl_err *err, int code)
{
    PL_ERR_SET(err, code, "%s", verr2str(code));
}

void free_session(ssl_cli_session *s)
{
    mbedtls_ssl_free(&s->ssl);
    os_free(s);
}

size_t clamp_len(int64_t n)
{
    return n > INT_MAX ? (size_t)INT_MAX : (size_t)n;
}

// Whether a read or write call may go on: the connection's end of stream
// and a session that ended both fail at once.
bool session_usable(net_conn *c, ssl_cli_session *s)
{
    if (c->eof) {
        set_code_err(&c->err, -452);
        return false;
    }
    if (s->ended) {
        set_code_err(&c->err, s->ended);
        return false;
    }
    return true;
}

// A failed mbedTLS call ends the session. A transport failure (-1) left its
// reason in the connection's parcel already; the library's own errors put
// their text there.
void end_session(net_conn *c, ssl_cli_session *s, int rc, const char *what)
{
    if (rc == MBEDTLS_ERR_SSL_PEER_CLOSE_NOTIFY) {
        c->eof = 1;
        s->ended = -452;
        set_code_err(&c->err, -452);
        return;
    }
    s->ended = -1;
    if (rc == -1) {
        if (c->err.code != 0) s->ended = c->err.code;
        return;
    }
    char text[SSL_CLI_ERR_TEXT_SIZE];
    mbedtls_strerror(rc, text, sizeof text);
    PL_ERR_SET(&c->err, -1, "%s failed: %s", what, text);
}

}  // namespace

int net_sock_recv_bio(void *ctx, unsigned char *buf, size_t len)
{
    auto *s = static_cast<ssl_cli_session *>(ctx);
    net_conn *c = s->c;
    if (s->ahead_pos == s->ahead_len && !c->eof && len < SSL_CLI_AHEAD_SIZE) {
        // Only what is there now; an empty socket and its end are the
        // deadline-bound read's to wait for and to tell apart. An error is
        // reported here: the system reports a reset only once.
        errno = 0;
        int r = os_socket_recv(c->sock, s->ahead, SSL_CLI_AHEAD_SIZE);
        if (r > 0) {
            s->ahead_pos = 0;
            s->ahead_len = (uint32_t)r;
        } else if (r < 0) {
            int e = errno;
            ssl_log(LOG2_VERB, "socket_recv error [%d] [%s]\n", e, os_errno_str());
            int code = os_verr_get(e);
            PL_ERR_SET(&c->err, code, "%s", verr2str(code));
            return -1;
        }
    }
    if (s->ahead_pos < s->ahead_len) {
        size_t n = s->ahead_len - s->ahead_pos;
        if (n > len) n = len;
        memcpy(buf, s->ahead + s->ahead_pos, n);
        s->ahead_pos += (uint32_t)n;
        return (int)n;
    }
    if (c->eof) return 0;
    int64_t r = net_sock_read(c, buf, (int64_t)(len > INT_MAX ? INT_MAX : len));
    if (r < 0) return -1;
    if (r > 0) return (int)r;
    if (c->eof) return 0;
    return c->err.code == -40 ? MBEDTLS_ERR_SSL_WANT_READ : -1;
}

int net_sock_send_bio(void *ctx, const unsigned char *buf, size_t len)
{
    net_conn *c = static_cast<ssl_cli_session *>(ctx)->c;
    int64_t r = net_sock_write(c, buf, (int64_t)(len > INT_MAX ? INT_MAX : len));
    if (r < 0) return -1;
    if (r > 0) return (int)r;
    // Never 0: mbedTLS would take it for a completed write.
    if (c->eof) return -1;
    return c->err.code == -40 ? MBEDTLS_ERR_SSL_WANT_WRITE : -1;
}

ssl_cli_session *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *c, const char *host, int *err)
{
    chk_assert_ret(c && err, nullptr);
    if (!conf) conf = ssl_cli_conf_shared();
    if (!conf) return nullptr;
    auto *s = static_cast<ssl_cli_session *>(os_zalloc(sizeof(ssl_cli_session)));
    if (!s) return nullptr;
    mbedtls_ssl_init(&s->ssl);
    if (mbedtls_ssl_setup(&s->ssl, &conf->conf) != 0) {
        ssl_log(LOG2_ERR, "mbedtls_ssl_setup failed\n");
        free_session(s);
        return nullptr;
    }
    // Without a server name mbedTLS accepts a certificate for any name.
    if (!host || !*host || mbedtls_ssl_set_hostname(&s->ssl, host) != 0) {
        ssl_log(LOG2_ERR, "mbedtls_ssl_set_hostname failed\n");
        free_session(s);
        *err = -1;
        return nullptr;
    }
    s->c = c;
    mbedtls_ssl_set_bio(&s->ssl, s, net_sock_send_bio, net_sock_recv_bio, nullptr);
    int rc = mbedtls_ssl_handshake(&s->ssl);
    if (rc != 0) {
        *err = rc == MBEDTLS_ERR_SSL_CONN_EOF ? -52 : -1;
        char text[SSL_CLI_ERR_TEXT_SIZE];
        mbedtls_strerror(rc, text, sizeof text);
        ssl_log(LOG2_DBG, "mbedtls_ssl_handshake eno=%d err=[%s]\n", rc, text);
        uint32_t flags = mbedtls_ssl_get_verify_result(&s->ssl);
        if (rc == MBEDTLS_ERR_X509_CERT_VERIFY_FAILED && flags != 0 && flags != (uint32_t)-1) {
            char why[SSL_CLI_ERR_TEXT_SIZE];
            if (mbedtls_x509_crt_verify_info(why, sizeof why, "server certificate: ", flags) > 0)
                ssl_log(LOG2_DBG, "%s", why);
        }
        free_session(s);
        return nullptr;
    }
    net_set_procs(c, ssl_recv_proc, ssl_send_proc);
    return s;
}

void *ssl_cli_connect(net_conn *c, const char *host, int *err)
{
    return ssl_cli_connect2(nullptr, c, host, err);
}

int ssl_cli_close(ssl_cli_session *s)
{
    if (!s) return 0;
    if (!s->ended) mbedtls_ssl_close_notify(&s->ssl);
    free_session(s);
    return 0;
}

const char *ssl_cli_version(const ssl_cli_session *s)
{
    return s ? mbedtls_ssl_get_version(&s->ssl) : "";
}

const char *ssl_cli_suite(const ssl_cli_session *s)
{
    return s ? mbedtls_ssl_get_ciphersuite(&s->ssl) : "";
}

int64_t ssl_recv_proc(net_conn *c, void *buf, int64_t n)
{
    auto *s = static_cast<ssl_cli_session *>(c ? c->ssl : nullptr);
    chk_assert_ret(s && (buf || n == 0) && n >= 0, -1);
    if (!session_usable(c, s)) return -1;
    int64_t start = os_clock_ms();
    int64_t got = 0;
    while (got < n) {
        int r = mbedtls_ssl_read(&s->ssl, static_cast<unsigned char *>(buf) + got, clamp_len(n - got));
        if (r > 0) {
            got += r;
        } else if (r == 0) {
            // The transport closed without close_notify; the library
            // forbids another call on this context.
            s->ended = -452;
            c->eof = 1;
            return got;
        } else if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
            ssl_log(LOG2_VERB, "mbedtls_ssl_read = %d\n", r);
            end_session(c, s, r, "mbedtls_ssl_read");
            return -1;
        }
        if (got < n && os_clock_ms() - start >= c->timeout_ms) {
            set_code_err(&c->err, -40);
            return got;
        }
    }
    return got;
}

int64_t ssl_send_proc(net_conn *c, void *buf, int64_t n)
{
    auto *s = static_cast<ssl_cli_session *>(c ? c->ssl : nullptr);
    chk_assert_ret(s && (buf || n == 0) && n >= 0, -1);
    if (!session_usable(c, s)) return -1;
    int64_t start = os_clock_ms();
    int64_t sent = 0;
    while (sent < n) {
        int r = mbedtls_ssl_write(&s->ssl, static_cast<const unsigned char *>(buf) + sent, clamp_len(n - sent));
        if (r > 0) {
            sent += r;
        } else if (r != MBEDTLS_ERR_SSL_WANT_READ && r != MBEDTLS_ERR_SSL_WANT_WRITE) {
            ssl_log(LOG2_VERB, "mbedtls_ssl_write = %d\n", r);
            end_session(c, s, r, "mbedtls_ssl_write");
            return -1;
        }
        // A record cut short by the deadline stays queued in the session; it
        // goes out first when the caller sends the same bytes again.
        if (sent < n && os_clock_ms() - start >= c->timeout_ms) {
            set_code_err(&c->err, -40);
            return sent;
        }
    }
    return sent;
}
