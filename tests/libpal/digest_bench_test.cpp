// Throughput of the digests, for a look by hand (disabled by default; run
// with --gtest_also_run_disabled_tests --gtest_filter='*DigestBench*').
// QV_DIGEST_BENCH_MB sets the amount hashed per run (default 128 MiB).
// It prints figures and asserts nothing about time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "digest_algos.h"

TEST(DigestBench, DISABLED_Throughput)
{
    const char *env = getenv("QV_DIGEST_BENCH_MB");
    size_t mb = env ? (size_t)atoi(env) : 128;
    if (mb == 0) mb = 128;
    const size_t chunk = 1 << 20;  // the size a copy job hands over per update
    std::vector<uint8_t> buf(chunk);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = (uint8_t)(i * 131 + (i >> 9));

    digest_hw_guard guard;
    for (int hw : {PL_HASH_HW_ALL, PL_HASH_HW_AVX, 0}) {
        const int got = pl_hash_hw_allow(hw);
        if (hw != PL_HASH_HW_ALL && got != hw) continue;
        for (const auto &a : digest_algos()) {
            const std::string nm = a.name;
            if (hw != PL_HASH_HW_ALL && nm != "sha1" && nm != "sha256" && nm != "sha512") continue;
            // Best of three: other load on the machine only ever slows a run.
            double best = 1e30;
            for (int trial = 0; trial < 3; trial++) {
                void *c = a.make();
                auto t0 = std::chrono::steady_clock::now();
                for (size_t i = 0; i < mb; i++) a.update(c, buf.data(), buf.size());
                uint8_t out[64];
                a.final(c, out);
                best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                a.drop(c);
            }
            printf("%-8s %-9s %8.0f MB/s\n", a.name, hw == PL_HASH_HW_ALL ? "" : hw ? "avx" : "portable", (double)mb * chunk / 1e6 / best);
        }
    }
}
