// Application start and end and the signal routing. Every case that starts
// the frame runs in a child process of its own: start-up blocks signals,
// starts the signal thread and may end the process.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>

#include "app_test_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// The signals that the cases expect to find blocked in ordinary threads and taken by the signal
// thread. SIGUSR1 is the odd one: the table in ExitSignalsAndStackText has it as no exit signal,
// so it must leave the process running.
const int k_routed[] = {SIGTERM, SIGQUIT, SIGINT, SIGUSR1};

// The hooks write these on the signal thread while the main thread polls them. Each hook
// increments g_hook_calls last, so whoever sees the new count also sees the other values stored
// for that signal.
std::atomic<int> g_hook_calls;
std::atomic<int> g_hook_last;
std::atomic<uint32_t> g_hook_tid;
std::atomic<bool> g_hook_named;  // the hook ran on the thread named "sig_wait"
std::atomic<bool> g_hook_blocked_all;
std::atomic<bool> g_hook_sigstack;  // the signal thread has a signal stack of its own

// Returns -1 to decline the signal, which leaves its outcome to the frame.
int declining_hook(int signo)
{
    g_hook_last = signo;
    g_hook_calls++;
    return -1;
}

// Does what a signal handler never may: takes a lock, allocates and logs.
int accepting_hook(int signo)
{
    os_mutex *m = mutex_malloc();
    mutex_lock(m);
    char label[OS_THREAD_NAME_SIZE + 32];
    // rfind with position 0 can match only at the start, so this is a prefix test; whatever
    // follows "sig_wait_" does not matter.
    g_hook_named = std::string(os_thread_name_get(label, sizeof label)).rfind("sig_wait_", 0) == 0;
    pl_log(LOG2_INFO, "hook took signo=%d", signo);
    mutex_unlock(m);
    mutex_free(m);
    sigset_t cur;
    // With a NULL set the first argument is ignored and the call only reads the calling thread's
    // mask.
    pthread_sigmask(SIG_SETMASK, NULL, &cur);
    bool all = true;
    for (int s : k_routed) all = all && sigismember(&cur, s) == 1;
    g_hook_blocked_all = all;
    stack_t ss;
    // A NULL first argument only queries. The answer holds for the calling thread alone, so it
    // must be asked from inside the hook.
    g_hook_sigstack = sigaltstack(NULL, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
    g_hook_tid = os_gettid();
    g_hook_last = signo;
    g_hook_calls++;
    return 0;
}

// True only when all the routed signals are blocked in the calling thread. A false result
// therefore shows just that at least one of them is not.
bool routed_blocked_here()
{
    sigset_t cur;
    pthread_sigmask(SIG_SETMASK, NULL, &cur);
    for (int s : k_routed)
        if (sigismember(&cur, s) != 1) return false;
    return true;
}

// Thread entry that hands its verdict back as the pointer pthread_join collects.
void *report_mask(void *)
{
    return (void *)(intptr_t)(routed_blocked_here() ? 1 : 0);
}

void declined_exit_signal_before_and_after_start()
{
    g_app.sig_proc = declining_hook;
    // Routing stands but the platform has not started: the declined
    // signal is dropped.
    APP_CHILD_CHECK(os_panic_init() == 0);
    kill(getpid(), SIGTERM);
    APP_CHILD_CHECK(app_wait_for([] { return g_hook_calls.load() == 1; }));
    // One thread takes the signals in turn: once the next one reached the
    // hook, the SIGTERM above was handled completely.
    kill(getpid(), SIGUSR1);
    APP_CHILD_CHECK(app_wait_for([] { return g_hook_calls.load() == 2; }));
    APP_CHILD_CHECK(g_hook_last == SIGUSR1);

    app_opt_init(0, NULL);
    kill(getpid(), SIGTERM);
    // The condition never holds, so this only keeps the main thread busy until the signal thread
    // ends the process. Should the wait return, status 1 fails the expected 253.
    app_wait_for([] { return false; });
    _exit(1);
}

// The hook returns 0, so even SIGTERM, SIGQUIT and SIGINT must leave the process running;
// otherwise the loop could not get past its first signal.
void accepted_signals_run_on_signal_thread()
{
    g_app.sig_proc = accepting_hook;
    app_opt_init(0, NULL);
    uint32_t main_tid = os_gettid();

    // No handler is installed for the routed signals at all, so the hook
    // cannot be running inside one.
    for (int s : k_routed) {
        struct sigaction sa;
        sigaction(s, NULL, &sa);
        APP_CHILD_CHECK(sa.sa_handler == SIG_DFL);
    }
    APP_CHILD_CHECK(routed_blocked_here());
    pthread_t th;
    void *later_mask = NULL;
    // A thread inherits its creator's mask. If one started after start-up had a routed signal
    // unblocked, the kernel could deliver it there, and the default action would end the process.
    APP_CHILD_CHECK(pthread_create(&th, NULL, report_mask, NULL) == 0);
    pthread_join(th, &later_mask);
    APP_CHILD_CHECK((intptr_t)later_mask == 1);

    // One signal is outstanding at a time: the count must reach 1 for SIGTERM before SIGQUIT is
    // sent, then 2, and so on. Without the wait, the values checked below could belong to another
    // signal.
    int want = 0;
    for (int s : k_routed) {
        kill(getpid(), s);
        want++;
        APP_CHILD_CHECK(app_wait_for([want] { return g_hook_calls.load() == want; }));
        APP_CHILD_CHECK(g_hook_last == s);
        APP_CHILD_CHECK(g_hook_tid != main_tid);
        APP_CHILD_CHECK(g_hook_named);
        APP_CHILD_CHECK(g_hook_blocked_all);
        APP_CHILD_CHECK(g_hook_sigstack);
    }
    app_exit();
    _exit(0);
}

void usr1_without_hook_goes_on()
{
    app_opt_init(0, NULL);
    // The capture must exist before the signal is sent, or the line could be logged before anyone
    // collects it.
    log_capture cap;
    std::string want = "signo=" + std::to_string(SIGUSR1) + " [" + app_sig_text(SIGUSR1) + "] unprocessed\n";
    kill(getpid(), SIGUSR1);
    APP_CHILD_CHECK(app_wait_for([&] { return cap.contains(want); }));
    _exit(0);
}

// EXPECT_EXIT searches the child's error output for this as a regular expression, so the brackets
// and the dots of the version have to be escaped to match literally.
std::string crash_lines(int signo, const char *ver)
{
    return app_regex_escape("signo=" + std::to_string(signo) + " [" + app_sig_text(signo) + "]\n" +
                            "Info: os=linux app_arch=x86_64 app_ver=" + ver + "\n");
}

// The version set here must equal the one the callers pass to crash_lines. If the fault returns,
// status 1 fails the expected 254.
void start_then(void (*fault)(int), int signo)
{
    g_app.app_ver = "9.8.7.6";
    g_app.sig_proc = declining_hook;
    app_opt_init(0, NULL);
    fault(signo);
    _exit(1);
}

void raise_it(int signo)
{
    raise(signo);
}

// The volatile address hides the bad pointer from the compiler, and the volatile store cannot be
// dropped, so the fault really happens at run time.
void *bad_store(void *)
{
    volatile uintptr_t addr = 16;  // never mapped
    *(volatile int *)addr = 1;
    return NULL;
}

void fault_on_thread(int)
{
    pthread_t th;
    pthread_create(&th, NULL, bad_store, NULL);
    // Joining keeps the main thread from reaching the _exit(1) in start_then before the fault has
    // ended the process.
    pthread_join(th, NULL);
}

void fault_here(int)
{
    bad_store(NULL);
}

// Volatile, so the compiler cannot assume the recursion never ends and has to keep the real calls.
volatile bool g_deeper = true;

// Every call needs at least the 1024 bytes of pad, so a stack of 8 MiB would be used up within
// 8192 calls. Adding pad[0] after the call keeps it from becoming a tail call that reuses the
// frame. The modulo keeps the index in range: n = 1025 writes pad[1].
__attribute__((noinline)) int deeper(int n)
{
    volatile char pad[1024];
    pad[n % sizeof pad] = (char)n;
    return g_deeper ? deeper(n + 1) + pad[0] : pad[0];
}

void *overflow_stack(void *)
{
    return (void *)(intptr_t)deeper(0);
}

// A thread whose own stack runs out cannot run a handler on it: the crash
// end needs the thread's signal stack.
void overflow_on_started_thread(int)
{
    os_thread *t = os_thread_init("deep", overflow_stack, NULL, 0);
    os_thread_wait_kill_exit(t, -1, NULL);
}

// Calls the handler as a plain function, with no signal being delivered.
void routed_crash(int signo)
{
    // The thread-context path reaches the same end.
    app_sig_handler(signo);
}

// If the handler returned, abort would still kill the process by SIGABRT; that is a death by
// signal, not an exit with 254, and the case would fail.
void abort_it(int)
{
    abort();
}

}  // namespace

TEST(AppSignalDeathTest, DeclinedExitSignalIgnoredWhileStartingThenEnds253)
{
    // The threadsafe style runs the statement in a fresh run of the test binary, so the counters
    // start at zero and no thread or mask is left from another case.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(declined_exit_signal_before_and_after_start(), testing::ExitedWithCode(253),
                app_regex_escape("signo=" + std::to_string(SIGTERM) + " [" + app_sig_text(SIGTERM) + "] now exit!!"));
}

TEST(AppSignalDeathTest, AcceptedSignalsRunTheHookOnTheSignalThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(accepted_signals_run_on_signal_thread(), testing::ExitedWithCode(0), "");
}

TEST(AppSignalDeathTest, Usr1WithoutHookIsLoggedAndTheProcessGoesOn)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(usr1_without_hook_goes_on(), testing::ExitedWithCode(0), "");
}

TEST(AppSignalDeathTest, CrashSignalsEndWith254AndTheCrashLines)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (int s : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        SCOPED_TRACE(app_sig_text(s));
        EXPECT_EXIT(start_then(raise_it, s), testing::ExitedWithCode(254), crash_lines(s, "9.8.7.6"));
        EXPECT_EXIT(start_then(routed_crash, s), testing::ExitedWithCode(254), crash_lines(s, "9.8.7.6"));
    }
    EXPECT_EXIT(start_then(abort_it, SIGABRT), testing::ExitedWithCode(254), crash_lines(SIGABRT, "9.8.7.6"));
    EXPECT_EXIT(start_then(fault_here, SIGSEGV), testing::ExitedWithCode(254), crash_lines(SIGSEGV, "9.8.7.6"));
    EXPECT_EXIT(start_then(fault_on_thread, SIGSEGV), testing::ExitedWithCode(254),
                crash_lines(SIGSEGV, "9.8.7.6"));
    EXPECT_EXIT(start_then(overflow_on_started_thread, SIGSEGV), testing::ExitedWithCode(254),
                crash_lines(SIGSEGV, "9.8.7.6"));
}

namespace {

void writes_to_closed_pipe()
{
    app_opt_init(0, NULL);
    int fds[2];
    APP_CHILD_CHECK(pipe(fds) == 0);
    // With no reader left, the write raises SIGPIPE, whose default action would kill the child
    // before it could see EPIPE.
    close(fds[0]);
    errno = 0;
    APP_CHILD_CHECK(write(fds[1], "x", 1) == -1 && errno == EPIPE);
    _exit(0);
}

int g_pre_start_calls;
int g_exit_calls;

void start_exports_and_copies()
{
    g_app.app_name = "qvdd";
    g_app.app_ver = "1.2.3.4";
    g_app.pre_start_proc = [] { g_pre_start_calls++; };
    // Stricter than 022, so the check at the end can tell a kept mask from one simply set to 022.
    umask(077);
    const char *argv[] = {"qvdd", "if=a b", "of=c", NULL};
    time_t before = time(NULL);
    APP_CHILD_CHECK(app_opt_init(3, (char **)argv) == 0);
    time_t after = time(NULL);

    const char *pid = getenv("pid");
    APP_CHILD_CHECK(pid && std::string(pid) == std::to_string(getpid()));
    const char *st = getenv("proc_start_time");
    // Fourteen digits without separators: 20240305070809 is 5 March 2024, 07:08:09. The field
    // widths in the sscanf below split them.
    APP_CHILD_CHECK(st && strlen(st) == 14 && strspn(st, "0123456789") == 14);
    struct tm tm{};
    APP_CHILD_CHECK(sscanf(st, "%4d%2d%2d%2d%2d%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                           &tm.tm_sec) == 6);
    // struct tm counts years from 1900 and months from 0, so 2024 becomes 124 and March becomes 2.
    // The -1 lets mktime work out whether daylight saving applies.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    APP_CHILD_CHECK(t >= before - 1 && t <= after + 1);

    APP_CHILD_CHECK(g_pre_start_calls == 1);
    // The argument holding a space is quoted, and each argument is followed by a space, the last
    // one too.
    APP_CHILD_CHECK(std::string(g_app.app_cmdline) == "qvdd \"if=a b\" of=c ");
    APP_CHILD_CHECK(g_app.sysinfo_filled == 1);
    APP_CHILD_CHECK(std::string(g_app.os_name) == "linux" && std::string(g_app.arch_name) == "x86_64");
    APP_CHILD_CHECK(g_app.os_id == 3 && g_app.arch_id == 1);
    APP_CHILD_CHECK(std::string(g_app.hostname) == g_pl_sysinfo.hostname);
    APP_CHILD_CHECK(g_app.start_time == g_pl_sysinfo.start_time && g_app.start_ms == g_pl_sysinfo.start_ms);
    APP_CHILD_CHECK(g_pl_sysinfo.app_ver == g_app.app_ver);
    char label[300];
    APP_CHILD_CHECK(std::string(os_thread_name_get(label, sizeof label)).rfind("main_", 0) == 0);

    // Raised limits: open files up to the hard limit at least, and the
    // creation mask never looser than 022 (the user's 077 stays).
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    APP_CHILD_CHECK(rl.rlim_cur == rl.rlim_max);
    getrlimit(RLIMIT_FSIZE, &rl);
    APP_CHILD_CHECK(rl.rlim_cur == rl.rlim_max);
    // umask can be read only by setting it; the returned value is the mask that start-up left.
    mode_t old = umask(0);
    APP_CHILD_CHECK(old == 077);
    _exit(0);
}

void end_runs_exit_hook_once_then_exit_signal_ends_253()
{
    g_app.exit_proc = [] { g_exit_calls++; };
    app_opt_init(0, NULL);
    app_exit();
    // The cleared pointer is what keeps the second app_exit from running the hook again.
    APP_CHILD_CHECK(g_exit_calls == 1 && g_app.exit_proc == NULL);
    app_exit();
    APP_CHILD_CHECK(g_exit_calls == 1);
    // The routed signals are handled by this thread now: kill delivers an
    // unblocked signal to its sender before it returns.
    APP_CHILD_CHECK(!routed_blocked_here());
    // SIGUSR1 must be survived: its default action would kill the child by signal, which does not
    // count as exit code 253. SIGTERM then has to end the process before _exit(1) is reached.
    kill(getpid(), SIGUSR1);
    kill(getpid(), SIGTERM);
    _exit(1);
}

}  // namespace

TEST(AppSignalDeathTest, BrokenPipeGivesEpipe)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(writes_to_closed_pipe(), testing::ExitedWithCode(0), "");
}

TEST(AppFrameDeathTest, StartExportsTheEnvironmentAndCopiesTheSystemFacts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_exports_and_copies(), testing::ExitedWithCode(0), "");
}

TEST(AppFrameDeathTest, EndRunsTheExitHookOnceAndLaterExitSignalsEnd253)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_runs_exit_hook_once_then_exit_signal_ends_253(), testing::ExitedWithCode(253), "");
}

TEST(AppSignal, ExitSignalsAndStackText)
{
    static const struct {
        int signo;
        int is_exit;
    } cases[] = {{SIGINT, 1},  {SIGQUIT, 1}, {SIGTERM, 1}, {SIGUSR1, 0}, {SIGSEGV, 0},
                 {SIGABRT, 0}, {SIGHUP, 0},  {SIGKILL, 0}, {0, 0}};
    for (const auto &c : cases) EXPECT_EQ(os_signal_is_exit(c.signo), c.is_exit) << c.signo;
    EXPECT_STREQ(os_get_stack_info(), "release no stack info");
}

namespace {

void raise_limits()
{
    // Lowered first so raising has something to do; the hard limits stay
    // where they are.
    struct rlimit nofile, fsize;
    getrlimit(RLIMIT_NOFILE, &nofile);
    getrlimit(RLIMIT_FSIZE, &fsize);
    // Only the soft limit drops, which needs no privilege.
    struct rlimit low = {64, nofile.rlim_max};
    APP_CHILD_CHECK(setrlimit(RLIMIT_NOFILE, &low) == 0);
    low = {1 << 20, fsize.rlim_max};
    APP_CHILD_CHECK(setrlimit(RLIMIT_FSIZE, &low) == 0);

    APP_CHILD_CHECK(os_ulimit(RLIMIT_NOFILE) == 0);
    APP_CHILD_CHECK(os_ulimit(RLIMIT_FSIZE) == 0);
    struct rlimit now;
    getrlimit(RLIMIT_NOFILE, &now);
    // The hard limit is compared with >= because raising it takes privilege: without that it stays
    // equal, with it it may grow.
    APP_CHILD_CHECK(now.rlim_cur == now.rlim_max && now.rlim_max >= nofile.rlim_max);
    getrlimit(RLIMIT_FSIZE, &now);
    APP_CHILD_CHECK(now.rlim_cur == now.rlim_max && now.rlim_max >= fsize.rlim_max);

    log_capture cap;
    // No such resource exists, so getrlimit fails; the call must return -1 and log the number it
    // was given.
    APP_CHILD_CHECK(os_ulimit(9999) == -1);
    APP_CHILD_CHECK(cap.contains("getrlimit [9999] error:"));
    _exit(0);
}

}  // namespace

// Limits belong to the whole process, so changing them in a child keeps them away from the other
// tests.
TEST(AppLimitsDeathTest, RaisesSoftAndHardLimits)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(raise_limits(), testing::ExitedWithCode(0), "");
}
