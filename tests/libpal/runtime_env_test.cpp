// Platform start and end, system facts and environment readers.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <sys/stat.h>

#include "log_capture.h"
#include "pal.h"

namespace {

struct hook_counts {
    int ulimit, signal, std_init, std_exit, vf_init, vf_exit, machine;
};
// Global so that the hook lambdas can reach it without capturing; it starts at zero in each fresh
// process.
hook_counts g_calls;

// Must run before pl_init, which calls the hooks. The comma operator bumps the count and then
// yields the hook's answer, 0 for success.
void set_counting_hooks()
{
    g_pl_env_hooks.ulimit_init = [] { return ++g_calls.ulimit, 0; };
    g_pl_env_hooks.signal_init = [] { return ++g_calls.signal, 0; };
    g_pl_env_hooks.std_files_init = [] { return ++g_calls.std_init, 0; };
    g_pl_env_hooks.std_files_exit = [] { ++g_calls.std_exit; };
    g_pl_env_hooks.qvfile_init = [] { return ++g_calls.vf_init, 0; };
    g_pl_env_hooks.qvfile_exit = [] { ++g_calls.vf_exit; };
    // A recognisable id, looked for again in g_pl_sysinfo after the start.
    g_pl_env_hooks.machine_id = [] { return ++g_calls.machine, (uint64_t)0x0a0b0c0d0e0fULL; };
}

// Reports the first failed expectation on stderr and leaves with 1.
#define CHILD_CHECK(cond)                                            \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "child check failed: %s\n", #cond);      \
            _exit(1);                                                \
        }                                                            \
    } while (0)

// Start and end run once per process, so they are checked in a fresh
// process each (the re-executing death-test style).
void start_twice_then_end_twice()
{
    // Set before pl_init so that the level read back below can show its effect.
    setenv("QV_LOG_LEVEL", "crit", 1);
    set_counting_hooks();
    umask(002);
    CHILD_CHECK(pl_init() == 0);
    // The second start must also answer 0 but run no hook again, so the counts below stay at 1.
    CHILD_CHECK(pl_init() == 0);
    CHILD_CHECK(g_calls.ulimit == 1 && g_calls.signal == 1 && g_calls.std_init == 1 && g_calls.vf_init == 1);
    CHILD_CHECK(g_calls.machine == 1);

    int level = 0;
    log2_ioctl(NULL, LOG2_IOCTL_GET_LEVEL, &level, sizeof level);
    CHILD_CHECK(level == LOG2_CRIT);

    // others lose the write bit (a stricter mask stays: AppFrameDeathTest)
    mode_t old = umask(0);
    // umask can only be read by setting it, so the mask is 0 from here on. Starting from 002, the
    // 022 shows that pl_init added the group's write bit.
    CHILD_CHECK(old == 022);
    struct sigaction sa;
    sigaction(SIGPIPE, NULL, &sa);
    // The signal hook only counts here, so it cannot be what ignores SIGPIPE.
    CHILD_CHECK(sa.sa_handler == SIG_IGN);

    const pl_sysinfo &si = g_pl_sysinfo;
    CHILD_CHECK(si.filled == 1);
    // Wrapped in std::string so that == compares the text and not the pointers.
    CHILD_CHECK(std::string(si.os_name) == "linux" && std::string(si.arch_name) == "x86_64");
    CHILD_CHECK(si.os_id == 3 && si.arch_id == 1);
    CHILD_CHECK(si.machine_id == 0x0a0b0c0d0e0fULL);
    char host[128];
    CHILD_CHECK(std::string(si.hostname) == os_hostname_get(host, sizeof host));
    // time() reads the coarse clock, which can still show the previous second
    // just after the fine clock has turned over; compare with the fine clock.
    struct timespec now_ts;
    CHILD_CHECK(clock_gettime(CLOCK_REALTIME, &now_ts) == 0);
    CHILD_CHECK(si.start_time > 0 && si.start_time <= (int64_t)now_ts.tv_sec);
    CHILD_CHECK(si.start_ms > 0 && si.start_ms <= (uint64_t)os_clock_ms());
    double up = 0;
    FILE *f = fopen("/proc/uptime", "r");
    CHILD_CHECK(f && fscanf(f, "%lf", &up) == 1);
    fclose(f);
    // /proc/uptime is read later than the stored value and cut to whole seconds, so a small gap is
    // allowed: 99 stored against 101.3 read gives 2 and passes.
    CHILD_CHECK(si.uptime > 0 && std::llabs((long long)si.uptime - (long long)up) <= 2);

    char label[300];
    CHILD_CHECK(os_thread_name_set("main") == 0);
    // rfind with position 0 is a starts-with test; the rest of the label varies.
    CHILD_CHECK(std::string(os_thread_name_get(label, sizeof label)).rfind("main_", 0) == 0);

    CHILD_CHECK(pl_exit() == 0);
    CHILD_CHECK(g_calls.std_exit == 1 && g_calls.vf_exit == 1);
    // The registry was freed: the label falls back to the bare id until a
    // thread registers again.
    CHILD_CHECK(std::string(os_thread_name_get(label, sizeof label)) == std::to_string(os_gettid()));
    // A repeated end answers 0 and leaves both exit counts at 1.
    CHILD_CHECK(pl_exit() == 0);
    CHILD_CHECK(g_calls.std_exit == 1 && g_calls.vf_exit == 1);
    // _exit skips static destructors and atexit handlers, so nothing runs after the checks; code 0
    // is what the parent expects.
    _exit(0);
}

void end_without_start()
{
    set_counting_hooks();
    // Without a start there is nothing to undo: the end succeeds and must not call the exit hooks.
    CHILD_CHECK(pl_exit() == 0);
    CHILD_CHECK(g_calls.std_exit == 0 && g_calls.vf_exit == 0);
    _exit(0);
}

}  // namespace

TEST(PlInitDeathTest, StartsOnceAndEndsOnce)
{
    // This style runs the test binary again for the child, so a pl_init made earlier by another
    // test in the parent cannot affect the counts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(start_twice_then_end_twice(), testing::ExitedWithCode(0), "");
}

TEST(PlInitDeathTest, EndWithoutStartDoesNothing)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(end_without_start(), testing::ExitedWithCode(0), "");
}

TEST(PlInit, RepeatedStartAnswersZero)
{
    // Holds in any test order, since a start made earlier in this process also makes this call
    // answer 0.
    EXPECT_EQ(pl_init(), 0);
    EXPECT_EQ(pl_init(), 0);
    EXPECT_EQ(g_pl_sysinfo.filled, 1u);
    EXPECT_STREQ(g_pl_sysinfo.os_name, "linux");
}

TEST(Env, GetenvForms)
{
    setenv("QV_TEST_ENV_INT", "123", 1);
    setenv("QV_TEST_ENV_SIZE", "4k", 1);
    // Clears a value that the caller's environment might have brought along.
    unsetenv("QV_TEST_ENV_UNSET");
    EXPECT_STREQ(os_getenv("QV_TEST_ENV_INT"), "123");
    EXPECT_EQ(os_getenv("QV_TEST_ENV_UNSET"), nullptr);
    EXPECT_EQ(os_getenv_int("QV_TEST_ENV_INT", -1), 123);
    EXPECT_EQ(os_getenv_int("QV_TEST_ENV_UNSET", -1), -1);
    // The suffixes are binary: 4k is 4 * 1024 = 4096, and 1M below is 1024 * 1024 = 1048576.
    EXPECT_EQ(os_getenv_size("QV_TEST_ENV_SIZE", 0), 4096u);
    setenv("QV_TEST_ENV_SIZE", "1M", 1);
    EXPECT_EQ(os_getenv_size("QV_TEST_ENV_SIZE", 0), 1048576u);
    // Two different defaults show that the caller's value comes back, not a fixed 0.
    EXPECT_EQ(os_getenv_size("QV_TEST_ENV_UNSET", 0), 0u);
    EXPECT_EQ(os_getenv_size("QV_TEST_ENV_UNSET", 77), 77u);
    unsetenv("QV_TEST_ENV_INT");
    unsetenv("QV_TEST_ENV_SIZE");
}
