/*
 * Checks both assertion macros: the soft one logs and makes the enclosing function return a given
 * value, the fatal one ends the process with code 254.
 */
#include <gtest/gtest.h>

#include "log_capture.h"
#include "pal.h"

TEST(Check, SoftCheckLogsAndReturns)
{
    log_capture cap;
    // The macro returns from the function around it, hence the lambda.
    auto f = [](int v) -> int {
        chk_assert_ret(v > 0, -1);
        return 0;
    };
    EXPECT_EQ(f(1), 0);
    EXPECT_EQ(f(0), -1);
    EXPECT_TRUE(cap.contains("expr[v > 0]: chk_assert failed\n"));
    EXPECT_TRUE(cap.contains("[release no stack info]\n"));
}

TEST(CheckDeathTest, FatalAssertExits254)
{
    EXPECT_EXIT(pl_assert(1 == 2), testing::ExitedWithCode(254), "expr\\[1 == 2\\]: assert failed");
}
