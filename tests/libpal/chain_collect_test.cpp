// Extent chain collection: merging adjacent extents, the flush that sorts
// by length, both sides of a diff, the orderings, the lifecycle (begin,
// end, a new chunk) and the sides' pairing in the comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <tuple>
#include <vector>

#include "chain_test_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

using ext_list = std::vector<std::pair<int32_t, int32_t>>;  // (offset, length)

ext_list list_of(file_chain_side *s)
{
    ext_list out;
    for (uint64_t i = 0; i < s->extents->count; i++) {
        auto *e = (file_chain_extent *)s->extents->items[i];
        out.emplace_back(e->offset, e->length);
    }
    return out;
}

ext_list sorted(ext_list l)
{
    std::sort(l.begin(), l.end());
    return l;
}

TEST(ChainCollect, MergeTable)
{
    struct row {
        const char *name;
        ext_list added;
        ext_list want;  // as a set of extents (equal lengths sort in any order)
    };
    static const row rows[] = {
        {"adjacent merge, gap splits", {{0, 4096}, {4096, 4096}, {12288, 4096}}, {{0, 8192}, {12288, 4096}}},
        {"single", {{512, 100}}, {{512, 100}}},
        {"none", {}, {}},
        {"all adjacent", {{0, 1}, {1, 2}, {3, 3}, {6, 4}}, {{0, 10}}},
        {"overlap is not adjacency", {{0, 10}, {5, 10}}, {{0, 10}, {5, 10}}},
        {"back step is not adjacency", {{100, 10}, {90, 10}}, {{90, 10}, {100, 10}}},
        {"runs", {{0, 8}, {8, 8}, {32, 8}, {40, 8}, {48, 8}, {100, 1}}, {{0, 16}, {32, 24}, {100, 1}}},
        {"zero offset after others", {{64, 64}, {0, 64}}, {{0, 64}, {64, 64}}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        test_chain t(4096, true);
        ASSERT_TRUE(t.ok);
        for (auto &e : r.added) ASSERT_EQ(file_chain_add_extent(&t.c, e.first, e.second), 0);
        ASSERT_EQ(file_chain_add_extent(&t.c, 0, 0), 0);
        EXPECT_EQ(t.c.pend_len, 0);
        EXPECT_EQ(sorted(list_of(t.c.side1)), sorted(r.want));
        // A diff keeps the same extents on both sides, each with its own data.
        EXPECT_EQ(sorted(list_of(t.c.side2)), sorted(r.want));
        for (uint64_t i = 0; i < t.c.side1->extents->count; i++) {
            auto *a = t.ext(t.c.side1, i);
            auto *b = t.at(t.c.side2, a->offset);
            ASSERT_NE(b, nullptr);
            EXPECT_NE(a->data, b->data);
            EXPECT_EQ(a->got, 0);
            EXPECT_EQ(a->put, 0);
            // The data buffer holds the whole extent (the sanitizer checks).
            memset(a->data, 0xab, (size_t)a->length);
            memset(b->data, 0xcd, (size_t)b->length);
        }
    }
}

TEST(ChainCollect, FlushSortsShortestFirst)
{
    test_chain t(65536, true);
    ASSERT_TRUE(t.ok);
    t.add({{0, 8192}, {16384, 512}, {32768, 4096}, {40960, 1}});
    for (auto *s : {t.c.side1, t.c.side2}) {
        ext_list l = list_of(s);
        ASSERT_EQ(l.size(), 4u);
        EXPECT_EQ(l[0], std::make_pair(40960, 1));
        EXPECT_EQ(l[1], std::make_pair(16384, 512));
        EXPECT_EQ(l[2], std::make_pair(32768, 4096));
        EXPECT_EQ(l[3], std::make_pair(0, 8192));
    }
}

TEST(ChainCollect, SyncHasOneSide)
{
    test_chain t(4096, false);
    ASSERT_TRUE(t.ok);
    EXPECT_EQ(t.c.side2, nullptr);
    t.add({{0, 10}, {20, 10}});
    EXPECT_EQ(list_of(t.c.side1).size(), 2u);
}

// Refuses allocations above 1 GiB while it lives, so that a push of a
// huge extent fails cheaply instead of allocating it.
struct huge_alloc_fails {
    huge_alloc_fails()
    {
        saved() = g_os_alloc_ops;
        g_os_alloc_ops.malloc = [](size_t n) -> void * { return n > (1u << 30) ? nullptr : saved().malloc(n); };
    }
    ~huge_alloc_fails() { g_os_alloc_ops = saved(); }
    static os_alloc_ops &saved()
    {
        static os_alloc_ops ops;
        return ops;
    }
};

TEST(ChainCollect, MergeStopsBeforeLengthOverflow)
{
    test_chain t(4096, false);
    ASSERT_TRUE(t.ok);
    ASSERT_EQ(file_chain_add_extent(&t.c, 0, INT32_MAX - 10), 0);
    EXPECT_EQ(t.c.pend_len, INT32_MAX - 10);
    // Adjacent, but the merged length would not fit 32 bits: the pending
    // extent is pushed instead (here its 2 GiB buffer is refused).
    log_capture cap;
    huge_alloc_fails guard;
    EXPECT_EQ(file_chain_add_extent(&t.c, INT32_MAX - 10, 100), -1);
    EXPECT_TRUE(cap.contains("error: no memory for the extent"));
    EXPECT_EQ(t.c.pend_off, 0);
    EXPECT_EQ(t.c.pend_len, INT32_MAX - 10);
    EXPECT_EQ(t.c.side1->extents->count, 0u);
}

TEST(ChainCollect, RejectsNegativeInput)
{
    test_chain t(4096, false);
    ASSERT_TRUE(t.ok);
    log_capture cap;
    EXPECT_EQ(file_chain_add_extent(&t.c, -1, 10), -1);
    EXPECT_EQ(file_chain_add_extent(&t.c, 0, -10), -1);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
    EXPECT_EQ(t.c.pend_len, 0);
}

TEST(ChainCollect, Orderings)
{
    file_chain_extent a{}, b{};
    file_chain_extent *pa = &a, *pb = &b;
    struct row {
        int32_t x, y;
        int want;
    };
    static const row rows[] = {{1, 2, -1}, {2, 1, 1}, {5, 5, 0}, {-3, 3, -1}, {INT32_MIN, INT32_MAX, -1}, {INT32_MAX, 0, 1}};
    for (const auto &r : rows) {
        a.length = r.x;
        b.length = r.y;
        a.offset = r.x;
        b.offset = r.y;
        EXPECT_EQ(file_chain_cmp_len(&pa, &pb), r.want) << r.x << " " << r.y;
        EXPECT_EQ(file_chain_cmp_off(&pa, &pb), r.want) << r.x << " " << r.y;
    }
}

TEST(ChainCollect, BeginStartsAFreshChunk)
{
    test_chain t(4096, true);
    ASSERT_TRUE(t.ok);
    t.add({{0, 100}, {200, 100}});
    t.c.side1->entries = 3;  // leftovers of a stopped pass
    t.c.side1->req_used = 40;
    t.c.stop = 1;
    t.c.err = -3;
    ASSERT_EQ(file_chain_add_extent(&t.c, 500, 10), 0);  // left pending
    // A new chunk without file_chain_end: the old lists are freed, not leaked.
    ASSERT_EQ(file_chain_begin(&t.c), 0);
    EXPECT_EQ(t.c.side1->extents->count, 0u);
    EXPECT_EQ(t.c.side2->extents->count, 0u);
    EXPECT_EQ(t.c.side1->entries, 0u);
    EXPECT_EQ(t.c.side1->req_used, 0u);
    EXPECT_EQ(t.c.stop, 0);
    EXPECT_EQ(t.c.err, 0);
    EXPECT_EQ(t.c.pend_len, 0);
    EXPECT_EQ(file_chain_end(&t.c), 0);
    EXPECT_EQ(t.c.side1->extents, nullptr);
    EXPECT_EQ(file_chain_end(&t.c), 0);  // twice is harmless
}

TEST(ChainCollect, InitRefusesTwiceAndZeroBuffer)
{
    log_capture cap;
    file_chain c{};
    c.bufsize = 0;
    EXPECT_EQ(file_chain_init(&c), -1);
    EXPECT_EQ(c.side1, nullptr);
    c.bufsize = 64;
    c.two_sides = 1;
    ASSERT_EQ(file_chain_init(&c), 0);
    ASSERT_NE(c.side2, nullptr);
    EXPECT_EQ(file_chain_init(&c), -1);  // would leak the sides
    EXPECT_EQ(file_chain_exit(&c), 0);
    EXPECT_EQ(c.side1, nullptr);
    EXPECT_EQ(file_chain_exit(&c), 0);
}

TEST(ChainCollect, DiffComparesInOffsetOrder)
{
    test_chain t(65536, true, false);
    ASSERT_TRUE(t.ok);
    fake_dev in, out;
    in.data = pattern(65536, 1);
    out.data = in.data;
    out.data[0x2000 + 3] ^= 0xff;   // inside the 8192-byte extent at 0x2000
    out.data[0x9000 + 0] ^= 0x0f;   // inside the 512-byte extent at 0x9000
    out.data[0xa000 + 4095] ^= 1;   // last byte of the 4096-byte extent at 0xa000
    t.add({{0x2000, 8192}, {0x9000, 512}, {0xa000, 4096}});
    ASSERT_EQ(file_chain_pread(&in, &t.c, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&out, &t.c, 0, nullptr), 0);
    mem_diff *rec = mem_diff_malloc(MDIFF_BYTE_MODE, 100);
    ASSERT_NE(rec, nullptr);
    ASSERT_EQ(file_chain_diff(&t.c, rec), 0);
    // Records come in offset order although the reads went shortest first.
    std::vector<std::tuple<uint64_t, int, int>> got;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(rec), &it);
    while (auto *r = (mem_diff_byte_rec *)lbuf_iter_next(&it)) got.emplace_back(r->offset, r->in, r->out);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], std::make_tuple(0x2003ull, (int)in.data[0x2003], (int)out.data[0x2003]));
    EXPECT_EQ(got[1], std::make_tuple(0x9000ull, (int)in.data[0x9000], (int)out.data[0x9000]));
    EXPECT_EQ(got[2], std::make_tuple(0xafffull, (int)in.data[0xafff], (int)out.data[0xafff]));
    EXPECT_EQ(mem_diff_get_status(rec), MDIFF_DIFFERENT);
    EXPECT_EQ(mem_diff_get_offset(rec), 0xb000u);
    mem_diff_free(rec);
}

TEST(ChainCollect, DiffUsesTheInputBase)
{
    test_chain t(4096, true, false);
    ASSERT_TRUE(t.ok);
    fake_dev in, out;
    in.data = pattern(0x30000, 9);
    out.data = bytes(0x10000, 0);
    memcpy(out.data.data(), in.data.data() + 0x20000, 0x10000);
    out.data[0x110] ^= 0x80;
    t.add({{0x100, 0x20}});
    // The input's chunk sits at 0x20000, the output's at 0.
    ASSERT_EQ(file_chain_pread(&in, &t.c, 0x20000, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&out, &t.c, 0, nullptr), 0);
    mem_diff *rec = mem_diff_malloc(MDIFF_BYTE_MODE, 10);
    ASSERT_EQ(file_chain_diff(&t.c, rec), 0);
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(rec), &it);
    auto *r = (mem_diff_byte_rec *)lbuf_iter_next(&it);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->offset, 0x20110u);
    EXPECT_EQ(mem_diff_get_count(rec), 1);
    mem_diff_free(rec);
}

TEST(ChainCollect, DiffRefusesUnreadExtents)
{
    // A stopped pass leaves extents unread: they must not be compared (their
    // data was never filled) nor pass for equal.
    test_chain t(4096, true, false);
    ASSERT_TRUE(t.ok);
    fake_dev in, out;
    in.data = pattern(8192, 3);
    out.data = in.data;
    t.add({{0, 100}, {1000, 200}});
    ASSERT_EQ(file_chain_pread(&in, &t.c, 0, nullptr), 0);
    t.probe.stop_after = 0;
    ASSERT_EQ(file_chain_pread2(&out, &t.c, 0, nullptr), 0);  // a stop is not an error
    mem_diff *rec = mem_diff_malloc(MDIFF_BYTE_MODE, 10);
    log_capture cap;
    EXPECT_EQ(file_chain_diff(&t.c, rec), -1);
    EXPECT_TRUE(cap.contains("error: extent not read"));
    EXPECT_EQ(mem_diff_get_status(rec), MDIFF_SAME);
    EXPECT_EQ(mem_diff_get_count(rec), 0);
    mem_diff_free(rec);
}

TEST(ChainCollect, DiffStopsAtTheRecorderLimit)
{
    test_chain t(4096, true, false);
    ASSERT_TRUE(t.ok);
    fake_dev in, out;
    in.data = bytes(4096, 0);
    out.data = bytes(4096, 1);
    t.add({{0, 10}, {100, 10}});
    ASSERT_EQ(file_chain_pread(&in, &t.c, 0, nullptr), 0);
    ASSERT_EQ(file_chain_pread2(&out, &t.c, 0, nullptr), 0);
    mem_diff *rec = mem_diff_malloc(MDIFF_BYTE_MODE | MDIFF_STOP_LIMIT, 3);
    EXPECT_EQ(file_chain_diff(&t.c, rec), MDIFF_STOPPED);
    EXPECT_EQ(mem_diff_get_count(rec), 3);  // the second extent was not looked at
    EXPECT_EQ(mem_diff_get_record_count(rec), 3);
    mem_diff_free(rec);
}

TEST(ChainCollectDeath, SecondReadNeedsTheSecondSide)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            test_chain t(4096, false);
            file_chain_pread2(nullptr, &t.c, 0, nullptr);
        },
        ::testing::ExitedWithCode(254), "fctx!=NULL");
}

}  // namespace
