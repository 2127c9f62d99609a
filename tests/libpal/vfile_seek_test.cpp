// Positions: seek and tell after reads (with read-ahead in the buffer),
// after writes (pending in the buffer), in append mode, and flush giving
// read-ahead back to the backend.
#include "vfile_test_util.h"

namespace {

using vft::ready;
using vft::scratch;

// Twenty different bytes, so a single byte read tells its offset: '7' is at 7 and 'g' at 16. The
// text is far smaller than the stream buffer, so one backend read can take it whole.
const std::string BASE = "0123456789abcdefghij";

enum op_kind { READ, SEEK, WRITE, FLUSH };
// One step of a row. WRITE takes its length from text and ignores arg; FLUSH uses none of the
// other fields.
struct op {
    op_kind kind;
    int64_t arg;       // READ: bytes; SEEK: offset
    int whence;        // SEEK
    const char *text;  // WRITE
};

// Each row runs its steps on a new copy of BASE, then checks the position, the next byte and,
// after the close, the file itself. The order matters: the one-byte read moves the position, and
// written bytes may stay in the buffer until the close.
TEST(VfileSeek, SeekTellTable)
{
    ready();
    struct row {
        const char *name;
        std::vector<op> ops;
        int64_t tell;
        int next;                // next byte a read gives, -1 for the end
        std::string file_after;  // content after close
    };
    // In "read then write" the read of 3 pulls in all 20 bytes, so XY lands at 20 and tell gives
    // 22. A flush or a seek by 0 in between first moves the backend back to 3, so XY replaces
    // bytes 3 and 4 and tell gives 5.
    const row rows[] = {
        {"read", {{READ, 3, 0, nullptr}}, 3, '3', BASE},
        {"read then forward", {{READ, 3, 0, nullptr}, {SEEK, 2, SEEK_CUR, nullptr}}, 5, '5', BASE},
        {"read then back", {{READ, 3, 0, nullptr}, {SEEK, -2, SEEK_CUR, nullptr}}, 1, '1', BASE},
        {"from the end", {{SEEK, -4, SEEK_END, nullptr}}, 16, 'g', BASE},
        {"absolute", {{READ, 9, 0, nullptr}, {SEEK, 7, SEEK_SET, nullptr}}, 7, '7', BASE},
        {"past the end", {{SEEK, 25, SEEK_SET, nullptr}}, 25, -1, BASE},
        {"pending write", {{WRITE, 0, 0, "AB"}}, 2, '2', "AB" + BASE.substr(2)},
        {"write then seek back", {{WRITE, 0, 0, "AB"}, {SEEK, -1, SEEK_CUR, nullptr}}, 1, 'B', "AB" + BASE.substr(2)},
        {"flush then write", {{READ, 3, 0, nullptr}, {FLUSH, 0, 0, nullptr}, {WRITE, 0, 0, "XY"}}, 5, '5',
         "012XY" + BASE.substr(5)},
        // a write drops unread read-ahead without giving it back
        {"read then write", {{READ, 3, 0, nullptr}, {WRITE, 0, 0, "XY"}}, 22, -1, BASE + "XY"},
        {"seek then write", {{READ, 3, 0, nullptr}, {SEEK, 0, SEEK_CUR, nullptr}, {WRITE, 0, 0, "XY"}}, 5, '5',
         "012XY" + BASE.substr(5)},
    };
    scratch s;
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string p = s.path(("s" + std::to_string(i++)).c_str());
        vft::spit(p, BASE);
        VFILE *f = qvfopen(p.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        char buf[64];
        for (const op &o : r.ops) {
            switch (o.kind) {
            case READ: ASSERT_EQ(qvread(buf, 1, (size_t)o.arg, f), (size_t)o.arg); break;
            case SEEK: ASSERT_EQ(qvseek(f, o.arg, o.whence), 0); break;
            case WRITE: ASSERT_EQ(qvwrite(o.text, 1, strlen(o.text), f), strlen(o.text)); break;
            case FLUSH: ASSERT_EQ(qvflush(f), 0); break;
            }
        }
        EXPECT_EQ(qvtell(f), r.tell);
        size_t n = qvread(buf, 1, 1, f);
        // A seek to 25 succeeds in a file of 20 bytes; the end shows only when this read gets
        // nothing.
        if (r.next < 0) {
            EXPECT_EQ(n, 0u);
            EXPECT_EQ(qveof(f), 1);
        } else {
            ASSERT_EQ(n, 1u);
            EXPECT_EQ(buf[0], (char)r.next);
        }
        EXPECT_EQ(qvclose(f), 0);
        EXPECT_EQ(vft::slurp(p), r.file_after);
    }
}

// Both targets lie before the start: 4 - 10 is -6, and the other is -1. A refused seek must leave
// the position and the buffered bytes alone, so the next read still gives '4'.
TEST(VfileSeek, FailedSeekKeepsThePosition)
{
    ready();
    VFILE *f = qvfile_open_id(VFILE_DRV_STR, BASE.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[4];
    ASSERT_EQ(qvread(buf, 1, 4, f), 4u);
    EXPECT_EQ(qvseek(f, -10, SEEK_CUR), -1);
    EXPECT_EQ(qvseek(f, -1, SEEK_SET), -1);
    EXPECT_EQ(qvtell(f), 4);
    ASSERT_EQ(qvread(buf, 1, 1, f), 1u);
    EXPECT_EQ(buf[0], '4');
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileSeek, EndOfFileFlagClearedBySeek)
{
    ready();
    VFILE *f = qvfile_open_id(VFILE_DRV_STR, BASE.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char buf[32];
    // exactly the size: not yet the end
    ASSERT_EQ(qvread(buf, 1, 20, f), 20u);
    EXPECT_EQ(qveof(f), 0);
    EXPECT_EQ(qvread(buf, 1, 1, f), 0u);
    EXPECT_EQ(qveof(f), 1);
    // Reaching the end is not an error, and the empty read leaves the position at 20.
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvtell(f), 20);
    // Leaves two bytes, 'i' and 'j', so the request for 5 below is answered with 2.
    EXPECT_EQ(qvseek(f, 18, SEEK_SET), 0);
    EXPECT_EQ(qveof(f), 0);
    // a short backend read answers what it got; only a read that gets
    // nothing marks the end
    EXPECT_EQ(qvread(buf, 1, 5, f), 2u);
    EXPECT_EQ(qveof(f), 0);
    EXPECT_EQ(qvread(buf, 1, 5, f), 0u);
    EXPECT_EQ(qveof(f), 1);
    EXPECT_EQ(qvclose(f), 0);
}

// The position in append mode counts from the end of the existing text plus what is still
// buffered: 20 + 3 gives 23, and the second open gives 23 + 1.
TEST(VfileSeek, AppendTellCountsPending)
{
    ready();
    scratch s;
    const std::string p = s.path("a.txt");
    vft::spit(p, BASE);
    VFILE *f = qvfopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("xyz", 1, 3, f), 3u);
    EXPECT_EQ(qvtell(f), 23);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_EQ(vft::slurp(p), BASE + "xyz");

    f = qvfopen(p.c_str(), "a+");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite("!", 1, 1, f), 1u);
    EXPECT_EQ(qvtell(f), 24);
    // The "!" may still be pending here. It has to reach the file before the read from 0, or the
    // read would return 23 bytes instead of 24.
    EXPECT_EQ(qvseek(f, 0, SEEK_SET), 0);
    char buf[32] = {};
    EXPECT_EQ(qvread(buf, 1, sizeof buf, f), 24u);
    EXPECT_EQ(std::string(buf, 24), BASE + "xyz!");
    EXPECT_EQ(qvclose(f), 0);
}

// The 300000 bytes exceed the 262144-byte buffer, so the data cannot simply wait there for the
// close.
TEST(VfileSeek, LargeWriteThenTell)
{
    ready();
    scratch s;
    const std::string p = s.path("big");
    std::string data(300000, 'q');
    VFILE *f = qvfopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvwrite(data.data(), 1, data.size(), f), data.size());
    EXPECT_EQ(qvtell(f), 300000);
    // nothing stayed buffered: the file holds it all before the close
    EXPECT_EQ(vft::slurp(p).size(), 300000u);
    EXPECT_EQ(qvclose(f), 0);
}

// The test keeps fd to watch the system's own offset beside the stream's. Reading 5 bytes moves
// that offset to 20; the flush must take it back by the 15 unread bytes, while qvtell stays at 5.
TEST(VfileSeek, FlushGivesReadAheadBack)
{
    ready();
    scratch s;
    const std::string p = s.path("f");
    vft::spit(p, BASE);
    int fd = open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    VFILE *f = qvfile_attach(qvfile_fd_handle(fd), VFILE_DRV_FD, 1, "rb");
    ASSERT_NE(f, nullptr);
    char buf[8];
    ASSERT_EQ(qvread(buf, 1, 5, f), 5u);
    // A seek by 0 from the current place moves nothing and only reports the offset.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 20);  // the read-ahead took the rest
    EXPECT_EQ(qvflush(f), 0);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 5);
    EXPECT_EQ(qvtell(f), 5);
    ASSERT_EQ(qvread(buf, 1, 1, f), 1u);
    EXPECT_EQ(buf[0], '5');
    EXPECT_EQ(qvclose(f), 0);
}

}  // namespace
