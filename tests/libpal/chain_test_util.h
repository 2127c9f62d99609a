// Test helpers for the extent chain: a device in memory that records the
// plain transfers and chained requests it is given, can answer canned
// replies and fail or fall short on a chosen call; a chain that frees
// itself; byte helpers for little-endian golden buffers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "pal.h"

using bytes = std::vector<uint8_t>;

// Little-endian pieces for spelling out expected buffers by hand.
inline void le32(bytes &b, uint32_t v)
{
    for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
inline void le64(bytes &b, uint64_t v)
{
    for (int i = 0; i < 8; i++) b.push_back((uint8_t)(v >> (8 * i)));
}
inline void fill(bytes &b, size_t n, uint8_t v)
{
    b.insert(b.end(), n, v);
}
inline bytes pattern(size_t n, uint8_t seed)
{
    bytes b(n);
    for (size_t i = 0; i < n; i++) b[i] = (uint8_t)(seed + i * 7 + (i >> 8));
    return b;
}

struct fake_dev {
    bytes data;                                   // the device's contents
    std::vector<bytes> reqs;                      // chained requests, as sent
    std::vector<std::pair<int64_t, int64_t>> plain;  // plain transfers (offset, length)
    std::deque<bytes> replies;                    // canned chained replies, used first
    int calls = 0;                                // every transfer, plain or chained
    int fail_call = -1;                           // this call answers -5
    int short_call = -1;                          // this plain call moves half its length

    int next() { return calls++; }

    static int64_t mem_pread(void *h, void *buf, int64_t len, int64_t off)
    {
        auto *d = static_cast<fake_dev *>(h);
        if (off >= (int64_t)d->data.size()) return 0;
        int64_t n = std::min<int64_t>(len, (int64_t)d->data.size() - off);
        memcpy(buf, d->data.data() + off, (size_t)n);
        return n;
    }
    static int64_t mem_pwrite(void *h, const void *buf, int64_t len, int64_t off)
    {
        auto *d = static_cast<fake_dev *>(h);
        if ((int64_t)d->data.size() < off + len) d->data.resize((size_t)(off + len));
        memcpy(d->data.data() + off, buf, (size_t)len);
        return len;
    }
    static int mem_vperror(void *, pl_err *err)
    {
        PL_ERR_SET(err, -5, "fake device error");
        return 0;
    }

    static int64_t pread(void *dev, void *buf, int64_t len, int64_t off)
    {
        auto *d = static_cast<fake_dev *>(dev);
        int c = d->next();
        d->plain.emplace_back(off, len);
        if (c == d->fail_call) return -5;
        if (c == d->short_call) len /= 2;
        return mem_pread(dev, buf, len, off);
    }
    static int64_t pwrite(void *dev, void *buf, int64_t len, int64_t off)
    {
        auto *d = static_cast<fake_dev *>(dev);
        int c = d->next();
        d->plain.emplace_back(off, len);
        if (c == d->fail_call) return -5;
        if (c == d->short_call) len /= 2;
        return mem_pwrite(dev, buf, len, off);
    }
    static int64_t chained(void *dev, const void *req, int64_t req_len, void *reply, int64_t cap, bool rd)
    {
        auto *d = static_cast<fake_dev *>(dev);
        int c = d->next();
        d->reqs.emplace_back((const uint8_t *)req, (const uint8_t *)req + req_len);
        if (c == d->fail_call) return -5;
        if (!d->replies.empty()) {
            bytes r = d->replies.front();
            d->replies.pop_front();
            // A canned reply may claim more than the buffer holds: copy
            // what fits and answer the claimed length.
            if (!r.empty()) memcpy(reply, r.data(), std::min<size_t>(r.size(), (size_t)cap));
            return (int64_t)r.size();
        }
        static const file_chain_io io = {mem_pread, mem_pwrite, mem_vperror};
        return rd ? file_chain_cpread_buf(dev, &io, req, req_len, reply, cap, NULL)
                  : file_chain_cpwrite_buf(dev, &io, req, req_len, reply, cap, NULL);
    }
    static int64_t cpread(void *dev, const void *req, int64_t req_len, void *reply, int64_t cap)
    {
        return chained(dev, req, req_len, reply, cap, true);
    }
    static int64_t cpwrite(void *dev, const void *req, int64_t req_len, void *reply, int64_t cap)
    {
        return chained(dev, req, req_len, reply, cap, false);
    }
};

inline std::pair<int64_t, int64_t> plain_op(int64_t off, int64_t len)
{
    return {off, len};
}

// What the callbacks saw.
struct chain_probe {
    int progress_calls = 0;
    int stop_after = -1;  // progress answers 1 from this call on
    int errors = 0;
    std::string op;
    uint32_t is_read = 99;
    uint64_t fail_off = 0;
    int set_err = 0;      // stored into the chain's err by the error callback

    static int on_progress(file_chain *c, file_chain_side *)
    {
        auto *p = static_cast<chain_probe *>(c->user);
        int n = p->progress_calls++;
        return p->stop_after >= 0 && n >= p->stop_after ? 1 : 0;
    }
    static int on_error(file_chain *c, file_chain_side *s)
    {
        auto *p = static_cast<chain_probe *>(c->user);
        p->errors++;
        p->op = s->op ? s->op : "";
        p->is_read = s->is_read;
        p->fail_off = s->fail_off;
        if (p->set_err) c->err = p->set_err;
        return 0;
    }
};

// A chain on the fake device's functions, initialised, freed on scope exit.
struct test_chain {
    file_chain c{};
    chain_probe probe;
    explicit test_chain(uint64_t bufsize, bool two_sides = false, bool chained = false)
    {
        c.two_sides = two_sides;
        c.chain_rd = chained;
        c.chain_wr = chained;
        c.pread = fake_dev::pread;
        c.pwrite = fake_dev::pwrite;
        c.cpread = fake_dev::cpread;
        c.cpwrite = fake_dev::cpwrite;
        c.progress = chain_probe::on_progress;
        c.error = chain_probe::on_error;
        c.user = &probe;
        c.bufsize = bufsize;
        ok = file_chain_init(&c) == 0 && file_chain_begin(&c) == 0;
    }
    ~test_chain()
    {
        file_chain_end(&c);
        file_chain_exit(&c);
    }
    test_chain(const test_chain &) = delete;
    test_chain &operator=(const test_chain &) = delete;

    // Adds (offset, length) pairs and flushes.
    void add(std::initializer_list<std::pair<int32_t, int32_t>> exts)
    {
        for (auto &e : exts) file_chain_add_extent(&c, e.first, e.second);
        file_chain_add_extent(&c, 0, 0);
    }
    file_chain_extent *ext(file_chain_side *s, size_t i) { return (file_chain_extent *)s->extents->items[i]; }
    // The side's extent at chunk offset off, or NULL.
    file_chain_extent *at(file_chain_side *s, int32_t off)
    {
        for (uint64_t i = 0; i < s->extents->count; i++)
            if (ext(s, i)->offset == off) return ext(s, i);
        return nullptr;
    }
    bool ok = false;
};
