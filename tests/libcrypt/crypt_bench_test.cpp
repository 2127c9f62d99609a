// Throughput of the XTS pass and the sector cipher object, for a look by
// hand (disabled by default; run with --gtest_also_run_disabled_tests
// --gtest_filter='*CryptBench*'). QV_CRYPT_BENCH_MB sets the amount per run
// (default 512 MiB). It prints figures and asserts nothing about time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include "crypt_test_util.h"

using namespace crypt_test;

namespace {

// Best of three runs of fn over mb MiB; MB/s (10^6 bytes).
double best_rate(size_t bytes_per_run, const std::function<void()> &fn)
{
    double best = 1e30;
    for (int trial = 0; trial < 3; trial++) {
        auto t0 = std::chrono::steady_clock::now();
        fn();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return (double)bytes_per_run / 1e6 / best;
}

}  // namespace

TEST(CryptBench, DISABLED_Throughput)
{
    const char *env = getenv("QV_CRYPT_BENCH_MB");
    size_t mb = env ? (size_t)atoi(env) : 512;
    if (mb == 0) mb = 512;
    const size_t total = mb << 20;
    std::mt19937_64 rng(1);
    const bytes key = random_bytes(rng, 32);

    for (const cipher_path &path : cipher_paths()) {
        path_guard g(path);
        const size_t amount = path.table ? total / 16 : total;
        uint8_t area[CIPHER_KEY_AREA_SIZE];
        ASSERT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), area), 0);
        // One thread, 16 KiB per pass, the buffer staying in the cache.
        bytes blk = random_bytes(rng, 16384);
        for (int dec = 0; dec < 2; dec++) {
            double r = best_rate(amount, [&] {
                for (size_t done = 0, u = 0; done < amount; done += blk.size(), u += 32)
                    (dec ? xts_decrypt : xts_encrypt)(blk.data(), (int64_t)blk.size(), u, CIPHER_ID_AES, area);
            });
            printf("xts %-7s %-16s 1 thread, 16 KiB passes: %8.0f MB/s\n", dec ? "decrypt" : "encrypt", path.name, r);
        }
        // The object with a worker per processor, 4 MiB calls.
        bs_ptr obj = open_aes(key);
        bytes big = random_bytes(rng, 4 << 20);
        double r = best_rate(amount, [&] {
            for (size_t done = 0; done < amount; done += big.size())
                cipher_bs_encrypt(obj.get(), (int64_t)done, big.data(), (int64_t)big.size());
        });
        printf("crypt_bs encrypt %-16s %d threads, 4 MiB calls: %8.0f MB/s\n", path.name, obj->nthreads, r);
    }
}
