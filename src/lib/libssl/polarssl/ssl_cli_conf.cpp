// The shared client configuration: entropy source, CTR-DRBG seeded from it
// with the personalisation setting, TLS client defaults with TLS 1.2 as the
// lowest version (Debian's mbedTLS still enables 1.0 and 1.1), server
// authentication required against the trust store, and the hooks that make
// this library the networking layer's TLS.
#include <mbedtls/ctr_drbg.h>
#include <mbedtls/entropy.h>
#include <mbedtls/error.h>
#include <mbedtls/ssl.h>
#include <mbedtls/x509_crt.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "libssl.h"
#include "ssl_cli_impl.h"

namespace {

// Created by the first TLS open (or libssl_init) and freed by libssl_exit,
// both under the lock: two threads opening their first TLS connections at
// the same time make one configuration. Sessions only read it.
std::mutex g_conf_lock;
std::atomic<ssl_cli_conf *> g_conf{nullptr};

// The PEM file of net_ca_file, with at least one certificate in it.
// Anything less fails: no setting ever means "verify nothing".
bool load_trust_store(mbedtls_x509_crt *ca)
{
    const char *path = net_ca_file();
    // mbedTLS sizes a folder as a file of 2^63 bytes and asks for that much
    // memory; only a file is handed over.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
        ssl_log(LOG2_ERR, "trust store [%s] not loaded: not a file\n", path);
        return false;
    }
    int rc = mbedtls_x509_crt_parse_file(ca, path);
    if (rc < 0) {
        char text[SSL_CLI_ERR_TEXT_SIZE];
        mbedtls_strerror(rc, text, sizeof text);
        ssl_log(LOG2_ERR, "trust store [%s] not loaded: -0x%04X %s\n", path, (unsigned)-rc, text);
        return false;
    }
    if (ca->version == 0) {
        ssl_log(LOG2_ERR, "trust store [%s] holds no certificate\n", path);
        return false;
    }
    if (rc > 0) ssl_log(LOG2_WARN, "trust store [%s]: %d certificates could not be read and are left out\n", path, rc);
    return true;
}

}  // namespace

const char *ssl_cli_pers(void)
{
    const char *v = getenv("QV_SSL_PERS");
    return v && *v ? v : SSL_CLI_PERS_DEFAULT;
}

void ssl_cli_conf_free(ssl_cli_conf *conf)
{
    if (!conf) return;
    mbedtls_ssl_config_free(&conf->conf);
    mbedtls_x509_crt_free(&conf->ca);
    mbedtls_ctr_drbg_free(&conf->drbg);
    mbedtls_entropy_free(&conf->entropy);
    os_free(conf);
}

ssl_cli_conf *ssl_cli_conf_new(void)
{
    ssl_log(LOG2_VERB, "==>\n");
    auto *conf = static_cast<ssl_cli_conf *>(os_zalloc(sizeof(ssl_cli_conf)));
    if (!conf) return nullptr;
    mbedtls_ssl_config_init(&conf->conf);
    mbedtls_ctr_drbg_init(&conf->drbg);
    mbedtls_entropy_init(&conf->entropy);
    mbedtls_x509_crt_init(&conf->ca);

    const char *pers = ssl_cli_pers();
    if (mbedtls_ctr_drbg_seed(&conf->drbg, mbedtls_entropy_func, &conf->entropy,
                              reinterpret_cast<const unsigned char *>(pers), strlen(pers)) != 0) {
        ssl_log(LOG2_ERR, "mbedtls_ctr_drbg_seed failed\n");
        ssl_cli_conf_free(conf);
        return nullptr;
    }
    if (mbedtls_ssl_config_defaults(&conf->conf, MBEDTLS_SSL_IS_CLIENT, MBEDTLS_SSL_TRANSPORT_STREAM,
                                    MBEDTLS_SSL_PRESET_DEFAULT) != 0) {
        ssl_log(LOG2_ERR, "mbedtls_ssl_config_defaults failed\n");
        ssl_cli_conf_free(conf);
        return nullptr;
    }
    mbedtls_ssl_conf_ciphersuites(&conf->conf, mbedtls_ssl_list_ciphersuites());
    mbedtls_ssl_conf_min_version(&conf->conf, MBEDTLS_SSL_MAJOR_VERSION_3, MBEDTLS_SSL_MINOR_VERSION_3);
    mbedtls_ssl_conf_rng(&conf->conf, mbedtls_ctr_drbg_random, &conf->drbg);
    mbedtls_ssl_conf_authmode(&conf->conf, MBEDTLS_SSL_VERIFY_REQUIRED);
    if (!load_trust_store(&conf->ca)) {
        ssl_cli_conf_free(conf);
        return nullptr;
    }
    mbedtls_ssl_conf_ca_chain(&conf->conf, &conf->ca, nullptr);
    return conf;
}

int libssl_init(void)
{
    std::lock_guard<std::mutex> g(g_conf_lock);
    if (g_conf.load()) return 0;
    ssl_cli_conf *conf = ssl_cli_conf_new();
    if (!conf) ssl_log(LOG2_ERR, "ssl_cli_conf_new failed\n");
    g_conf.store(conf);
    return 0;
}

void libssl_exit(void)
{
    std::lock_guard<std::mutex> g(g_conf_lock);
    ssl_cli_conf_free(g_conf.exchange(nullptr));
}

ssl_cli_conf *ssl_cli_conf_shared(void)
{
    ssl_cli_conf *conf = g_conf.load();
    if (conf) return conf;
    libssl_init();
    return g_conf.load();
}

void libssl_install(void)
{
    g_net_ssl_hooks.connect = ssl_cli_connect;
    g_net_ssl_hooks.close = [](void *s) { ssl_cli_close(static_cast<ssl_cli_session *>(s)); };
    g_net_ssl_hooks.exit = libssl_exit;
}
