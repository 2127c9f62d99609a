// Difference recorder: byte and block mode, the record limit with and
// without the stop flag, statuses, the quick equal test against the forced
// byte walk, allocation failure, and the report texts with the share of
// differing bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "chain_test_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// Lets a unique_ptr own a recorder, so it is released through mem_diff_free even when an ASSERT
// leaves the test early.
struct diff_deleter {
    void operator()(mem_diff *d) const { mem_diff_free(d); }
};
using diff_ptr = std::unique_ptr<mem_diff, diff_deleter>;

// Copies the records out in list order. The cast fits only a recorder made in byte mode, because a
// block mode list holds a different, smaller item.
std::vector<mem_diff_byte_rec> byte_recs(mem_diff *d)
{
    std::vector<mem_diff_byte_rec> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(d), &it);
    while (auto *r = (mem_diff_byte_rec *)lbuf_iter_next(&it)) out.push_back(*r);
    return out;
}

// The block mode counterpart of byte_recs. It keeps just the offsets, so a test can compare the
// whole list with a literal vector.
std::vector<uint64_t> bs_recs(mem_diff *d)
{
    std::vector<uint64_t> out;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(d), &it);
    while (auto *r = (mem_diff_bs_rec *)lbuf_iter_next(&it)) out.push_back(r->offset);
    return out;
}

// 64 bytes that differ from the input at positions 3, 10, 11, 40, 63.
struct five_diffs {
    // The order of these two members matters: out is copy-initialized from in, so in has to be
    // declared, and so built, first.
    bytes in = pattern(64, 1);
    bytes out = in;
    five_diffs()
    {
        // XOR with a nonzero value always changes a byte, so these five positions differ whatever
        // pattern() put there.
        for (int p : {3, 10, 11, 40, 63}) out[(size_t)p] ^= 0xa5;
    }
};

// Runs each row through the quick test and through the forced byte walk and expects the same
// results from both, since force must change only how equality is found.
TEST(MemDiff, ByteModeLimitTable)
{
    struct row {
        const char *name;
        uint32_t flags;
        int64_t limit;
        // What the add call itself returns. It is 0 even when differences were found, and nonzero
        // here only when the stop flag ended the walk.
        int answer;
        // Differences found, as opposed to records kept. Without the stop flag the count goes on
        // after the list is full.
        int64_t count;
        size_t records;
        int status;
        uint64_t end_off;  // 0x1000 + 64 when the whole buffer was looked at
    };
    // Take limit 2. Without the stop flag all five differences are counted, two are stored and the
    // end offset is 0x1000 + 64 = 0x1040. With the flag the walk ends at the second difference,
    // position 10, so the count is 2 and the end offset stays 0. A limit of 0 acts like 1: one
    // record is still stored.
    static const row rows[] = {
        {"limit 2", MDIFF_BYTE_MODE, 2, 0, 5, 2, MDIFF_DIFFERENT, 0x1040},
        {"limit 2, stop flag", MDIFF_BYTE_MODE | MDIFF_STOP_LIMIT, 2, MDIFF_STOPPED, 2, 2, MDIFF_STOPPED, 0},
        {"limit 1", MDIFF_BYTE_MODE, 1, 0, 5, 1, MDIFF_DIFFERENT, 0x1040},
        {"limit 0 keeps one", MDIFF_BYTE_MODE, 0, 0, 5, 1, MDIFF_DIFFERENT, 0x1040},
        {"limit 0, stop flag", MDIFF_BYTE_MODE | MDIFF_STOP_LIMIT, 0, MDIFF_STOPPED, 1, 1, MDIFF_STOPPED, 0},
        {"room for all", MDIFF_BYTE_MODE, 100, 0, 5, 5, MDIFF_DIFFERENT, 0x1040},
        {"limit equal to the count", MDIFF_BYTE_MODE | MDIFF_STOP_LIMIT, 5, MDIFF_STOPPED, 5, 5, MDIFF_STOPPED, 0},
        {"flags 0 are byte mode", 0, 3, 0, 5, 3, MDIFF_DIFFERENT, 0x1040},
    };
    five_diffs b;
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        diff_ptr d(mem_diff_malloc(r.flags, r.limit));
        ASSERT_TRUE(d);
        for (int force : {0, 1}) {
            // The forced round needs a fresh recorder, because counts and records accumulate over
            // calls and would otherwise be doubled.
            if (force) d.reset(mem_diff_malloc(r.flags, r.limit));
            EXPECT_EQ(mem_diff_add(d.get(), 0x1000, b.in.data(), 64, b.out.data(), 64, force), r.answer);
            EXPECT_EQ(mem_diff_get_count(d.get()), r.count);
            EXPECT_EQ(mem_diff_get_record_count(d.get()), (int64_t)r.records);
            EXPECT_EQ(mem_diff_get_status(d.get()), r.status);
            EXPECT_EQ(mem_diff_get_offset(d.get()), r.end_off);
        }
        // The records are the first differences, in order, with both bytes.
        auto recs = byte_recs(d.get());
        // The positions changed by five_diffs, which must be kept in step with it. The recorder
        // read here is the one from the forced round.
        static const int pos[] = {3, 10, 11, 40, 63};
        for (size_t i = 0; i < recs.size(); i++) {
            // A record's offset is the base given to the add call plus the index in the buffer, so
            // position 10 is recorded as 0x100a.
            EXPECT_EQ(recs[i].offset, 0x1000u + (uint64_t)pos[i]);
            EXPECT_EQ(recs[i].in, b.in[(size_t)pos[i]]);
            EXPECT_EQ(recs[i].out, b.out[(size_t)pos[i]]);
        }
    }
}

// The first call finds five differences and fills the three records. The second can store nothing
// but must still count its five, giving 10.
TEST(MemDiff, CountsAccumulateOverCallsOnceFull)
{
    five_diffs b;
    diff_ptr d(mem_diff_malloc(MDIFF_BYTE_MODE, 3));
    ASSERT_EQ(mem_diff_add_buf(d.get(), 0, b.in.data(), 64, b.out.data(), 64), 0);
    ASSERT_EQ(mem_diff_add_buf(d.get(), 64, b.in.data(), 64, b.out.data(), 64), 0);
    EXPECT_EQ(mem_diff_get_count(d.get()), 10);
    EXPECT_EQ(mem_diff_get_record_count(d.get()), 3);
    // The end offset comes from the latest call, 64 + 64, and moves on although the list was
    // already full.
    EXPECT_EQ(mem_diff_get_offset(d.get()), 128u);
    // In byte mode each difference is one byte, so this equals the count.
    EXPECT_EQ(mem_diff_get_bytes(d.get()), 10);
    EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_DIFFERENT);
}

TEST(MemDiff, BlockMode)
{
    struct row {
        const char *name;
        uint32_t flags;
        int64_t limit;
        // One expected return value for each of the five mem_diff_add_bs calls.
        std::vector<int> answers;
        int64_t count;
        std::vector<uint64_t> records;
        int status;
    };
    // With limit 3 and the stop flag, only the third call, the one that fills the list, answers
    // MDIFF_STOPPED. Later calls return 0 and are still counted, so the caller has to act on that
    // single answer, while the status keeps MDIFF_STOPPED.
    static const row rows[] = {
        {"limit 3, five blocks", MDIFF_BS_MODE, 3, {0, 0, 0, 0, 0}, 5, {0, 0x10000, 0x20000}, MDIFF_DIFFERENT},
        {"limit 3, stop flag", MDIFF_BS_MODE | MDIFF_STOP_LIMIT, 3, {0, 0, MDIFF_STOPPED, 0, 0}, 5,
         {0, 0x10000, 0x20000}, MDIFF_STOPPED},
        {"limit 0 keeps one", MDIFF_BS_MODE, 0, {0, 0, 0, 0, 0}, 5, {0}, MDIFF_DIFFERENT},
        {"room for all", MDIFF_BS_MODE, 10, {0, 0, 0, 0, 0}, 5, {0, 0x10000, 0x20000, 0x30000, 0x40000},
         MDIFF_DIFFERENT},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        diff_ptr d(mem_diff_malloc(r.flags, r.limit));
        ASSERT_TRUE(d);
        // The last block is a short one of 100 bytes, so the end offset and the byte total must
        // use the given length and not a fixed block size.
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(mem_diff_add_bs(d.get(), (uint64_t)i * 0x10000, i == 4 ? 100 : 0x10000), r.answers[(size_t)i]);
        EXPECT_EQ(mem_diff_get_count(d.get()), r.count);
        EXPECT_EQ(bs_recs(d.get()), r.records);
        EXPECT_EQ(mem_diff_get_status(d.get()), r.status);
        EXPECT_EQ(mem_diff_get_offset(d.get()), 0x40000u + 100);
        // Block mode totals the lengths of the reported blocks: 4 * 65536 + 100 = 262244 bytes.
        EXPECT_EQ(mem_diff_get_bytes(d.get()), 4 * 0x10000 + 100);
    }
}

TEST(MemDiff, BlockModeComparesWholeBuffers)
{
    five_diffs b;
    diff_ptr d(mem_diff_malloc(MDIFF_BS_MODE, 10));
    EXPECT_EQ(mem_diff_add_buf(d.get(), 0x200, b.in.data(), 64, b.in.data(), 64), 0);  // equal
    EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_SAME);
    EXPECT_EQ(mem_diff_get_offset(d.get()), 0x240u);
    EXPECT_EQ(mem_diff_add_buf_force(d.get(), 0x240, b.in.data(), 64, b.out.data(), 64), 0);
    EXPECT_EQ(mem_diff_get_count(d.get()), 1);  // one block, however many bytes differ
    // The record holds the start of the buffer, 0x240, and not the first differing byte at 0x243.
    EXPECT_EQ(bs_recs(d.get()), std::vector<uint64_t>{0x240});
    EXPECT_EQ(mem_diff_get_offset(d.get()), 0x280u);
}

TEST(MemDiff, UnequalLengthsAndEqualBuffers)
{
    five_diffs b;
    for (uint32_t flags : {(uint32_t)MDIFF_BYTE_MODE, (uint32_t)MDIFF_BS_MODE}) {
        SCOPED_TRACE(flags);
        diff_ptr d(mem_diff_malloc(flags, 10));
        // The lengths are 64 and 63. The call is refused as a whole: nothing is recorded and the
        // end offset stays 0, although the buffers also differ within the first 63 bytes.
        EXPECT_EQ(mem_diff_add_buf(d.get(), 0, b.in.data(), 64, b.out.data(), 63), MDIFF_UNEQUAL_LEN);
        EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_UNEQUAL_LEN);
        EXPECT_EQ(mem_diff_get_record_count(d.get()), 0);
        EXPECT_EQ(mem_diff_get_offset(d.get()), 0u);
        // Equal buffers leave the status as it was and move the end offset.
        EXPECT_EQ(mem_diff_add_buf(d.get(), 0x100, b.in.data(), 64, b.in.data(), 64), 0);
        EXPECT_EQ(mem_diff_add_buf_force(d.get(), 0x140, b.in.data(), 64, b.in.data(), 64), 0);
        EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_UNEQUAL_LEN);
        EXPECT_EQ(mem_diff_get_offset(d.get()), 0x180u);
        // Null pointers are accepted when both lengths are 0, and this counts as equal.
        EXPECT_EQ(mem_diff_add_buf(d.get(), 0x180, nullptr, 0, nullptr, 0), 0);
        EXPECT_EQ(mem_diff_get_count(d.get()), 0);
        // The engine's own verdict can be set and read back.
        mem_diff_set_status(d.get(), MDIFF_SAME);
        EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_SAME);
    }
}

// Fails every allocation while it lives.
struct alloc_fails {
    alloc_fails()
    {
        // Saves the whole table but replaces only the malloc entry, so memory obtained earlier can
        // still be released while the guard lives.
        saved() = g_os_alloc_ops;
        g_os_alloc_ops.malloc = [](size_t) -> void * { return nullptr; };
    }
    ~alloc_fails() { g_os_alloc_ops = saved(); }
    // There is one saved copy for all guards, so they must not be nested: an inner guard would
    // save the failing table over the real one, and the outer one would then restore that.
    static os_alloc_ops &saved()
    {
        static os_alloc_ops ops;
        return ops;
    }
};

TEST(MemDiff, NoMemoryForARecord)
{
    five_diffs b;
    // Both recorders are made before the guard, so what fails later is the storage for a record
    // and not the recorder itself.
    diff_ptr d(mem_diff_malloc(MDIFF_BYTE_MODE, 10));
    diff_ptr bs(mem_diff_malloc(MDIFF_BS_MODE, 10));
    int r1, r2;
    mem_diff *none;
    {
        // Nothing in here may allocate, so the checks come after.
        alloc_fails guard;
        // Results go into plain variables and are checked after the guard has put the real
        // allocator back.
        r1 = mem_diff_add_buf(d.get(), 0, b.in.data(), 64, b.out.data(), 64);
        r2 = mem_diff_add_bs(bs.get(), 0, 512);
        none = mem_diff_malloc(MDIFF_BYTE_MODE, 10);
    }
    EXPECT_EQ(r1, MDIFF_NOMEM);
    EXPECT_EQ(r2, MDIFF_NOMEM);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(mem_diff_get_status(d.get()), MDIFF_NOMEM);
    EXPECT_EQ(mem_diff_get_status(bs.get()), MDIFF_NOMEM);
    EXPECT_EQ(mem_diff_get_record_count(d.get()), 0);
    EXPECT_EQ(mem_diff_free(nullptr), 0);
}

// Pins the item layout the casts in byte_recs and bs_recs rely on. A byte record is an offset and
// two single bytes, padded to 16 by alignment; a block record is the 8-byte offset alone.
TEST(MemDiff, RecordItemSizes)
{
    diff_ptr d(mem_diff_malloc(MDIFF_BYTE_MODE, 10));
    diff_ptr bs(mem_diff_malloc(MDIFF_BS_MODE, 10));
    EXPECT_EQ(mem_diff_get_list(d.get())->item_size, 16u);
    EXPECT_EQ(mem_diff_get_list(bs.get())->item_size, 8u);
}

TEST(MemDiffDeath, BlockCountNeedsBlockMode)
{
    // The threadsafe style runs the test binary anew for the child instead of continuing from a
    // plain fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a child process. It must end with exit code 254 and print the failed
    // condition to stderr, which the last argument is matched against.
    EXPECT_EXIT(
        {
            mem_diff *d = mem_diff_malloc(MDIFF_BYTE_MODE, 10);
            mem_diff_add_bs(d, 0, 512);
        },
        ::testing::ExitedWithCode(254), "ctx->flag & MDIFF_BS_MODE");
}

// ---- report texts ----------------------------------------------------------------------------------

TEST(MemDiffReport, VerdictLines)
{
    struct row {
        int status;
        const char *text;
        int result;
    };
    // Five statuses share three texts. A stopped or out-of-memory comparison is reported as not
    // the same, with result -5, so it can't pass for a match.
    static const row rows[] = {
        {MDIFF_SAME, "diff_same=[YES]\n", 0},
        {MDIFF_UNEQUAL_LEN, "diff_same=[Unequal length]\n", -6},
        {MDIFF_DIFFERENT, "diff_same=[NO not same!!!]\n", -5},
        {MDIFF_STOPPED, "diff_same=[NO not same!!!]\n", -5},
        {MDIFF_NOMEM, "diff_same=[NO not same!!!]\n", -5},
    };
    for (const auto &r : rows) {
        EXPECT_STREQ(mem_diff_same_text(r.status), r.text);
        EXPECT_EQ(mem_diff_result(r.status), r.result);
    }
}

TEST(MemDiffReport, RecordLines)
{
    five_diffs b;
    diff_ptr d(mem_diff_malloc(MDIFF_BYTE_MODE, 2));
    mem_diff_add_buf(d.get(), 0xabc000, b.in.data(), 64, b.out.data(), 64);
    // Each line is copied into a string, because buf is overwritten by the next record.
    std::vector<std::string> lines;
    lbuf_iter it;
    lbuf_iter_init(mem_diff_get_list(d.get()), &it);
    char buf[64];
    while (void *r = lbuf_iter_next(&it)) {
        ASSERT_GT(mem_diff_rec_text(d.get(), r, buf, sizeof buf), 0);
        lines.push_back(buf);
    }
    char want0[64], want1[64];
    // Position 3 on base 0xabc000 prints as 0xabc003, and position 10 as 0xabc00a.
    snprintf(want0, sizeof want0, "0xabc003:\t %02x %02x\n", b.in[3], b.out[3]);
    snprintf(want1, sizeof want1, "0xabc00a:\t %02x %02x\n", b.in[10], b.out[10]);
    EXPECT_EQ(lines, (std::vector<std::string>{want0, want1}));

    mem_diff_byte_rec small{0x5, 0x0a, 0xff};
    // The return value is the text length without the terminator: 4 for "0x5:", a tab, a space, 2,
    // a space, 2 and the newline make 12. The offset is not padded, while the bytes always take
    // two digits.
    ASSERT_EQ(mem_diff_rec_text(d.get(), &small, buf, sizeof buf), 12);
    EXPECT_STREQ(buf, "0x5:\t 0a ff\n");

    diff_ptr bs(mem_diff_malloc(MDIFF_BS_MODE, 2));
    mem_diff_bs_rec blk{0x7f0000};
    ASSERT_EQ(mem_diff_rec_text(bs.get(), &blk, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "0x7f0000\n");
    log_capture cap;
    // The text needs 9 characters and a terminator, so a size of 5 must give -1 and not the length
    // of a cut text.
    EXPECT_EQ(mem_diff_rec_text(bs.get(), &blk, buf, 5), -1);  // does not fit
}

TEST(MemDiffReport, SummaryShareOfComparedBytes)
{
    struct row {
        const char *name;
        uint32_t flags;
        int64_t limit;
        int64_t diff;     // differing bytes (byte mode) or blocks of 64 KiB (block mode)
        int64_t compared;
        const char *want;
    };
    // The fields are records kept, differences counted, differing bytes in short form and their
    // share of the compared bytes. Two 64 KiB blocks in 64 MiB give 131072 / 67108864 = 0.195%.
    // When nothing was compared the share is 0, even with blocks recorded.
    static const row rows[] = {
        {"nothing compared", MDIFF_BYTE_MODE, 8, 0, 0, "0 Show, 0 (0) difference(s) found, 0.000%\n"},
        {"equal", MDIFF_BYTE_MODE, 8, 0, 1 << 20, "0 Show, 0 (0) difference(s) found, 0.000%\n"},
        {"five of 4096", MDIFF_BYTE_MODE, 8, 5, 4096, "5 Show, 5 (5) difference(s) found, 0.122%\n"},
        {"limit shows fewer", MDIFF_BYTE_MODE, 2, 5, 1000, "2 Show, 5 (5) difference(s) found, 0.500%\n"},
        {"all differ", MDIFF_BYTE_MODE, 8, 1536, 1536, "8 Show, 1536 (1.5K) difference(s) found, 100.000%\n"},
        {"two 64 KiB blocks in 64 MiB", MDIFF_BS_MODE, 8, 2, 64 << 20, "2 Show, 2 (128.0K) difference(s) found, 0.195%\n"},
        {"blocks, nothing compared", MDIFF_BS_MODE, 8, 3, 0, "3 Show, 3 (192.0K) difference(s) found, 0.000%\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        diff_ptr d(mem_diff_malloc(r.flags, r.limit));
        if (r.flags & MDIFF_BS_MODE) {
            for (int64_t i = 0; i < r.diff; i++) mem_diff_add_bs(d.get(), (uint64_t)i * 0x10000, 0x10000);
        } else if (r.diff) {
            // All zeros against all ones, so every byte differs and the count equals r.diff.
            bytes a((size_t)r.diff, 0), b((size_t)r.diff, 1);
            // With a high base the end offset is far larger than r.compared, so a share computed
            // from offsets would not match the expected text.
            mem_diff_add_buf(d.get(), 0x7000000, a.data(), r.diff, b.data(), r.diff);  // far from 0 on purpose
        }
        char buf[128];
        int n = mem_diff_summary_text(d.get(), r.compared, buf, sizeof buf);
        EXPECT_STREQ(buf, r.want);
        EXPECT_EQ(n, (int)strlen(r.want));
    }
}

TEST(MemDiffReport, Percent)
{
    EXPECT_EQ(mem_diff_percent(0, 0), 0.0);
    // A total of zero or less gives 0.0, so there is no division by zero and no negative share.
    EXPECT_EQ(mem_diff_percent(5, 0), 0.0);
    EXPECT_EQ(mem_diff_percent(5, -1), 0.0);
    EXPECT_DOUBLE_EQ(mem_diff_percent(1, 8), 12.5);
    // Multiplying by 100 in 64-bit integers would overflow here, so the calculation has to avoid
    // that.
    EXPECT_DOUBLE_EQ(mem_diff_percent(INT64_MAX, INT64_MAX), 100.0);
}

}  // namespace
