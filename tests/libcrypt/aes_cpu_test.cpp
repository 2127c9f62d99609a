// Processor feature detection: the answer agrees with the kernel's view of
// the processor, CPUID reads real values, and the SIGILL guard leaves the
// process's disposition exactly as it found it, also with many threads
// detecting at once and with illegal instructions trapping on another
// thread meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <csetjmp>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypt.h"

namespace {

std::string cpuinfo_field(const std::string &name)
{
    std::ifstream f("/proc/cpuinfo");
    std::string line;
    while (std::getline(f, line))
        if (line.compare(0, name.size(), name) == 0) {
            size_t c = line.find(':');
            return c == std::string::npos ? "" : line.substr(c + 2);
        }
    return "";
}

bool cpu_flag(const std::string &flag)
{
    std::istringstream in(cpuinfo_field("flags"));
    std::string w;
    while (in >> w)
        if (w == flag) return true;
    return false;
}

// A SIGILL handler of the test's own: counts traps and jumps back to the
// thread that armed it.
std::atomic<int> g_test_traps{0};
thread_local sigjmp_buf *t_test_jump;

void test_sigill(int, siginfo_t *, void *)
{
    g_test_traps.fetch_add(1);
    if (t_test_jump) siglongjmp(*t_test_jump, 1);
}

// Installs test_sigill for its lifetime and restores what was there.
class AesCpuSigill : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct sigaction sa = {};
        sa.sa_sigaction = test_sigill;
        sa.sa_flags = SA_SIGINFO;
        sigemptyset(&sa.sa_mask);
        ASSERT_EQ(sigaction(SIGILL, &sa, &saved_), 0);
    }
    void TearDown() override { sigaction(SIGILL, &saved_, nullptr); }

    static void expect_test_handler_in_place()
    {
        struct sigaction now = {};
        ASSERT_EQ(sigaction(SIGILL, nullptr, &now), 0);
        EXPECT_EQ((void *)now.sa_sigaction, (void *)test_sigill);
        EXPECT_TRUE(now.sa_flags & SA_SIGINFO);
    }

    struct sigaction saved_ = {};
};

}  // namespace

TEST(AesCpu, AnswerAgreesWithTheKernelsFlags)
{
    const bool want = cpu_flag("aes") && cpu_flag("sse2") && cpu_flag("sse4_1") && cpu_flag("xsave");
    EXPECT_EQ(cpu_has_aes(), want);
    EXPECT_EQ(cpu_features_detect(), 0);
    EXPECT_EQ(cpu_has_aes(), want);  // a second detection gives the same
    // The kernel lists avx and avx2 only when it saves their registers.
    const bool wide = want && cpu_flag("avx") && cpu_flag("avx2") && cpu_flag("vaes") && cpu_flag("vpclmulqdq");
    EXPECT_EQ(cpu_has_vaes(), wide);
}

TEST(AesCpu, CpuidLeafZeroNamesTheVendor)
{
    uint32_t r[4] = {};
    ASSERT_EQ(cpuid_guarded(0, r), 0);
    EXPECT_GE(r[0], 1u);  // highest basic leaf
    char vendor[13] = {};
    memcpy(vendor, &r[1], 4);  // EBX, EDX, ECX
    memcpy(vendor + 4, &r[3], 4);
    memcpy(vendor + 8, &r[2], 4);
    const std::string want = cpuinfo_field("vendor_id");
    if (want.empty()) GTEST_SKIP() << "no vendor_id in /proc/cpuinfo";
    EXPECT_EQ(std::string(vendor), want);
}

TEST_F(AesCpuSigill, GuardLeavesTheDispositionAsItWas)
{
    uint32_t r[4];
    ASSERT_EQ(cpuid_guarded(1, r), 0);
    expect_test_handler_in_place();
    ASSERT_EQ(cpu_features_detect(), 0);
    expect_test_handler_in_place();

    // Many threads detecting at once: each guard restores what it found,
    // so the last one must not leave the guard's handler behind.
    std::vector<std::thread> th;
    std::atomic<int> failures{0};
    for (int t = 0; t < 8; t++)
        th.emplace_back([&] {
            for (int i = 0; i < 200; i++) {
                uint32_t out[4];
                if (cpuid_guarded(i & 1, out) != 0 || cpu_features_detect() != 0) failures.fetch_add(1);
            }
        });
    for (auto &t : th) t.join();
    EXPECT_EQ(failures.load(), 0);
    expect_test_handler_in_place();
    EXPECT_EQ(g_test_traps.load(), 0);
}

// Illegal instructions trapping on another thread while guards come and go
// must all reach the process's own handler, none be swallowed or jump into
// the guard's frame.
TEST_F(AesCpuSigill, TrapsOnOtherThreadsReachTheirOwnHandler)
{
    g_test_traps.store(0);
    std::atomic<bool> stop{false};
    std::thread guards([&] {
        uint32_t out[4];
        while (!stop.load()) ASSERT_EQ(cpuid_guarded(0, out), 0);
    });
    const int kTraps = 2000;
    int caught = 0;
    for (int i = 0; i < kTraps; i++) {
        sigjmp_buf jb;
        if (sigsetjmp(jb, 1) == 0) {
            t_test_jump = &jb;
            __builtin_trap();  // ud2
        }
        t_test_jump = nullptr;
        caught++;
    }
    stop.store(true);
    guards.join();
    EXPECT_EQ(caught, kTraps);
    EXPECT_EQ(g_test_traps.load(), kTraps);
    expect_test_handler_in_place();
}
