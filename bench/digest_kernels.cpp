// Digest block functions against OpenSSL's, in one process and taking turns,
// so that other load on the machine hits both alike. Each figure is the best
// of many 1 MiB runs (load only ever slows a run down). Prints, asserts
// nothing. Not part of the CMake build; built by hand against a release
// build's libraries:
//   b=build/release/src/lib
//   g++ -O2 -std=gnu++20 -Isrc/lib/libpal -Isrc/lib/liblog -Isrc/lib/libconf bench/digest_kernels.cpp
//       $b/libpal/libpal.a $b/liblog/liblog.a $b/libpal/libpal.a -lcrypto -lpthread -o build/digest_kernels
//   build/digest_kernels [runs] [algo...]
// Besides the 1 MiB figures it prints SHA-512 per update size (1-16 blocks,
// as a stream of small writes gives) for each extension mask.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pal.h"

namespace {

struct algo {
    const char *name;
    void (*run)(const uint8_t *p, size_t len, size_t piece);  // one whole digest of p in pieces
};

template <typename CTX, typename LT, void (*INIT)(CTX *), void (*UPD)(CTX *, const void *, LT),
          void (*FIN)(CTX *, uint8_t *)>
void run_own(const uint8_t *p, size_t len, size_t piece)
{
    CTX c;
    INIT(&c);
    for (size_t off = 0; off < len; off += piece) UPD(&c, p + off, (LT)std::min(piece, len - off));
    uint8_t out[64];
    FIN(&c, out);
}

const algo own[] = {
    {"md5", run_own<pl_md5_ctx, uint32_t, pl_md5_init, pl_md5_update, pl_md5_final>},
    {"sha1", run_own<pl_sha1_ctx, uint32_t, pl_sha1_init, pl_sha1_update, pl_sha1_final>},
    {"sha256", run_own<pl_sha256_ctx, uint32_t, pl_sha256_init, pl_sha256_update, pl_sha256_final>},
    {"sha512", run_own<pl_sha512_ctx, uint64_t, pl_sha512_init, pl_sha512_update, pl_sha512_final>},
    {"sm3", run_own<pl_sm3_ctx, uint64_t, pl_sm3_init, pl_sm3_update, pl_sm3_final>},
};

void run_ossl(const EVP_MD *md, EVP_MD_CTX *ctx, const uint8_t *p, size_t len, size_t piece)
{
    EVP_DigestInit_ex(ctx, md, NULL);
    for (size_t off = 0; off < len; off += piece) EVP_DigestUpdate(ctx, p + off, std::min(piece, len - off));
    uint8_t out[64];
    unsigned n;
    EVP_DigestFinal_ex(ctx, out, &n);
}

double secs(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv)
{
    int runs = argc > 1 ? atoi(argv[1]) : 200;
    if (runs < 1) runs = 200;
    std::vector<std::string> want(argv + std::min(argc, 2), argv + argc);
    std::vector<uint8_t> buf(1 << 20);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (uint8_t)(i * 131 + (i >> 9) + (i >> 13) * 7);
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    const double mb = (double)buf.size() / 1e6;

    printf("extensions in use: 0x%x\n", pl_hash_hw_active());
    for (const algo &a : own) {
        if (!want.empty() && std::find(want.begin(), want.end(), a.name) == want.end()) continue;
        const EVP_MD *md = EVP_get_digestbyname(a.name);
        double t_own = 1e30, t_ossl = 1e30;
        for (int r = 0; r < runs; r++) {
            auto t0 = std::chrono::steady_clock::now();
            a.run(buf.data(), buf.size(), buf.size());
            t_own = std::min(t_own, secs(t0));
            if (md == NULL) continue;
            t0 = std::chrono::steady_clock::now();
            run_ossl(md, ctx, buf.data(), buf.size(), buf.size());
            t_ossl = std::min(t_ossl, secs(t0));
        }
        if (md != NULL)
            printf("%-7s %7.0f MB/s   openssl %7.0f MB/s   time ratio %.3f\n", a.name, mb / t_own, mb / t_ossl,
                   t_own / t_ossl);
        else
            printf("%-7s %7.0f MB/s\n", a.name, mb / t_own);
    }

    if (!want.empty() && std::find(want.begin(), want.end(), "sha512") == want.end()) return 0;
    const int was = pl_hash_hw_active();
    printf("sha512 by update size (MB/s):\n%-8s", "blocks");
    for (int mask : {0, PL_HASH_HW_AVX, PL_HASH_HW_ALL}) printf(" %8s", mask == 0 ? "portable" : mask == PL_HASH_HW_AVX ? "avx" : "all");
    printf("\n");
    for (size_t blocks : {1, 2, 3, 4, 5, 8, 16}) {
        printf("%-8zu", blocks);
        for (int mask : {0, PL_HASH_HW_AVX, PL_HASH_HW_ALL}) {
            pl_hash_hw_allow(mask);
            double t = 1e30;
            for (int r = 0; r < runs / 4 + 1; r++) {
                auto t0 = std::chrono::steady_clock::now();
                own[3].run(buf.data(), buf.size() / 4, 128 * blocks);
                t = std::min(t, secs(t0));
            }
            printf(" %8.0f", mb / 4 / t);
        }
        printf("\n");
    }
    pl_hash_hw_allow(was);
    EVP_MD_CTX_free(ctx);
    return 0;
}
