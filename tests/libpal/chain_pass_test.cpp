// Extent chain passes: syncing differing blocks between real files with
// plain and chained transfers, reading both sides of a diff at the same
// time, failures with what the error callback is told, short transfers,
// stops from the progress callback, and dry runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chain_test_util.h"
#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// The file driver's view: plain and chained transfers on an os_file.
int64_t f_pread(void *dev, void *buf, int64_t len, int64_t off)
{
    // dev arrives as void *, so the pointer given to the pass must really be an os_file; the cast
    // can't check it.
    return os_file_pread(static_cast<os_file *>(dev), buf, len, off);
}
int64_t f_pwrite(void *dev, void *buf, int64_t len, int64_t off)
{
    return os_file_pwrit(static_cast<os_file *>(dev), buf, len, off);
}
// Hands the packed request to the buffer helper together with the os_file I/O table, so a chained
// transfer works on the same file handle as a plain one.
int64_t f_cpread(void *dev, const void *req, int64_t len, void *reply, int64_t cap)
{
    return file_chain_cpread_buf(dev, &file_chain_os_file_io, req, len, reply, cap, NULL);
}
int64_t f_cpwrite(void *dev, const void *req, int64_t len, void *reply, int64_t cap)
{
    return file_chain_cpwrite_buf(dev, &file_chain_os_file_io, req, len, reply, cap, NULL);
}

struct file_closer {
    void operator()(os_file *f) const { os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

// Reads the file back with direct system calls, so the check does not depend on os_file. It
// returns at most 1 MiB, which is more than the files here hold, and an empty string if the open
// or the read fails.
std::string sys_read_all(const std::string &path)
{
    int fd = ::open(path.c_str(), O_RDONLY);
    std::string s(1 << 20, '\0');
    ssize_t n = ::pread(fd, s.data(), s.size(), 0);
    ::close(fd);
    s.resize(n < 0 ? 0 : (size_t)n);
    return s;
}

std::string as_str(const bytes &b)
{
    return std::string(b.begin(), b.end());
}

constexpr int32_t BLK = 4096;

// Adds the differing BLK blocks of a chunk, as the engine walks them.
void add_differing(file_chain *c, const std::string &a, const std::string &b, int64_t base, int32_t chunk)
{
    // Offsets passed on are relative to the chunk, while the strings are indexed with base added.
    // The passes must therefore get the same base. The chunk has to be a multiple of BLK, because
    // every step compares and adds a full block.
    for (int32_t off = 0; off < chunk; off += BLK)
        if (a.compare((size_t)(base + off), BLK, b, (size_t)(base + off), BLK) != 0) {
            ASSERT_EQ(file_chain_add_extent(c, off, BLK), 0);
        }
    // The walk is closed with a zero-length extent, after the last block of the chunk.
    ASSERT_EQ(file_chain_add_extent(c, 0, 0), 0);
}

// Installs all four hooks whatever the mode; whether the chained pair is used depends on the
// chain's own settings.
void use_files(file_chain *c)
{
    c->pread = f_pread;
    c->pwrite = f_pwrite;
    c->cpread = f_cpread;
    c->cpwrite = f_cpwrite;
}

// A full sync of one chunk: add the differing blocks, read them from the input, write them to the
// output, then compare the files. The result must be the same for each buffer size, chained or
// not.
TEST(ChainPass, SyncOnRealFiles)
{
    struct row {
        uint64_t bufsize;
        bool chained;
        int64_t base;
    };
    // Small buffers force plain pieces; large ones batch everything.
    static const row rows[] = {
        {4096, true, 0}, {4096, false, 0}, {1000, true, 0}, {1000, false, 0}, {65536, true, 0}, {65536, true, 0x10000},
        {20000, true, 0x10000}, {17, true, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << "B=" << r.bufsize << " chained=" << r.chained << " base=" << r.base);
        file_tmpdir tmp;
        ASSERT_TRUE(tmp.ok());
        // 0x20000 bytes hold two chunks of 0x10000, so the rows with base 0x10000 work on the
        // second and leave the first alone.
        std::string in = as_str(pattern(0x20000, 3));
        std::string out = in;
        for (int blk : {1, 2, 5, 9, 15}) out[(size_t)(r.base + blk * BLK + 17)] ^= 0x5a;  // 1 and 2 merge
        out[(size_t)(r.base + 0x10000 - 1)] ^= 1;                                          // last byte of the chunk
        ASSERT_TRUE(tmp.put("in", in));
        ASSERT_TRUE(tmp.put("out", out));
        file_ptr fi(os_file_open(tmp.path("in").c_str(), OS_FILE_RDONLY));
        file_ptr fo(os_file_open(tmp.path("out").c_str(), OS_FILE_RDWR));
        ASSERT_TRUE(fi && fo);

        test_chain t(r.bufsize, false, r.chained);
        ASSERT_TRUE(t.ok);
        use_files(&t.c);
        add_differing(&t.c, in, out, r.base, 0x10000);
        // Five differing blocks make four extents, because adjacent blocks 1 and 2 are joined. The
        // last byte of the chunk lies in block 15, which already differs, so it adds none.
        ASSERT_EQ(t.c.side1->extents->count, 4u);  // blocks 1-2, 5, 9, 15
        // Starting at -1 shows up a pass that never stores its total.
        int64_t rd = -1, wr = -1;
        ASSERT_EQ(file_chain_pread(fi.get(), &t.c, (uint64_t)r.base, &rd), 0);
        // The read pass has to come first, since it fills the extent data that this pass writes
        // out.
        ASSERT_EQ(file_chain_pwrite(fo.get(), &t.c, (uint64_t)r.base, &wr), 0);
        EXPECT_EQ(rd, 5 * BLK);
        EXPECT_EQ(wr, 5 * BLK);
        EXPECT_EQ(t.probe.errors, 0);
        // Four extents in each of two passes plus one call at each end make 10. It is a lower
        // bound because small buffers split extents and report more often.
        EXPECT_GE(t.probe.progress_calls, 2 * 4 + 2);  // every extent and each pass's end
        // Closes the output before it is read back through a separate descriptor.
        fo.reset();
        // The whole file is compared, so a write outside the differing blocks fails too. Using
        // EXPECT_TRUE keeps a mismatch from printing both 128 KiB strings.
        EXPECT_TRUE(sys_read_all(tmp.path("out")) == in);
    }
}

TEST(ChainPass, DiffReadsBothSidesAtOnce)
{
    file_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    std::string in = as_str(pattern(0x40000, 8));
    std::string out = in;
    // The offsets cover two neighbours in one block, a pair on either side of the block boundary
    // at 0x8000, a lone byte and the last byte of the file. They are in ascending order because
    // the final check compares them with the records in sequence.
    std::vector<size_t> changed = {0x1003, 0x1004, 0x7fff, 0x8000, 0x23456, 0x3ffff};
    // Inverting all bits guarantees a changed byte whatever its old value.
    for (size_t p : changed) out[p] = (char)~out[p];
    ASSERT_TRUE(tmp.put("in", in));
    ASSERT_TRUE(tmp.put("out", out));
    file_ptr fi(os_file_open(tmp.path("in").c_str(), OS_FILE_RDONLY));
    file_ptr fo(os_file_open(tmp.path("out").c_str(), OS_FILE_RDONLY));
    ASSERT_TRUE(fi && fo);

    for (bool chained : {true, false}) {
        SCOPED_TRACE(chained);
        file_chain c{};
        // The second side has its own extent data, which lets the two read passes run at the same
        // time on one chain.
        c.two_sides = 1;
        c.chain_rd = chained;
        use_files(&c);
        c.bufsize = 8192;
        // The progress hook is a plain function pointer, so its lambda can't capture and the
        // counter has to be static. It is atomic because both reading threads may call the hook.
        static std::atomic<int> calls;
        // A static keeps its value over the loop, so it is reset for each mode.
        calls = 0;
        c.progress = [](file_chain *, file_chain_side *) -> int {
            calls++;
            return 0;
        };
        ASSERT_EQ(file_chain_init(&c), 0);
        ASSERT_EQ(file_chain_begin(&c), 0);
        add_differing(&c, in, out, 0, 0x40000);
        // Nonzero start values make sure a 0 below was really returned by the pass.
        int r1 = 1, r2 = 1;
        std::thread a([&] { r1 = file_chain_pread(fi.get(), &c, 0, nullptr); });
        std::thread b([&] { r2 = file_chain_pread2(fo.get(), &c, 0, nullptr); });
        // Both joins must come before r1 and r2 are read and before file_chain_diff looks at the
        // data of both sides.
        a.join();
        b.join();
        EXPECT_EQ(r1, 0);
        EXPECT_EQ(r2, 0);
        EXPECT_GT(calls.load(), 0);
        mem_diff *rec = mem_diff_malloc(MDIFF_BYTE_MODE, 100);
        ASSERT_EQ(file_chain_diff(&c, rec), 0);
        std::vector<uint64_t> offs;
        lbuf_iter it;
        lbuf_iter_init(mem_diff_get_list(rec), &it);
        while (auto *p = (mem_diff_byte_rec *)lbuf_iter_next(&it)) {
            offs.push_back(p->offset);
            // The passes ran with base 0, so a recorded offset is also the index into the strings.
            EXPECT_EQ(p->in, (uint8_t)in[p->offset]);
            EXPECT_EQ(p->out, (uint8_t)out[p->offset]);
        }
        EXPECT_EQ(offs, std::vector<uint64_t>(changed.begin(), changed.end()));
        mem_diff_free(rec);
        // Teardown mirrors the setup: end closes what begin started, then exit undoes init.
        file_chain_end(&c);
        file_chain_exit(&c);
    }
}

// ---- failures ----------------------------------------------------------------------------------

TEST(ChainPass, PlainFailuresTellTheCallback)
{
    struct row {
        const char *name;
        bool write;
        // Device calls are numbered from 0, and -1 means no such call. Here call 0 is the 10-byte
        // extent, call 1 the 64-byte piece and call 2 the 36-byte one.
        int fail_call, short_call;
        // The code the error callback supplies, which becomes the result of the pass. If it leaves
        // 0, the pass answers -1, so a failure never looks like success.
        int set_err;
        int want;
        const char *op;
        uint32_t is_read;
        // Offset the callback sees. A short transfer gives the piece's start plus the bytes moved:
        // 18 of 36 at 0x1240, or 32 of 64 at 0x1200. A failed read gives the base, 0x1000, and a
        // failed write the end of its piece, 0x1240 + 36.
        uint64_t fail_off;
        const char *log;
    };
    // Extents (0x100, 10) then (0x200, 100) read shortest first; B = 64
    // cuts the second into pieces of 64 and 36. Base 0x1000.
    static const row rows[] = {
        {"read fails", false, 1, -1, -3, -3, "pread", 1, 0x1000, ""},
        {"read fails, no code", false, 0, -1, 0, -1, "pread", 1, 0x1000, ""},
        {"short read", false, -1, 2, -3, -3, "pread", 1, 0x1240 + 18, "off=4672 len=36 got=18 error: short read"},
        {"write fails", true, 2, -1, -4, -4, "pwrite", 0, 0x1240 + 36, ""},
        {"short write", true, -1, 1, 0, -1, "pwrite", 0, 0x1200 + 32, "off=4608 len=64 put=32 error: short write"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        test_chain t(64, false, false);
        ASSERT_TRUE(t.ok);
        t.probe.set_err = r.set_err;
        t.add({{0x200, 100}, {0x100, 10}});
        fake_dev dev;
        dev.data = pattern(0x2000, 1);
        dev.fail_call = r.fail_call;
        dev.short_call = r.short_call;
        log_capture cap;
        int got = r.write ? file_chain_pwrite(&dev, &t.c, 0x1000, nullptr) : file_chain_pread(&dev, &t.c, 0x1000, nullptr);
        EXPECT_EQ(got, r.want);
        // Exactly one report: the pass ends at the first failure and does not go on to later
        // pieces.
        EXPECT_EQ(t.probe.errors, 1);
        EXPECT_EQ(t.probe.op, r.op);
        EXPECT_EQ(t.probe.is_read, r.is_read);
        EXPECT_EQ(t.probe.fail_off, r.fail_off);
        if (*r.log) {
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        }
    }
}

TEST(ChainPass, FailureWithoutCallbacks)
{
    test_chain t(64, false, true);
    ASSERT_TRUE(t.ok);
    // Both callbacks are optional. Without an error callback the pass still returns -1 and leaves
    // the name of the failed operation in side1->op.
    t.c.error = nullptr;
    t.c.progress = nullptr;
    t.add({{0, 10}});
    fake_dev dev;
    dev.fail_call = 0;
    EXPECT_EQ(file_chain_pread(&dev, &t.c, 0, nullptr), -1);
    EXPECT_STREQ(t.c.side1->op, "cpread");
}

TEST(ChainPass, DeviceAnsweringMoreThanAskedIsRefused)
{
    test_chain t(64, false, false);
    ASSERT_TRUE(t.ok);
    t.add({{0, 10}});
    // Claims one byte more than was asked for. Accepting that would count data the buffer never
    // received, so the pass has to treat it as an error. The hook ignores its device, which is why
    // null can be passed below.
    t.c.pread = [](void *, void *, int64_t len, int64_t) -> int64_t { return len + 1; };
    log_capture cap;
    EXPECT_EQ(file_chain_pread(nullptr, &t.c, 0, nullptr), -1);
    EXPECT_TRUE(cap.contains("error: read more than asked"));
    EXPECT_EQ(t.probe.op, "pread");
}

TEST(ChainPass, BaseOutOfRangeIsRefused)
{
    test_chain t(64, false, false);
    ASSERT_TRUE(t.ok);
    t.add({{0, 10}});
    fake_dev dev;
    log_capture cap;
    // INT64_MAX is a valid offset by itself, but adding the 10-byte extent leaves the signed
    // range. The next base, ~0ull, does not fit in an int64_t at all.
    EXPECT_EQ(file_chain_pread(&dev, &t.c, (uint64_t)INT64_MAX, nullptr), -1);
    EXPECT_EQ(file_chain_pwrite(&dev, &t.c, ~0ull, nullptr), -1);
    EXPECT_TRUE(cap.contains("error: offset out of range"));
    // The range check comes before any transfer, so the device is never called.
    EXPECT_EQ(dev.calls, 0);
}

// ---- stops -----------------------------------------------------------------------------------------

TEST(ChainPass, StopEndsThePassWithoutError)
{
    struct row {
        const char *name;
        bool write, chained;
        uint64_t bufsize;
        // Number of progress calls that let the pass continue; 0 stops it at the first one.
        int stop_after;
        size_t plain, reqs;  // transfers that happened
        // Bytes really transferred. Extents that were only gathered into a batch don't count.
        int64_t total;
    };
    // Extents (0, 10), (100, 20), (1000, 200), shortest first.
    static const row rows[] = {
        {"plain read, after the first extent", false, false, 4096, 0, 1, 0, 10},
        {"plain read, inside the pieces", false, false, 64, 2, 3, 0, 10 + 20 + 64},
        {"chained read: pending batch not sent", false, true, 4096, 0, 0, 0, 0},
        {"chained read: large extent read, then stop", false, true, 128, 2, 1, 1, 30 + 128},
        {"plain write", true, false, 4096, 1, 2, 0, 30},
        {"chained write: pending batch not sent", true, true, 4096, 2, 0, 0, 0},
    };
    // For the chained read with B = 128, the extents of 10 and 20 bytes are batched. The 200-byte
    // one is too large, so the batch goes out as one request and a plain read of 128 follows. The
    // third progress call then stops the pass at 30 + 128 = 158 bytes.
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        test_chain t(r.bufsize, false, r.chained);
        ASSERT_TRUE(t.ok);
        t.probe.stop_after = r.stop_after;
        t.add({{1000, 200}, {0, 10}, {100, 20}});
        fake_dev dev;
        dev.data = pattern(4096, 4);
        int64_t total = -1;
        int got = r.write ? file_chain_pwrite(&dev, &t.c, 0, &total) : file_chain_pread(&dev, &t.c, 0, &total);
        EXPECT_EQ(got, 0);
        EXPECT_EQ(dev.plain.size(), r.plain);
        EXPECT_EQ(dev.reqs.size(), r.reqs);
        EXPECT_EQ(total, r.total);
        // A stopped pass also returns 0, so this flag is what tells it from a complete one.
        EXPECT_EQ(t.c.stop, 1);
        EXPECT_EQ(t.probe.errors, 0);
    }
}

TEST(ChainPass, WritePassIgnoresAStaleReadBatch)
{
    // A read pass stopped with a batch pending; the write pass that follows
    // must start its own batch.
    test_chain t(4096, false, true);
    ASSERT_TRUE(t.ok);
    // Stops at the first progress call, when one extent is in the batch and nothing has been sent.
    t.probe.stop_after = 0;
    t.add({{0, 4}, {64, 8}});
    fake_dev dev;
    dev.data = pattern(256, 1);
    ASSERT_EQ(file_chain_pread(&dev, &t.c, 0, nullptr), 0);
    // Makes sure the stale batch really exists; without it the rest of the test would prove
    // nothing.
    EXPECT_NE(t.c.side1->entries, 0u);
    t.probe.stop_after = -1;
    // The stopped read delivered no data, so the extents are filled by hand with a known byte.
    for (uint64_t i = 0; i < 2; i++) memset(t.ext(t.c.side1, i)->data, 'w', (size_t)t.ext(t.c.side1, i)->length);
    ASSERT_EQ(file_chain_pwrite(&dev, &t.c, 0, nullptr), 0);
    // Both extents fit in one buffer, so a single request is expected, holding just what this pass
    // gathered.
    ASSERT_EQ(dev.reqs.size(), 1u);
    bytes want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'w', 'w', 'w', 'w', 64, 0, 0, 0, 8, 0, 0, 0};
    // Appends the eight data bytes of the second extent, matching the length of 8 at the end of
    // the literal.
    fill(want, 8, 'w');
    EXPECT_EQ(dev.reqs[0], want);
}

// ---- dry runs -----------------------------------------------------------------------------------------

TEST(ChainPass, DryRunTouchesNoDevice)
{
    for (bool chained : {true, false}) {
        SCOPED_TRACE(chained);
        // B = 64 is smaller than the 200-byte extent, so the dry run has to handle an extent that
        // would be cut into pieces as well as small ones.
        test_chain t(64, false, chained);
        ASSERT_TRUE(t.ok);
        t.c.dry_run = 1;
        t.add({{0, 10}, {100, 20}, {1000, 200}});
        fake_dev dev;
        int64_t rd = -1, wr = -1;
        ASSERT_EQ(file_chain_pread(&dev, &t.c, 0, &rd), 0);
        ASSERT_EQ(file_chain_pwrite(&dev, &t.c, 0, &wr), 0);
        EXPECT_EQ(dev.calls, 0);
        // The totals are those of a real run, 10 + 20 + 200, even though nothing was transferred.
        EXPECT_EQ(rd, 230);
        EXPECT_EQ(wr, 230);
        for (uint64_t i = 0; i < 3; i++) {
            // A dry run marks each extent as fully read and fully written, so code that checks
            // these fields sees a complete transfer.
            EXPECT_EQ(t.ext(t.c.side1, i)->got, t.ext(t.c.side1, i)->length);
            EXPECT_EQ(t.ext(t.c.side1, i)->put, t.ext(t.c.side1, i)->length);
        }
    }
}

}  // namespace
