// The TLS client's side of bench/tls.
//   tls_bench recv PORT BYTES    net_open3 on tcps://127.0.0.1:PORT, one
//                                byte sent (the go-ahead: the server starts
//                                sending once it has it), then net_read in
//                                2 MiB calls until the server ends the
//                                stream; fails unless BYTES came; prints
//                                the CPU seconds it used (user + system)
//   tls_bench suite PORT         the same open; prints the negotiated
//                                version and ciphersuite
//   tls_bench cipher SUITE BYTES decrypts BYTES with the suite's record
//                                cipher in 16 KiB records (mbedTLS's own
//                                cipher layer, as the record layer calls
//                                it); prints seconds and GB/s
// The server is verified against QV_CA_FILE, as every TLS open is.
// Exit status 0 on success, 1 on any failure (with a line on stderr).
#include <mbedtls/cipher.h>
#include <mbedtls/ssl_ciphersuites.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "libssl.h"

namespace {

int open_tls(net_conn *c, const char *port)
{
    std::string url = std::string("tcps://127.0.0.1:") + port + "/?connect_timeout=10&read_timeout=120";
    pl_err err{};
    if (net_open3(c, url.c_str(), nullptr, &err) != 0) {
        fprintf(stderr, "tls_bench: open failed: %s\n", pl_err_msg(&err));
        return 1;
    }
    return 0;
}

int recv_all(const char *port, int64_t total)
{
    const int64_t chunk = 2 << 20;
    char *buf = static_cast<char *>(os_malloc_align((size_t)chunk, 4096));
    if (!buf) return 1;
    net_conn c{};
    int rc = open_tls(&c, port);
    if (rc == 0 && net_write(&c, "g", 1) != 1) {
        fprintf(stderr, "tls_bench: go-ahead not sent: %s\n", pl_err_msg(&c.err));
        rc = 1;
    }
    int64_t done = 0;
    while (rc == 0) {
        int64_t n = net_read(&c, buf, chunk);
        if (n < 0) {
            // the server's close_notify after the last byte ends the stream
            if (!c.eof) {
                fprintf(stderr, "tls_bench: read failed at %lld: %s\n", (long long)done, pl_err_msg(&c.err));
                rc = 1;
            }
            break;
        }
        done += n;
        if (n < chunk) {
            if (!c.eof) {
                fprintf(stderr, "tls_bench: short read at %lld: %s\n", (long long)done, pl_err_msg(&c.err));
                rc = 1;
            }
            break;
        }
    }
    if (rc == 0 && done != total) {
        fprintf(stderr, "tls_bench: got %lld bytes, not %lld\n", (long long)done, (long long)total);
        rc = 1;
    }
    net_close(&c);
    os_free_align(buf);
    struct rusage ru;
    if (rc == 0 && getrusage(RUSAGE_SELF, &ru) == 0)
        printf("%.4f\n", (double)(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                              (double)(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6);
    return rc;
}

int print_suite(const char *port)
{
    net_conn c{};
    if (open_tls(&c, port) != 0) return 1;
    auto *s = static_cast<ssl_cli_session *>(c.ssl);
    printf("%s %s\n", ssl_cli_version(s), ssl_cli_suite(s));
    net_close(&c);
    return 0;
}

int cipher_speed(const char *suite, int64_t total)
{
    const mbedtls_ssl_ciphersuite_t *cs = mbedtls_ssl_ciphersuite_from_string(suite);
    const mbedtls_cipher_info_t *info = cs ? mbedtls_cipher_info_from_type(cs->cipher) : nullptr;
    if (!info || (info->mode != MBEDTLS_MODE_GCM && info->mode != MBEDTLS_MODE_CHACHAPOLY &&
                  info->mode != MBEDTLS_MODE_CCM)) {
        fprintf(stderr, "tls_bench: no AEAD record cipher known for [%s]\n", suite);
        return 1;
    }
    mbedtls_cipher_context_t enc, dec;
    mbedtls_cipher_init(&enc);
    mbedtls_cipher_init(&dec);
    std::vector<unsigned char> key(32, 0x5a);
    const size_t rec = 16384, tag = 16;
    // the record layer's nonce and additional data (sequence number, type,
    // version, length)
    unsigned char iv[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    unsigned char ad[13] = {0, 0, 0, 0, 0, 0, 0, 1, 23, 3, 3, 0x40, 0};
    std::vector<unsigned char> plain(rec, 0xa5), sealed(rec + tag), out(rec);
    size_t olen = 0;
    if (mbedtls_cipher_setup(&enc, info) != 0 || mbedtls_cipher_setup(&dec, info) != 0 ||
        mbedtls_cipher_setkey(&enc, key.data(), (int)info->key_bitlen, MBEDTLS_ENCRYPT) != 0 ||
        mbedtls_cipher_setkey(&dec, key.data(), (int)info->key_bitlen, MBEDTLS_DECRYPT) != 0 ||
        mbedtls_cipher_auth_encrypt_ext(&enc, iv, sizeof iv, ad, sizeof ad, plain.data(), rec, sealed.data(),
                                        sealed.size(), &olen, tag) != 0) {
        fprintf(stderr, "tls_bench: cipher set-up failed\n");
        return 1;
    }
    int64_t records = (total + (int64_t)rec - 1) / (int64_t)rec;
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < records; i++) {
        if (mbedtls_cipher_auth_decrypt_ext(&dec, iv, sizeof iv, ad, sizeof ad, sealed.data(), olen, out.data(),
                                            out.size(), &olen, tag) != 0) {
            fprintf(stderr, "tls_bench: decrypt failed\n");
            return 1;
        }
        olen = rec + tag;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (memcmp(out.data(), plain.data(), rec) != 0) return 1;
    printf("%.4f %.3f\n", s, (double)records * (double)rec / s / 1e9);
    mbedtls_cipher_free(&enc);
    mbedtls_cipher_free(&dec);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    pl_init();
    log2_set_level(NULL, getenv("TLS_BENCH_VERB") ? LOG2_VERB : LOG2_ERR);
    libssl_install();
    int rc = 1;
    if (argc == 4 && strcmp(argv[1], "recv") == 0) rc = recv_all(argv[2], strtoll(argv[3], nullptr, 10));
    else if (argc == 3 && strcmp(argv[1], "suite") == 0) rc = print_suite(argv[2]);
    else if (argc == 4 && strcmp(argv[1], "cipher") == 0) rc = cipher_speed(argv[2], strtoll(argv[3], nullptr, 10));
    else fprintf(stderr, "usage: tls_bench recv PORT BYTES | suite PORT | cipher SUITE BYTES\n");
    libnet_exit();
    return rc;
}
