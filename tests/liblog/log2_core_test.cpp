// The logger core: console lines, colours, newline and length rules, errno
// handling, crit exits, telemetry-only messages, re-entry, flag words,
// filters, control codes, recent lines, closing and concurrency.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "log2_test_util.h"
#include "qv_tmpdir.h"
#include "log_capture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

std::string tid_text()
{
    return std::to_string((uint32_t)syscall(SYS_gettid));
}

// ---- console line ------------------------------------------------------------
TEST_F(Log2Fixture, DefaultConsoleLineShape)
{
    log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(1), 0);
    CaptureStderr();
    int n = T_LOG(LOG2_INFO, "hello %d", 42);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(n, 8);

    std::vector<std::string> m;
    ASSERT_TRUE(re_match(err, "^([0-2][0-9]):([0-5][0-9]):([0-6][0-9]) \\[([0-9]+)\\] fn\\(\\): hello 42\n$", &m))
        << err;
    EXPECT_LT(std::stoi(m[1]), 24);
    EXPECT_EQ(m[4], tid_text());

    // The callbacks see the same line, uncoloured.
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, err);
    EXPECT_EQ(lines[0].level, LOG2_INFO);
    EXPECT_EQ(lines[0].tag, "test");
}

TEST_F(Log2Fixture, ColourWrapsLineByLevel)
{
    static const struct {
        uint32_t level;
        const char *seq;  // "" for plain
    } rows[] = {
        {LOG2_CRIT | LOG2_NO_EXIT, "\033[01;07;31m"},
        {LOG2_ERR, "\033[01;31m"},
        {LOG2_WARN, "\033[01;33m"},
        {LOG2_NOTI, "\033[07;37m"},
        {LOG2_INFO, ""},
        {LOG2_DBG, "\033[36m"},
        {LOG2_VERB, "\033[32m"},
    };
    log2_set_level(inst, LOG2_VERB);
    log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(1), 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.level);
        log2_recorder::get().reset();
        CaptureStderr();
        T_LOG(r.level, "msg");
        std::string err = GetCapturedStderr();
        auto lines = log2_recorder::get().take_lines();
        ASSERT_EQ(lines.size(), 1u);
        std::string want = *r.seq ? std::string(r.seq) + lines[0].text + "\033[0m" : lines[0].text;
        EXPECT_EQ(err, want);
    }

    // Without the colour flag every level is plain.
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, "no_colour", 0);
    CaptureStderr();
    T_LOG(LOG2_ERR, "plain");
    EXPECT_EQ(GetCapturedStderr(), "plain\n");
}

TEST_F(Log2Fixture, ConsoleLevelAndSwitch)
{
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0), 0);
    log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(1), 0);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_CONSOLE_LEVEL_STR, "err", 0), 0);
    CaptureStderr();
    T_LOG(LOG2_WARN, "not on console");
    T_LOG(LOG2_ERR, "on console");
    EXPECT_EQ(GetCapturedStderr(), "on console\n");
    // the other outputs still get the warn line
    EXPECT_EQ(log2_recorder::get().take_lines().size(), 2u);

    log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(0), 0);
    CaptureStderr();
    T_LOG(LOG2_ERR, "console off");
    EXPECT_EQ(GetCapturedStderr(), "");
}

// ---- newline and length rules ----------------------------------------------------
TEST_F(Log2Fixture, NewlineRules)
{
    static const struct {
        const char *msg;
        const char *line;
    } rows[] = {
        {"abc", "fn(): abc\n"},
        {"abc\n", "fn(): abc\n"},
        {"abc\n\n", "fn(): abc\n\n"},
        {"", "fn(): \n"},
        {"a\nb", "fn(): a\nb\n"},
    };
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_F_FUNC), 0);
    for (const auto &r : rows) {
        SCOPED_TRACE(r.msg);
        log2_recorder::get().reset();
        T_LOG(LOG2_INFO, "%s", r.msg);
        auto lines = log2_recorder::get().take_lines();
        auto plain = log2_recorder::get().take_plain();
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(plain.size(), 1u);
        EXPECT_EQ(lines[0].text, r.line);
        EXPECT_EQ(plain[0].text, r.line);  // prefix here is only the function
    }
}

TEST_F(Log2Fixture, LongMessageCutOnConsoleWholeInFile)
{
    std::string big(10000, 'x');
    int n = T_LOG(LOG2_INFO, "%s", big.c_str());
    EXPECT_EQ(n, 10000);
    auto lines = log2_recorder::get().take_lines();
    auto plain = log2_recorder::get().take_plain();
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(plain.size(), 1u);

    const std::string &line = lines[0].text;
    EXPECT_EQ(line.size(), (size_t)LOG2_LINE_SIZE - 1);
    EXPECT_EQ(line.back(), '\n');
    size_t prefix = line.find("fn(): ");
    ASSERT_NE(prefix, std::string::npos);
    EXPECT_EQ(line.substr(prefix + 6, line.size() - prefix - 7), std::string(line.size() - prefix - 7, 'x'));

    EXPECT_EQ(plain[0].text, "fn(): " + big + "\n");

    // a line of 1024 bytes or more is not kept among the recent lines
    EXPECT_STREQ(log2_get_recent(inst), "");
}

TEST_F(Log2Fixture, MessageThatFillsLineExactlyKeepsNewline)
{
    // No prefix: the message buffer holds 8191 characters; the console
    // line is full, so its last character becomes the newline.
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0), 0);
    std::string big(LOG2_LINE_SIZE - 1, 'y');
    T_LOG(LOG2_INFO, "%s", big.c_str());
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string(LOG2_LINE_SIZE - 2, 'y') + "\n");
    EXPECT_EQ(log2_recorder::get().take_plain()[0].text, big + "\n");
}

// ---- errno -----------------------------------------------------------------------
TEST_F(Log2Fixture, ErrnoTextAppendedAndErrnoRestored)
{
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_F_FUNC), 0);
    errno = ENOENT;
    T_LOG(LOG2_ERR | LOG2_ERRNO, "open %s failed: ", "x.bin");
    EXPECT_EQ(errno, ENOENT);

    std::string reason = strerror(ENOENT);
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "fn(): open x.bin failed: " + reason + "\n");
    EXPECT_EQ(log2_recorder::get().take_plain()[0].text, "fn(): open x.bin failed: " + reason + "\n");
    auto bsv = log2_recorder::get().take_bsv();
    ASSERT_EQ(bsv.size(), 1u);
    EXPECT_EQ(bsv[0].text, "open x.bin failed: " + reason + "\n");

    log2_recorder::get().reset();
    errno = 0;
    T_LOG(LOG2_ERR | LOG2_ERRNO, "nothing wrong: ");
    EXPECT_EQ(log2_recorder::get().take_lines()[0].text, "fn(): nothing wrong: ok\n");
}

TEST_F(Log2Fixture, ErrnoUnchangedOnEveryPath)
{
    errno = EBADF;
    T_LOG(LOG2_INFO, "plain");  // written
    EXPECT_EQ(errno, EBADF);
    T_LOG(LOG2_VERB, "filtered");  // dropped by the level
    EXPECT_EQ(errno, EBADF);
    std::string big(20000, 'e');  // allocation-heavy path
    T_LOG(LOG2_INFO, "%s", big.c_str());
    EXPECT_EQ(errno, EBADF);
}

TEST_F(Log2Fixture, FormatFailureWritesFixedText)
{
    // A wide character that the C locale cannot encode makes formatting fail.
    ASSERT_STREQ(setlocale(LC_ALL, NULL), "C");
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_F_FUNC), 0);
    int n = T_LOG(LOG2_INFO, "%ls", L"\x100");
    EXPECT_EQ(n, -1);
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "fn(): !!! vasprintf faild not msg !!!\n");
    // the file side gets no message text, only what came before and the newline
    EXPECT_EQ(log2_recorder::get().take_plain()[0].text, "fn(): \n");
}

TEST_F(Log2Fixture, EmptyTagBecomesTag)
{
    log2_printf(inst, LOG2_INFO, "", "f.cpp", 1, "fn", "m");
    log2_printf(inst, LOG2_INFO, NULL, "f.cpp", 1, "fn", "m");
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].tag, "tag");
    EXPECT_EQ(lines[1].tag, "tag");
}

// ---- crit, telemetry-only --------------------------------------------------------
TEST_F(Log2Fixture, CritWithNoExitContinues)
{
    EXPECT_EQ(T_LOG(LOG2_CRIT | LOG2_NO_EXIT, "still here"), 10);
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, LOG2_CRIT);
}

// Instances made inside death-test children stay reachable from here, so
// the leak checker at their exit has nothing to report.
log2_inst *g_death_inst;

TEST(Log2Death, PlainCritExitsWithStatus1AfterWriting)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_death_inst = log2_new();
            log2_ioctl(g_death_inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0), 0);
            log2_printf(g_death_inst, LOG2_CRIT, "test", "f.cpp", 1, "fn", "fatal %s", "thing");
            std::exit(7);  // not reached
        },
        testing::ExitedWithCode(1), "fatal thing\n");
    // the level word with telemetry bit still ends the process
    EXPECT_EXIT(
        {
            g_death_inst = log2_new();
            log2_printf(g_death_inst, LOG2_CRIT | LOG2_BSV, "test", "f.cpp", 1, "fn", "fatal");
            std::exit(7);
        },
        testing::ExitedWithCode(1), "fatal");
}

TEST_F(Log2Fixture, BsvOnlyGoesToTelemetryAlone)
{
    log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(1), 0);
    CaptureStderr();
    EXPECT_EQ(T_LOG(LOG2_CRIT | LOG2_BSV_ONLY, "record only"), 11);  // no process end
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_TRUE(log2_recorder::get().take_lines().empty());
    EXPECT_TRUE(log2_recorder::get().take_plain().empty());
    EXPECT_STREQ(log2_get_recent(inst), "");
    auto bsv = log2_recorder::get().take_bsv();
    ASSERT_EQ(bsv.size(), 1u);
    EXPECT_EQ(bsv[0].level, (int)(LOG2_CRIT | LOG2_BSV_ONLY));
    EXPECT_EQ(bsv[0].text, "record only");
}

TEST_F(Log2Fixture, TelemetryHookSeesEveryPassingMessage)
{
    T_LOG(LOG2_WARN | LOG2_BSV, "w\n");
    T_LOG(LOG2_INFO, "i");
    T_LOG(LOG2_VERB, "dropped");
    auto bsv = log2_recorder::get().take_bsv();
    ASSERT_EQ(bsv.size(), 2u);
    EXPECT_EQ(bsv[0].level, (int)(LOG2_WARN | LOG2_BSV));
    EXPECT_EQ(bsv[0].text, "w\n");
    EXPECT_EQ(bsv[1].text, "i");  // before the newline is added
}

// ---- callbacks and re-entry ------------------------------------------------------------
TEST_F(Log2Fixture, CallbacksOnlyWhenBothAreSet)
{
    log2_ioctl(inst, LOG2_IOCTL_SET_ERR_CB, nullptr, 0);
    T_LOG(LOG2_INFO, "info");
    T_LOG(LOG2_ERR, "err");
    EXPECT_TRUE(log2_recorder::get().take_lines().empty());
    EXPECT_EQ(log2_recorder::get().take_plain().size(), 2u);  // other outputs unaffected
}

struct split_rec {
    std::vector<int> info, err;
};
split_rec g_split;
void split_info(int level, const char *, const char *, size_t) { g_split.info.push_back(level); }
void split_err(int level, const char *, const char *, size_t) { g_split.err.push_back(level); }

TEST_F(Log2Fixture, ErrorCallbackForLevels2To4)
{
    g_split = {};
    log2_set_level(inst, LOG2_VERB);
    log2_ioctl(inst, LOG2_IOCTL_SET_INFO_CB, (const void *)&split_info, 0);
    log2_ioctl(inst, LOG2_IOCTL_SET_ERR_CB, (const void *)&split_err, 0);
    for (uint32_t lv = LOG2_CRIT; lv <= LOG2_VERB; lv++) T_LOG(lv | LOG2_NO_EXIT, "x");
    EXPECT_EQ(g_split.err, (std::vector<int>{2, 3, 4}));
    EXPECT_EQ(g_split.info, (std::vector<int>{5, 6, 7, 8}));
}

log2_inst *g_reenter_inst;
std::vector<int> g_reenter_results;
std::vector<std::string> g_reenter_lines;
void reenter_cb(int, const char *, const char *line, size_t len)
{
    g_reenter_lines.emplace_back(line, len);
    // a sink reporting a failure from inside the logger
    g_reenter_results.push_back(
        log2_printf(g_reenter_inst, LOG2_ERR, "sink", "s.cpp", 1, "sink_write", "nested failure"));
}

TEST_F(Log2Fixture, ReentryFromOutputIsDropped)
{
    g_reenter_inst = inst;
    g_reenter_results.clear();
    g_reenter_lines.clear();
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0), 0);
    log2_ioctl(inst, LOG2_IOCTL_SET_INFO_CB, (const void *)&reenter_cb, 0);
    log2_ioctl(inst, LOG2_IOCTL_SET_ERR_CB, (const void *)&reenter_cb, 0);

    EXPECT_EQ(T_LOG(LOG2_INFO, "outer message"), 13);
    EXPECT_EQ(g_reenter_results, (std::vector<int>{0}));
    EXPECT_EQ(g_reenter_lines, (std::vector<std::string>{"outer message\n"}));
    // the first message completed all its outputs
    EXPECT_STREQ(log2_get_recent(inst), "outer message\n");
    auto plain = log2_recorder::get().take_plain();
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].text, "outer message\n");

    // and the instance is free again afterwards
    EXPECT_EQ(T_LOG(LOG2_INFO, "second"), 6);
    EXPECT_EQ(g_reenter_lines.size(), 2u);
    EXPECT_EQ(g_reenter_results, (std::vector<int>{0, 0}));
}

TEST_F(Log2Fixture, OtherThreadWaitsInsteadOfBeingDropped)
{
    // While one thread is inside an output, a second thread's message waits
    // for the lock and is then written (only same-thread re-entry drops).
    static std::atomic<int> phase;
    static log2_inst *shared;
    phase = 0;
    shared = inst;
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0), 0);
    auto slow_cb = +[](int, const char *, const char *line, size_t len) {
        log2_recorder::on_line(0, "", line, len);
        if (std::string(line, len) == "first\n") {
            phase = 1;
            while (phase != 2) std::this_thread::yield();
        }
    };
    log2_ioctl(inst, LOG2_IOCTL_SET_INFO_CB, (const void *)slow_cb, 0);
    log2_ioctl(inst, LOG2_IOCTL_SET_ERR_CB, (const void *)slow_cb, 0);
    std::thread t([] { log2_printf(shared, LOG2_INFO, "t", "f", 1, "fn", "first"); });
    while (phase != 1) std::this_thread::yield();
    int r = -5;
    std::thread u([&] { r = log2_printf(shared, LOG2_INFO, "t", "f", 1, "fn", "second"); });
    phase = 2;
    t.join();
    u.join();
    EXPECT_EQ(r, 6);
    auto lines = log2_recorder::get().take_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "first\n");
    EXPECT_EQ(lines[1].text, "second\n");
}

// ---- flags ---------------------------------------------------------------------------
TEST(Log2Flags, FlagWords)
{
    static const struct {
        const char *text;
        uint32_t flags;
        const char *err;
    } rows[] = {
        {"tid|bogus", 0x21, "Invalid tags: [bogus]\n"},
        {"time_ms", 0x60, ""},
        {"time|time_ms", 0x60, ""},
        {"time_ms|time", 0x62, ""},
        {"time|tid|func", 0x27, ""},
        {"no_colour|func", 0x04, ""},
        {"file", 0x38, ""},
        {"tid_name", 0xa0, ""},
        {"||tid||", 0x21, ""},
        {"", 0x20, ""},
        {"TID|x|tid", 0x21, "Invalid tags: [TID]\nInvalid tags: [x]\n"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        CaptureStderr();
        EXPECT_EQ(log_flags_2_int(r.text), r.flags);
        EXPECT_EQ(GetCapturedStderr(), r.err);
    }
}

TEST_F(Log2Fixture, PrefixPiecesInOrder)
{
    static const struct {
        const char *flags;
        const char *file;
        const char *re;
    } rows[] = {
        {"file", "dir/sub/t.cpp", "^\\[t\\.cpp:77\\] m\n$"},
        {"file", "c:\\src\\w.cpp", "^\\[w\\.cpp:77\\] m\n$"},
        {"file", "bare.cpp", "^\\[bare\\.cpp:77\\] m\n$"},
        {"time_ms", "x", "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3} m\n$"},
        {"time_ms|time", "x", "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] m\n$"},
        {"func|file|tid|time", "a/b.cpp",
         "^[0-2][0-9]:[0-5][0-9]:[0-6][0-9] \\[[0-9]+\\] \\[b\\.cpp:77\\] fn\\(\\): m\n$"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.flags);
        log2_recorder::get().reset();
        ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, r.flags, 0), 0);
        log2_printf(inst, LOG2_INFO, "test", r.file, 77, "fn", "m");
        auto lines = log2_recorder::get().take_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(re_match(lines[0].text, r.re)) << lines[0].text;
    }

    // the file flag without the base flag keeps the whole path
    log2_recorder::get().reset();
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_F_FILE), 0);
    log2_printf(inst, LOG2_INFO, "test", "dir/sub/t.cpp", 5, "fn", "m");
    EXPECT_EQ(log2_recorder::get().take_lines()[0].text, "[dir/sub/t.cpp:5] m\n");
}

TEST_F(Log2Fixture, ThreadLabelPrefix)
{
    char label[OS_THREAD_NAME_SIZE];
    os_thread_name_get(label, sizeof label);
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_F_TID_NAME), 0);
    T_LOG(LOG2_INFO, "m");
    EXPECT_EQ(log2_recorder::get().take_lines()[0].text, std::string("[") + label + "] m\n");
    EXPECT_NE(std::string(label).find(tid_text()), std::string::npos);
}

// ---- levels ---------------------------------------------------------------------------
TEST_F(Log2Fixture, LevelFilterDropsVerbByDefault)
{
    EXPECT_EQ(level_of(inst), LOG2_DBG);
    EXPECT_EQ(T_LOG(LOG2_VERB, "too chatty"), 0);
    EXPECT_TRUE(log2_recorder::get().take_lines().empty());
    EXPECT_TRUE(log2_recorder::get().take_bsv().empty());
    EXPECT_EQ(T_LOG(LOG2_DBG, "debug"), 5);
    EXPECT_EQ(log2_set_level(inst, LOG2_VERB), LOG2_VERB);
    EXPECT_EQ(T_LOG(LOG2_VERB, "now"), 3);
    EXPECT_EQ(log2_recorder::get().take_lines().size(), 2u);
}

TEST(Log2Levels, NameTables)
{
    static const struct {
        int n;
        const char *name;
        const char *upper;
    } rows[] = {
        {2, "crit", "CRIT"}, {3, "err", "ERROR"}, {4, "warn", "WARN"},  {5, "noti", "NOTI"},
        {6, "info", "INFO"}, {7, "dbg", "DEBUG"}, {8, "verb", "VERB"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        CaptureStderr();
        EXPECT_EQ(log2_level_by_name(r.name), r.n);
        EXPECT_EQ(GetCapturedStderr(), "");
        EXPECT_STREQ(log2_level_name(r.n), r.name);
        EXPECT_STREQ(log2_level_upper_name(r.n), r.upper);
    }
    EXPECT_STREQ(log2_level_upper_name(9), "unkown(9)");
    EXPECT_STREQ(log2_level_upper_name(0), "unkown(0)");

    CaptureStderr();
    EXPECT_EQ(log2_level_by_name(NULL), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    CaptureStderr();
    EXPECT_EQ(log2_level_by_name("ERR"), -1);  // case matters
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [ERR]\n");
}

TEST_F(Log2Fixture, LevelSetters)
{
    EXPECT_EQ(log2_set_level_str(inst, "warn"), 0);
    EXPECT_EQ(level_of(inst), LOG2_WARN);
    EXPECT_EQ(inst->console_level.load(), LOG2_WARN);
    CaptureStderr();
    EXPECT_EQ(log2_set_level_str(inst, "loud"), -1);
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [loud]\n");
    EXPECT_EQ(level_of(inst), LOG2_WARN);
    EXPECT_EQ(inst->console_level.load(), LOG2_WARN);
}

// ---- control codes -------------------------------------------------------------------
TEST_F(Log2Fixture, IoctlLevelCodes)
{
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_LEVEL_STR, "debug", 0), -1);
    EXPECT_EQ(GetCapturedStderr(), "error: invalid level [debug]\n");
    EXPECT_EQ(level_of(inst), LOG2_DBG);

    // code 3 sets the level only, not the console level
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_LEVEL_STR, "info", 0), 0);
    EXPECT_EQ(level_of(inst), LOG2_INFO);
    EXPECT_EQ(inst->console_level.load(), LOG2_DBG);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_CONSOLE_LEVEL_STR, "bogus", 0), -1);
    EXPECT_EQ(inst->console_level.load(), LOG2_DBG);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(3), 0), 0);
    EXPECT_EQ(level_of(inst), 3);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_LEVEL_STR, NULL, 0), -1);

    int16_t small[2] = {99, 99};
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_GET_LEVEL, small, 2), -1);
    EXPECT_EQ(small[0], 99);
    EXPECT_EQ(small[1], 99);
}

TEST_F(Log2Fixture, IoctlUnknownCode)
{
    for (int code : {0, 9, 25, 41, 44, -1}) {
        SCOPED_TRACE(code);
        CaptureStderr();
        EXPECT_EQ(log2_ioctl(inst, code, LOG2_NUM(1), 0), -1);
        EXPECT_EQ(GetCapturedStderr(), "Invalid command code=" + std::to_string(code) + "\n");
    }
}

TEST_F(Log2Fixture, IoctlFlagsAndSwitches)
{
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0x44), 0), 0);
    EXPECT_EQ(inst->flags.load(), 0x44u);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS_STR, "func|tid", 0), 0);
    EXPECT_EQ(inst->flags.load(), 0x25u);

    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_ON, LOG2_NUM(0), 0), 0);
    T_LOG(LOG2_INFO, "no file");
    EXPECT_TRUE(log2_recorder::get().take_plain().empty());
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SYSLOG_ON, LOG2_NUM(1), 0), 0);
    EXPECT_EQ(inst->syslog_on.load(), 1);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_SYSLOG_ON, LOG2_NUM(0), 0), 0);
    EXPECT_EQ(inst->syslog_on.load(), 0);
}

TEST_F(Log2Fixture, IoctlFileSettings)
{
    EXPECT_EQ(inst->file.size_cap, 2097152);
    EXPECT_STREQ(inst->file.mode, "w");
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_SIZE, LOG2_NUM(100), 0), 0);
    EXPECT_EQ(inst->file.size_cap, 1024);
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_SIZE, LOG2_NUM(5000), 0), 0);
    EXPECT_EQ(inst->file.size_cap, 5000);
    qv_tmpdir tmp("log2_ioctl");
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, tmp.path("logs/x").c_str(), 0), 0);
    EXPECT_EQ(std::string(inst->file.dir), tmp.path("logs/x"));
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_MAX_NUM, LOG2_NUM(3), 0), 0);

    log2_ioctl(inst, LOG2_IOCTL_FILE_KEY, "k1", 0);
    EXPECT_STREQ(inst->file.key, "k1");
    std::string long_key(128, 'k');
    log2_ioctl(inst, LOG2_IOCTL_FILE_KEY, long_key.c_str(), 0);
    EXPECT_STREQ(inst->file.key, "");
    EXPECT_EQ(inst->bsv.port, 514);
    EXPECT_EQ(inst->syslog.owner, inst);
}

// ---- recent lines ------------------------------------------------------------------------
TEST_F(Log2Fixture, RecentLinesKeepWholeNewestLines)
{
    log2_ioctl(inst, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(0), 0);
    std::string a(299, 'a'), b(299, 'b'), c(299, 'c'), d(299, 'd');
    T_LOG(LOG2_INFO, "%s", a.c_str());
    T_LOG(LOG2_INFO, "%s", b.c_str());
    T_LOG(LOG2_INFO, "%s", c.c_str());
    EXPECT_EQ(std::string(log2_get_recent(inst)), a + "\n" + b + "\n" + c + "\n");
    T_LOG(LOG2_INFO, "%s", d.c_str());  // 1200 bytes in all: the oldest line goes
    EXPECT_EQ(std::string(log2_get_recent(inst)), b + "\n" + c + "\n" + d + "\n");

    std::string huge(1023, 'h');  // 1024 with its newline: never kept
    T_LOG(LOG2_INFO, "%s", huge.c_str());
    EXPECT_EQ(std::string(log2_get_recent(inst)), b + "\n" + c + "\n" + d + "\n");
    // Dropping lines frees at least as many bytes as the new line holds:
    // 900 bytes of lines cannot make way for a 1023-byte line.
    std::string biggest(1022, 'g');
    T_LOG(LOG2_INFO, "%s", biggest.c_str());
    EXPECT_EQ(std::string(log2_get_recent(inst)), b + "\n" + c + "\n" + d + "\n");
    std::string e(250, 'e');
    T_LOG(LOG2_INFO, "%s", e.c_str());
    EXPECT_EQ(std::string(log2_get_recent(inst)), c + "\n" + d + "\n" + e + "\n");
}

// ---- lifetime ---------------------------------------------------------------------------
TEST(Log2Death, ExitClosesProcessWideLoggerOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            g_death_inst = log2_new();
            int before = LOG2_AT(LOG2_INFO, "test", "alive");
            int first = log2_exit(NULL);
            int after = LOG2_AT(LOG2_ERR, "test", "must not appear");
            int other_after = log2_printf(g_death_inst, LOG2_ERR, "t", "f", 1, "fn", "must not appear either");
            int second = log2_exit(NULL);
            int set = log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(3), 0);
            log2_exit(g_death_inst);
            int ok = before == 5 && first == 0 && after == -1 && other_after == -1 && second == 0 && set == -1;
            fprintf(stderr, "done\n");
            std::exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "alive\n.*done\n");
}

TEST(Log2Lifetime, SeparateInstanceExitLeavesProcessWideLogger)
{
    log2_inst *i = log2_new();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(log2_get_inst(i), i);
    EXPECT_NE(log2_get_inst(NULL), i);
    EXPECT_EQ(log2_exit(i), 0);
    log_capture cap;
    EXPECT_EQ(LOG2_AT(LOG2_INFO, "test", "process-wide still works"), 24);
    EXPECT_TRUE(cap.contains("process-wide still works\n"));
}

TEST(Log2Lifetime, ProcessWideCapturedThroughCallbacks)
{
    log_capture cap;
    LOG2_AT(LOG2_WARN, "test", "seen %s", "once");
    EXPECT_TRUE(cap.contains("seen once\n"));
    EXPECT_EQ(cap.count(), 1u);
}

// ---- debug prints -----------------------------------------------------------------------
TEST(Log2Debug, SwitchAndCut)
{
    int was = log2_debug_get();
    log2_debug_set(0);
    CaptureStderr();
    log2_debug("hidden %d\n", 1);
    EXPECT_EQ(GetCapturedStderr(), "");

    log2_debug_set(1);
    CaptureStderr();
    log2_debug("shown %d\n", 2);
    std::string big(5000, 'd');
    log2_debug("%s", big.c_str());
    EXPECT_EQ(GetCapturedStderr(), "shown 2\n" + std::string(4095, 'd'));
    log2_debug_set(was);
}

// ---- concurrency ----------------------------------------------------------------------------
TEST_F(Log2Fixture, ConcurrentThreadsLinesArriveWhole)
{
    static const int threads = 8, per_thread = 300;
    static log2_inst *shared;
    shared = inst;
    std::string payload(200, 'p');
    std::vector<std::thread> pool;
    std::vector<uint32_t> tids(threads);
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([t, &payload, &tids] {
            tids[t] = (uint32_t)syscall(SYS_gettid);
            for (int m = 0; m < per_thread; m++)
                log2_printf(shared, LOG2_INFO, "mt", "mt.cpp", 1, "worker", "t%d m%d %s", t, m, payload.c_str());
        });
    }
    for (auto &th : pool) th.join();

    auto lines = log2_recorder::get().take_lines();
    auto plain = log2_recorder::get().take_plain();
    ASSERT_EQ(lines.size(), (size_t)threads * per_thread);
    ASSERT_EQ(plain.size(), lines.size());
    const char *shape = "^[0-9]{2}:[0-9]{2}:[0-9]{2} \\[([0-9]+)\\] worker\\(\\): t([0-9]) m([0-9]+) (p+)\n$";
    std::set<std::pair<int, int>> seen;
    std::vector<int> next(threads, 0);
    for (size_t k = 0; k < lines.size(); k++) {
        std::vector<std::string> mt;
        ASSERT_TRUE(re_match(lines[k].text, shape, &mt)) << lines[k].text;
        int t = std::stoi(mt[2]), m = std::stoi(mt[3]);
        EXPECT_EQ(mt[1], std::to_string(tids[t]));
        EXPECT_EQ(mt[4], payload);
        // each thread's messages arrive in its own order
        EXPECT_EQ(m, next[t]);
        next[t] = m + 1;
        seen.insert({t, m});
        EXPECT_EQ(plain[k].text, "worker(): t" + std::to_string(t) + " m" + std::to_string(m) + " " + payload + "\n");
    }
    EXPECT_EQ(seen.size(), lines.size());
}

} // namespace
