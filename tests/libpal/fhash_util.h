// Test helpers for the range hasher: a source in memory whose reads can be
// cut short, fail or run a hook, and independent oracles for what the
// hasher must answer: one-shot digests of the whole data, and per-block
// digests folded by the combiner's rule (byte sums, CRC-8 of each sum)
// written here from the rule itself.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "digest_algos.h"
#include "pal.h"

namespace fhash_test {

// One row of the canonical order: the digest adapter that serves it (row i
// and row i + 6 share the algorithm).
inline const digest_algo &algo_of(int row)
{
    return digest_algos()[(size_t)(row % FILE_HASH_WHOLE_COUNT)];
}

inline std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)gen();
    return v;
}

// CRC-8, polynomial 0x07, initial 0, MSB first, bit by bit.
inline uint8_t crc8_bits(const uint8_t *p, size_t n)
{
    uint8_t c = 0;
    for (size_t i = 0; i < n; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (uint8_t)((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    }
    return c;
}

struct range {
    uint64_t off, len;
};

// Blocks as the hasher cuts them: bs bytes from the start of every range,
// the last block of a range possibly short.
inline std::vector<std::vector<std::string>> block_digests(int row, const std::vector<uint8_t> &data,
                                                           const std::vector<range> &ranges, uint64_t bs)
{
    const digest_algo &a = algo_of(row);
    std::vector<std::vector<std::string>> out;
    for (const range &r : ranges) {
        std::vector<std::string> list;
        uint64_t end = std::min<uint64_t>(r.off + r.len, data.size());
        for (uint64_t p = r.off; p < end; p += bs) {
            uint64_t n = std::min(bs, end - p);
            list.push_back(digest_calc_hex(a, data.data() + p, n));
        }
        out.push_back(list);
    }
    return out;
}

inline std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> v;
    for (size_t i = 0; i + 1 < h.size(); i += 2) v.push_back((uint8_t)std::stoul(h.substr(i, 2), nullptr, 16));
    return v;
}

// The fold of every block digest of every range.
inline std::string fold_hex(int row, const std::vector<uint8_t> &data, const std::vector<range> &ranges, uint64_t bs)
{
    size_t len = algo_of(row).len;
    std::vector<uint32_t> sum(len, 0);
    for (const auto &list : block_digests(row, data, ranges, bs))
        for (const auto &h : list) {
            auto d = unhex(h);
            for (size_t i = 0; i < len; i++) sum[i] += d[i];
        }
    std::vector<uint8_t> out(len);
    for (size_t i = 0; i < len; i++) {
        const uint8_t le[4] = {(uint8_t)sum[i], (uint8_t)(sum[i] >> 8), (uint8_t)(sum[i] >> 16),
                               (uint8_t)(sum[i] >> 24)};
        out[i] = crc8_bits(le, 4);
    }
    return digest_hex(out.data(), len);
}

inline std::string whole_hex(int row, const std::vector<uint8_t> &data)
{
    return digest_calc_hex(algo_of(row), data.data(), data.size());
}

// A source in memory behind the hasher's read and vperror hooks.
struct mem_source {
    std::vector<uint8_t> data;
    uint64_t max_chunk = 0;       // > 0: no read delivers more (short reads)
    bool random_chunks = false;   // reads deliver 1 .. max_chunk bytes at random
    int64_t fail_at = -1;         // a read touching this offset fails
    int fail_code = -254;         // what vperror reports for it (0: nothing)
    bool overread = false;        // answers one byte more than asked
    uint64_t max_end = 0;         // highest offset + length asked so far
    uint64_t reads = 0;
    std::function<void(int64_t off, int64_t len)> hook;
    std::mt19937 gen{7};

    static int64_t read(void *src, void *buf, int64_t len, int64_t off)
    {
        auto *s = (mem_source *)src;
        s->reads++;
        s->max_end = std::max<uint64_t>(s->max_end, (uint64_t)(off + len));
        if (s->hook) s->hook(off, len);
        if (s->fail_at >= 0 && off <= s->fail_at && s->fail_at < off + len) return -1;
        if (s->overread) return len + 1;
        if ((uint64_t)off >= s->data.size()) return 0;
        int64_t n = std::min<int64_t>(len, (int64_t)s->data.size() - off);
        if (s->max_chunk) {
            int64_t cap = (int64_t)s->max_chunk;
            if (s->random_chunks) cap = 1 + (int64_t)(s->gen() % s->max_chunk);
            n = std::min(n, cap);
        }
        memcpy(buf, s->data.data() + off, (size_t)n);
        return n;
    }
    static int vperror(void *src, pl_err *err)
    {
        auto *s = (mem_source *)src;
        if (s->fail_code) PL_ERR_SET(err, s->fail_code, "read failed at %lld", (long long)s->fail_at);
        return 0;
    }
};

struct hasher_closer {
    void operator()(file_hash *h) const { file_hash_close(h); }
};
using hasher_ptr = std::unique_ptr<file_hash, hasher_closer>;

struct pool_closer {
    void operator()(thread_pool *p) const { thread_ctx_exit(p); }
};
using pool_ptr = std::unique_ptr<thread_pool, pool_closer>;

// A pipe: offsets are ignored, every byte is given once, in chunks of
// 1 .. max_chunk bytes at random.
struct pipe_source {
    std::vector<uint8_t> data;
    size_t at = 0;
    size_t max_chunk;
    std::mt19937 gen;
    pipe_source(size_t max_chunk_, unsigned seed) : max_chunk(max_chunk_), gen(seed) {}

    static int64_t read(void *src, void *buf, int64_t len, int64_t)
    {
        auto *s = (pipe_source *)src;
        size_t n = std::min<size_t>({(size_t)len, s->data.size() - s->at, 1 + (size_t)(s->gen() % s->max_chunk)});
        memcpy(buf, s->data.data() + s->at, n);
        s->at += n;
        return (int64_t)n;
    }
    static int vperror(void *, pl_err *) { return 0; }
};

inline pool_ptr make_pool(int n, const char *name = "fhash_test_pool")
{
    thread_pool_param p{};
    p.nthreads = n;
    p.name = name;
    return pool_ptr(thread_pool_init(&p));
}

inline file_hash_param mem_param(mem_source *src, uint32_t modes, uint64_t bs, int32_t bs_count = 0)
{
    file_hash_param p{};
    p.modes = modes;
    p.source = src;
    p.read = mem_source::read;
    p.vperror = mem_source::vperror;
    p.size_limit = (int64_t)src->data.size();
    p.bs = bs;
    p.bs_count = bs_count;
    // The threaded paths, whose hand-overs these tests are about, even for
    // short ranges; hash_paths() adds the calling thread's.
    p.whole_max = -1;
    return p;
}

// The ways a range is hashed, for behaviour that must hold on each: the
// consumer thread, the pool, and short ranges read whole and hashed on
// the calling thread (whole-stream and per-block modes alike).
struct hash_path {
    const char *name;
    uint8_t parallel;
    int64_t whole_max;
};

inline const std::vector<hash_path> &hash_paths()
{
    static const std::vector<hash_path> v = {
        {"consumer thread", 0, -1},
        {"pool", 1, -1},
        {"calling thread", 0, INT64_MAX},
        {"calling thread, pool modes", 1, INT64_MAX},
    };
    return v;
}

inline std::string final_hex(file_hash *h, int row)
{
    uint8_t out[FILE_HASH_MAX_DIGEST];
    if (file_hash_final(h, file_hash_modes[row].bit, out, sizeof out) != 0) return "final failed";
    return digest_hex(out, file_hash_modes[row].len);
}

inline std::string get_ctx(file_hash *h)
{
    std::vector<char> buf(16384);
    file_hash_get_ctx(h, buf.data(), buf.size());
    return buf.data();
}

inline std::string get_record(file_hash *h, size_t size = 1 << 20)
{
    std::vector<char> buf(size);
    file_hash_get_record(h, buf.data(), buf.size());
    return buf.data();
}

// The ranges an engine step makes: step bytes each, the last one cut at the
// data's end (none for empty data).
inline std::vector<range> steps(uint64_t size, uint64_t step)
{
    std::vector<range> r;
    for (uint64_t p = 0; p < size; p += step) r.push_back({p, std::min(step, size - p)});
    return r;
}

}  // namespace fhash_test
