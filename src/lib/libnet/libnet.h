// The networking layer: turns a URL (tcp, tcps, http, https, qvp, qvps,
// and net://mem for a memory buffer) into a connected byte stream, directly
// or through an HTTP CONNECT, SOCKS4/4a or SOCKS5 proxy, and moves whole
// buffers over it against a deadline. A stop request (the connection's
// stop flag, the caller's abort hooks) ends a connect within 200 ms, a read
// within 300 ms and a write within 500 ms. The proxy choice (a proxy URL,
// a named section of the proxy file, http_proxy) serves the URL driver too.
//
// A connection is used by one thread at a time; another thread may only
// set its stop flag or the abort hooks' stop word. No locks.
//
// Secrets: no log line or message holds a password, a proxy credential or
// a URL other than its display form (url_safe_hide_fmt).
#pragma once

#include <atomic>
#include <cstdint>

#include "pal.h"

#define NET_TAG "net"
#define net_log(level, ...) log2_printf(NULL, (level), NET_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- proxy settings -----------------------------------------------------------------
enum conf_proxy_id : uint32_t {
    CONF_PROXY_NONE = 0,
    CONF_PROXY_HTTP = 1,
    CONF_PROXY_SOCKS4 = 2,
    CONF_PROXY_SOCKS5 = 3,
};

#define CONF_PROXY_PROTO_SIZE 32
#define CONF_PROXY_HOST_SIZE 1024
#define CONF_PROXY_USER_SIZE 4096
#define CONF_PROXY_PWD_SIZE 4096
// The longest `proxy` and `proxy_url` item a URL may carry, and the
// longest pwd text of a proxy file section.
#define CONF_PROXY_TEXT_MAX 255

struct conf_proxy {
    uint32_t id;  // conf_proxy_id
    char proto[CONF_PROXY_PROTO_SIZE];
    char host[CONF_PROXY_HOST_SIZE];
    uint32_t port;
    char user[CONF_PROXY_USER_SIZE];
    char pwd[CONF_PROXY_PWD_SIZE];  // plain bytes after decoding
};

// The proxy for a connection, in this order: a non-empty proxy URL, else
// a non-empty proxy name (a section of the file named by QV_PROXY_FILE),
// else the http_proxy variable. 0 with out filled, 1 when there is none
// (out untouched), -1 with err filled.
int conf_proxy_get(const char *proxy_url, const char *proxy_name, conf_proxy *out, pl_err *err);
// Section name of the ini file path into out; url (URL_MAX_LEN bytes) gets
// the proxy as a URL text, for display only (it holds the user and the
// password, percent-escaped). err may be NULL. 0 or -1.
int conf_proxy_load(const char *path, const char *name, conf_proxy *out, char *url, pl_err *err);
// "http" 1, "socks4" 2, "socks5" 3 (exact); -1, err filled when given.
int conf_proxy_2_id(const char *proto, pl_err *err);

// ---- connections ----------------------------------------------------------------------
enum net_type : int32_t {
    NET_TCP_TYPE = 0,  // TLS when a session is set
    NET_SSL_TYPE = 1,  // treated as NET_TCP_TYPE
    NET_STDIO_TYPE = 2,
    NET_PIPE_SRV_TYPE = 3,
    NET_PIPE_CLI_TYPE = 4,
    NET_SERIAL_TYPE = 5,
    NET_MEM_TYPE = 6,  // a memory buffer (net://mem)
};

struct net_conn;
struct net_mem;
// The TLS session's receive and send loops: the bytes moved (fewer when
// the time budget ran out), or -1.
typedef int64_t (*net_io_proc)(net_conn *c, void *buf, int64_t n);

// Owned by its user, zeroed before the first open. The user sets
// timeout_ms (0: the URL's read_timeout) and abort before net_open3.
struct net_conn {
    int32_t type;             // net_type
    union {
        os_socket sock;       // TCP
        net_mem *mem;         // memory
    };
    void *ssl;                // TLS session, or NULL
    int32_t timeout_ms;       // deadline of each read or write call
    pl_err err;               // the last read or write failure
    uint8_t eof;              // the peer closed: reads and writes fail at once
    std::atomic<uint32_t> stop;  // non-zero: reads and writes end with -70
    net_abort_ops *abort;     // the caller's, or NULL
    net_io_proc read_proc;    // TLS hooks (net_set_procs)
    net_io_proc write_proc;
};

struct net_open_opts {
    int32_t connect_timeout_ms;
    uint32_t sock_buf_size;  // both directions; 0 leaves the system's
    conf_proxy proxy;        // id 0: direct (net_open3 fills it from the URL)
    net_abort_ops *abort;
};

// URL text into a connection. opts NULL: the URL's connect_timeout and the
// connection's abort hooks. 0, or -1 with err filled; a NULL err is a fatal
// assert.
int net_open3(net_conn *c, const char *url, net_open_opts *opts, pl_err *err);
// n bytes, fewer when the deadline passed, the wait failed or the peer
// closed (c->err says which), or -1. A write of 0 bytes answers 0.
int64_t net_read(net_conn *c, void *buf, int64_t n);
int64_t net_write(net_conn *c, const void *buf, int64_t n);
int64_t net_sock_read(net_conn *c, void *buf, int64_t n);
int64_t net_sock_write(net_conn *c, const void *buf, int64_t n);
// Clears the stop and end-of-stream flags, closes the TLS session, then
// the socket, or frees the memory buffer. Answers 0; closing twice is fine.
int net_close(net_conn *c);
void net_reset_flags(net_conn *c);
void net_set_procs(net_conn *c, net_io_proc read_proc, net_io_proc write_proc);
int64_t net_ssl_read_proc(net_conn *c, void *buf, int64_t n);
int64_t net_ssl_write_proc(net_conn *c, const void *buf, int64_t n);

// ---- TCP connect --------------------------------------------------------------------------
// A connected non-blocking socket with no-delay (through opts' proxy when
// its id is not 0), or 0 with err filled.
os_socket sock_tcp_connect(const char *host, int port, net_open_opts *opts, pl_err *err);
// Shuts both directions down, then closes.
void sock_tcp_close(os_socket sock);

// ---- proxy handshakes -----------------------------------------------------------------------
// Connects to opts' proxy and tunnels to host:port; the socket, or 0 with
// err filled. opts' proxy id is restored on every path.
os_socket proxy_tcp_connect(const char *host, int port, net_open_opts *opts, pl_err *err);
int proxy_http_init(net_conn *c, const char *host, int port, const conf_proxy *proxy, pl_err *err);
int proxy_sock4_init(net_conn *c, const char *host, int port, const conf_proxy *proxy, pl_err *err);
int proxy_sock5_init(net_conn *c, const char *host, int port, const conf_proxy *proxy, pl_err *err);

// ---- TLS seam and the layer's end -------------------------------------------------------------
// Filled by the TLS library before the first TLS open; while connect is
// NULL every TLS scheme fails with "ssl connection failed".
struct net_ssl_hooks {
    // A session over c's connected socket (with c's deadline and stop
    // checks) checking the server against host; it installs its receive and
    // send loops with net_set_procs. NULL on failure with *err -52 (the
    // peer closed during the handshake: worth one retry) or -1.
    void *(*connect)(net_conn *c, const char *host, int *err);
    // Sends close_notify and frees the session.
    void (*close)(void *session);
    // Frees the shared TLS configuration; safe to call again.
    void (*exit)(void);
};
extern net_ssl_hooks g_net_ssl_hooks;

// The trust store every TLS client of the program verifies servers
// against: the PEM file named by QV_CA_FILE, else the system bundle.
#define NET_CA_FILE_DEFAULT "/etc/ssl/certs/ca-certificates.crt"
const char *net_ca_file(void);

// Ends the layer: the TLS configuration, then the socket environment.
// Safe to call more than once.
void libnet_exit(void);
void sock_env_exit(void);
