// Test helpers for the byte counter and the fill writer: an in-memory
// source with scripted short reads, failures and an end, a counter guard,
// a plainly written byte count and a python3 oracle for counts texts.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cmd_output.h"
#include "pal.h"

using bcount_arr = std::array<uint64_t, 256>;

inline bcount_arr plain_count(const std::string &data)
{
    bcount_arr c{};
    for (unsigned char ch : data) c[ch]++;
    return c;
}

inline bcount_arr counts_of(const file_bcount *ctx)
{
    bcount_arr c{};
    for (int i = 0; i < 256; i++) c[i] = ctx->counts[i];
    return c;
}

inline std::string random_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 g(seed);
    std::string s(n, '\0');
    for (auto &ch : s) ch = (char)(g() & 0xFF);
    return s;
}

// Mostly one value with a sprinkle of others: the worst case for a naive
// counting loop, and a check that neighbouring equal bytes are all counted.
inline std::string skewed_bytes(size_t n, uint64_t seed)
{
    std::mt19937_64 g(seed);
    std::string s(n, 'A');
    for (auto &ch : s) {
        uint64_t r = g();
        if ((r & 15) == 0) ch = (char)(r >> 8);
        else if ((r & 15) == 1) ch = 0;
    }
    return s;
}

// A source in memory. Reads may be cut to max_read bytes, fail at a given
// offset, and see the data end at its length.
struct mem_source {
    std::string data;
    int64_t max_read = 0;        // 0: no limit
    int64_t fail_at = -1;        // a read covering this offset fails
    int fail_code = -254;
    std::mutex mu;
    std::vector<std::pair<int64_t, int64_t>> reads;  // offset, length asked

    static int64_t read(void *src, void *buf, int64_t len, int64_t off)
    {
        auto *s = (mem_source *)src;
        std::lock_guard<std::mutex> g(s->mu);
        s->reads.emplace_back(off, len);
        if (s->fail_at >= 0 && off <= s->fail_at && s->fail_at < off + len) return -1;
        if (off >= (int64_t)s->data.size()) return 0;
        int64_t n = std::min<int64_t>(len, (int64_t)s->data.size() - off);
        if (s->max_read > 0) n = std::min(n, s->max_read);
        memcpy(buf, s->data.data() + off, (size_t)n);
        return n;
    }
    static int vperror(void *src, pl_err *err)
    {
        auto *s = (mem_source *)src;
        PL_ERR_SET(err, s->fail_code, "mem_source failed at %lld", (long long)s->fail_at);
        return 0;
    }
};

struct bcount_closer {
    void operator()(file_bcount *c) const { file_bcount_close(c); }
};
using bcount_ptr = std::unique_ptr<file_bcount, bcount_closer>;

// mode: 0 (false) one consumer thread, 1 (true) the pool, 2 the pool with
// tasks that read their own blocks; 3 and 4 every range on the calling
// thread, made without and with a pool. Modes 0 to 2 keep their threads
// for short ranges too.
enum { BCOUNT_LOOP, BCOUNT_POOL, BCOUNT_POOL_MT, BCOUNT_WHOLE, BCOUNT_WHOLE_POOL };

inline void set_counter_mode(file_bcount_param &p, int mode)
{
    p.parallel = mode == BCOUNT_POOL || mode == BCOUNT_POOL_MT || mode == BCOUNT_WHOLE_POOL;
    p.read_mt = mode == BCOUNT_POOL_MT;
    p.whole_max = mode >= BCOUNT_WHOLE ? INT64_MAX : -1;
}

inline bcount_ptr open_mem_counter(mem_source &src, int mode, uint64_t chunk, pl_err *err,
                                   const char *saved = "")
{
    file_bcount_param p{};
    p.source = &src;
    p.read = mem_source::read;
    p.vperror = mem_source::vperror;
    p.chunk = chunk;
    set_counter_mode(p, mode);
    p.ctx = saved;
    return bcount_ptr(file_bcount_open(&p, err));
}

inline std::string ctx_text(file_bcount *ctx)
{
    char buf[FILE_BCOUNT_CTX_SIZE];
    if (file_bcount_get_ctx(ctx, buf, sizeof buf) != 0) return "<error>";
    return buf;
}

// Runs a python3 snippet with the given arguments and answers its stdout.
inline std::string python_out(const std::string &script, const std::string &args)
{
    return cmd_output("/usr/bin/python3 -c '" + script + "' " + args);
}

// The counts texts of whole files, one line each, computed by python3 (one
// run for all: the interpreter is slow to start).
inline std::vector<std::string> python_counts_texts(const std::vector<std::string> &paths)
{
    static const char script[] =
        "import sys\n"
        "for p in sys.argv[1:]:\n"
        "    d = open(p, \"rb\").read()\n"
        "    c = [d.count(bytes([v])) for v in range(256)]\n"
        "    print(\",\".join(\"%x\" % n for n in c))\n";
    std::string args;
    for (const auto &p : paths) args += " \"" + p + "\"";
    std::string out = python_out(script, args);
    std::vector<std::string> lines;
    size_t pos = 0, nl;
    while ((nl = out.find('\n', pos)) != std::string::npos) {
        lines.push_back(out.substr(pos, nl - pos));
        pos = nl + 1;
    }
    if (lines.size() != paths.size()) lines.assign(paths.size(), out);
    return lines;
}
