// Opening streams: mode texts and share codes, names that must fail, names
// that must never be run as commands, the layer's start and end, and the
// fatal checks on a bad stream.
#include <sys/stat.h>

#include "log_capture.h"
#include "vfile_test_util.h"

namespace {

using vft::ready;
using vft::scratch;

// Calls the parser alone, so no start of the stream layer is needed. The rows are worked sums: a b
// adds 0x10 to the stream flags (0x4 for "r", 0x14 for "rb"), and share code 32 adds 0x500 to the
// open flags (0x1 for "r", 0x501 with 32).
TEST(VfileMode, ModeTextTable)
{
    struct row {
        const char *mode;
        int share;
        // 1 when the parse must succeed. In rows with 0 the two flag columns are fillers that are
        // not compared.
        int ok;
        uint32_t open_flags;
        uint32_t stream_flags;
    };
    // An unexpected character after a valid first letter ends the parse without failing it, so
    // "rw" gives the flags of "r". A bad first character, or an empty text, fails.
    static const row rows[] = {
        {"r", 16, 1, 0x1, 0x4},
        {"w", 16, 1, 0x2A, 0x2},
        {"a", 16, 1, 0x1A, 0xA},
        {"r+", 16, 1, 0x4, 0x0},
        {"w+", 16, 1, 0x2C, 0x0},
        {"a+", 16, 1, 0x1C, 0x8},
        {"rb", 16, 1, 0x1, 0x14},
        {"r+b", 16, 1, 0x4, 0x10},
        {"rb+", 16, 1, 0x4, 0x10},
        {"rt", 16, 1, 0x1, 0x4},
        {"rw", 16, 1, 0x1, 0x4},      // parsing stops at the w
        {"r++", 16, 1, 0x4, 0x0},     // a second + stops
        {"rbb+", 16, 1, 0x1, 0x14},   // a second b stops before the +
        {"rbt+", 16, 1, 0x1, 0x14},   // a t after a b stops
        {"rtb", 16, 1, 0x1, 0x14},
        {"r", 32, 1, 0x501, 0x4},
        {"w", 48, 1, 0x62A, 0x2},
        {"a+", 64, 1, 0x71C, 0x8},
        {"r", 128, 1, 0x101, 0x4},
        {"w", 128, 1, 0x2A, 0x2},     // 128 adds its bit to reads only
        {"x", 16, 0, 0, 0},
        {"", 16, 0, 0, 0},
        {"+r", 16, 0, 0, 0},
        {"R", 16, 0, 0, 0},
    };
    for (const row &r : rows) {
        // Start values that match no row, so an output the parser forgets to write shows up as a
        // mismatch instead of passing by chance.
        uint32_t of = 0xdead, sf = 0xbeef;
        int rc = qvfile_mode_parse(r.mode, r.share, &of, &sf);
        SCOPED_TRACE(std::string("mode ") + r.mode + " share " + std::to_string(r.share));
        EXPECT_EQ(rc, r.ok ? 0 : -1);
        if (r.ok) {
            EXPECT_EQ(of, r.open_flags);
            EXPECT_EQ(sf, r.stream_flags);
        }
    }
}

// The share code is checked twice: in the parser directly, then through qvfsopen, where the same
// error must reach the caller as a null stream with errno still EINVAL.
TEST(VfileMode, BadShareCodeSetsEinval)
{
    for (int share : {0, 20, 33, 256, -32}) {
        uint32_t of, sf;
        // Cleared on each pass, because a successful call need not reset errno and the EINVAL of
        // the previous share code would satisfy the check below.
        errno = 0;
        EXPECT_EQ(qvfile_mode_parse("r", share, &of, &sf), -1) << share;
        EXPECT_EQ(errno, EINVAL) << share;
    }
    ready();
    scratch s;
    vft::spit(s.path("a"), "x");
    errno = 0;
    EXPECT_EQ(qvfsopen(s.path("a").c_str(), "r", 20), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // The same file and mode with an accepted code opens, which shows that the null above came
    // from the 20 and not from the file.
    VFILE *f = qvfsopen(s.path("a").c_str(), "r", 16);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvclose(f), 0);
}

TEST(VfileOpen, FailuresAnswerNull)
{
    ready();
    scratch s;
    // The file exists, so the first open below can fail only for its mode text "q", while the
    // second has a good mode and no file.
    vft::spit(s.path("a"), "x");
    EXPECT_EQ(qvfopen(s.path("a").c_str(), "q"), nullptr);
    EXPECT_EQ(qvfopen(s.path("missing").c_str(), "r"), nullptr);
    EXPECT_EQ(qvfile_open_id(6, "x", "r"), nullptr);   // no backend at 6
    EXPECT_EQ(qvfile_open_id(99, "x", "r"), nullptr);
    EXPECT_EQ(qvfile_open_id(VFILE_DRV_FD, "3", "r"), nullptr);  // attach only
    EXPECT_EQ(qvfile_open_id(VFILE_DRV_STR, "x", "z"), nullptr);
}

TEST(VfileOpen, VolumeNamesFailWithMessage)
{
    ready();
    // Must exist before the opens to catch their messages. It is not emptied between them, so the
    // two names use different volume numbers: the text for 3 cannot satisfy the search for 0.
    log_capture cap;
    EXPECT_EQ(qvfopen("3:/etc/hosts", "r"), nullptr);
    EXPECT_TRUE(cap.contains("vol_idx=3 > max_vol_count=0")) << cap.text();
    // With a volume count of 0 even the lowest number is out of range, and write mode must not
    // turn the name into a new file.
    EXPECT_EQ(qvfopen("0:x", "w"), nullptr);
    EXPECT_TRUE(cap.contains("vol_idx=0 > max_vol_count=0")) << cap.text();
}

TEST(VfileOpen, UrlNameOpensItsPath)
{
    ready();
    scratch s;
    vft::spit(s.path("u.txt"), "via url\n");
    // One name has a scheme in front, the other a query behind. Only u.txt was written, so a read
    // that gives its line proves that the extra part was removed before the open.
    for (std::string name : {"file://" + s.path("u.txt"), s.path("u.txt") + "?alg=aes&key=00"}) {
        VFILE *f = qvfopen(name.c_str(), "r");
        ASSERT_NE(f, nullptr) << name;
        char line[64];
        ASSERT_NE(qvgets(line, sizeof line, f), nullptr);
        EXPECT_STREQ(line, "via url\n");
        EXPECT_EQ(qvclose(f), 0);
    }
}

// Names reach qvfopen from URLs and configuration files; none of them may
// start a process, whatever it looks like. The command would make the file
// "ran"; the quotes keep a plain open of the name from making it.
TEST(VfileOpen, NamesAreNeverRunAsCommands)
{
    ready();
    scratch s;
    const std::string mark = s.path("ran");
    // A shell drops the empty quotes and writes to "ran", but an open that takes the name
    // literally keeps them. The marker can therefore come only from a shell.
    const std::string cmd = "echo x >" + s.dir + "/ra''n";
    const std::string names[] = {
        cmd, "|" + cmd, cmd + " |", "$(" + cmd + ")", "`" + cmd + "`", "3:" + cmd, "cmd://" + cmd, "sh -c '" + cmd + "'",
    };
    for (const std::string &n : names) {
        for (const char *mode : {"r", "r+", "rb"}) {
            VFILE *f = qvfopen(n.c_str(), mode);
            // Whether the open succeeds is left free, since the test judges only the marker file.
            // A stream that did open still has to be closed.
            if (f) qvclose(f);
        }
    }
    struct stat st;
    EXPECT_NE(stat(mark.c_str(), &st), 0) << "a name was run as a command";
    // the command itself does make the file: the check above can fail
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(stat(mark.c_str(), &st), 0);
}

TEST(VfileOpen, BackendTableAndKey)
{
    ready();
    EXPECT_EQ(qvfile_get_drv(VFILE_DRV_OS_FILE), qvfile_os_ops());
    for (int id = 0; id <= 4; id++) EXPECT_NE(qvfile_get_drv(id), nullptr) << id;
    EXPECT_EQ(qvfile_get_drv(-1), nullptr);
    EXPECT_EQ(qvfile_get_drv(VFILE_DRV_MAX), nullptr);
    // the fixed backends cannot be replaced
    EXPECT_EQ(qvfile_set_drv(VFILE_DRV_OS_FILE, qvfile_get_drv(VFILE_DRV_CMD)), -1);
    // Looks the entry up again, because the -1 alone would not show that the table was left
    // unchanged.
    EXPECT_EQ(qvfile_get_drv(VFILE_DRV_OS_FILE), qvfile_os_ops());

    VFILE *f = qvopen_str("k");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(qvfile_set_key(f, "aes", "00112233"), -1);
    EXPECT_EQ(f->buf, reinterpret_cast<uint8_t *>(f + 1));  // one allocation
    // This is 262144 bytes. Tests that cross the window, such as the 300000-byte write in the seek
    // tests, depend on this size, so a change here means choosing their lengths anew.
    EXPECT_EQ(f->buf_size, 0x40000u);
    EXPECT_EQ(f->line_mode, -1);
    EXPECT_EQ(f->codepage, 65001u);
    EXPECT_EQ(qvclose(f), 0);
}

// Runs body in a child and passes when it leaves with 0.
#define IN_CHILD(body) EXPECT_EXIT({ body; _exit(0); }, ::testing::ExitedWithCode(0), "")

// Used instead of EXPECT in a death-test child, whose failed expectations do not reach the parent.
// Leaving with 1 breaks the expected exit code 0, and the text on stderr names the condition. The
// do/while makes the macro a single statement.
#define CHILD_CHECK(cond)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "child check failed: %s\n", #cond);      \
            _exit(1);                                                \
        }                                                            \
    } while (0)

// The child ends the layer first, so the open meets a stopped layer whatever ran before. It must
// log the message, start the layer and still return a stream that reads normally.
TEST(VfileStartDeathTest, OpenBeforeStartRunsTheStart)
{
    // In this style the child runs the test binary again up to the death statement instead of
    // going on from a bare fork, which matters once the process has had threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    IN_CHILD({
        qvfile_exit();
        log_capture cap;
        VFILE *f = qvopen_str("late\n");
        CHILD_CHECK(f != nullptr);
        CHILD_CHECK(cap.contains("pl_init must call.."));
        char line[16];
        CHILD_CHECK(qvgets(line, sizeof line, f) && strcmp(line, "late\n") == 0);
        CHILD_CHECK(qvclose(f) == 0);
    });
}

// The stream f is left open on purpose: its 4 bytes are still owed to the file when qvfile_exit
// runs, and only the flush there can make the file read "kept". The check sits in the child
// because the child repeats the lines above and has its own scratch object. The parent matches the
// stderr text.
TEST(VfileStartDeathTest, EndFlushesWritableStreamsAndStandardStreams)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    scratch s;
    const std::string path = s.path("pending");
    EXPECT_EXIT(
        {
            qvfile_exit();
            CHILD_CHECK(os_std_files_init() == 0);
            CHILD_CHECK(qvfile_init() == 0);
            CHILD_CHECK(g_qvstdin && g_qvstdout && g_qvstderr);
            VFILE *f = qvfopen(path.c_str(), "w");
            CHILD_CHECK(f != nullptr);
            CHILD_CHECK(qvwrite("kept", 1, 4, f) == 4);
            CHILD_CHECK(qvwrite("on stderr through the stream\n", 1, 29, g_qvstderr) == 29);
            CHILD_CHECK(qvfile_exit() == 0);
            CHILD_CHECK(!g_qvstdin && !g_qvstdout && !g_qvstderr);
            CHILD_CHECK(vft::slurp(path) == "kept");
            // the standard objects stay open
            CHILD_CHECK(g_os_stderr != nullptr);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "on stderr through the stream");
}

// A bad stream is a fatal error, not a return value: the process must leave with 254 and print the
// failed condition. A zeroed object with a foreign magic plays the freed stream, which avoids
// touching memory that was really released. The backslashes keep the brackets literal in the
// pattern.
TEST(VfileLockDeathTest, NullOrFreedStreamEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ready();
    EXPECT_EXIT(qveof(nullptr), ::testing::ExitedWithCode(254), "expr\\[f!=NULL\\]: assert failed");
    EXPECT_EXIT(qvclose(nullptr), ::testing::ExitedWithCode(254), "expr\\[f!=NULL\\]: assert failed");
    EXPECT_EXIT(
        {
            VFILE bad{};
            bad.magic = 0x12345678;
            qvtell(&bad);
        },
        ::testing::ExitedWithCode(254), "expr\\[f->magic==VFILE_MAGIC\\]: assert failed");
}

}  // namespace
