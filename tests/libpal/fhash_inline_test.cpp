// XXH3 alone over a source of positioned reads is hashed on the range's
// own thread, each block read a piece at a time. These tests run ranges
// through that path after clean reads, short reads, a failure in any piece
// of a block, a source that ends inside a block and a broken reader, and
// expect the digest of exactly the bytes before the failing block (an
// independent one-shot digest), the range answers the consumer path gives
// for the same source, and a retry that completes the whole digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fhash_util.h"
#include "log_capture.h"
#include "pal.h"

using namespace fhash_test;

namespace {

constexpr uint64_t BS = 1 << 20;        // several pieces per block
constexpr int32_t BS_COUNT = 2;
constexpr int ROW_XXH3 = 5;

struct range_answer {
    int rc;
    uint64_t last_len;
    int code;
    bool operator==(const range_answer &o) const
    {
        return rc == o.rc && last_len == o.last_len && code == o.code;
    }
};

struct outcome {
    std::vector<range_answer> ranges;
    std::string digest;   // final
    uint64_t max_read = 0;
};

struct source_setup {
    size_t size;
    int64_t fail_at;
    uint64_t max_chunk;
    bool overread;
};

// Hashes the data range by range (engine steps of BS x BS_COUNT); a failed
// range ends the run, as the engine would stop to retry it.
outcome run(const std::vector<uint8_t> &data, const source_setup &s, bool positioned)
{
    outcome out;
    mem_source src;
    src.data = data;
    src.fail_at = s.fail_at;
    src.max_chunk = s.max_chunk;
    src.overread = s.overread;
    src.hook = [&](int64_t, int64_t len) { out.max_read = std::max<uint64_t>(out.max_read, (uint64_t)len); };
    pl_err err{};
    file_hash_param p = mem_param(&src, FILE_HASH_XXH3, BS, BS_COUNT);
    // The inline path takes blocks smaller than the read cache (2 MiB by
    // default); the consumer path gets a cache of one block.
    if (!positioned) p.cache_size = BS;
    p.parallel_reads = positioned ? 1 : 0;
    log_capture quiet;
    hasher_ptr h(file_hash_open(&p, &err));
    if (!h) return out;
    for (const range &r : steps(data.size(), BS * BS_COUNT)) {
        err = pl_err{};
        int rc = file_hash_cal(h.get(), (int64_t)r.off, r.len);
        out.ranges.push_back({rc, file_hash_last_len(h.get()), err.code});
        if (rc != 0) break;
    }
    out.digest = final_hex(h.get(), ROW_XXH3);
    return out;
}

}  // namespace

TEST(FhashInline, SameAnswersAsTheConsumerPath)
{
    const size_t size = 3 * BS + 333333;
    const auto data = random_bytes(size, 91);
    struct row {
        const char *name;
        source_setup s;
        uint64_t hashed;  // bytes the digest covers afterwards
        bool as_consumer; // the consumer path answers the same (its read
                          // cache reads ahead, so a failure a block ahead
                          // fails it earlier after short reads)
    };
    const row rows[] = {
        {"clean", {size, -1, 0, false}, size, true},
        {"short reads", {size, -1, 100003, false}, size, true},
        {"fail in the first piece of block 0", {size, 1000, 0, false}, 0, true},
        {"fail in a later piece of block 1", {size, (int64_t)(BS + 300000), 0, false}, BS, true},
        {"fail at the first byte of block 2", {size, (int64_t)(2 * BS), 0, false}, 2 * BS, true},
        {"fail in the last piece of the short block", {size, (int64_t)(size - 10), 0, false}, 3 * BS, true},
        {"fail after short reads", {size, (int64_t)(BS + 900000), 70001, false}, BS, false},
        {"reader answers more than asked", {size, -1, 0, true}, 0, true},
        {"one byte", {1, -1, 0, false}, 1, true},
        {"exactly one block", {BS, -1, 0, false}, BS, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> d(data.begin(), data.begin() + (long)r.s.size);
        const outcome in = run(d, r.s, true);
        const outcome cons = run(d, r.s, false);
        ASSERT_FALSE(in.ranges.empty());
        EXPECT_LE(in.max_read, (uint64_t)256 * 1024) << "the inline path reads pieces";
        if (r.s.size > BS) {
            EXPECT_GT(cons.max_read, (uint64_t)256 * 1024) << "the consumer path reads blocks";
        }
        if (r.as_consumer) {
            EXPECT_EQ(in.ranges, cons.ranges);
            EXPECT_EQ(in.digest, cons.digest);
        }
        EXPECT_EQ(in.ranges.back().last_len, r.hashed % (BS * BS_COUNT));
        EXPECT_EQ(in.digest, digest_calc_hex(algo_of(ROW_XXH3), d.data(), r.hashed));
        const bool failed = r.s.fail_at >= 0 || r.s.overread;
        EXPECT_EQ(in.ranges.back().rc, failed ? -1 : 0);
        if (failed) {
            EXPECT_NE(in.ranges.back().code, 0);
        }
    }
}

// After a failed block the contexts hold the blocks before it, so the
// engine's retry from the failed block's start gives the whole digest.
TEST(FhashInline, RetryAfterAFailedBlockGivesTheWholeDigest)
{
    const size_t size = 2 * BS + 4097;
    const auto data = random_bytes(size, 92);
    mem_source src;
    src.data = data;
    src.fail_at = (int64_t)(BS + 600000);
    pl_err err{};
    file_hash_param p = mem_param(&src, FILE_HASH_XXH3, BS, 4);
    p.cache_size = BS;
    p.parallel_reads = 1;
    log_capture quiet;
    hasher_ptr h(file_hash_open(&p, &err));
    ASSERT_TRUE(h);
    ASSERT_EQ(file_hash_cal(h.get(), 0, size), -1);
    EXPECT_EQ(file_hash_last_len(h.get()), BS);
    src.fail_at = -1;
    ASSERT_EQ(file_hash_cal(h.get(), (int64_t)BS, size - BS), 0);
    EXPECT_EQ(file_hash_last_len(h.get()), size - BS);
    EXPECT_EQ(final_hex(h.get(), ROW_XXH3), whole_hex(ROW_XXH3, data));
}
