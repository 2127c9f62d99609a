// Broken preconditions of the string calls end the process like a failed
// assertion (status 254); allocation failures end it through the crit log.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "pal.h"

namespace {

const char *volatile null_text = nullptr;  // keeps the compiler from seeing the NULL

// Takes a signal or a nonzero exit status as failure, so the fatal log may end the process either
// way.
bool ended_with_failure(int status)
{
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// Fails one chosen size only, so the logger's own allocations still work.
constexpr size_t fail_size = 12345;
// Has to be set before failing_malloc runs, since sizes other than fail_size are passed on to it.
void *(*real_malloc)(size_t);
void *failing_malloc(size_t size)
{
    return size == fail_size ? nullptr : real_malloc(size);
}

// Call it once per process: a second call would save failing_malloc as real_malloc, which would
// then call itself without end. The tests run it inside the death statement, so the change stays
// in the child process.
void install_failing_malloc()
{
    real_malloc = g_os_alloc_ops.malloc;
    g_os_alloc_ops.malloc = failing_malloc;
}

} // namespace

TEST(StrDeathTest, NullOrEmptyDestination)
{
    char b[4];
    // The expected text is a regular expression, hence the escaped brackets and parentheses. Each
    // statement runs in a child process, so one test can hold several fatal calls.
    EXPECT_EXIT(str_safecopy(nullptr, 4, "x"), testing::ExitedWithCode(254),
                "expr\\[_Expr_val\\]: \\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_EXIT(str_safecopy2(b, 0, "x"), testing::ExitedWithCode(254), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_EXIT(str_safecat(nullptr, 4, "x"), testing::ExitedWithCode(254), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_EXIT(str_sprintf_s(b, 0, "%d", 1), testing::ExitedWithCode(254), "\\(dest\\) != NULL && \\(size\\) > 0");
    EXPECT_EXIT(strcat_printf(nullptr, 4, "%d", 1), testing::ExitedWithCode(254),
                "\\(dest\\) != NULL && \\(size\\) > 0");
}

TEST(StrDeathTest, NullSource)
{
    char b[4] = "abc";
    EXPECT_EXIT(str_safecopy(b, sizeof b, null_text), testing::ExitedWithCode(254),
                "expr\\[_Expr_val\\]: \\(src\\) != NULL");
    EXPECT_EXIT(str_safecat2(b, sizeof b, null_text), testing::ExitedWithCode(254), "\\(src\\) != NULL");
    // The number parser goes through the same source check as the copies, while str_ato64u and
    // str_ato32x further down fail on an assertion of their own.
    EXPECT_EXIT(str_atoi(null_text), testing::ExitedWithCode(254), "\\(src\\) != NULL");
}

TEST(StrDeathTest, UnterminatedConcatenationDestination)
{
    char b[4] = {'a', 'b', 'c', 'd'};
    // Appending must first find the end of the old text, and these 4 bytes have no NUL.
    EXPECT_EXIT(str_safecat(b, sizeof b, "x"), testing::ExitedWithCode(254),
                "expr\\[_Expr_val\\]: \\(\"String is not null terminated\" && 0\\)");
}

TEST(StrDeathTest, FailedAssertions)
{
    char b[4];
    EXPECT_EXIT(str_get_head(null_text, b, sizeof b), testing::ExitedWithCode(254), "expr\\[info!=NULL\\]");
    EXPECT_EXIT(str_get_head("x", nullptr, 4), testing::ExitedWithCode(254), "expr\\[buf!=NULL\\]");
    EXPECT_EXIT(str_get_head("x", b, 0), testing::ExitedWithCode(254), "expr\\[blen>0\\]");
    EXPECT_EXIT(str_ato64u(null_text), testing::ExitedWithCode(254), "expr\\[s!=NULL\\]: assert failed");
    EXPECT_EXIT(str_ato32x(null_text), testing::ExitedWithCode(254), "expr\\[s!=NULL\\]: assert failed");
}

TEST(StrDeathTest, AllocationFailuresAreFatal)
{
    EXPECT_EXIT(safe_strdup(null_text), ended_with_failure,
                "safe_strdup called with NULL which would have crashed strdup. Bailing out");
    // The allocator is replaced and used in the same statement, because both must happen in the
    // same child.
    EXPECT_EXIT(
        {
            install_failing_malloc();
            safe_malloc(fail_size);
        },
        ended_with_failure, "Failed to malloc 12345 bytes of memory: .*\\. Bailing out");
    // The text has 12344 characters, so the copy with its NUL asks for exactly 12345 bytes, the
    // size that fails.
    EXPECT_EXIT(
        {
            install_failing_malloc();
            safe_strdup(std::string(fail_size - 1, 'x').c_str());
        },
        ended_with_failure, "Failed to duplicate a string: .*\\. Bailing out");
}
