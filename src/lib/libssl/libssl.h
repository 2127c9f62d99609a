// The TLS client of the networking layer, over mbedTLS: one shared client
// configuration for the process (entropy, CTR-DRBG, TLS 1.2 as the lowest
// version, the server certificate required and verified against the trust
// store of net_ca_file), created on first use and freed at the layer's end;
// per connection a session over the connection's own deadline-bound socket
// reads and writes, so every handshake and record transfer keeps the
// connection's time budget and stop checks.
//
// A trust store that does not load (missing, unreadable, not one
// certificate in it) fails every TLS open; there is no unverified mode.
// The session always carries the server name: mbedTLS skips the name check
// when none was set.
//
// Sessions are used by one thread at a time, like their connections; the
// shared configuration is created and freed under one lock, so two threads
// opening their first TLS connections together make one.
#pragma once

#include <cstdint>

#include "libnet.h"

#define SSL_CLI_TAG "sslcli"
#define ssl_log(level, ...) log2_printf(NULL, (level), SSL_CLI_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// The CTR-DRBG personalisation text: QV_SSL_PERS, else this (10 bytes).
#define SSL_CLI_PERS_DEFAULT "ssl_client"
const char *ssl_cli_pers(void);

struct ssl_cli_conf;
struct ssl_cli_session;

// Creates the shared configuration when there is none; a failure is
// logged and leaves none (the next TLS open tries again). Answers 0.
int libssl_init(void);
// Frees the shared configuration; safe to call again.
void libssl_exit(void);
// A configuration of its own, or NULL (logged).
ssl_cli_conf *ssl_cli_conf_new(void);
void ssl_cli_conf_free(ssl_cli_conf *conf);

// A TLS session over c's connected socket checking the server against
// host (conf NULL: the shared configuration, created when missing). On
// success c's read and write hooks are the session's loops. NULL on
// failure with *err -52 when the peer closed the connection during the
// handshake (worth one retry on a new connection), -1 for any other
// handshake failure, untouched when no configuration or session could be
// set up.
ssl_cli_session *ssl_cli_connect2(ssl_cli_conf *conf, net_conn *c, const char *host, int *err);
// The same with the shared configuration: the networking layer's hook.
void *ssl_cli_connect(net_conn *c, const char *host, int *err);
// Sends close_notify (unless the session already ended) and frees it.
int ssl_cli_close(ssl_cli_session *s);
// The negotiated version and ciphersuite names ("TLSv1.2", "TLS-ECDHE-...").
const char *ssl_cli_version(const ssl_cli_session *s);
const char *ssl_cli_suite(const ssl_cli_session *s);

// The connection's read and write hooks (net_set_procs): n bytes, fewer
// when the time budget passed (c->err holds -40) or the transport closed
// (c->eof set), or -1: a failure (c->err says which when it was the
// transport's, -70 for a stop) or the peer's close_notify.
int64_t ssl_recv_proc(net_conn *c, void *buf, int64_t n);
int64_t ssl_send_proc(net_conn *c, void *buf, int64_t n);

// The session's transport (ctx: the session): net_sock_read and
// net_sock_write on its connection, in mbedTLS's terms: a closed transport
// reads 0, a deadline that passed with nothing moved asks to be called
// again (MBEDTLS_ERR_SSL_WANT_READ or _WANT_WRITE), a failure is -1. What
// the socket already holds is taken in one receive (mbedTLS reads each
// record in two) and handed out from the session.
int net_sock_recv_bio(void *ctx, unsigned char *buf, size_t len);
int net_sock_send_bio(void *ctx, const unsigned char *buf, size_t len);

// Fills the networking layer's TLS seam (g_net_ssl_hooks) with this
// library; programs and tests that open TLS URLs call it at start.
void libssl_install(void);
