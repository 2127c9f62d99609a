// Inside the TLS client: the records behind the public handles.
#pragma once

#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

// mbedtls_strerror's text of an error.
#define SSL_CLI_ERR_TEXT_SIZE 512

struct ssl_cli_conf {
    mbedtls_entropy_context entropy;
    mbedtls_ctr_drbg_context drbg;
    mbedtls_ssl_config conf;
    mbedtls_x509_crt ca;  // the trust store
};

struct ssl_cli_session {
    mbedtls_ssl_context ssl;
    // Non-zero once a read or write answered anything but data or "call
    // again": the library forbids using the context after that, so later
    // calls fail with this status and the close sends no close_notify.
    int ended;
};

// The shared configuration, created when missing; NULL when it cannot be.
ssl_cli_conf *ssl_cli_conf_shared(void);
