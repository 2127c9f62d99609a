// The thread and process ids are kept after the first ask: they must stay
// right in every thread and in a child made by fork.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "pal.h"

TEST(RuntimeIds, KeptPerThreadAndRenewedInAForkedChild)
{
    EXPECT_EQ(os_gettid(), (uint32_t)gettid());
    EXPECT_EQ(os_getpid(), (int)getpid());
    uint32_t other = 0, other_sys = 1;
    std::thread([&] {
        other = os_gettid();
        other_sys = (uint32_t)gettid();
    }).join();
    EXPECT_EQ(other, other_sys);
    EXPECT_NE(other, os_gettid());

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(os_getpid() == (int)getpid() && os_gettid() == (uint32_t)gettid() ? 0 : 1);
    int st = 0;
    ASSERT_EQ(waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    EXPECT_EQ(os_getpid(), (int)getpid());
}
