// Serving chain requests on real files through the file object's I/O
// table: golden reply bytes, the bytes that land in the file (checked with
// the system's pread), short transfers, malformed requests and device
// errors with the parcel they fill.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "chain_test_util.h"
#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// Each character sits at an offset that is easy to work out: digits fill 0 to 9 and letters start
// at 10, so offset 16 holds 'g' and offset 26 holds 'q'. The expected replies below are read off
// this string.
const std::string ALPHA = "0123456789abcdefghijklmnopqrstuvwxyz";  // 36 bytes

// Lets a unique_ptr own the file object, so a test that leaves early through a failed ASSERT still
// closes it. unique_ptr skips the deleter for a null pointer, so a failed open is not closed.
struct file_closer {
    void operator()(os_file *f) const { os_file_close(f); }
};
using file_ptr = std::unique_ptr<os_file, file_closer>;

class ChainServe : public ::testing::Test {
protected:
    // Runs before each test on a new fixture, so the file holds ALPHA again whatever an earlier
    // test wrote. A fatal failure here keeps the test body from running.
    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        ASSERT_TRUE(tmp.put("f", ALPHA));
    }
    // A failed open comes back as an empty pointer, which is why callers assert on it before the
    // first request.
    file_ptr open(uint32_t flags) { return file_ptr(os_file_open(tmp.path("f").c_str(), flags)); }
    // The file's bytes as the system reads them.
    std::string sys_read(int64_t off, size_t len)
    {
        // Uses its own descriptor and the system calls, so the check does not depend on the code
        // under test.
        int fd = ::open(tmp.path("f").c_str(), O_RDONLY);
        std::string s(len, '\0');
        ssize_t n = ::pread(fd, s.data(), len, off);
        ::close(fd);
        // Cuts the string to what pread really returned. Asking for more bytes than expected
        // therefore checks the file's length too, and a failed read gives an empty string that
        // matches no expected contents.
        s.resize(n < 0 ? 0 : (size_t)n);
        return s;
    }
    file_tmpdir tmp;
    pl_err err{};
};

// A negative answer gives an empty vector. EXPECT_EQ on the answer does not stop the test, so this
// still runs after a failed call and must not build a range that ends before it starts.
bytes reply_of(const uint8_t *buf, int64_t n)
{
    return bytes(buf, buf + (n < 0 ? 0 : n));
}

TEST_F(ChainServe, ReadGolden)
{
    file_ptr f = open(OS_FILE_RDONLY);
    ASSERT_TRUE(f);
    // A request is an 8-byte little-endian base followed by 8-byte entries: a signed 32-bit offset
    // from the base, then a 32-bit length. Entries are independent, so offsets may go backwards.
    const bytes req = {
        0x10, 0, 0, 0, 0, 0, 0, 0,                 // base 16
        0x00, 0, 0, 0, 0x04, 0, 0, 0,              // +0, 4
        0xf0, 0xff, 0xff, 0xff, 0x03, 0, 0, 0,     // -16, 3
        0x0a, 0, 0, 0, 0x02, 0, 0, 0,              // +10, 2
    };
    uint8_t reply[64];
    int64_t n = file_chain_cpread_buf(f.get(), &file_chain_os_file_io, req.data(), (int64_t)req.size(), reply,
                                      sizeof reply, &err);
    // The reply puts a 4-byte count before each entry's data. The entries resolve to 16, 16 - 16 =
    // 0 and 16 + 10 = 26, giving "ghij", "012" and "qr". Three counts and nine data bytes make 21.
    const bytes want = {4, 0, 0, 0, 'g', 'h', 'i', 'j', 3, 0, 0, 0, '0', '1', '2', 2, 0, 0, 0, 'q', 'r'};
    EXPECT_EQ(n, 21);
    EXPECT_EQ(reply_of(reply, n), want);
}

TEST_F(ChainServe, ReadEndsAtAShortEntry)
{
    file_ptr f = open(OS_FILE_RDONLY);
    ASSERT_TRUE(f);
    // The first entry reaches past the end of the 36-byte file.
    const bytes req = {0x10, 0, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0x0a, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    uint8_t reply[64];
    // Marks the buffer so that a write behind the answered length shows up.
    memset(reply, 0xee, sizeof reply);
    int64_t n = file_chain_cpread_buf(f.get(), &file_chain_os_file_io, req.data(), (int64_t)req.size(), reply,
                                      sizeof reply, &err);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(reply_of(reply, n), bytes({4, 0, 0, 0, 'w', 'x', 'y', 'z'}));
    EXPECT_EQ(reply[8], 0xee);  // nothing written for the next entry
}

TEST_F(ChainServe, ReadRequestEdges)
{
    file_ptr f = open(OS_FILE_RDONLY);
    ASSERT_TRUE(f);
    struct row {
        const char *name;
        bytes req;
        // The capacity passed to the call, which may be less than the real 64-byte buffer. Eight
        // data bytes need 4 + 8 = 12, so 11 is refused; with 12, a 4-byte entry uses 8 and the
        // next needs 5 of the remaining 4.
        int64_t cap;
        int64_t want;        // answer
        bytes reply;         // reply bytes before the failure
        const char *log;     // "" for none
        const char *msg;     // parcel text on failure
    };
    // The logged off is the entry's own offset, not the sum with the base: a base with only its
    // top bit set still logs off=0. A zero-length entry is valid and is answered with a count of
    // 0.
    const row rows[] = {
        {"base only", {0x10, 0, 0, 0, 0, 0, 0, 0}, 64, 0, {}, "", ""},
        {"stray bytes after an entry", {0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 9, 9, 9, 9}, 64, -1,
         {2, 0, 0, 0, '2', '3'}, "lbs=4 <8", "invalid param lbs=4 <8"},
        {"shorter than a base", {0, 0, 0, 0, 0}, 64, -1, {}, "lbs=5 <8", "invalid param lbs=5 <8"},
        {"empty", {}, 64, -1, {}, "lbs=0 <8", "invalid param lbs=0 <8"},
        {"reply too small", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0}, 11, -1, {},
         "len=8 error: Data may be incorrect", "Data may be incorrect"},
        {"second entry overflows the reply", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0},
         12, -1, {4, 0, 0, 0, '0', '1', '2', '3'}, "len=1 error: Data may be incorrect", "Data may be incorrect"},
        {"negative length", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 64, -1, {},
         "len=-1 error: Data may be incorrect", "Data may be incorrect"},
        {"before the start of the device", {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 1, 0, 0, 0}, 64, -1, {},
         "off=-1 error: Data may be incorrect", "Data may be incorrect"},
        {"base beyond the signed range", {0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 1, 0, 0, 0}, 64, -1, {},
         "off=0 error: Data may be incorrect", "Data may be incorrect"},
        {"zero-length entry", {0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 0}, 64, 4, {0, 0, 0, 0}, "", ""},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t reply[64];
        pl_err e{};
        log_capture cap;
        int64_t n = file_chain_cpread_buf(f.get(), &file_chain_os_file_io, r.req.data(), (int64_t)r.req.size(), reply,
                                          r.cap, &e);
        EXPECT_EQ(n, r.want);
        // Compares by the row's own length because n is -1 on failure. Entries served before the
        // bad one leave their bytes in the buffer even though the call as a whole fails.
        if (!r.reply.empty()) {
            EXPECT_EQ(reply_of(reply, (int64_t)r.reply.size()), r.reply);
        }
        if (*r.log) {
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        }
        if (n < 0) {
            // A malformed request leaves -1 as the code, unlike a device error, which leaves a
            // code derived from errno.
            EXPECT_EQ(e.code, -1);
            EXPECT_STREQ(e.msg, r.msg);
        }
        // Without a parcel the answer is the same.
        EXPECT_EQ(file_chain_cpread_buf(f.get(), &file_chain_os_file_io, r.req.data(), (int64_t)r.req.size(), reply,
                                        r.cap, NULL),
                  r.want);
    }
}

TEST_F(ChainServe, ReadDeviceErrorFillsTheParcel)
{
    // Opening write-only gives a request that is well formed but that the system refuses to read,
    // so the failure comes from the device and not from parsing.
    file_ptr f = open(OS_FILE_WRONLY);  // reads fail with EBADF
    ASSERT_TRUE(f);
    const bytes req = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0};
    uint8_t reply[64];
    EXPECT_EQ(file_chain_cpread_buf(f.get(), &file_chain_os_file_io, req.data(), 16, reply, sizeof reply, &err), -1);
    // The call answers a plain -1 and the cause travels in the parcel alone.
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_STRNE(err.msg, "");
}

TEST_F(ChainServe, ReadWithoutIoTableAnswersTheLengths)
{
    const bytes req = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0};
    uint8_t reply[64];
    memset(reply, 0xee, sizeof reply);
    // With no I/O table each entry counts as fully transferred and its data area is skipped, not
    // filled. That gives 4 + 2 + 4 + 1 = 11 bytes, with the marker showing through where data
    // would be.
    int64_t n = file_chain_cpread_buf(NULL, NULL, req.data(), (int64_t)req.size(), reply, sizeof reply, NULL);
    EXPECT_EQ(n, 11);
    EXPECT_EQ(reply_of(reply, n), bytes({2, 0, 0, 0, 0xee, 0xee, 1, 0, 0, 0, 0xee}));
}

TEST_F(ChainServe, WriteGolden)
{
    file_ptr f = open(OS_FILE_RDWR);
    ASSERT_TRUE(f);
    // In a write request the data follows its entry header directly, with no padding, so the next
    // header starts wherever the data ends.
    const bytes req = {
        0x04, 0, 0, 0, 0, 0, 0, 0,                        // base 4
        0x00, 0, 0, 0, 0x03, 0, 0, 0, 'A', 'B', 'C',      // +0, 3
        0x0a, 0, 0, 0, 0x02, 0, 0, 0, 'D', 'E',           // +10, 2
        0xfc, 0xff, 0xff, 0xff, 0x01, 0, 0, 0, 'Z',       // -4, 1
        0x40, 0, 0, 0, 0x02, 0, 0, 0, 'T', 'U',           // past the end: the file grows
    };
    uint8_t reply[64];
    int64_t n = file_chain_cpwrite_buf(f.get(), &file_chain_os_file_io, req.data(), (int64_t)req.size(), reply,
                                       sizeof reply, &err);
    // A write reply is one 4-byte count per entry and no data: four entries, 16 bytes.
    EXPECT_EQ(n, 16);
    EXPECT_EQ(reply_of(reply, n), bytes({3, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0}));
    f.reset();
    std::string want = ALPHA;
    want.replace(0, 1, "Z");
    want.replace(4, 3, "ABC");
    want.replace(14, 2, "DE");
    // Offsets 36 to 67 were never written and read back as zeros, as a gap in a grown file does.
    // The last entry starts at 4 + 64 = 68 and ends at 70.
    want.resize(70, '\0');  // base 4 + 0x40 + 2
    want.replace(68, 2, "TU");
    EXPECT_EQ(sys_read(0, 100), want);
}

// An I/O table whose writes stop halfway, on a file object.
int64_t half_pwrite(void *h, const void *buf, int64_t len, int64_t off)
{
    // The count is rounded down, so the 4-byte entry below moves 2 bytes.
    return os_file_pwrit(static_cast<os_file *>(h), buf, len / 2, off);
}

TEST_F(ChainServe, WriteEndsAtAShortEntry)
{
    file_ptr f = open(OS_FILE_RDWR);
    ASSERT_TRUE(f);
    // Swaps the write function alone; the reads and the error report stay those of the file
    // object.
    const file_chain_io io = {file_chain_os_file_io.pread, half_pwrite, file_chain_os_file_io.vperror};
    const bytes req = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 'W', 'X', 'Y', 'Z',
                       8, 0, 0, 0, 1, 0, 0, 0, '!'};
    uint8_t reply[64];
    memset(reply, 0xee, sizeof reply);
    int64_t n = file_chain_cpwrite_buf(f.get(), &io, req.data(), (int64_t)req.size(), reply, sizeof reply, &err);
    EXPECT_EQ(n, 4);
    // Looks one byte past the answer to show that no count was started for the second entry.
    EXPECT_EQ(reply_of(reply, 5), bytes({2, 0, 0, 0, 0xee}));
    f.reset();
    EXPECT_EQ(sys_read(0, 10), "WX23456789");  // the entry behind the short one is not written
}

TEST_F(ChainServe, WriteRequestEdges)
{
    file_ptr f = open(OS_FILE_RDWR);
    ASSERT_TRUE(f);
    struct row {
        const char *name;
        bytes req;
        int64_t cap;
        int64_t want;
        const char *log;
        const char *msg;
    };
    // Rows that fail after a served entry use a zero-length one first, since entries ahead of the
    // bad one are really written and the file check after the loop expects no change. In the last
    // row 2 - 3 = -1 is refused, with the entry's own -3 in the log.
    const row rows[] = {
        {"base only", {1, 0, 0, 0, 0, 0, 0, 0}, 64, 0, "", ""},
        {"stray bytes after an entry", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 9, 9, 9}, 64, -1,
         "lbs=4 <8", "invalid param lbs=4 <8"},
        {"shorter than a base", {0, 0, 0}, 64, -1, "lbs=3 <8", "invalid param lbs=3 <8"},
        {"data past the request", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 'a', 'b', 'c'}, 64, -1,
         "len=5 error: Data may be incorrect", "Data may be incorrect"},
        {"negative length", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, 64, -1,
         "len=-1 error: Data may be incorrect", "Data may be incorrect"},
        {"no room for the count", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'a'}, 3, -1,
         "olen=3 error: Data may be incorrect", "Data may be incorrect"},
        {"before the start of the device", {2, 0, 0, 0, 0, 0, 0, 0, 0xfd, 0xff, 0xff, 0xff, 1, 0, 0, 0, 'a'}, 64, -1,
         "off=-3 error: Data may be incorrect", "Data may be incorrect"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        uint8_t reply[64];
        pl_err e{};
        log_capture cap;
        EXPECT_EQ(file_chain_cpwrite_buf(f.get(), &file_chain_os_file_io, r.req.data(), (int64_t)r.req.size(), reply,
                                         r.cap, &e),
                  r.want);
        if (*r.log) {
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        }
        if (r.want < 0) {
            EXPECT_EQ(e.code, -1);
            EXPECT_STREQ(e.msg, r.msg);
        }
    }
    f.reset();
    EXPECT_EQ(sys_read(0, 64), ALPHA);  // none of them wrote a byte
}

TEST_F(ChainServe, WriteDeviceErrorFillsTheParcel)
{
    file_ptr f = open(OS_FILE_RDONLY);
    ASSERT_TRUE(f);
    // The request is valid; the read-only handle is what makes the write fail.
    const bytes req = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 'x'};
    uint8_t reply[64];
    EXPECT_EQ(file_chain_cpwrite_buf(f.get(), &file_chain_os_file_io, req.data(), (int64_t)req.size(), reply,
                                     sizeof reply, &err),
              -1);
    EXPECT_EQ(err.code, os_verr_get(EBADF));
    EXPECT_STRNE(err.msg, "");
}

TEST_F(ChainServe, WriteWithoutIoTableTouchesNothing)
{
    // The two data bytes must be stepped over even though nothing is written, or the second header
    // would be read from 'a'. Its length is 0, so its count is 0 as well.
    const bytes req = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 3, 0, 0, 0, 0, 0, 0, 0};
    uint8_t reply[64];
    int64_t n = file_chain_cpwrite_buf(NULL, NULL, req.data(), (int64_t)req.size(), reply, sizeof reply, NULL);
    EXPECT_EQ(n, 8);
    EXPECT_EQ(reply_of(reply, n), bytes({2, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sys_read(0, 64), ALPHA);
}

}  // namespace
