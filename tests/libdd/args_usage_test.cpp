// Usage errors, unknown list words and the usage text itself.
#include <gtest/gtest.h>

#include "args_test_util.h"
#include "args_usage_text.h"
#include "log_capture.h"

TEST(ArgsUsage, TextIsExact)
{
    char buf[8192];
    int n = dd_usage_format(buf, sizeof buf);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, (int)sizeof buf);
    EXPECT_EQ(args_expected_usage(), std::string(buf, (size_t)n));

    testing::internal::CaptureStderr();
    dd_usage_print(stderr);
    EXPECT_EQ(args_expected_usage(), testing::internal::GetCapturedStderr());
}

TEST(ArgsUsage, TextTooLongForBufferIsReported)
{
    char small[16];
    EXPECT_EQ((int)args_expected_usage().size(), dd_usage_format(small, sizeof small));
}

// An argument that is no option (an unknown key, or no "=" at all) is
// named on one line before the usage text: the key alone, never its
// value; a text without "=" or a key with a scheme in its URL display
// form, which hides the credentials a device text may hold. A known key
// with a value it cannot take gets the usage text alone.
TEST(ArgsUsage, UsageErrorsPrintTheTextAndAnswer1)
{
    struct {
        std::vector<std::string> args;
        const char *named;  // nullptr: no line before the usage text
    } const cases[] = {
        {{"bs"}, "bs"},                               // no '='
        {{"-v", "bs=1"}, "-v"},                       // -v with company is an ordinary argument
        {{"bs=1", "-v"}, "-v"},
        {{"-v", "-v"}, "-v"},
        {{"--", "-v"}, "-v"},
        {{"BS=1"}, "BS"},                             // keys are case-sensitive
        {{"nosuch=1"}, "nosuch"},
        {{"=1"}, ""},
        {{"ifx=/a"}, "ifx"},
        {{"proxy_urls=x"}, "proxy_urls"},
        {{"proxy_name=x"}, "proxy_name"},             // named in the text, but not a key
        {{"retry=3"}, "retry"},
        {{"password=hunter2"}, "password"},
        {{"bs=4k", "nosuch", "ibs=8k"}, "nosuch"},
        // a device text whose "if=" was left out
        {{"qvp://carol:Zz9@srv9.example:6688/d?key=0011&alg=aes"}, "qvp://user:pwd@host:port/d?key"},
        {{"qvp://carol:Zz9@srv9.example/d?alg=aes&key=0011"}, "qvp://user:pwd@host/d?alg"},
        {{"qvp://carol:Zz9@srv9.example/d"}, "qvp://user:pwd@host/d"},
        {{"/tmp/x?password=Zz9"}, "/tmp/x?password"},
        {{"cool_down=10"}, nullptr},
        {{"cool_down="}, nullptr},
        {{"hash_mode=MD5"}, nullptr},
        {{"hash_mode="}, nullptr},
        {{"hash_mode=,,"}, nullptr},
        {{"hash_mode= md5"}, nullptr},
        {{"diff_mode=bytes"}, nullptr},
        {{"diff_mode=BS"}, nullptr},
        {{"diff_mode="}, nullptr},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(args_join(c.args));
        dd_args a;
        args_run r = args_parse(c.args, &a);
        EXPECT_EQ(1, r.ret);
        EXPECT_EQ("", r.out);
        std::string line = c.named ? std::string("\033[01;31merror: invalid arg [") + c.named + "]\n\033[0m" : "";
        EXPECT_EQ(line + args_expected_usage(), r.err);
        for (const char *secret : {"hunter2", "Zz9", "carol", "srv9", "0011"})
            EXPECT_EQ(r.err.find(secret), std::string::npos) << secret;
        dd_args_free(&a);
    }
}

TEST(ArgsUsage, ParsingStopsAtTheFirstError)
{
    dd_args a;
    args_run r = args_parse({"bs=4k", "nosuch=1", "ibs=8k"}, &a);
    EXPECT_EQ(1, r.ret);
    EXPECT_EQ(4096, a.ibs);
}

TEST(ArgsUsage, UnknownListWord)
{
    struct {
        std::vector<std::string> args;
        const char *line;
    } const cases[] = {
        {{"conv=sync,bogus"}, "error: invalid arg [bogus] in [conv]\n"},
        {{"conv="}, "error: invalid arg [] in [conv]\n"},
        {{"conv=sync,,fsync"}, "error: invalid arg [] in [conv]\n"},
        {{"conv=Sync"}, "error: invalid arg [Sync] in [conv]\n"},
        {{"status=md5,"}, "error: invalid arg [] in [status]\n"},
        {{"status=progress"}, "error: invalid arg [progress] in [status]\n"},
        {{"iflag=Direct"}, "error: invalid arg [Direct] in [iflag]\n"},
        {{"iflag=seek_bytes"}, "error: invalid arg [seek_bytes] in [iflag]\n"},
        {{"oflag=skip_bytes"}, "error: invalid arg [skip_bytes] in [oflag]\n"},
        {{"oflag=vss"}, "error: invalid arg [vss] in [oflag]\n"},
        {{"conv=notrunc", "oflag=direct, file"}, "error: invalid arg [ file] in [oflag]\n"},
    };
    log_capture cap;
    for (auto &c : cases) {
        SCOPED_TRACE(args_join(c.args));
        cap.clear();
        dd_args a;
        args_run r = args_parse(c.args, &a);
        EXPECT_EQ(1, r.ret);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(std::string::npos, r.err.find("usage:"));
        EXPECT_TRUE(cap.contains(c.line)) << cap.text();
        dd_args_free(&a);
    }
}

TEST(ArgsUsage, ParseCommaFlags)
{
    static const char *const words[] = {"a", "bb", "c"};
    log_capture cap;
    EXPECT_EQ(0x1, parse_comma_flags("a", words, 3, "t"));
    EXPECT_EQ(0x6, parse_comma_flags("c,bb", words, 3, "t"));
    EXPECT_EQ(0x5, parse_comma_flags("a,c,a", words, 3, "t"));
    EXPECT_EQ(0, cap.count());
    EXPECT_EQ(-1, parse_comma_flags("a,b", words, 3, "t"));
    EXPECT_TRUE(cap.contains("error: invalid arg [b] in [t]\n"));
    EXPECT_EQ(-1, parse_comma_flags("a,", words, 3, "t"));
    EXPECT_EQ(-1, parse_comma_flags(",a", words, 3, "t"));
    EXPECT_EQ(-1, parse_comma_flags("", words, 3, "t"));
    // the text is left as it was
    char text[] = "a,bb,c";
    EXPECT_EQ(0x7, parse_comma_flags(text, words, 3, "t"));
    EXPECT_STREQ("a,bb,c", text);
}

TEST(ArgsUsageDeathTest, UsageExitEndsWith1)
{
    EXPECT_EXIT(usage_exit(), testing::ExitedWithCode(1), "usage: qvdd \\[if=FILE\\]");
}
