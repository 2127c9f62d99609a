// Byte-count report: the whole table against python3's formatting of the
// same counts, the rows the job prints for a known input, an all-zero text
// and texts that do not hold 256 items.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "bcount_util.h"
#include "pal.h"

namespace {

// The report functions hand back text that the caller releases with os_free. unique_ptr skips the
// deleter for null, so a test that gets no report can still leave early.
struct text_free {
    void operator()(char *p) const { os_free(p); }
};
using text_ptr = std::unique_ptr<char, text_free>;

// Items are lower-case hex without padding, with a comma before each one but the first, so 256
// counts give 255 commas and no trailing one.
std::string join_counts(const bcount_arr &c)
{
    std::string s;
    for (int i = 0; i < 256; i++) {
        // The longest item is a comma, 16 hex digits and the terminator, 18 bytes.
        char item[24];
        snprintf(item, sizeof item, "%s%llx", i ? "," : "", (unsigned long long)c[i]);
        s += item;
    }
    return s;
}

// python3 builds the table from the counts text on its own.
std::string python_table(const std::string &counts_text)
{
    // python_out puts the script between single quotes on a command line, so the script itself may
    // use only double quotes. The doubled backslashes leave the escapes for python3 to interpret.
    static const char script[] =
        "import sys\n"
        "c = [int(x, 16) for x in sys.argv[1].split(\",\")]\n"
        "t = sum(c)\n"
        "out = \"Hex\\tDec\\tChr\\tNo\\t%\\n\"\n"
        "for i, n in enumerate(c):\n"
        "    ch = chr(i) if 32 <= i <= 126 else \".\"\n"
        "    out += \"%02X\\t%d\\t%s\\t%d\\t%0.2f%%\\n\" % (i, i, ch, n, n / t * 100)\n"
        "sys.stdout.write(out)\n";
    return python_out(script, counts_text);
}

TEST(BcountReport, KnownInputRows)
{
    bcount_arr c{};
    c[0x41] = 1;
    c[0x0A] = 3;
    text_ptr t(file_bcount_report(join_counts(c).c_str()));
    ASSERT_TRUE(t);
    std::string s = t.get();
    EXPECT_EQ(s.rfind("Hex\tDec\tChr\tNo\t%\n", 0), 0u);
    // The total is 4, so 3 of 4 gives 75.00% and 1 of 4 gives 25.00%.
    EXPECT_NE(s.find("\n0A\t10\t.\t3\t75.00%\n"), std::string::npos);
    EXPECT_NE(s.find("\n41\t65\tA\t1\t25.00%\n"), std::string::npos);
    EXPECT_NE(s.find("\n00\t0\t.\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(s.find("\n20\t32\t \t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(s.find("\n7E\t126\t~\t0\t0.00%\n"), std::string::npos);
    EXPECT_NE(s.find("\n7F\t127\t.\t0\t0.00%\n"), std::string::npos);
    // The expected row is 18 characters with both newlines, so this also shows that nothing
    // follows row FF.
    EXPECT_EQ(s.substr(s.size() - 18), "\nFF\t255\t.\t0\t0.00%\n");
    // One header line and 256 rows.
    EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 257);
}

TEST(BcountReport, WholeTableMatchesPython)
{
    // Counts whose percentages sit on rounding edges and a count past 2^32.
    bcount_arr c{};
    for (int i = 0; i < 256; i++) c[i] = (uint64_t)(i * i % 97) + (i % 7 == 0 ? 0 : 1);
    c[0x30] = 0x1234567890ULL;
    c[0xFF] = 125;
    c[0x80] = 375;
    std::string text = join_counts(c);
    text_ptr t(file_bcount_report(text.c_str()));
    ASSERT_TRUE(t);
    std::string want = python_table(text);
    ASSERT_EQ(want.find("<python3"), std::string::npos) << want;
    EXPECT_EQ(std::string(t.get()), want);

    // The table builder takes the total as the 257th value.
    uint64_t with_total[257];
    uint64_t total = 0;
    // Stores each count and adds it to the total in one step.
    for (int i = 0; i < 256; i++) total += with_total[i] = c[i];
    with_total[256] = total;
    text_ptr t2(file_bcount_report_table(with_total));
    ASSERT_TRUE(t2);
    EXPECT_EQ(std::string(t2.get()), want);
}

TEST(BcountReport, CountedFileReportsItsOwnBytes)
{
    mem_source src;
    src.data = "hello, world\n";
    pl_err err{};
    bcount_ptr c = open_mem_counter(src, false, 0, &err);
    ASSERT_TRUE(c);
    ASSERT_EQ(file_bcount_cal(c.get(), 0, (int64_t)src.data.size()), 0);
    std::string text = ctx_text(c.get());
    text_ptr t(file_bcount_report(text.c_str()));
    ASSERT_TRUE(t);
    EXPECT_EQ(std::string(t.get()), python_table(text));
    // Three of the 13 bytes are the letter l: 3 / 13 is 23.08%.
    EXPECT_NE(std::string(t.get()).find("\n6C\t108\tl\t3\t23.08%\n"), std::string::npos);
}

// The rows are spelled out here because python3 raises an error on division by a zero total.
TEST(BcountReport, AllZeroCountsPrintNan)
{
    bcount_arr c{};
    text_ptr t(file_bcount_report(join_counts(c).c_str()));
    ASSERT_TRUE(t);
    std::string s = t.get();
    EXPECT_NE(s.find("\n00\t0\t.\t0\tnan%\n"), std::string::npos);
    EXPECT_NE(s.find("\n41\t65\tA\t0\tnan%\n"), std::string::npos);
    // printf may show a nan whose sign bit is set as -nan, so the sign is checked too.
    EXPECT_EQ(s.find("-nan"), std::string::npos);
}

TEST(BcountReport, TextsWithout256ItemsGiveNull)
{
    std::string t255;
    for (int i = 0; i < 255; i++) t255 += i ? ",1" : "1";
    // In order: 255 items, 257 items, 256 items with a trailing comma, and an empty text. The
    // printed size (509, 513, 512 or 0) tells which one failed.
    for (const std::string &bad : {t255, t255 + ",1,1", t255 + ",1,", std::string()})
        EXPECT_EQ(file_bcount_report(bad.c_str()), nullptr) << bad.size();
}

}  // namespace
