// Allocation calls, id-name tables and the two check conventions.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// Stops at the first nonzero byte. With n of 0 it answers true without reading p, which the size-0
// blocks in AlignedBlocks rely on.
bool all_zero(const void *p, size_t n)
{
    const unsigned char *b = (const unsigned char *)p;
    for (size_t i = 0; i < n; i++)
        if (b[i]) return false;
    return true;
}

}  // namespace

TEST(Alloc, ZeroFilledForms)
{
    void *z = os_zalloc(100);
    ASSERT_NE(z, nullptr);
    EXPECT_TRUE(all_zero(z, 100));
    void *c = os_calloc(7, 13);
    ASSERT_NE(c, nullptr);
    // 7 * 13 = 91, so the whole array is checked, not just one element.
    EXPECT_TRUE(all_zero(c, 91));
    os_free(z);
    os_free(c);
    os_free(NULL);
}

TEST(Alloc, CallocOverflowGivesNull)
{
    // With a 64-bit size_t these products wrap to 0, 0 and 1. A multiplication without an overflow
    // check would ask for a tiny block and hand it out as a huge one.
    EXPECT_EQ(os_calloc(SIZE_MAX / 2 + 1, 2), nullptr);
    EXPECT_EQ(os_calloc((size_t)1 << 62, 8), nullptr);
    EXPECT_EQ(os_calloc(SIZE_MAX, SIZE_MAX), nullptr);
}

TEST(Alloc, DupAndRealloc)
{
    // sizeof counts 8 bytes: the inner NUL, the text after it and the final NUL. A copy that
    // stopped at the first NUL, as string calls do, would fail the memcmp.
    const char src[] = "abc\0def";
    char *m = (char *)os_memdup(src, sizeof src);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m, src, sizeof src), 0);
    m = (char *)os_realloc(m, 4096);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(memcmp(m, src, sizeof src), 0);
    {
        // The capture lives only in this block, so the message must come from os_realloc0. Only
        // the old 8 bytes are compared afterwards; nothing is claimed about the content of the
        // added part.
        log_capture cap;
        m = (char *)os_realloc0(m, 8192);
        ASSERT_NE(m, nullptr);
        EXPECT_TRUE(cap.contains("_realloc not support extend mem clear 0"));
    }
    EXPECT_EQ(memcmp(m, src, sizeof src), 0);
    os_free(m);

    EXPECT_EQ(os_strdup(NULL), nullptr);
    char *s = os_strdup("hello");
    EXPECT_STREQ(s, "hello");
    os_free(s);
}

TEST(Alloc, Asprintf)
{
    char *out = NULL;
    EXPECT_EQ(os_asprintf(&out, "%s-%04d", "id", 42), 7);
    EXPECT_STREQ(out, "id-0042");
    os_free(out);

    // With a user value the callback gets it and the exact size.
    struct arena {
        char buf[64];
        size_t asked;
    } a{};
    // Captures nothing, so the unary + below can turn it into a plain function pointer; its state
    // arrives through user instead.
    auto cb = [](void *user, size_t size) -> void * {
        arena *ar = (arena *)user;
        ar->asked = size;
        return size <= sizeof ar->buf ? ar->buf : nullptr;
    };
    // os_vasprintf_imp takes a va_list, so this variadic wrapper builds one and passes the arena
    // as the user value.
    auto call = [&](char **o, const char *fmt, ...) {
        va_list ap;
        va_start(ap, fmt);
        int n = os_vasprintf_imp(o, fmt, ap, (os_vasprintf_alloc)(void *)+cb, &a);
        va_end(ap);
        return n;
    };
    EXPECT_EQ(call(&out, "%d+%d", 12, 345), 6);
    // "12+345" has 6 characters, and the size asked for adds the final NUL: 7. The result lies in
    // a.buf on the stack, so it must not be freed.
    EXPECT_EQ(a.asked, 7u);
    EXPECT_EQ(out, a.buf);
    EXPECT_STREQ(out, "12+345");

    std::string big(100, 'y');
    // 100 characters need 101 bytes, more than the 64 in the arena, so the callback gives nullptr.
    // out still pointed at a.buf from the call before, so the next check shows that the failure
    // resets it.
    EXPECT_EQ(call(&out, "%s", big.c_str()), -1) << "failed allocation";
    EXPECT_EQ(out, nullptr);
}

TEST(Alloc, AlignedBlocks)
{
    for (size_t align : {1, 2, 8, 16, 64, 512, 4096}) {
        for (size_t size : {0, 1, 33, 5000}) {
            // Size 0 must also give a non-null, aligned block.
            unsigned char *p = (unsigned char *)os_zalloc_align(size, align);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ((uintptr_t)p % align, 0u) << align;
            EXPECT_TRUE(all_zero(p, size));
            memset(p, 0xa5, size);  // the whole size is ours (the sanitizer checks bounds)
            os_free_align(p);
        }
    }
    os_free_align(NULL);

    log_capture cap;
    // 24 is a multiple of 8 but not a power of two, so the request is refused with a logged check.
    EXPECT_EQ(os_malloc_align(16, 24), nullptr);
    EXPECT_TRUE(cap.contains("chk_assert failed"));
}

TEST(IdTab, LookupSetAndSort)
{
    // Each id equals its index here, while 7 and -3 lie outside the table on either side.
    pl_idname direct[] = {{0, "zero"}, {1, "one"}, {2, "two"}};
    EXPECT_STREQ(pl_idtab_name(1, direct, 3), "one");
    EXPECT_STREQ(pl_idtab_name(7, direct, 3), "unkown(7)");
    EXPECT_STREQ(pl_idtab_name(-3, direct, 3), "unkown(-3)");

    // Ids neither match their index nor ascend, and a NULL name sits before "fifteen", so a name
    // search from the front has to step over it.
    pl_idname tab[] = {{40, "forty"}, {-5, "minus"}, {7, "seven"}, {2, NULL}, {15, "fifteen"}};
    const size_t n = sizeof tab / sizeof tab[0];
    EXPECT_STREQ(pl_idtab_name(7, tab, n), "seven");
    EXPECT_EQ(pl_idtab_id("fifteen", tab, n), 15);
    EXPECT_EQ(pl_idtab_id("Fifteen", tab, n), -1);
    EXPECT_EQ(pl_idtab_id("nothing", tab, n), -1);

    EXPECT_EQ(pl_idtab_set(2, tab, n, "two"), 0);
    EXPECT_EQ(pl_idtab_id("two", tab, n), 2);
    EXPECT_EQ(pl_idtab_set(99, tab, n, "x"), -1);

    // The sorted lookups below need ascending ids: -5, 2, 7, 15, 40. The strict comparison in the
    // loop would also catch a duplicate.
    pl_idtab_sort(tab, n);
    int prev = INT32_MIN;
    for (const auto &r : tab) {
        EXPECT_LT(prev, r.id);
        prev = r.id;
    }
    for (int id : {-5, 2, 7, 15, 40}) EXPECT_STREQ(pl_idtab_name_sorted(id, tab, n), pl_idtab_name(id, tab, n));
    // The three ways to miss: 8 falls between 7 and 15, -100 before the first id, 100 after the
    // last.
    EXPECT_STREQ(pl_idtab_name_sorted(8, tab, n), "unkown(8)");
    EXPECT_STREQ(pl_idtab_name_sorted(-100, tab, n), "unkown(-100)");
    EXPECT_STREQ(pl_idtab_name_sorted(100, tab, n), "unkown(100)");
}

TEST(Check, SoftCheckLogsAndReturns)
{
    log_capture cap;
    // chk_assert_ret returns from the function around it, so the lambda keeps it from leaving the
    // test body.
    auto f = [](int v) -> int {
        chk_assert_ret(v > 0, -1);
        return 0;
    };
    EXPECT_EQ(f(1), 0);
    EXPECT_EQ(f(0), -1);
    EXPECT_TRUE(cap.contains("expr[v > 0]: chk_assert failed\n"));
    EXPECT_TRUE(cap.contains("[release no stack info]\n"));
}

TEST(CheckDeathTest, FatalAssertExits254WithCrashLines)
{
    // A regular expression, hence the escaped brackets; the middle group also matches newlines, so
    // other lines may stand between the two messages.
    std::string want = "expr\\[1 == 2\\]: assert failed(.|\n)*signo=" + std::to_string(SIGSEGV) +
                       " \\[Segmentation fault\\]\nInfo: os=linux app_arch=x86_64 app_ver=\n";
    EXPECT_EXIT(pl_assert(1 == 2), testing::ExitedWithCode(254), want);
}

TEST(CheckDeathTest, CrashEndFromSignalHandler)
{
    // The version and the handler are set only in the child process, so other tests keep theirs.
    // The anchors ^ and $ demand that stderr holds these two lines and nothing else.
    EXPECT_EXIT(
        {
            g_pl_sysinfo.app_ver = "1.2.3.4";
            signal(SIGBUS, [](int signo) { sig_panic_handler(signo); });
            raise(SIGBUS);
        },
        testing::ExitedWithCode(254),
        "^signo=" + std::to_string(SIGBUS) + " \\[Bus error\\]\nInfo: os=linux app_arch=x86_64 app_ver=1.2.3.4\n$");
}
