// Chain request and reply bytes: the requests the passes build (spelled
// out by hand from the layout), the replies they accept and the malformed
// or short ones they refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "chain_test_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// Eight different bytes, so a swapped or dropped byte in the encoded base cannot go unnoticed.
constexpr uint64_t BASE = 0x1122334455667788ull;

// Joins the parts in order, so a golden buffer can be written entry by entry.
bytes cat(std::initializer_list<bytes> parts)
{
    bytes out;
    for (auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Three extents that fit one 64-byte batch; read shortest first.
void add_three(test_chain &t)
{
    // Sent in the order 4, 8, 20. A read request takes 8 + 3 * 8 = 32 bytes and its reply 3 * 4 +
    // 32 = 44. A write request carries the data too and takes 8 + 24 + 32 = 64, which fills the
    // batch exactly, so both directions send one request.
    t.add({{0x100, 20}, {0x10, 8}, {0x40, 4}});
}

// The canned reply for add_three, every entry complete.
bytes reply_three()
{
    // Follows the order of sending, not the order of adding: replies carry no offsets, so an entry
    // is matched to its extent by position alone.
    return cat({{0x04, 0x00, 0x00, 0x00}, bytes(4, 'A'),
                {0x08, 0x00, 0x00, 0x00}, bytes(8, 'B'),
                {0x14, 0x00, 0x00, 0x00}, bytes(20, 'C')});
}

TEST(ChainWire, ReadRequestAndReplyGolden)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    add_three(t);
    fake_dev dev;
    dev.replies.push_back(reply_three());
    // Starts at a value the pass cannot end with, so the later check proves that the total was
    // stored.
    int64_t total = -1;
    ASSERT_EQ(file_chain_pread(&dev, &t.c, BASE, &total), 0);

    const bytes want = {
        0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // base
        0x40, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,  // 0x40, 4
        0x10, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00,  // 0x10, 8
        0x00, 0x01, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,  // 0x100, 20
    };
    ASSERT_EQ(dev.reqs.size(), 1u);
    EXPECT_EQ(dev.reqs[0], want);
    EXPECT_TRUE(dev.plain.empty());
    EXPECT_EQ(total, 32);
    EXPECT_EQ(t.c.side1->rd_total, 32);
    // Looked up by offset because sorting has moved the extents away from the order in which they
    // were added.
    auto *a = t.at(t.c.side1, 0x40), *b = t.at(t.c.side1, 0x10), *c = t.at(t.c.side1, 0x100);
    EXPECT_EQ(std::string((char *)a->data, 4), "AAAA");
    EXPECT_EQ(std::string((char *)b->data, 8), "BBBBBBBB");
    EXPECT_EQ(std::string((char *)c->data, 20), std::string(20, 'C'));
    EXPECT_EQ(a->got + b->got + c->got, 32);
    EXPECT_EQ(t.c.side1->entries, 0u);  // the batch is empty after its send
    EXPECT_EQ(t.probe.errors, 0);
}

TEST(ChainWire, ReadBatchSplitsOnReplyRoom)
{
    // Two 30-byte entries need 68 reply bytes: two requests of one entry.
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    // The replies take 4 + 30 and 4 + 31 bytes, 69 together and over the 64 of the buffer, while a
    // joint request would need just 24. Reply room is therefore what splits the batch.
    t.add({{0x20, 30}, {0x80, 31}});
    fake_dev dev;
    dev.data = pattern(0x2000, 5);
    ASSERT_EQ(file_chain_pread(&dev, &t.c, 0x1000, nullptr), 0);
    ASSERT_EQ(dev.reqs.size(), 2u);
    EXPECT_EQ(dev.reqs[0], bytes({0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 30, 0, 0, 0}));
    EXPECT_EQ(dev.reqs[1], bytes({0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 31, 0, 0, 0}));
    EXPECT_EQ(memcmp(t.at(t.c.side1, 0x20)->data, dev.data.data() + 0x1020, 30), 0);
    EXPECT_EQ(memcmp(t.at(t.c.side1, 0x80)->data, dev.data.data() + 0x1080, 31), 0);
}

TEST(ChainWire, ReadBatchSplitsOnRequestRoom)
{
    // B = 32 holds the base and three entries; the fourth opens a new request.
    test_chain t(32, false, true);
    ASSERT_TRUE(t.ok);
    // Added out of order and sent by length, 1 to 4. The four replies together would need 16 + 10
    // = 26 bytes, so here the request is what runs out of room: 8 + 4 * 8 = 40 is more than 32.
    t.add({{0x30, 4}, {0x00, 1}, {0x20, 3}, {0x10, 2}});
    fake_dev dev;
    dev.data = pattern(0x2000, 11);
    ASSERT_EQ(file_chain_pread(&dev, &t.c, 0x1000, nullptr), 0);
    ASSERT_EQ(dev.reqs.size(), 2u);
    EXPECT_EQ(dev.reqs[0], bytes({0x00, 0x10, 0, 0, 0, 0, 0, 0,  //
                                  0x00, 0, 0, 0, 1, 0, 0, 0,     //
                                  0x10, 0, 0, 0, 2, 0, 0, 0,     //
                                  0x20, 0, 0, 0, 3, 0, 0, 0}));
    EXPECT_EQ(dev.reqs[1], bytes({0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x30, 0, 0, 0, 4, 0, 0, 0}));
    // Both requests must have filled their own extents, so data from the second must not land in
    // those of the first.
    for (int32_t off : {0x00, 0x10, 0x20, 0x30}) {
        auto *e = t.at(t.c.side1, off);
        EXPECT_EQ(e->got, e->length);
        EXPECT_EQ(memcmp(e->data, dev.data.data() + 0x1000 + off, (size_t)e->length), 0) << off;
    }
}

TEST(ChainWire, ReadBatchLimitAtB4096)
{
    // 4091 + 4 is below B: batched; 4092 + 4 is not: read on its own.
    test_chain t(4096, false, true);
    ASSERT_TRUE(t.ok);
    // The read limit is strict: 4 + 4091 = 4095 is below 4096 and goes into a batch, 4 + 4092 =
    // 4096 does not.
    t.add({{8192, 4092}, {0, 4091}});
    fake_dev dev;
    dev.data = pattern(20000, 2);
    ASSERT_EQ(file_chain_pread(&dev, &t.c, 100, nullptr), 0);
    ASSERT_EQ(dev.reqs.size(), 1u);
    EXPECT_EQ(dev.reqs[0], bytes({100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfb, 0x0f, 0, 0}));
    ASSERT_EQ(dev.plain.size(), 1u);
    // A plain transfer takes an absolute offset, 100 + 8192, where a chained entry keeps its
    // offset relative to the base.
    EXPECT_EQ(dev.plain[0], plain_op(8292, 4092));
    EXPECT_EQ(memcmp(t.at(t.c.side1, 0)->data, dev.data.data() + 100, 4091), 0);
    EXPECT_EQ(memcmp(t.at(t.c.side1, 8192)->data, dev.data.data() + 8292, 4092), 0);
}

TEST(ChainWire, WriteRequestGoldenAndLimitAtB4096)
{
    // 8 + 8 + 4080 fills B exactly: batched; 4081 is written on its own.
    test_chain t(4096, false, true);
    ASSERT_TRUE(t.ok);
    // Unlike the read limit, the write limit may be reached: the request of 8 + 8 + 4080 = 4096
    // bytes is still sent as a batch.
    t.add({{8192, 4081}, {0, 4080}});
    bytes d1 = pattern(4080, 7), d2 = pattern(4081, 9);
    // A write takes its bytes from the extents' own buffers, so they must be filled after the
    // extents are added and before the pass runs.
    memcpy(t.at(t.c.side1, 0)->data, d1.data(), d1.size());
    memcpy(t.at(t.c.side1, 8192)->data, d2.data(), d2.size());
    fake_dev dev;
    int64_t total = -1;
    ASSERT_EQ(file_chain_pwrite(&dev, &t.c, 0x10000, &total), 0);
    // The total covers both ways of writing, the batched extent and the one written on its own.
    EXPECT_EQ(total, 4080 + 4081);
    ASSERT_EQ(dev.reqs.size(), 1u);
    bytes want = {0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xf0, 0x0f, 0x00, 0x00};
    want.insert(want.end(), d1.begin(), d1.end());
    EXPECT_EQ(dev.reqs[0], want);
    ASSERT_EQ(dev.plain.size(), 1u);
    EXPECT_EQ(dev.plain[0], plain_op(0x10000 + 8192, 4081));
    EXPECT_EQ(memcmp(dev.data.data() + 0x10000, d1.data(), d1.size()), 0);
    EXPECT_EQ(memcmp(dev.data.data() + 0x12000, d2.data(), d2.size()), 0);
    EXPECT_EQ(t.at(t.c.side1, 0)->put, 4080);
    EXPECT_EQ(t.at(t.c.side1, 8192)->put, 4081);
}

TEST(ChainWire, WriteBatchOfSeveralGolden)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    t.add({{0x30, 3}, {0x08, 2}});
    memcpy(t.at(t.c.side1, 0x08)->data, "xy", 2);
    memcpy(t.at(t.c.side1, 0x30)->data, "abc", 3);
    fake_dev dev;
    ASSERT_EQ(file_chain_pwrite(&dev, &t.c, 0x200, nullptr), 0);
    ASSERT_EQ(dev.reqs.size(), 1u);
    // The shorter extent goes first. Its two data bytes push the next header to byte 18, so
    // headers are not aligned and must be read and written bytewise or by copying.
    EXPECT_EQ(dev.reqs[0], bytes({0x00, 0x02, 0, 0, 0, 0, 0, 0,   //
                                  0x08, 0, 0, 0, 2, 0, 0, 0, 'x', 'y',  //
                                  0x30, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_EQ(std::string((char *)dev.data.data() + 0x208, 2), "xy");
    EXPECT_EQ(std::string((char *)dev.data.data() + 0x230, 3), "abc");
}

TEST(ChainWire, WriteBatchSentBeforeALargeExtentIsNotResent)
{
    // Unsorted on purpose (pushed, not flushed): small, large, small.
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    // Pushing keeps this order, which puts the large extent between two that fit a batch. Its
    // arrival forces out the pending batch, which must then be emptied.
    ASSERT_EQ(file_chain_push_extent(&t.c, 0, 10), 0);
    ASSERT_EQ(file_chain_push_extent(&t.c, 100, 100), 0);
    ASSERT_EQ(file_chain_push_extent(&t.c, 300, 20), 0);
    for (uint64_t i = 0; i < 3; i++) {
        auto *e = t.ext(t.c.side1, i);
        // One letter per extent, so a byte in the device tells which extent it came from.
        memset(e->data, 'a' + (int)i, (size_t)e->length);
    }
    fake_dev dev;
    ASSERT_EQ(file_chain_pwrite(&dev, &t.c, 0, nullptr), 0);
    ASSERT_EQ(dev.reqs.size(), 2u);
    EXPECT_EQ(dev.reqs[0].size(), 8u + 8 + 10);
    // Offset 300 is 0x012c. If the first batch had not been emptied, its entry at offset 0 would
    // appear here again.
    bytes second = {0, 0, 0, 0, 0, 0, 0, 0, 0x2c, 0x01, 0, 0, 20, 0, 0, 0};
    fill(second, 20, 'c');
    EXPECT_EQ(dev.reqs[1], second);
    // 100 bytes in pieces of at most B = 64.
    ASSERT_EQ(dev.plain.size(), 2u);
    EXPECT_EQ(dev.plain[0], plain_op(100, 64));
    EXPECT_EQ(dev.plain[1], plain_op(164, 36));
    // Bytes 10 to 99 belong to no extent, so the piece at 100 must not start early.
    EXPECT_EQ(dev.data[99], 0);
    EXPECT_EQ(dev.data[100], 'b');
    EXPECT_EQ(dev.data[199], 'b');
    EXPECT_EQ(dev.data[319], 'c');
}

// ---- malformed and short replies -----------------------------------------------------------

struct bad_reply {
    const char *name;
    bytes reply;
    // Text that must appear in the log, so a row cannot pass by being refused for another reason.
    const char *log;
};

TEST(ChainWire, MalformedReadRepliesAreRefused)
{
    const bytes e1 = cat({{4, 0, 0, 0}, bytes(4, 'A')});
    const bytes e2 = cat({{8, 0, 0, 0}, bytes(8, 'B')});
    const bytes e3 = cat({{20, 0, 0, 0}, bytes(20, 'C')});
    // Each row breaks one rule: no more entries than were sent, data complete within the reply, no
    // leftover shorter than a count, no negative count, no count above its extent, and no reply
    // above the buffer size. The idx counts from 0, so idx=3 is a fourth entry. For the last row
    // the fake device copies 64 bytes but answers 65.
    const bad_reply rows[] = {
        {"one entry too many", cat({e1, e2, e3, {0, 0, 0, 0}}), "idx=3 error: Too much Data"},
        {"last entry cut", cat({e1, e2, {20, 0, 0, 0}, bytes(19, 'C')}), "len=20 error: Data may be incorrect or incomplete"},
        {"stray bytes", cat({e1, e2, e3, {1, 2}}), "blen=2 error: Not Enough Data"},
        {"negative count", cat({{0xff, 0xff, 0xff, 0xff}, bytes(4, 'A')}), "len=-1 error: Data may be incorrect or incomplete"},
        // Fits the reply but not the 4-byte extent: must never be copied.
        {"count above the extent", cat({{8, 0, 0, 0}, bytes(8, 'A')}), "len=8 error: Data may be incorrect or incomplete"},
        {"longer than the buffer", bytes(65, 0), "blen=65 error: reply larger than its buffer"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // A new chain for each row, because counts and totals stay in the chain after a failed
        // pass.
        test_chain t(64, false, true);
        ASSERT_TRUE(t.ok);
        add_three(t);
        fake_dev dev;
        dev.replies.push_back(r.reply);
        log_capture cap;
        EXPECT_EQ(file_chain_pread(&dev, &t.c, BASE, nullptr), -1);
        EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        auto *a = t.at(t.c.side1, 0x40);
        // A refused count must not be stored either, or later code could take got for valid data
        // beyond the extent.
        EXPECT_LE(a->got, a->length);
    }
}

TEST(ChainWire, ShortReadReplyFailsThePass)
{
    // The second entry is short: the reply ends there, the third extent
    // keeps got 0, and the pass fails instead of going on.
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    // The error callback stores this in the chain, and the pass then answers it in place of the
    // usual -1.
    t.probe.set_err = -3;
    add_three(t);
    fake_dev dev;
    // This reply is well formed: 5 bytes are announced and 5 follow. It is found short when
    // compared with the 8 bytes requested, so it is reported as a failed transfer through the
    // callback.
    dev.replies.push_back(cat({{4, 0, 0, 0}, bytes(4, 'A'), {5, 0, 0, 0}, bytes(5, 'B')}));
    log_capture cap;
    EXPECT_EQ(file_chain_pread(&dev, &t.c, BASE, nullptr), -3);
    EXPECT_TRUE(cap.contains("off=16 len=8 got=5 error: short chain read"));
    EXPECT_EQ(t.probe.errors, 1);
    EXPECT_EQ(t.probe.op, "cpread");
    EXPECT_EQ(t.probe.is_read, 1u);
    // The first byte that did not arrive: base, plus the extent's offset, plus the 5 bytes that
    // did.
    EXPECT_EQ(t.probe.fail_off, BASE + 0x10 + 5);
    EXPECT_EQ(t.at(t.c.side1, 0x40)->got, 4);
    EXPECT_EQ(t.at(t.c.side1, 0x10)->got, 5);
    EXPECT_EQ(t.at(t.c.side1, 0x100)->got, 0);
}

TEST(ChainWire, ReadReplyMissingEntriesFailsThePass)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    add_three(t);
    fake_dev dev;
    // A reply that stops between entries is treated like a short one. The first extent without an
    // answer is blamed, with got=0.
    dev.replies.push_back(cat({{4, 0, 0, 0}, bytes(4, 'A')}));
    log_capture cap;
    EXPECT_EQ(file_chain_pread(&dev, &t.c, BASE, nullptr), -1);
    EXPECT_TRUE(cap.contains("off=16 len=8 got=0 error: short chain read"));
    EXPECT_EQ(t.probe.op, "cpread");
}

TEST(ChainWire, FailedChainReadReportsTheBase)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    add_three(t);
    fake_dev dev;
    // Call numbers start at 0, so the first transfer answers -5. That value does not reach the
    // caller: without a code from the callback the pass answers -1.
    dev.fail_call = 0;
    EXPECT_EQ(file_chain_pread(&dev, &t.c, BASE, nullptr), -1);
    EXPECT_EQ(t.probe.errors, 1);
    EXPECT_EQ(t.probe.op, "cpread");
    EXPECT_EQ(t.probe.is_read, 1u);
    // No entry can be singled out when the whole request fails, so the offset is the base itself.
    EXPECT_EQ(t.probe.fail_off, BASE);
}

TEST(ChainWire, MalformedAndShortWriteReplies)
{
    struct row {
        const char *name;
        bytes reply;
        const char *log;
        bool callback;  // a short write goes through the error callback
    };
    // Malformed replies are logged without calling the error callback, while a valid reply that
    // falls short does call it. Both end in -1 here. In the last three rows the first extent not
    // fully written is blamed: offset 16 after 7 or 0 of 8 bytes, or offset 64 for an empty reply.
    const row rows[] = {
        {"one count too many", {4, 0, 0, 0, 8, 0, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0}, "idx=3 error: Too much Data", false},
        {"stray bytes", {4, 0, 0, 0, 8, 0, 0, 0, 20, 0}, "blen=2 error: Not Enough Data", false},
        {"count above the extent", {5, 0, 0, 0}, "len=5 error: Data may be incorrect or incomplete", false},
        {"negative count", {0xfe, 0xff, 0xff, 0xff}, "len=-2 error: Data may be incorrect or incomplete", false},
        {"short second entry", {4, 0, 0, 0, 7, 0, 0, 0}, "off=16 len=8 put=7 error: short chain write", true},
        {"missing entries", {4, 0, 0, 0}, "off=16 len=8 put=0 error: short chain write", true},
        {"empty reply", {}, "off=64 len=4 put=0 error: short chain write", true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        test_chain t(64, false, true);
        ASSERT_TRUE(t.ok);
        add_three(t);
        fake_dev dev;
        dev.replies.push_back(r.reply);
        log_capture cap;
        EXPECT_EQ(file_chain_pwrite(&dev, &t.c, 0x1000, nullptr), -1);
        EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        EXPECT_EQ(t.probe.errors, r.callback ? 1 : 0);
        if (r.callback) {
            EXPECT_EQ(t.probe.op, "cpwrite");
            EXPECT_EQ(t.probe.is_read, 0u);
        }
    }
}

TEST(ChainWire, FailedChainWriteReportsTheBase)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    // The callback's code replaces -1 in the write direction as well.
    t.probe.set_err = -4;
    add_three(t);
    fake_dev dev;
    dev.fail_call = 0;
    EXPECT_EQ(file_chain_pwrite(&dev, &t.c, 0x1000, nullptr), -4);
    EXPECT_EQ(t.probe.op, "cpwrite");
    EXPECT_EQ(t.probe.is_read, 0u);
    EXPECT_EQ(t.probe.fail_off, 0x1000u);
}

// One reply fed to both directions: a chain-read reply carries each
// entry's bytes behind its count, a chain-write reply is counts alone, so
// the same bytes mean different things, and each direction logs under its
// own function name with its own texts.
TEST(ChainWire, SameReplyBytesReadAndWritten)
{
    // What one direction must do with the row's reply. fail_rel is compared only when the callback
    // is expected.
    struct side_want {
        int ret;
        const char *log;     // nullptr: nothing logged
        bool callback;       // the failure went through the error callback
        uint64_t fail_rel;   // its offset behind the base
        int32_t done[3];     // got (read) or put (write) of the extents at 0x40, 0x10, 0x100
    };
    struct row {
        const char *name;
        bytes reply;
        side_want rd, wr;
    };
    // Three bare counts read as a chain read mean a count of 4, then 08 00 00 00 as its data, then
    // a count of 20 for the 8-byte extent, which is refused. The full read reply taken as counts
    // gives 4 and then "AAAA", which is 0x41414141 or 1094795585. In the 3-of-4 row the write
    // stops at the short count, so the two bytes behind it are not reported as stray.
    const row rows[] = {
        {"three counts", {4, 0, 0, 0, 8, 0, 0, 0, 20, 0, 0, 0},
         {-1, "len=20 error: Data may be incorrect or incomplete", false, 0, {4, 0, 0}},
         {0, nullptr, false, 0, {4, 8, 20}}},
        {"full read reply", reply_three(),
         {0, nullptr, false, 0, {4, 8, 20}},
         {-1, "len=1094795585 error: Data may be incorrect or incomplete", false, 0, {4, 0, 0}}},
        {"count cut after two data bytes", {4, 0, 0, 0, 'A', 'A'},
         {-1, "len=4 error: Data may be incorrect or incomplete", false, 0, {0, 0, 0}},
         {-1, "blen=2 error: Not Enough Data", false, 0, {4, 0, 0}}},
        {"one count, no data", {4, 0, 0, 0},
         {-1, "len=4 error: Data may be incorrect or incomplete", false, 0, {0, 0, 0}},
         {-1, "off=16 len=8 put=0 error: short chain write", true, 0x10, {4, 0, 0}}},
        {"short count running past the reply", {3, 0, 0, 0, 'A', 'A'},
         {-1, "len=3 error: Data may be incorrect or incomplete", false, 0, {0, 0, 0}},
         {-1, "off=64 len=4 put=3 error: short chain write", true, 0x43, {3, 0, 0}}},
        {"zero count", {0, 0, 0, 0},
         {-1, "off=64 len=4 got=0 error: short chain read", true, 0x40, {0, 0, 0}},
         {-1, "off=64 len=4 put=0 error: short chain write", true, 0x40, {0, 0, 0}}},
        {"empty reply", {},
         {-1, "off=64 len=4 got=0 error: short chain read", true, 0x40, {0, 0, 0}},
         {-1, "off=64 len=4 put=0 error: short chain write", true, 0x40, {0, 0, 0}}},
        {"longer than the buffer", bytes(65, 4),
         {-1, "blen=65 error: reply larger than its buffer", false, 0, {0, 0, 0}},
         {-1, "blen=65 error: reply larger than its buffer", false, 0, {0, 0, 0}}},
    };
    // The logger's default flags put the function's name before the text.
    log2_ioctl(nullptr, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_FLAGS_DEFAULT), 0);
    // The order in which the entries are sent, and so the order of the done counts in the rows.
    const int32_t offs[3] = {0x40, 0x10, 0x100};
    for (const auto &r : rows) {
        for (bool rd : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (rd ? " / read" : " / write"));
            const side_want &w = rd ? r.rd : r.wr;
            test_chain t(64, false, true);
            ASSERT_TRUE(t.ok);
            add_three(t);
            for (int32_t off : offs) {
                auto *e = t.at(t.c.side1, off);
                // Serves both directions: it is the data to write, and for reads it marks bytes
                // that the reply did not overwrite.
                memset(e->data, 'w', (size_t)e->length);
            }
            fake_dev dev;
            dev.replies.push_back(r.reply);
            log_capture cap;
            int ret = rd ? file_chain_pread(&dev, &t.c, BASE, nullptr) : file_chain_pwrite(&dev, &t.c, BASE, nullptr);
            EXPECT_EQ(ret, w.ret);
            if (w.log) {
                // The function name in the line shows which parser refused the reply, since
                // several texts are the same in both directions.
                std::string line = std::string(rd ? "file_chain_pread_buf(): " : "file_chain_pwrite_buf(): ") + w.log;
                EXPECT_TRUE(cap.contains(line)) << cap.text();
            } else {
                // Accepted replies must leave the log empty.
                EXPECT_EQ(cap.count(), 0u) << cap.text();
            }
            EXPECT_EQ(t.probe.errors, w.callback ? 1 : 0);
            if (w.callback) {
                EXPECT_EQ(t.probe.op, rd ? "cpread" : "cpwrite");
                EXPECT_EQ(t.probe.is_read, rd ? 1u : 0u);
                EXPECT_EQ(t.probe.fail_off, BASE + w.fail_rel);
            }
            int32_t sum = 0;
            for (int k = 0; k < 3; k++) {
                auto *e = t.at(t.c.side1, offs[k]);
                EXPECT_EQ(rd ? e->got : e->put, w.done[k]) << offs[k];
                EXPECT_EQ(rd ? e->put : e->got, 0) << offs[k];  // the other direction's count stays untouched
                sum += w.done[k];
            }
            const file_chain_side *s = t.c.side1;
            // Totals include what was accepted before a failure: a pass that breaks off at the
            // second entry still leaves 4 here.
            EXPECT_EQ(rd ? s->rd_total : s->wr_total, sum);
            EXPECT_EQ(rd ? s->wr_total : s->rd_total, 0);
            // A write reply has no data to copy; a read copies what it counted.
            auto *first = t.at(t.c.side1, 0x40);
            // The entry's data starts at byte 4, behind its count. With three bare counts, that
            // means the second count's bytes are what lands in the first extent.
            if (!rd || first->got == 0)
                EXPECT_EQ(std::string((char *)first->data, 4), "wwww");
            else
                EXPECT_EQ(memcmp(first->data, r.reply.data() + 4, (size_t)first->got), 0);
        }
    }
}

TEST(ChainWire, EmptyBatchSendsNothing)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    fake_dev dev;
    // Called directly on a side with nothing batched. This must succeed without a transfer, so a
    // pass may send its last batch without first checking that there is one.
    EXPECT_EQ(file_chain_pread_buf(&dev, &t.c, t.c.side1), 0);
    EXPECT_EQ(file_chain_pwrite_buf(&dev, &t.c, t.c.side1), 0);
    EXPECT_EQ(dev.calls, 0);
    // A chunk without extents still reports progress once and reads nothing.
    t.add({});
    int64_t total = -1;
    EXPECT_EQ(file_chain_pread(&dev, &t.c, 0, &total), 0);
    EXPECT_EQ(total, 0);
    EXPECT_EQ(dev.calls, 0);
    EXPECT_EQ(t.probe.progress_calls, 1);
}

// ---- request rebasing ------------------------------------------------------------------------

TEST(ChainWire, RebaseMovesTheBaseOnly)
{
    bytes req = {0x00, 0x10, 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 4, 0, 0, 0};
    // 0x1000 + 0x7f0000 = 0x7f1000, so only the third byte of the base changes. Entry offsets are
    // relative and move with the base, so they stay as they are.
    ASSERT_EQ(file_chain_req_rebase(req.data(), (int64_t)req.size(), 0x7f0000), 0);
    EXPECT_EQ(req, bytes({0x00, 0x10, 0x7f, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 4, 0, 0, 0}));
    // A negative shift is allowed as long as the result is not below zero, and here it undoes the
    // first one.
    ASSERT_EQ(file_chain_req_rebase(req.data(), (int64_t)req.size(), -0x7f0000), 0);
    EXPECT_EQ(req[2], 0);

    log_capture cap;
    // The largest signed 64-bit value: adding 1 would overflow, so the call must refuse before it
    // stores anything.
    bytes top = cat({{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}});
    EXPECT_EQ(file_chain_req_rebase(top.data(), 8, 1), -1);
    EXPECT_EQ(top[0], 0xff);  // left as it was
    bytes low = {1, 0, 0, 0, 0, 0, 0, 0};
    // 1 - 2 would give a negative base, which is refused just like the overflow.
    EXPECT_EQ(file_chain_req_rebase(low.data(), 8, -2), -1);
    // Seven bytes cannot hold a base. This length error is the one whose text is checked in the
    // log below.
    EXPECT_EQ(file_chain_req_rebase(low.data(), 7, 1), -1);
    EXPECT_TRUE(cap.contains("lbs=7 <8"));
}

}  // namespace
