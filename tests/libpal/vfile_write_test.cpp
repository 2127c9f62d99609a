// Writes: what stays buffered, what goes out in one gathered write, short
// and failing backends, line mode, "\r\n" conversion, the error and
// end-of-file flags, and flushing every writable stream at once.
#include <sys/stat.h>

#include "vfile_test_util.h"

namespace {

using vft::ready;
using vft::rec;
using vft::scratch;

// Since 7 shares no factor with 26, every 26 bytes in a row hold all the letters. Another seed
// shifts the sequence, so swapped, lost or repeated pieces show up when the data is compared. Seed
// 1 gives "bip...".
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = (char)('a' + (i * 7 + seed) % 26);
    return s;
}

TEST(VfileWrite, GatheredWriteCarriesPendingThenData)
{
    ready();
    rec r;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    const std::string small = pattern(100, 1), big = pattern(300000, 2), tail = pattern(10, 3);
    EXPECT_EQ(qvwrite(small.data(), 1, small.size(), f), small.size());
    EXPECT_TRUE(r.writes.empty());
    // The pending 100 bytes must go first to keep the order, and the 300000 follow as one piece of
    // their own instead of being cut to the size of the buffer.
    EXPECT_EQ(qvwrite(big.data(), 1, big.size(), f), big.size());
    EXPECT_EQ(r.writes, (std::vector<size_t>{100, 300000}));
    EXPECT_EQ(r.data, small + big);
    EXPECT_EQ(qvwrite(tail.data(), 1, tail.size(), f), tail.size());
    // The buffer is in use again after the big write: the 10 bytes wait there, so the count stays
    // at 2 until close.
    EXPECT_EQ(r.writes.size(), 2u);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(r.writes, (std::vector<size_t>{100, 300000, 10}));
    EXPECT_EQ(r.data, small + big + tail);
}

TEST(VfileWrite, ExactFitStaysBuffered)
{
    ready();
    rec r;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    const std::string a = pattern(100, 1), b = pattern(VFILE_BUF_SIZE - 100, 2);
    EXPECT_EQ(qvwrite(a.data(), 1, a.size(), f), a.size());
    EXPECT_EQ(qvwrite(b.data(), 1, b.size(), f), b.size());
    // 100 + (VFILE_BUF_SIZE - 100) fills the buffer to the last byte, and a full buffer alone
    // causes no write.
    EXPECT_TRUE(r.writes.empty());
    EXPECT_EQ(qvwrite("z", 1, 1, f), 1u);
    // The byte that no longer fits pushes out the full buffer and goes out behind it, rather than
    // staying pending.
    EXPECT_EQ(r.writes, (std::vector<size_t>{VFILE_BUF_SIZE, 1}));
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(r.data, a + b + "z");
}

TEST(VfileWrite, ShortWritesAreContinued)
{
    ready();
    rec r;
    r.max_write = 7;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    const std::string a = pattern(1000, 4), b = pattern(300000, 5);
    // The answer counts items, not bytes: one item of 1000 bytes gives 1, however many backend
    // calls it takes.
    EXPECT_EQ(qvwrite(a.data(), 1000, 1, f), 1u);
    EXPECT_EQ(qvwrite(b.data(), 300000, 1, f), 1u);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(r.data, a + b);
    // At 7 bytes a call, 301000 bytes need at least 43000 calls, above the bound of 300000 / 7 =
    // 42857.
    EXPECT_GT(r.writes.size(), 300000u / 7);
}

TEST(VfileWrite, FailuresTable)
{
    ready();
    struct row {
        const char *name;
        size_t pending;     // bytes buffered before the big write
        // 0 means no cap: the "data fails" row gets its 100 pending bytes out in a single call.
        size_t max_write;
        int fail_at;        // index of the failing backend call
        size_t size, count; // the big write
        // Whole items of the big write that reached the backend. Pending bytes are left out, so
        // "data fails" expects 0 although 100 bytes went out.
        size_t answer;
        size_t backend_bytes;
    };
    const row rows[] = {
        // the pending bytes never went out: nothing of the data counts
        {"pending fails", 100, 0, 0, 1, 300000, 0, 0},
        // pending out, data fails at once
        {"data fails", 100, 0, 1, 1, 300000, 0, 100},
        // three 1000-byte pieces went out before the failure: 3 items
        {"data fails midway", 0, 1000, 3, 1000, 300, 3, 3000},
        // a partial item does not count
        {"partial item", 0, 1500, 1, 1000, 300, 1, 1500},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.name);
        rec r;
        r.max_write = w.max_write;
        r.fail_at = w.fail_at;
        VFILE *f = vft::rec_open(&r);
        ASSERT_NE(f, nullptr);
        // Each row's big write is 300000 bytes (1 * 300000 or 1000 * 300), so the answers differ
        // only through item size and point of failure.
        const std::string pend = pattern(w.pending, 6), data = pattern(w.size * w.count, 7);
        if (w.pending) {
            ASSERT_EQ(qvwrite(pend.data(), 1, pend.size(), f), pend.size());
        }
        EXPECT_EQ(qverror(f), 0);
        EXPECT_EQ(qvwrite(data.data(), w.size, w.count, f), w.answer);
        EXPECT_EQ(qverror(f), 1);
        EXPECT_EQ(r.data.size(), w.backend_bytes);
        // the flag stays through a seek and a later good write
        r.fail_at = -1;
        EXPECT_EQ(qvseek(f, 0, SEEK_END), 0);
        EXPECT_EQ(qvwrite("x", 1, 1, f), 1u);
        EXPECT_EQ(qverror(f), 1);
        // Close answers 0 with the error flag still set: it reports its own write-out, not an
        // earlier failure.
        EXPECT_EQ(qvclose(f), 0);
    }
}

TEST(VfileWrite, CloseReportsAFailedWriteOut)
{
    ready();
    rec r;
    r.fail_at = 0;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    // The four bytes are only buffered, so the write succeeds. The first backend call, the one set
    // to fail, comes in close, whose result is the caller's only sign of the loss.
    EXPECT_EQ(qvwrite("lost", 1, 4, f), 4u);
    EXPECT_EQ(qvclose(f), -1);
}

TEST(VfileWrite, ZeroSizedWritesAndReads)
{
    ready();
    rec r;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    // With a size of 0, an item count worked out as bytes / size would divide by zero. Both zero
    // forms must answer 0 without setting the error flag.
    EXPECT_EQ(qvwrite("x", 0, 5, f), 0u);
    EXPECT_EQ(qvwrite("x", 5, 0, f), 0u);
    char b[1];
    EXPECT_EQ(qvread(b, 0, 1, f), 0u);
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_TRUE(r.writes.empty());
}

TEST(VfileWrite, LineModeWritesThroughTheLastNewline)
{
    ready();
    rec r;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    // 0 turns line mode on and -1 turns it off, the reverse of a usual boolean.
    EXPECT_EQ(qvfile_set_line_mode(f, 0), 0);
    EXPECT_EQ(qvwrite("ab\ncd", 1, 5, f), 5u);
    EXPECT_EQ(r.data, "ab\n");
    // The pending "cd" joins the new bytes, so "cde\nf\n" goes out and "g" waits for a later
    // newline.
    EXPECT_EQ(qvwrite("e\nf\ng", 1, 5, f), 5u);
    EXPECT_EQ(r.data, "ab\ncde\nf\n");
    EXPECT_EQ(qvwrite("h", 1, 1, f), 1u);
    EXPECT_EQ(r.data, "ab\ncde\nf\n");
    // Leaving line mode writes nothing by itself: "gh" stays pending, and the "\n" that follows is
    // buffered like any other byte.
    EXPECT_EQ(qvfile_set_line_mode(f, -1), 0);
    EXPECT_EQ(qvwrite("\n", 1, 1, f), 1u);
    EXPECT_EQ(r.data, "ab\ncde\nf\n");
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(r.data, "ab\ncde\nf\ngh\n");
}

TEST(VfileWrite, NewlineConversion)
{
    ready();
    rec r;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    f->flags |= VFILE_F_CRLF;  // no open sets it
    const std::string many(10000, '\n');
    // The answer counts the caller's 6 bytes, though 7 go out: the bare "\n" gains a "\r" and the
    // existing "\r\n" is left alone.
    EXPECT_EQ(qvwrite("a\nb\r\nc", 1, 6, f), 6u);
    EXPECT_EQ(qvwrite(many.data(), 1, many.size(), f), many.size());
    // The "\r" ends one call and its "\n" starts the next, so the conversion has to remember the
    // last byte across calls, or this pair would become "\r\r\n".
    EXPECT_EQ(qvwrite("\r", 1, 1, f), 1u);
    EXPECT_EQ(qvwrite(many.data(), 1, many.size(), f), many.size());
    EXPECT_EQ(qvclose(f), 0);
    std::string want = "a\r\nb\r\nc";
    for (int i = 0; i < 10000; i++) want += "\r\n";
    want += "\r\n";  // the lone "\r" already stands before the next "\n"
    for (int i = 1; i < 10000; i++) want += "\r\n";
    // Comparing inside EXPECT_TRUE keeps a failure from printing two strings of 40007 bytes; the
    // sizes are shown instead.
    EXPECT_TRUE(r.data == want) << r.data.size() << " vs " << want.size();
    EXPECT_GT(r.writes.size(), 1u);
    for (size_t n : r.writes) EXPECT_LE(n, 8190u);

    // the gathered path converts too
    rec big;
    f = vft::rec_open(&big);
    ASSERT_NE(f, nullptr);
    f->flags |= VFILE_F_CRLF;
    std::string in, out;
    for (int i = 0; i < 100000; i++) {
        in += "xy\n";
        out += "xy\r\n";
    }
    // 100000 items of 3 bytes are reported in full, although the backend receives 400000 bytes.
    EXPECT_EQ(qvwrite(in.data(), 3, 100000, f), 100000u);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_TRUE(big.data == out);
    for (size_t n : big.writes) EXPECT_LE(n, 8190u);
}

TEST(VfileFlags, WrongDirectionSetsError)
{
    ready();
    VFILE *f = qvopen_str("text");
    ASSERT_NE(f, nullptr);
    // A string stream is read-only, so the write is refused at once with the error flag, and end
    // of file stays clear.
    EXPECT_EQ(qvwrite("x", 1, 1, f), 0u);
    EXPECT_EQ(qverror(f), 1);
    EXPECT_EQ(qveof(f), 0);
    EXPECT_EQ(qvclose(f), 0);

    rec r;
    f = vft::rec_open(&r, "w");
    ASSERT_NE(f, nullptr);
    char b[4];
    EXPECT_EQ(qvread(b, 1, 4, f), 0u);
    EXPECT_EQ(qverror(f), 1);
    EXPECT_EQ(qvgets(b, sizeof b, f), nullptr);
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileFlags, SystemErrorsSetError)
{
    ready();
    scratch s;
    // reading a folder fails in the system
    int dfd = open(s.dir.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    // Opening a folder read-only works and the stream's mode allows reading, so the failure can
    // come only from the system's read.
    VFILE *f = qvfile_attach(qvfile_fd_handle(dfd), VFILE_DRV_FD, 1, "rb");
    ASSERT_NE(f, nullptr);
    char b[16];
    EXPECT_EQ(qvread(b, 1, sizeof b, f), 0u);
    EXPECT_EQ(qverror(f), 1);
    // A failed read and the end of the data both answer 0 items; only the two flags tell them
    // apart.
    EXPECT_EQ(qveof(f), 0);
    EXPECT_EQ(qvclose(f), 0);

    // writing a descriptor opened for reading fails in the system
    vft::spit(s.path("ro"), "x");
    int fd = open(s.path("ro").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // The mode "wb" passes the stream's own direction check, so the refusal comes from the system,
    // and not before the flush.
    f = qvfile_attach(qvfile_fd_handle(fd), VFILE_DRV_FD, 1, "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("yy", 1, 2, f), 2u);  // buffered
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvflush(f), -1);
    EXPECT_EQ(qverror(f), 1);
    EXPECT_EQ(qvclose(f), 0);  // nothing pending any more
    EXPECT_EQ(vft::slurp(s.path("ro")), "x");
}

TEST(VfileFlush, FlushAllWritesEveryWritableStream)
{
    ready();
    scratch s;
    const std::string pa = s.path("a"), pb = s.path("b");
    vft::spit(s.path("r"), "read only");
    VFILE *a = qvfopen(pa.c_str(), "w");
    VFILE *b = qvfopen(pb.c_str(), "ab");
    VFILE *ro = qvfopen(s.path("r").c_str(), "r");
    ASSERT_TRUE(a && b && ro);
    char c;
    // Reading one byte leaves this stream in mid-file, so the later "ead only" shows that flushing
    // everything did not move its position.
    ASSERT_EQ(qvread(&c, 1, 1, ro), 1u);
    EXPECT_EQ(qvwrite("first", 1, 5, a), 5u);
    EXPECT_EQ(qvwrite("second", 1, 6, b), 6u);
    EXPECT_EQ(vft::slurp(pa), "");
    EXPECT_EQ(qvflush(NULL), 0);
    EXPECT_EQ(vft::slurp(pa), "first");
    EXPECT_EQ(vft::slurp(pb), "second");
    EXPECT_EQ(qvclose(a), 0);
    EXPECT_EQ(qvclose(b), 0);
    // a closed stream has left the registry
    EXPECT_EQ(qvflush(NULL), 0);
    // The zero fill ends the 8 bytes read with a NUL, which EXPECT_STREQ needs.
    char rest[16] = {};
    EXPECT_EQ(qvread(rest, 1, sizeof rest, ro), 8u);
    EXPECT_STREQ(rest, "ead only");
    EXPECT_EQ(qvclose(ro), 0);
}

}  // namespace
