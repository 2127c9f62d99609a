// The log file sink: text lines and their prefix, names with variables,
// directories, modes, rotation at the cap, a deleted log, a failed write,
// pruning; and the pcap log, read back by capinfos, tshark and the record
// decoder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bsv.h"
#include "bsv_oracle.h"
#include "log2_test_util.h"
#include "need_tool.h"
#include "qv_tmpdir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Splits on newlines. A final newline adds no empty element, so "a\nb\n" and "a\nb" both give two
// lines; a test that cares about the last newline has to check for it separately.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Turns the debug switch on for one scope. The member initialiser reads the old value before the
// constructor body sets 1, so the destructor puts back what was there even when an ASSERT returns
// early.
struct debug_on {
    int was = log2_debug_get();
    debug_on() { log2_debug_set(1); }
    ~debug_on() { log2_debug_set(was); }
};

// A separate logger whose file output is switched on; the console off.
class LogFile : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pl_init(); }
    qv_tmpdir tmp{"log2_file"};
    log2_inst *inst = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        inst = log2_new();
        ASSERT_NE(inst, nullptr);
        log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(0), 0);
        log2_ioctl(inst, LOG2_IOCTL_FILE_ON, LOG2_NUM(1), 0);
        log2_set_level(inst, LOG2_VERB);
        os_thread_name_set("filetest");
    }
    // Exits whichever logger inst holds at the end, so a test that exits its logger midway must
    // put a new one in inst.
    void TearDown() override { log2_exit(inst); }

    int open(const std::string &name) { return log2_ioctl(inst, LOG2_IOCTL_FILE_OPEN, name.c_str(), 0); }
    // Reads the thread name back rather than repeating the literal from SetUp, so the expected
    // lines follow what the system really stored.
    std::string label()
    {
        char buf[OS_THREAD_NAME_SIZE];
        return os_thread_name_get(buf, sizeof buf);
    }
    // The pattern of one file line of this process and thread.
    std::string line_re(const char *level, const char *tag, const std::string &text)
    {
        // Label, tag and text go into the pattern unescaped. Callers must escape regex characters
        // themselves, as in "dd_work\\(\\)", and may pass patterns such as "x+".
        return "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} " + std::string(level) + " " +
               std::to_string(getpid()) + " --- \\[" + label() + "\\] " + tag + " " + text;
    }
};

TEST_F(LogFile, LinesCarryTimeLevelProcessThreadAndTag)
{
    ASSERT_EQ(open(tmp.path("t.log")), 0);
    EXPECT_STREQ(inst->file.cur_name, tmp.path("t.log").c_str());
    struct row {
        uint32_t level;
        const char *name;  // as the file writes it, padded to five
    };
    // Flags are or-ed into the level, as in the first row; the name written to the file is still
    // that of the bare level.
    const row rows[] = {{LOG2_CRIT | LOG2_NO_EXIT, "CRIT "}, {LOG2_ERR, "ERROR"}, {LOG2_WARN, "WARN "},
                        {LOG2_NOTI, "NOTI "},  {LOG2_INFO, "INFO "}, {LOG2_DBG, "DEBUG"},
                        {LOG2_VERB, "VERB "}};
    for (const row &r : rows) log2_printf(inst, r.level, "dd_a", "f.cpp", 1, "dd_work", "step %d", 7);
    // the whole message goes to the file, longer than a console line
    std::string big(9000, 'b');
    // With an empty function name the "name(): " part is left out, so the text follows the tag
    // directly.
    log2_printf(inst, LOG2_INFO, "tag", "f.cpp", 1, "", "%s", big.c_str());
    // telemetry-only messages never reach the file
    log2_printf(inst, LOG2_INFO | LOG2_BSV_ONLY, "dd_a", "f.cpp", 1, "dd_work", "in=[x]");
    std::vector<std::string> lines = split_lines(tmp.get("t.log"));
    // Seven rows plus the long message; the telemetry-only one must not add a ninth line.
    ASSERT_EQ(lines.size(), 8u);
    for (size_t i = 0; i < 7; i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_TRUE(re_match(lines[i], line_re(rows[i].name, "dd_a", "dd_work\\(\\): step 7").c_str())) << lines[i];
    }
    EXPECT_TRUE(re_match(lines[7], line_re("INFO ", "tag", big).c_str()));
}

TEST_F(LogFile, NamesWithVariablesDirectoriesAndDots)
{
    setenv("QV_LOG_TEST_RUN", "run42", 1);
    struct row {
        const char *dir;   // relative to the temporary folder; "" none
        std::string name;  // "@" stands for the temporary folder
        std::string want;  // the file opened, under the temporary folder
        std::string pattern;
    };
    // The opened name has its variables expanded and its dots resolved, while the prune pattern
    // keeps the name as given, with "?*" for each variable. So "q_${QV_LOG_TEST_RUN}.log" opens
    // q_run42.log and prunes by "q_?*.log". In the second row the variable name ends at the "-".
    // An absolute name ignores the log directory, and the last row shows that opening also makes
    // the missing folder d.
    const std::vector<row> rows = {
        {"logs", "q_${QV_LOG_TEST_RUN}.log", "logs/q_run42.log", "q_?*.log"},
        {"logs", "q_$QV_LOG_TEST_RUN-x.log", "logs/q_run42-x.log", "q_?*-x.log"},
        {"logs", "sub/../x.log", "logs/x.log", "sub/../x.log"},
        {"logs", "@/abs.log", "abs.log", "@/abs.log"},
        {"", "@/d/./e.log", "d/e.log", "@/d/./e.log"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // A new logger for each row, so that the directory set by an earlier row cannot leak into
        // the last one, which sets none.
        log2_exit(inst);
        inst = log2_new();
        if (*r.dir) {
            ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, tmp.path(r.dir).c_str(), 0), 0);
        }
        std::string name = r.name, pat = r.pattern;
        if (name[0] == '@') name = tmp.dir() + name.substr(1);
        if (pat[0] == '@') pat = tmp.dir() + pat.substr(1);
        ASSERT_EQ(open(name), 0);
        EXPECT_STREQ(inst->file.cur_name, tmp.path(r.want).c_str());
        EXPECT_STREQ(inst->file.prune_pat, pat.c_str());
        EXPECT_TRUE(tmp.exists(r.want));
    }
    unsetenv("QV_LOG_TEST_RUN");
}

TEST_F(LogFile, RelativeDirectoryLiesUnderTheExecutable)
{
    char exe[4096];
    ASSERT_GT(os_exe_get_dir(exe, sizeof exe), 0);
    // The process id keeps two runs of the same executable from sharing, and removing, one
    // directory.
    std::string rel = "log2_file_test_" + std::to_string(getpid()) + "/a/b";
    // The name is appended with no separator, so the executable's directory has to come back with
    // its trailing slash.
    std::string top = std::string(exe) + "log2_file_test_" + std::to_string(getpid());
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, rel.c_str(), 0), 0);
    EXPECT_EQ(std::string(inst->file.dir), top + "/a/b");
    // The whole nested path exists as soon as the directory is set, before any log is opened.
    EXPECT_TRUE(std::filesystem::is_directory(top + "/a/b"));
    ASSERT_EQ(open("r.log"), 0);
    EXPECT_EQ(std::string(inst->file.cur_name), top + "/a/b/r.log");
    // Ends the logger before its directory is removed, and leaves a new one for the rest of the
    // test and for TearDown.
    log2_exit(inst);
    inst = log2_new();
    std::error_code ec;
    std::filesystem::remove_all(top, ec);

    // a directory that cannot be made is still taken (and the open fails)
    debug_on dbg;
    CaptureStderr();
    // /dev/null is not a directory, so nothing can be made below it, whatever rights the test runs
    // with.
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, "/dev/null/logs", 0), 0);
    EXPECT_EQ(open("x.log"), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("os_mkdirs /dev/null/logs failed\n"), std::string::npos) << err;
    EXPECT_NE(err.find("fopen [/dev/null/logs/x.log] failed\n"), std::string::npos) << err;
    EXPECT_STREQ(inst->file.cur_name, "");
    // With no file open the call still returns the length of the message, 7 for "skipped"; the
    // "fn(): " prefix is not counted.
    EXPECT_EQ(log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "skipped"), 7);
}

TEST_F(LogFile, ModesAppendTruncateAndRefuse)
{
    ASSERT_TRUE(tmp.put("m.log", "earlier line\n"));
    EXPECT_EQ(log_file_set_mode(&inst->file, "a"), 0);
    ASSERT_EQ(open(tmp.path("m.log")), 0);
    log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "one");
    std::vector<std::string> lines = split_lines(tmp.get("m.log"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier line");

    EXPECT_EQ(log_file_set_mode(&inst->file, "w"), 0);
    // The mode counts at the next open. This one reopens the same path without a close in between
    // and must empty the file, dropping both lines.
    ASSERT_EQ(open(tmp.path("m.log")), 0);
    EXPECT_EQ(tmp.size("m.log"), 0);
    log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "two");
    EXPECT_EQ(split_lines(tmp.get("m.log")).size(), 1u);

    debug_on dbg;
    for (const char *bad : {"rw", "a+", "", "x"}) {
        SCOPED_TRACE(bad);
        CaptureStderr();
        EXPECT_EQ(log_file_set_mode(&inst->file, bad), -1);
        EXPECT_EQ(GetCapturedStderr(), std::string("mode ") + bad + " err\n");
        // A refused mode leaves the last good one in force.
        EXPECT_STREQ(inst->file.mode, "w");
    }
}

// Writes lines of exactly 100 bytes past a small cap and looks at the file after each one, so that
// a cut in the middle of a line shows at once.
TEST_F(LogFile, RotationKeepsTheNewestHalfFromAWholeLine)
{
    ASSERT_EQ(open(tmp.path("r.log")), 0);
    log_file_set_size(&inst->file, 2048);
    int rotations = 0;
    int64_t last = 0;
    for (int i = 0; i < 200; i++) {
        // 100-byte lines: the prefix plus a padded counter
        char msg[128];
        snprintf(msg, sizeof msg, "n=%05d ", i);
        std::string text = msg;
        // 44 bytes of fixed prefix text and the newline around pid and label
        size_t pad = 100 - 44 - label().size() - std::to_string(getpid()).size() - text.size();
        log2_printf(inst, LOG2_INFO, "t", "f", 1, "", "%s%s", text.c_str(), std::string(pad, 'x').c_str());
        // Checks the arithmetic above once, since the size limits below count on 100-byte lines.
        if (i == 0) {
            EXPECT_EQ(tmp.size("r.log"), 100);
        }
        int64_t size = tmp.size("r.log");
        // The file may pass the cap by one line, hence the margin of a little over 100 bytes.
        EXPECT_LT(size, 2048 + 110) << i;
        std::string content = tmp.get("r.log");
        ASSERT_FALSE(content.empty());
        EXPECT_EQ(content.back(), '\n');
        std::vector<std::string> lines = split_lines(content);
        for (const std::string &l : lines)
            EXPECT_TRUE(re_match(l, line_re("INFO ", "t", "n=[0-9]{5} x+").c_str())) << i << ": " << l;
        // the newest line is always the last one
        EXPECT_NE(lines.back().find(text), std::string::npos);
        // The file only shrinks when it is rotated, so a smaller size than after the previous
        // message marks a rotation. What stays is at most half the cap, 1024 bytes, plus about one
        // line.
        if (size < last) {
            rotations++;
            EXPECT_LE(size, 1024 + 110);
        }
        last = size;
    }
    // The 200 lines make 20,000 bytes, and each rotation frees roughly 1,000, which gives about 16
    // rotations; 10 leaves room for a different cut.
    EXPECT_GE(rotations, 10);
}

TEST_F(LogFile, ADeletedLogIsMadeAgain)
{
    ASSERT_EQ(open(tmp.path("d.log")), 0);
    log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "before");
    // The logger still has the file open, and the system would go on accepting writes to the
    // nameless file. The next line is only found if the logger notices that the path is gone.
    ASSERT_EQ(unlink(tmp.path("d.log").c_str()), 0);
    log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "after");
    std::vector<std::string> lines = split_lines(tmp.get("d.log"));
    // "before" went away with the deleted file, so the new one holds a single line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("fn(): after"), std::string::npos);
    // moved away: the next line goes to a new file under the name
    ASSERT_EQ(rename(tmp.path("d.log").c_str(), tmp.path("moved.log").c_str()), 0);
    log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "third");
    EXPECT_EQ(split_lines(tmp.get("d.log")).size(), 1u);
    // The moved file keeps just "after"; a logger that followed its open handle would have put
    // "third" here too.
    EXPECT_EQ(split_lines(tmp.get("moved.log")).size(), 1u);
}

TEST_F(LogFile, AFailedWriteIsRetriedOnceAfterAReopen)
{
    // In this style the child is a new run of the test binary that goes through this test again up
    // to EXPECT_EXIT, not a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string path = tmp.path("f.log");
    // A file size limit makes the writes fail (EFBIG, with SIGXFSZ ignored).
    auto child = [&] {
        log2_debug_set(1);
        // By default this signal ends the process; ignored, it lets the write return an error that
        // the sink can handle.
        signal(SIGXFSZ, SIG_IGN);
        log_file_sink *s = &inst->file;
        if (log_file_open(s, path.c_str()) != 0) _exit(10);
        if (log_file_write(s, LOG2_INFO, "t", "fits\n", 5) != 0) _exit(11);
        // The limit holds for every file the child writes, standard error
        // too when it is one: the debug prints wait in a pipe meanwhile.
        int pipe_fd[2];
        if (pipe(pipe_fd) != 0) _exit(15);
        int err_fd = dup(2);
        dup2(pipe_fd[1], 2);
        struct rlimit was, lim;
        getrlimit(RLIMIT_FSIZE, &was);
        lim = was;
        // Only the soft limit is lowered, because a process without privileges could not raise the
        // hard one again afterwards. At most 10 more bytes fit, far fewer than the 201 of the next
        // line, and the limit also holds for a file opened anew.
        lim.rlim_cur = (rlim_t)std::filesystem::file_size(path) + 10;
        setrlimit(RLIMIT_FSIZE, &lim);
        std::string text(200, 'z');
        text += '\n';
        if (log_file_write(s, LOG2_INFO, "t", text.c_str(), text.size()) != -1) _exit(12);
        setrlimit(RLIMIT_FSIZE, &was);
        // Descriptor 2 and pipe_fd[1] are both write ends of the pipe. Both must be gone before
        // the loop below, or read would wait for more data instead of reporting the end.
        dup2(err_fd, 2);
        close(pipe_fd[1]);
        char buf[4096];
        for (ssize_t n; (n = read(pipe_fd[0], buf, sizeof buf)) > 0;)
            if (write(2, buf, (size_t)n) != n) _exit(16);
        // Separates the prints of the failed write from those of the next one; the "$" in the
        // expected pattern then shows that nothing was printed after this mark.
        fprintf(stderr, "limit lifted\n");
        // No open comes in between: the sink has to recover from the failure by itself.
        if (log_file_write(s, LOG2_INFO, "t", "next\n", 5) != 0) _exit(13);
        std::ifstream in(path);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The file is read while the log is still open, so the line must have left the sink's
        // buffer by the time the write returned.
        _exit(all.find("next\n") != std::string::npos ? 0 : 14);
    };
    // one debug print for the failed line, none once the limit is lifted
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "buf=\\[[^]]*\\]\nlog_file_write: fwrite error\nlimit lifted\n$");
}

TEST_F(LogFile, PruningKeepsTheNamesThatSortLast)
{
    std::string dir = tmp.path("p");
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, dir.c_str(), 0), 0);
    for (const char *n : {"q_20240101.log", "q_20240102.log", "q_20240103.log", "q_20240104.log", "other.txt",
                          "q_x.txt"})
        ASSERT_TRUE(tmp.put(std::string("p/") + n, "old\n"));
    setenv("QV_LOG_TEST_STAMP", "20240105", 1);
    ASSERT_EQ(open("q_${QV_LOG_TEST_STAMP}.log"), 0);
    // Five names match "q_?*.log", counting the log just opened. Keeping three deletes 20240101
    // and 20240102. The two .txt files do not match and are neither counted nor removed.
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_MAX_NUM, LOG2_NUM(3), 0), 0);
    std::set<std::string> left;
    for (auto &e : std::filesystem::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"q_20240103.log", "q_20240104.log", "q_20240105.log", "other.txt",
                                           "q_x.txt"}));
    // 1 and 0 prune nothing
    log2_ioctl(inst, LOG2_IOCTL_FILE_MAX_NUM, LOG2_NUM(1), 0);
    EXPECT_TRUE(tmp.exists("p/q_20240103.log"));

    // a name made only of variables matches every file: nothing is deleted
    log2_exit(inst);
    inst = log2_new();
    ASSERT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_DIR, dir.c_str(), 0), 0);
    ASSERT_EQ(open("${QV_LOG_TEST_STAMP}"), 0);
    EXPECT_STREQ(inst->file.prune_pat, "?*");
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_MAX_NUM, LOG2_NUM(2), 0), 0);
    size_t n = 0;
    for (auto &e : std::filesystem::directory_iterator(dir)) n += e.is_regular_file();
    // The five files left above plus the new log, which is named just 20240105. A limit of 2 would
    // have removed four of them had the pattern been used.
    EXPECT_EQ(n, 6u);
    unsetenv("QV_LOG_TEST_STAMP");
}

// Setting a key reports failure yet still stores it, and the lines stay plain text. Debug output
// is on to show that the key is not printed there.
TEST_F(LogFile, KeyLeavesTheLogInTheClear)
{
    debug_on dbg;
    ASSERT_EQ(open(tmp.path("k.log")), 0);
    CaptureStderr();
    EXPECT_EQ(log2_ioctl(inst, LOG2_IOCTL_FILE_KEY, "s3cr3t-k3y", 0), -1);
    log2_printf(inst, LOG2_INFO, "t", "f", 1, "fn", "readable");
    std::string err = GetCapturedStderr();
    EXPECT_EQ(err.find("s3cr3t"), std::string::npos) << err;
    EXPECT_STREQ(inst->file.key, "s3cr3t-k3y");
    EXPECT_NE(tmp.get("k.log").find("fn(): readable\n"), std::string::npos);
}

// ---- pcap log -------------------------------------------------------------------------
class LogPcap : public LogFile {
protected:
    void SetUp() override
    {
        LogFile::SetUp();
        // The hook is a variable outside the logger, not part of inst, so it is set before each
        // test rather than once for the suite.
        bsv_log_hook = bsv_log_hook_imp;
    }
};

TEST_F(LogPcap, MessagesBecomeRecordsAndNeverTextLines)
{
    QV_NEED_TOOL("capinfos", "tshark");
    QV_NEED_TOOL("tshark", "tshark");
    QV_NEED_BSV_ORACLE();
    std::string path = tmp.path("l.pcap");
    ASSERT_EQ(open(path), 0);
    // No call asked for this kind; the open chose it.
    EXPECT_EQ(inst->file.kind, LOG_FILE_KIND_PCAP);
    struct row {
        uint32_t level;
        const char *tag;
        const char *msg;
    };
    // The debug row is the one that leaves no record, although the logger's level lets it through.
    // It stands last so that record i below still belongs to row i. The telemetry-only row, which
    // a text log drops, is recorded here.
    const row rows[] = {
        {LOG2_INFO, "dd_a", "copy begins"},
        {LOG2_ERR | LOG2_BSV, "block2", "open failed"},
        {LOG2_INFO | LOG2_BSV_ONLY, "dd_a", "in=[a] out=[b]"},
        {LOG2_DBG, "net", "never recorded"},
    };
    for (const row &r : rows) log2_printf(inst, r.level, r.tag, "src/x.cpp", 77, "fn", "%s", r.msg);
    std::string file = tmp.get("l.pcap");
    // The 24-byte pcap file header, which must stand once at the start, before the first record.
    EXPECT_EQ(bsv_hex(file.data(), 24), "d4c3b2a10200040000000000000000000000010093000000");
    EXPECT_EQ(file.find("copy begins\n"), std::string::npos);  // no text line, no newline added

    std::string info = cmd_output("capinfos " + path);
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    EXPECT_TRUE(re_match(split_lines(info.substr(info.find("Number of packets:")))[0],
                         "Number of packets:[ \t]+3"))
        << info;
    auto d = bsv_decode("pcap " + path);
    ASSERT_EQ(d.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d[i]["pid"], std::to_string(getpid()));
        // The record holds the bare level; the mask takes off the flags that were or-ed in.
        EXPECT_EQ(d[i]["level"], std::to_string(rows[i].level & 0xff));
        EXPECT_EQ(d[i]["tag"], rows[i].tag);
        EXPECT_EQ(d[i]["tid_name"], label());
        EXPECT_EQ(d[i]["file"], "src/x.cpp");
        EXPECT_EQ(d[i]["line"], "77");
        EXPECT_EQ(d[i]["func"], "fn");
        EXPECT_EQ(d[i]["msg"], rows[i].msg);
    }
    // closing removes the hook: later messages are not written
    log2_exit(inst);
    inst = log2_new();
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "after close");
    EXPECT_EQ(tmp.get("l.pcap"), file);
}

// A cut inside a record would make the reader take the wrong bytes for the next record header, so
// capinfos has to read the file without error after each trim.
TEST_F(LogPcap, TrimmedAtTheCapToWholeRecords)
{
    QV_NEED_TOOL("capinfos", "tshark");
    ASSERT_EQ(open(tmp.path("c.pcap")), 0);
    log_file_set_size(&inst->file, 4096);
    int trims = 0;
    int64_t last = 0;
    for (int i = 0; i < 100; i++) {
        log2_printf(inst, LOG2_INFO, "dd_a", "f.cpp", 1, "fn", "record %03d %s", i, std::string(120, 'r').c_str());
        int64_t size = tmp.size("c.pcap");
        EXPECT_LT(size, 4096 + 250);
        if (size < last) {
            trims++;
            // Standard error is merged in so that a complaint from capinfos is seen; "rror" below
            // matches it with either a capital or a small e.
            std::string info = cmd_output("capinfos " + tmp.path("c.pcap") + " 2>&1");
            EXPECT_NE(info.find("Number of packets:"), std::string::npos) << info;
            EXPECT_EQ(info.find("rror"), std::string::npos) << info;
        }
        last = size;
    }
    // Each message is 131 characters, so 100 records come to more than 13,100 bytes, over three
    // times the cap.
    EXPECT_GE(trims, 3);
}

TEST_F(LogPcap, AppendAddsNoSecondHeaderAndRefusesForeignFiles)
{
    QV_NEED_TOOL("tshark", "tshark");
    std::string path = tmp.path("a.pcap");
    log_file_set_mode(&inst->file, "a");
    for (int run = 0; run < 2; run++) {
        ASSERT_EQ(open(path), 0);
        log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "run %d", run);
        // Closes the sink but keeps the logger, so the second run opens the same path through the
        // same inst, still in append mode.
        log_file_close(&inst->file);
    }
    // One frame for each run. A second file header in the middle would be read as a record and
    // spoil the count.
    EXPECT_EQ(split_lines(cmd_output("tshark -r " + path + " -T fields -e frame.len 2>/dev/null")).size(), 2u);
    // an empty file gets the header
    ASSERT_TRUE(tmp.put("e.pcap", ""));
    ASSERT_EQ(open(tmp.path("e.pcap")), 0);
    log_file_close(&inst->file);
    // Just the file header, as no message was logged.
    EXPECT_EQ(tmp.size("e.pcap"), 24);

    // a text log by that name is left as it is and nothing is recorded
    debug_on dbg;
    ASSERT_TRUE(tmp.put("t.pcap", "2024-01-01 text log line\n"));
    CaptureStderr();
    EXPECT_EQ(open(tmp.path("t.pcap")), -1);
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("bsvf_pcap_file " + tmp.path("t.pcap") + " err\n"), std::string::npos) << err;
    log2_printf(inst, LOG2_INFO, "dd_a", "f", 1, "fn", "not recorded");
    // Comparing the whole content shows that neither the refused open nor the message after it
    // touched the file.
    EXPECT_EQ(tmp.get("t.pcap"), "2024-01-01 text log line\n");
}

} // namespace
