// Text rules: the byte-order mark, carriage returns, line reads with their
// size limit, and lines longer than the stream's window.
#include <thread>

#include "vfile_test_util.h"

namespace {

using vft::ready;
using vft::scratch;
using lines_t = std::vector<std::string>;

const std::string BOM = "\xEF\xBB\xBF";

// Every row is checked over a real file and over a text in memory.
TEST(VfileText, BomAndLineEndTable)
{
    ready();
    struct row {
        std::string content;
        const char *mode;
        lines_t lines;
    };
    const row rows[] = {
        {BOM + "first\nsecond\n", "r", {"first\n", "second\n"}},
        {BOM + "first\nsecond\n", "rb", {BOM + "first\n", "second\n"}},
        {BOM + "first\n", "r+", {"first\n"}},
        {BOM, "r", {}},
        {BOM + BOM + "x", "r", {BOM + "x"}},          // only the first mark goes
        {"\xEF\xBBx\n", "r", {"\xEF\xBBx\n"}},        // a partial mark stays
        {"a" + BOM + "\n", "r", {"a" + BOM + "\n"}},  // not at the start: data
        {"one\r\nlast", "r", {"one\n", "last"}},
        {"one\r\nlast", "rb", {"one\r\n", "last"}},
        {"a\rb\r\n", "r", {"ab\n"}},
        {"a\rb\r\n", "rb", {"a\rb\r\n"}},
        {"\r\n\r\n", "r", {"\n", "\n"}},
        {"x\r", "r", {"x"}},
        {"x\r", "rb", {"x\r"}},
        {"\n", "r", {"\n"}},
        {"", "r", {}},
        {BOM + "one\r\ntwo\r\n", "rt", {"one\n", "two\n"}},
    };
    scratch s;
    int i = 0;
    for (const row &r : rows) {
        SCOPED_TRACE("row " + std::to_string(i) + " mode " + r.mode);
        const std::string p = s.path(("t" + std::to_string(i++)).c_str());
        vft::spit(p, r.content);
        VFILE *f = qvfopen(p.c_str(), r.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vft::all_lines(f), r.lines);
        EXPECT_EQ(qveof(f), 1);
        EXPECT_EQ(qverror(f), 0);
        EXPECT_EQ(qvclose(f), 0);

        f = qvfile_open_id(VFILE_DRV_STR, r.content.c_str(), r.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vft::all_lines(f), r.lines);
        EXPECT_EQ(qvclose(f), 0);
    }
}

TEST(VfileText, LineLimitAndSmallBuffers)
{
    ready();
    struct row {
        const char *content;
        const char *mode;
        int n;
        lines_t lines;
    };
    const row rows[] = {
        {"abcdef\n", "r", 4, {"abc", "def", "\n"}},
        {"ab\r\nc", "r", 3, {"ab", "\n", "c"}},
        {"ab\r\nc", "rb", 3, {"ab", "\r\n", "c"}},
        {"abc\n", "r", 5, {"abc\n"}},
        {"abc\n", "r", 2, {"a", "b", "c", "\n"}},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " n=" + std::to_string(r.n));
        VFILE *f = qvfile_open_id(VFILE_DRV_STR, r.content, r.mode);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(vft::all_lines(f, r.n), r.lines);
        EXPECT_EQ(qvclose(f), 0);
    }

    VFILE *f = qvopen_str("data\n");
    ASSERT_NE(f, nullptr);
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(qvgets(buf, 0, f), nullptr);
    EXPECT_EQ(qvgets(buf, -1, f), nullptr);
    EXPECT_EQ(qvgets(buf, 1, f), buf);
    EXPECT_STREQ(buf, "");
    EXPECT_STREQ(qvgets(buf, sizeof buf, f), "data\n");  // n 0 and 1 took nothing
    EXPECT_EQ(qvgets(buf, 1, f), buf);                  // even at the end
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileText, EmptyTextGivesNullAndEof)
{
    ready();
    VFILE *f = qvopen_str("");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qveof(f), 0);
    char buf[16];
    EXPECT_EQ(qvgets(buf, sizeof buf, f), nullptr);
    EXPECT_EQ(qveof(f), 1);
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileText, TextReadDropsCarriageReturns)
{
    ready();
    VFILE *f = qvopen_str("a\rb");
    ASSERT_NE(f, nullptr);
    char buf[8] = {};
    EXPECT_EQ(qvread(buf, 1, sizeof buf, f), 2u);
    EXPECT_EQ(std::string(buf, 2), "ab");
    EXPECT_EQ(qvclose(f), 0);

    f = qvfile_open_id(VFILE_DRV_STR, "a\rb", "rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvread(buf, 1, sizeof buf, f), 3u);
    EXPECT_EQ(std::string(buf, 3), "a\rb");
    EXPECT_EQ(qvclose(f), 0);

    // whole items only: 5 text bytes are two items of 2
    f = qvopen_str("ab\r\ncd\r\ne");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvread(buf, 2, 4, f), 3u);
    EXPECT_EQ(std::string(buf, 6), "ab\ncd\n");
    EXPECT_EQ(qvclose(f), 0);
}

// The expected answers of qvgets(n), built without the stream: carriage
// returns gone in text mode, then lines cut after "\n" or n - 1 bytes.
lines_t expect_lines(std::string content, bool text, size_t n)
{
    if (text) std::erase(content, '\r');
    lines_t out;
    size_t at = 0;
    while (at < content.size()) {
        size_t nl = content.find('\n', at);
        size_t end = nl == std::string::npos ? content.size() : nl + 1;
        if (end - at > n - 1) end = at + n - 1;
        out.push_back(content.substr(at, end - at));
        at = end;
    }
    return out;
}

std::string long_content()
{
    // the first "\r\n" straddles the first window's end (byte 262143 is
    // the carriage return), the others lie across later refills
    return std::string(262143, 'a') + "\r\n" + std::string(300000, 'b') + "\n" +
           std::string(600000, 'c') + "\r\n" + "mid\n" + std::string(262144, 'd') + "\r\n" + "end";
}

TEST(VfileText, LongLinesAcrossTheWindow)
{
    ready();
    scratch s;
    const std::string content = long_content();
    const std::string p = s.path("long.txt");
    vft::spit(p, content);
    for (const char *mode : {"r", "rb"}) {
        for (size_t n : {(size_t)1 << 20, (size_t)100000, (size_t)262145, (size_t)4099}) {
            SCOPED_TRACE(std::string(mode) + " n=" + std::to_string(n));
            VFILE *f = qvfopen(p.c_str(), mode);
            ASSERT_NE(f, nullptr);
            lines_t got = vft::all_lines(f, (int)n);
            lines_t want = expect_lines(content, mode[1] != 'b', n);
            ASSERT_EQ(got.size(), want.size());
            EXPECT_TRUE(got == want);
            EXPECT_EQ(qveof(f), 1);
            EXPECT_EQ(qvclose(f), 0);
        }
    }
}

TEST(VfileText, ReadsAndLineReadsMix)
{
    ready();
    const std::string content = long_content();
    VFILE *f = qvfile_open_id(VFILE_DRV_STR, content.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<char> buf(1 << 20);
    EXPECT_EQ(qvread(buf.data(), 1, 262140, f), 262140u);
    ASSERT_NE(qvgets(buf.data(), (int)buf.size(), f), nullptr);
    EXPECT_EQ(std::string(buf.data()), "aaa\r\n");
    EXPECT_EQ(qvread(buf.data(), 1, 300001, f), 300001u);
    EXPECT_EQ(std::string(buf.data(), 300001), std::string(300000, 'b') + "\n");
    EXPECT_EQ(qvtell(f), (int64_t)(262145 + 300001));
    EXPECT_EQ(qvclose(f), 0);
}

// A pipe gives short reads and cannot seek: lines still come whole, and
// the byte-order mark check loses nothing.
TEST(VfileText, LongLinesFromAPipe)
{
    ready();
    const std::string content = BOM + long_content();
    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    std::thread writer([&] {
        for (size_t at = 0; at < content.size(); at += 1000) {
            size_t n = std::min<size_t>(1000, content.size() - at);
            if (write(pfd[1], content.data() + at, n) != (ssize_t)n) break;
        }
        close(pfd[1]);
    });
    VFILE *f = qvfile_attach(qvfile_fd_handle(pfd[0]), VFILE_DRV_FD, 1, "r");
    ASSERT_NE(f, nullptr);
    lines_t got = vft::all_lines(f, 1 << 20);
    writer.join();
    lines_t want = expect_lines(long_content(), true, 1 << 20);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvclose(f), 0);
}

// Standard input opened by name: the platform object cannot seek, so the
// byte-order mark check must not throw away what it read ahead.
TEST(VfileTextDeathTest, StandardInputByNameLosesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            vft::ready();
            int pfd[2];
            if (pipe(pfd) != 0 || dup2(pfd[0], 0) < 0) _exit(2);
            const std::string in = BOM + "hello\r\nworld\n";
            if (write(pfd[1], in.data(), in.size()) != (ssize_t)in.size()) _exit(3);
            close(pfd[1]);
            VFILE *f = qvfopen("/dev/stdin", "r");
            if (!f) _exit(4);
            if (vft::all_lines(f) != lines_t{"hello\n", "world\n"}) _exit(5);
            if (qvclose(f) != 0) _exit(6);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
