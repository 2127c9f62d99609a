// Started commands: modes, both output streams at once, exit codes, what
// the child inherits, and cleaning up after a failed start.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include "app_test_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

const size_t k_mib = 1 << 20;

class AppPopen : public testing::Test {
protected:
    // The platform start ignores SIGPIPE, as every user of these calls has.
    static void SetUpTestSuite() { pl_init(); }
};

// Frees the record even when an assertion leaves the test early.
struct popen_guard {
    struct os_popen *p;
    ~popen_guard()
    {
        if (p) os_pclose(p);
    }
};

std::string take_text(char *text)
{
    std::string s = text ? text : "<null>";
    os_free(text);
    return s;
}

// Runs fn in a fresh process (a re-run of this test binary, so no other
// thread holds a lock the child needs) and leaves with 0 when it returns.
// A deadlock fails the case through the alarm instead of hanging it.
void in_child(void (*fn)())
{
    alarm(120);
    fn();
    _exit(0);
}

}  // namespace

TEST_F(AppPopen, OnlyModesRAndWAreAccepted)
{
    for (const char *mode : {"rw", "", "R", "r+", "wr", "a"}) {
        errno = 0;
        EXPECT_EQ(os_popen("true", mode), nullptr) << mode;
        EXPECT_EQ(errno, EINVAL) << mode;
    }
    errno = 0;
    EXPECT_EQ(os_popen("true", NULL), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(AppPopen, ReadsTheOutputAndTheExitCode)
{
    int fds_before = app_count_fds();
    struct os_popen *p = os_popen("echo hello", "r");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(take_text(os_popen_read_all(p)), "hello\n");
    EXPECT_EQ(take_text(os_popen_read_all(p)), "");  // at its end already
    EXPECT_EQ(os_perrno_wait(p, 10000), 0);
    EXPECT_EQ(p->done, 1);
    EXPECT_EQ(os_pclose(p), 0);
    EXPECT_EQ(app_count_fds(), fds_before);
}

TEST_F(AppPopen, ExitCodesAndSignalDeaths)
{
    static const struct {
        const char *cmd;
        int code;
        bool killed;
    } cases[] = {
        {"exit 0", 0, false},
        {"exit 3", 3, false},
        {"echo out; echo err >&2; exit 42", 42, false},
        {"kill -KILL $$", SIGKILL, true},
        {"kill -TERM $$", SIGTERM, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        log_capture cap;
        popen_guard g{os_popen(c.cmd, "r")};
        ASSERT_NE(g.p, nullptr);
        take_text(os_popen_read_all(g.p));
        EXPECT_EQ(os_perrno_wait(g.p, 20000), c.code);
        std::string line = "[" + std::string(c.cmd) + "] pid=" + std::to_string(g.p->pid) + " killed by the " +
                           std::to_string(c.code) + " signal";
        EXPECT_EQ(cap.contains(line), c.killed) << cap.text();
        // The stored code answers from now on without another wait.
        EXPECT_EQ(os_perrno_get(g.p), c.code);
    }
}

TEST_F(AppPopen, WaitStatusesToCodes)
{
    static const struct {
        int status;
        int code;
        const char *line;  // logged line after "[label] pid=77 ", or NULL
    } cases[] = {
        {W_EXITCODE(0, 0), 0, NULL},
        {W_EXITCODE(5, 0), 5, NULL},
        {W_EXITCODE(255, 0), 255, NULL},
        {W_EXITCODE(0, SIGKILL), SIGKILL, "killed by the %d signal"},
        {W_EXITCODE(0, SIGSEGV) | 0x80, SIGSEGV, "killed by the %d signal"},  // with a core
        {W_STOPCODE(SIGSTOP), SIGSTOP, "stop by the %d signal"},
        {W_STOPCODE(SIGTSTP), SIGTSTP, "stop by the %d signal"},
        {0xffff, -1, "wait_ret status=0xffff"},  // continued
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.status);
        log_capture cap;
        EXPECT_EQ(os_waitpid_status_2_eno(77, c.status, "lbl"), c.code);
        if (c.line) {
            char want[128];
            snprintf(want, sizeof want, c.line, c.code);
            EXPECT_TRUE(cap.contains(std::string("[lbl] pid=77 ") + want)) << cap.text();
        } else {
            EXPECT_EQ(cap.count(), 0u) << cap.text();
        }
    }
    log_capture cap;
    EXPECT_EQ(os_waitpid_status_2_eno(5, W_EXITCODE(0, SIGKILL), NULL), SIGKILL);
    EXPECT_TRUE(cap.contains("[] pid=5 killed by the " + std::to_string(SIGKILL) + " signal"));
}

TEST_F(AppPopen, PollsAndWaitsForTheEnd)
{
    // Waits for one line of input, so it runs until this side says so.
    popen_guard g{os_popen("read x; exit 7", "w")};
    ASSERT_NE(g.p, nullptr);
    EXPECT_EQ(os_perrno_get(g.p), 0);
    EXPECT_EQ(g.p->done, 0);
    {
        log_capture cap;
        EXPECT_EQ(os_perrno_wait(g.p, 0), -1);
        EXPECT_EQ(os_perrno_wait(g.p, 5), -1);
        EXPECT_TRUE(cap.contains("waitpid pid=" + std::to_string(g.p->pid) + " timeout_ms=5...")) << cap.text();
    }
    ASSERT_EQ(os_popen_write(g.p, "go\n", 3), 3);
    EXPECT_EQ(os_perrno_wait(g.p, 20000), 7);
    EXPECT_EQ(os_perrno_get(g.p), 7);
}

TEST_F(AppPopen, CloseGivesUpOnACommandThatKeepsRunning)
{
    struct os_popen *p = os_popen("exec sleep 60", "r");
    ASSERT_NE(p, nullptr);
    pid_t pid = p->pid;
    int64_t start = os_clock_ms();
    EXPECT_EQ(os_pclose(p), -1);
    EXPECT_GE(os_clock_ms() - start, 900);
    kill(pid, SIGKILL);
    int st = 0;
    EXPECT_EQ(waitpid(pid, &st, 0), pid);
}

namespace {

// Writes one MiB to each stream; the order decides which pipe fills first.
const char k_both_err_first[] =
    "head -c 1048576 /dev/zero | tr '\\0' e >&2; head -c 1048576 /dev/zero | tr '\\0' o";
const char k_both_out_first[] =
    "head -c 1048576 /dev/zero | tr '\\0' o; head -c 1048576 /dev/zero | tr '\\0' e >&2";
const char k_both_mixed[] =
    "for i in 1 2 3 4 5 6 7 8; do head -c 131072 /dev/zero | tr '\\0' o; "
    "head -c 131072 /dev/zero | tr '\\0' e >&2; done";

void read_both(const char *cmd, bool data_first)
{
    struct os_popen *p = os_popen(cmd, "r");
    APP_CHILD_CHECK(p != NULL);
    std::string out, err;
    if (data_first) {
        out = take_text(os_popen_read_all(p));
        err = take_text(os_popen_read_err(p));
    } else {
        err = take_text(os_popen_read_err(p));
        out = take_text(os_popen_read_all(p));
    }
    APP_CHILD_CHECK(out == std::string(k_mib, 'o'));
    APP_CHILD_CHECK(err == std::string(k_mib, 'e'));
    APP_CHILD_CHECK(os_pclose(p) == 0);
}

void read_both_all()
{
    for (const char *cmd : {k_both_err_first, k_both_out_first, k_both_mixed}) {
        read_both(cmd, true);
        read_both(cmd, false);
    }
}

void stream_data_while_error_fills()
{
    struct os_popen *p = os_popen(k_both_err_first, "r");
    APP_CHILD_CHECK(p != NULL);
    std::string out;
    char chunk[1000];
    ssize_t n;
    while ((n = os_popen_read(p, chunk, sizeof chunk)) > 0) out.append(chunk, (size_t)n);
    APP_CHILD_CHECK(n == 0);
    APP_CHILD_CHECK(out == std::string(k_mib, 'o'));
    APP_CHILD_CHECK(take_text(os_popen_read_err(p)) == std::string(k_mib, 'e'));
    APP_CHILD_CHECK(os_pclose(p) == 0);
}

void feed_while_error_fills()
{
    // Echoes its input to the error stream: without draining it, this side
    // would block on a full input pipe while the command blocks on a full
    // error pipe.
    struct os_popen *p = os_popen("tr a-z A-Z >&2", "w");
    APP_CHILD_CHECK(p != NULL);
    std::string in(k_mib, 'q');
    APP_CHILD_CHECK(os_popen_write(p, in.data(), in.size()) == (ssize_t)in.size());
    APP_CHILD_CHECK(take_text(os_popen_read_err(p)) == std::string(k_mib, 'Q'));
    APP_CHILD_CHECK(os_perrno_wait(p, 20000) == 0);
    APP_CHILD_CHECK(os_pclose(p) == 0);
}

}  // namespace

TEST_F(AppPopen, BothStreamsFullAtOnceNeverDeadlock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(in_child(read_both_all), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(in_child(stream_data_while_error_fills), testing::ExitedWithCode(0), "");
    EXPECT_EXIT(in_child(feed_while_error_fills), testing::ExitedWithCode(0), "");
}

TEST_F(AppPopen, WrongDirectionIsRefused)
{
    popen_guard r{os_popen("true", "r")};
    popen_guard w{os_popen("cat >/dev/null", "w")};
    ASSERT_NE(r.p, nullptr);
    ASSERT_NE(w.p, nullptr);
    errno = 0;
    EXPECT_EQ(os_popen_write(r.p, "x", 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(os_popen_read_all(w.p), nullptr);
    EXPECT_EQ(errno, EBADF);
    char c;
    EXPECT_EQ(os_popen_read(w.p, &c, 1), -1);
}

TEST_F(AppPopen, ArgumentFormRunsWithoutAShell)
{
    popen_guard a{os_popen_imp(NULL, "printf [%s] \"a b\" $HOME", "r")};
    ASSERT_NE(a.p, nullptr);
    EXPECT_EQ(take_text(os_popen_read_all(a.p)), "[a b][$HOME]");
    EXPECT_EQ(os_perrno_wait(a.p, 20000), 0);

    // A failed exec leaves the child with errno as its status.
    popen_guard b{os_popen_imp(NULL, "/nonexistent/qv-no-such-prog x", "r")};
    ASSERT_NE(b.p, nullptr);
    EXPECT_EQ(os_perrno_wait(b.p, 20000), ENOENT);

    errno = 0;
    EXPECT_EQ(os_popen_imp(NULL, "", "r"), nullptr);
    EXPECT_EQ(errno, EINVAL);
}

namespace {

std::set<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::set<std::string> out;
    for (std::string w; in >> w;) out.insert(w);
    return out;
}

}  // namespace

TEST_F(AppPopen, ChildInheritsOnlyItsStandardDescriptors)
{
    // Descriptors without close-on-exec, low and high, that a careless
    // start would hand on.
    int low = open("/dev/null", O_RDONLY);
    ASSERT_GE(low, 0);
    ASSERT_EQ(dup2(low, 100), 100);
    const std::set<std::string> want = {"0", "1", "2", "3"};  // 3: ls's own directory handle

    popen_guard r{os_popen("ls /proc/self/fd", "r")};
    ASSERT_NE(r.p, nullptr);
    EXPECT_EQ(words(take_text(os_popen_read_all(r.p))), want);
    popen_guard w{os_popen("ls /proc/self/fd >&2", "w")};
    ASSERT_NE(w.p, nullptr);
    EXPECT_EQ(words(take_text(os_popen_read_err(w.p))), want);

    // Which descriptor is which pipe.
    popen_guard k{os_popen("readlink /proc/self/fd/1 /proc/self/fd/2", "r")};
    ASSERT_NE(k.p, nullptr);
    std::string links = take_text(os_popen_read_all(k.p));
    EXPECT_EQ(links.rfind("pipe:[", 0), 0u) << links;
    EXPECT_NE(links.find("\npipe:["), std::string::npos) << links;
    close(low);
    close(100);
}

namespace {

uint64_t status_mask(const std::string &status, const char *key)
{
    size_t at = status.find(key);
    return at == std::string::npos ? ~0ULL : strtoull(status.c_str() + at + strlen(key), NULL, 16);
}

}  // namespace

TEST_F(AppPopen, ChildStartsWithNoBlockedOrIgnoredPipeSignal)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    struct sigaction ign = {}, prev;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &prev);

    popen_guard g{os_popen("cat /proc/self/status", "r")};
    pthread_sigmask(SIG_SETMASK, &old, NULL);
    sigaction(SIGPIPE, &prev, NULL);
    ASSERT_NE(g.p, nullptr);
    std::string status = take_text(os_popen_read_all(g.p));
    EXPECT_EQ(status_mask(status, "SigBlk:"), 0u) << status;
    EXPECT_EQ(status_mask(status, "SigIgn:") & (1ULL << (SIGPIPE - 1)), 0u) << status;
}

TEST_F(AppPopen, NoDescriptorLeftBehind)
{
    int before = app_count_fds();
    for (const char *mode : {"r", "w"}) {
        // "r" leaves the command this process's own input: it reads none.
        struct os_popen *p = os_popen(mode[0] == 'r' ? "echo x; echo y >&2" : "cat >/dev/null; echo x >&2", mode);
        ASSERT_NE(p, nullptr);
        if (mode[0] == 'r') take_text(os_popen_read_all(p));
        take_text(os_popen_read_err(p));
        os_pclose(p);
    }
    EXPECT_EQ(app_count_fds(), before);
}

namespace {

// Makes every way of starting a process fail with EAGAIN in this process.
bool deny_process_creation()
{
    struct sock_filter f[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_clone3, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fork, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_vfork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAGAIN & SECCOMP_RET_DATA)),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof f / sizeof f[0]), f};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Whether this system lets a process filter its own system calls; tried in
// a throw-away child that makes no call but the two filter calls.
bool filters_available()
{
    pid_t pid = fork();
    if (pid == 0) _exit(deny_process_creation() ? 0 : 1);
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

void failed_fork_leaks_nothing()
{
    APP_CHILD_CHECK(deny_process_creation());
    int before = app_count_fds();
    errno = 0;
    APP_CHILD_CHECK(os_popen("true", "r") == NULL);
    APP_CHILD_CHECK(errno == EAGAIN);
    APP_CHILD_CHECK(os_popen("true", "w") == NULL);
    APP_CHILD_CHECK(app_count_fds() == before);
}

void failed_second_pipe_leaks_nothing()
{
    // Fill every hole below the highest descriptor, then allow exactly two
    // more: the data pipe opens, the error pipe cannot.
    int top = -1;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0) top = fd;
    for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0 && fd < top;) {
    }
    top = -1;
    for (int fd = 0; fd < 1024; fd++)
        if (fcntl(fd, F_GETFD) >= 0) top = fd;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = (rlim_t)top + 3;
    APP_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &rl) == 0);
    int before = app_count_fds();  // its directory handle takes the last slot, so count first
    errno = 0;
    APP_CHILD_CHECK(os_popen("true", "r") == NULL);
    APP_CHILD_CHECK(errno == EMFILE);
    rl.rlim_cur = (rlim_t)top + 4;
    setrlimit(RLIMIT_NOFILE, &rl);
    APP_CHILD_CHECK(app_count_fds() == before);
}

}  // namespace

TEST_F(AppPopen, FailedStartLeaksNoPipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(in_child(failed_second_pipe_leaks_nothing), testing::ExitedWithCode(0), "");
    if (!filters_available()) GTEST_SKIP() << "system call filters unavailable";
    EXPECT_EXIT(in_child(failed_fork_leaks_nothing), testing::ExitedWithCode(0), "");
}

TEST_F(AppPopen, ValueFromCommandOutput)
{
    static const struct {
        const char *cmd;
        const char *key;
        const char *want;
    } cases[] = {
        {"printf 'a: 1\\n   Device / Media Name:   Disk X  \\n'", "Device / Media Name", "Disk X"},
        {"printf '\\n\\nk :v\\n'", "k", "v"},                         // empty lines skipped
        {"printf 'x: 1\\nno separator\\nk: v\\n'", "k", ""},         // search ends at the plain line
        {"printf 'k: a:b\\n'", "k", "a:b"},                           // the first colon separates
        {"printf 'kk: 1\\nk: 2'", "k", "2"},                          // whole keys, last line unended
        {"printf 'other: 1\\n'", "k", ""},
        {"exit 1", "k", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cmd);
        char out[64] = "stale";
        EXPECT_EQ(get_popen_val(c.cmd, c.key, out, sizeof out), 0);
        EXPECT_STREQ(out, c.want);
    }
    char small[4];
    EXPECT_EQ(get_popen_val("echo 'k: abcdef'", "k", small, sizeof small), 0);
    EXPECT_STREQ(small, "abc");
}
