// Inside the TLS client: the records behind the public handles.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include "libnet.h"

// mbedtls_strerror's text of an error.
#define SSL_CLI_ERR_TEXT_SIZE 512

struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;  // the trust store
};

// Bytes taken from the socket ahead of what mbedTLS asked for.
#define SSL_CLI_AHEAD_SIZE (64 * 1024)

struct ssl_cli_session {
    mbedtls_ssl_context ssl;
    net_conn *c;  // the transport
    // Non-zero once a read or write answered anything but data or "call
    // again": the library forbids using the context after that, so later
    // calls fail with this status and the close sends no close_notify.
    int ended;
    // mbedTLS asks for a record's 5-byte header and then for its body, two
    // reads per record; what the socket already holds is taken in one
    // receive and handed out from here.
    uint32_t ahead_pos, ahead_len;
    unsigned char ahead[SSL_CLI_AHEAD_SIZE];
};

// The shared configuration, created when missing; NULL when it cannot be.
ssl_cli_conf *ssl_cli_conf_shared(void);
