// The parser against hand-written options records: every key, the list
// words, precedence between keys, sizes with suffixes and cool-down forms.
#include <gtest/gtest.h>

#include <functional>

#include "args_test_util.h"
#include "log_capture.h"

namespace {

char *T(const char *s) { return const_cast<char *>(s); }

struct parse_case {
    std::vector<std::string> args;
    std::function<void(dd_args &)> want;  // changes from the defaults
};

const uint32_t IPROBE = 1u << 18, OPROBE = 1u << 22;

void run_table(const std::vector<parse_case> &cases)
{
    for (auto &c : cases) {
        SCOPED_TRACE(args_join(c.args));
        dd_args got;
        args_run r = args_parse(c.args, &got);
        EXPECT_EQ(DD_ARGS_RUN, r.ret);
        EXPECT_EQ("", r.out);
        dd_args want = args_want_defaults();
        if (c.want) c.want(want);
        args_expect_eq(want, got);
        dd_args_free(&got);
    }
}

}  // namespace

TEST(ArgsParse, DefaultsWithoutArguments)
{
    dd_args got;
    args_run r = args_parse({}, &got);
    EXPECT_EQ(DD_ARGS_RUN, r.ret);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("", r.err);
    args_expect_eq(args_want_defaults(), got);
    // stdin to stdout is the engine's reading of two missing texts
    EXPECT_EQ(nullptr, got.if_);
    EXPECT_EQ(nullptr, got.of);
}

TEST(ArgsParse, EveryKey)
{
    run_table({
        {{"bs=4096"}, [](dd_args &a) { a.ibs = a.obs = 4096; }},
        {{"mbs=64k"}, [](dd_args &a) { a.mbs = 65536; }},
        {{"count=10"}, [](dd_args &a) { a.count = 10; a.flags |= 1u << 29; }},
        // a count of 0 is still a count
        {{"count=0"}, [](dd_args &a) { a.flags |= 1u << 29; }},
        {{"seek=3"}, [](dd_args &a) { a.seek = 3; }},
        {{"skip=7"}, [](dd_args &a) { a.skip = 7; }},
        {{"offset=1M"}, [](dd_args &a) { a.seek = a.skip = 1048576; a.flags |= (1u << 16) | (1u << 20); }},
        {{"offset=1M", "conv=off_blocks"},
         [](dd_args &a) { a.seek = a.skip = 1048576; a.flags |= (1u << 16) | (1u << 20) | (1u << 7); }},
        {{"if=/dev/sda"}, [](dd_args &a) { a.if_ = T("/dev/sda"); }},
        {{"of=out.img"}, [](dd_args &a) { a.of = T("out.img"); }},
        // only the first '=' separates key and value
        {{"if=/tmp/x?flags=rw&key=a=b"}, [](dd_args &a) { a.if_ = T("/tmp/x?flags=rw&key=a=b"); }},
        {{"if="}, [](dd_args &a) { a.if_ = T(""); }},
        {{"proxy=office"}, [](dd_args &a) { a.proxy = T("office"); }},
        {{"proxy_url=http://p.example:3128"}, [](dd_args &a) { a.proxy_url = T("http://p.example:3128"); }},
        {{"ibs=512"}, [](dd_args &a) { a.ibs = 512; }},
        {{"obs=1024"}, [](dd_args &a) { a.obs = 1024; }},
        {{"retry_open=3"}, [](dd_args &a) { a.retry_open = 3; a.retry_mode = 2; }},
        {{"bad_fill_str=BAD!"}, [](dd_args &a) { strcpy(a.bad_fill_str, "BAD!"); }},
        {{"bad_skip_sectors=64"}, [](dd_args &a) { a.bad_skip_sectors = 64; }},
        {{"bad_retry_count=2"}, [](dd_args &a) { a.bad_retry_count = 2; }},
        {{"retry_timeout_minutes=7"}, [](dd_args &a) { a.retry_timeout_minutes = 7; a.retry_mode = 1; }},
        {{"retry_delay_seconds=9"}, [](dd_args &a) { a.retry_delay_seconds = 9; }},
        {{"disable_os_hibernate=0"}, [](dd_args &a) { a.disable_os_hibernate = 0; }},
        {{"disable_os_hibernate=257"}, [](dd_args &a) { a.disable_os_hibernate = 1; }},  // low byte
        {{"disable_pack_transport=1"}, [](dd_args &a) { a.disable_pack_transport = 1; }},
        {{"cool_down=10-5"}, [](dd_args &a) { a.cool_work_ms = 600000; a.cool_rest_ms = 300000; }},
        {{"bs_count=16"}, [](dd_args &a) { a.bs_count = 16; }},
        {{"clear_mode=100"}, [](dd_args &a) { a.clear_chr = 256; a.mode = DD_MODE_CLEAR; }},
        {{"clear_mode=ff"}, [](dd_args &a) { a.clear_chr = 0xFF; a.mode = DD_MODE_CLEAR; }},
        {{"clear_mode=0A"}, [](dd_args &a) { a.clear_chr = 10; a.mode = DD_MODE_CLEAR; }},
        {{"hash_mode=md5,sha256"}, [](dd_args &a) { a.hash_mode = 0x11; a.mode = DD_MODE_HASH; a.bs_count = 32; }},
        {{"hash_mode=md5,nosuch"}, [](dd_args &a) { a.hash_mode = 0x1; a.mode = DD_MODE_HASH; a.bs_count = 32; }},
        {{"hash_mode=pxxh3"}, [](dd_args &a) { a.hash_mode = 0x800; a.mode = DD_MODE_HASH; a.bs_count = 32; }},
        // the value is not read and no option sets bcount_mode
        {{"bcount_mode=whatever"}, [](dd_args &a) { a.mode = DD_MODE_BCOUNT; a.bs_count = 32; }},
        {{"diff_mode=byte"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.diff_kind = 2; a.diff_max_count = 8; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"diff_mode=bs"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.diff_kind = 4; a.diff_max_count = 8; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"diff_mode=bin"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF_BIN; a.diff_kind = 2; a.diff_max_count = 8; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"diff_max_count=100"}, [](dd_args &a) { a.diff_max_count = 100; }},
        {{"sync_mode=auto"}, [](dd_args &a) { a.mode = DD_MODE_SYNC; a.mbs = 65536; a.bs_count = 1024; }},
        {{"--", "bs=4k", "--"}, [](dd_args &a) { a.ibs = a.obs = 4096; }},
    });
}

TEST(ArgsParse, ListWords)
{
    run_table({
        {{"conv=notrunc,sync,noerror,fsync,swab,resume,bad_read,off_blocks,cal_one_task,cal_force_local"},
         [](dd_args &a) { a.flags |= 0x3FF; }},
        {{"conv=sync", "conv=fsync"}, [](dd_args &a) { a.flags |= (1u << 1) | (1u << 3); }},
        {{"conv=resume"}, [](dd_args &a) { a.flags |= 1u << 5; }},
        {{"conv=cal_force_local"}, [](dd_args &a) { a.flags |= 1u << 9; }},
        {{"iflag=skip_bytes,vss"}, [](dd_args &a) { a.flags |= (1u << 16) | (1u << 19); }},
        {{"iflag=direct,file"}, [](dd_args &a) { a.flags = (a.flags | (1u << 17)) & ~IPROBE; }},
        {{"iflag=file"}, [](dd_args &a) { a.flags &= ~IPROBE; }},
        {{"oflag=file"}, [](dd_args &a) { a.flags &= ~OPROBE; }},
        {{"oflag=seek_bytes,direct"}, [](dd_args &a) { a.flags |= (1u << 20) | (1u << 21); }},
        {{"iflag=file", "oflag=file"}, [](dd_args &a) { a.flags &= ~(IPROBE | OPROBE); }},
        // a later list adds bits; only "file" takes one away, and it stays away
        {{"iflag=file", "iflag=direct"}, [](dd_args &a) { a.flags = (a.flags | (1u << 17)) & ~IPROBE; }},
        {{"status=none"}, [](dd_args &a) { a.flags |= 1u << 24; }},
        {{"status=noxfer,md5", "status=sha1"}, [](dd_args &a) { a.flags |= (1u << 25) | (1u << 26) | (1u << 27); }},
        // a repeated word is harmless
        {{"status=md5,md5"}, [](dd_args &a) { a.flags |= 1u << 26; }},
    });
}

TEST(ArgsParse, Precedence)
{
    run_table({
        {{"bs=1M", "ibs=4k"}, [](dd_args &a) { a.ibs = 4096; a.obs = 1048576; }},
        {{"ibs=4k", "bs=1M"}, [](dd_args &a) { a.ibs = a.obs = 1048576; }},
        {{"obs=8k", "bs=2k", "obs=16k"}, [](dd_args &a) { a.ibs = 2048; a.obs = 16384; }},
        {{"if=/a", "if=/b"}, [](dd_args &a) { a.if_ = T("/b"); }},
        {{"seek=5", "offset=8"}, [](dd_args &a) { a.seek = a.skip = 8; a.flags |= (1u << 16) | (1u << 20); }},
        {{"offset=8", "skip=2"}, [](dd_args &a) { a.seek = 8; a.skip = 2; a.flags |= (1u << 16) | (1u << 20); }},
        // the last job option decides the job
        {{"hash_mode=md5", "diff_mode=bs"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.hash_mode = 0; a.diff_kind = 4; a.diff_max_count = 8; a.mbs = 65536;
             a.bs_count = 1024;
         }},
        {{"diff_mode=bs", "hash_mode=md5"}, [](dd_args &a) {
             a.mode = DD_MODE_HASH; a.hash_mode = 1; a.diff_kind = 4; a.diff_max_count = 8; a.mbs = 65536;
             a.bs_count = 32;
         }},
        {{"diff_mode=bs", "bs_count=16"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.diff_kind = 4; a.diff_max_count = 8; a.mbs = 65536; a.bs_count = 16;
         }},
        {{"bs_count=16", "diff_mode=bs"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.diff_kind = 4; a.diff_max_count = 8; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"mbs=4k", "sync_mode=x"}, [](dd_args &a) { a.mode = DD_MODE_SYNC; a.mbs = 65536; a.bs_count = 1024; }},
        {{"sync_mode=x", "mbs=4k"}, [](dd_args &a) { a.mode = DD_MODE_SYNC; a.mbs = 4096; a.bs_count = 1024; }},
        // sync keeps the digest the user chose
        {{"hash_mode=sha1", "sync_mode=x"}, [](dd_args &a) {
             a.mode = DD_MODE_SYNC; a.hash_mode = 2; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"diff_mode=byte", "diff_max_count=3"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.diff_kind = 2; a.diff_max_count = 3; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"diff_max_count=3", "diff_mode=byte"}, [](dd_args &a) {
             a.mode = DD_MODE_DIFF; a.diff_kind = 2; a.diff_max_count = 8; a.mbs = 65536; a.bs_count = 1024;
         }},
        {{"clear_mode=ff", "bcount_mode=u8"}, [](dd_args &a) { a.clear_chr = 255; a.mode = DD_MODE_BCOUNT; a.bs_count = 32; }},
        {{"retry_open=3", "retry_timeout_minutes=7"}, [](dd_args &a) {
             a.retry_open = 3; a.retry_timeout_minutes = 7; a.retry_mode = 1;
         }},
        {{"retry_timeout_minutes=7", "retry_open=3"}, [](dd_args &a) {
             a.retry_open = 3; a.retry_timeout_minutes = 7; a.retry_mode = 2;
         }},
    });
}

TEST(ArgsParse, ClampedNumbers)
{
    run_table({
        {{"bs_count=0"}, [](dd_args &a) { a.bs_count = 1; }},
        {{"bs_count=-3"}, [](dd_args &a) { a.bs_count = 1; }},
        {{"diff_max_count=-4"}, [](dd_args &a) { a.diff_max_count = 0; }},
        {{"diff_max_count=0"}, [](dd_args &a) { a.diff_max_count = 0; }},
        // bad ints are 0 and left to the engine's checks (bad sizes and
        // clear fills are refused: ValueThatIsNotANumberIsRefused)
        {{"retry_open=x"}, [](dd_args &a) { a.retry_mode = 2; }},
    });
}

TEST(ArgsParse, SizeSuffixes)
{
    struct {
        const char *text;
        int64_t value;
    } const sizes[] = {
        {"1c", 1},           {"3w", 6},           {"1b", 512},         {"1B", 512},
        {"2kB", 2000},       {"2KB", 2000},       {"2k", 2048},        {"2K", 2048},
        {"1MB", 1000000},    {"1M", 1048576},     {"1m", 1048576},     {"1GB", 1000000000},
        {"1G", 1073741824},  {"2kk", 2097152},    {"1TB", 1000000000000LL},
        {"1T", 1099511627776LL}, {"1PB", 1000000000000000LL}, {"1P", 1125899906842624LL},
        {"7", 7},            {"1.5k", 1536},
    };
    for (auto &s : sizes) {
        SCOPED_TRACE(s.text);
        dd_args a;
        ASSERT_EQ(DD_ARGS_RUN, args_parse({std::string("seek=") + s.text, std::string("skip=") + s.text,
                                           std::string("count=") + s.text},
                                          &a).ret);
        EXPECT_EQ(s.value, a.seek);
        EXPECT_EQ(s.value, a.skip);
        EXPECT_EQ(s.value, a.count);
        if (s.value <= INT32_MAX) {
            ASSERT_EQ(DD_ARGS_RUN, args_parse({std::string("bs=") + s.text, std::string("mbs=") + s.text}, &a).ret);
            EXPECT_EQ(s.value, a.ibs);
            EXPECT_EQ(s.value, a.obs);
            EXPECT_EQ(s.value, a.mbs);
        }
        dd_args_free(&a);
    }
}

// A block size that does not fit its 32-bit field is refused: cut to its
// low bits, 5G would silently become 1G.
TEST(ArgsParse, SizeBeyondItsFieldIsRefused)
{
    log_capture cap;
    dd_args a;
    args_run r = args_parse({"bs=2047M"}, &a);
    EXPECT_EQ(DD_ARGS_RUN, r.ret);
    EXPECT_EQ(2047 * 1048576, a.ibs);

    const std::vector<std::string> refused[] = {
        {"bs=2G"}, {"bs=5G"}, {"ibs=4G"}, {"obs=2147483648"}, {"mbs=3G"}, {"seek=9000P"}, {"count=8192P"},
        {"skip=9223372036854775808"}};
    for (auto &list : refused) {
        SCOPED_TRACE(args_join(list));
        cap.clear();
        r = args_parse(list, &a);
        EXPECT_EQ(1, r.ret);
        EXPECT_EQ("", r.out);
        // not a usage error
        EXPECT_EQ(std::string::npos, r.err.find("usage:"));
        std::string key = list[0].substr(0, list[0].find('='));
        EXPECT_TRUE(cap.contains("error: " + key + "=[")) << cap.text();
        EXPECT_TRUE(cap.contains("out of range")) << cap.text();
        dd_args_free(&a);
    }
    // the largest values that fit, to the last unit
    r = args_parse({"bs=2147483647", "skip=8191P", "seek=9223372036854775807", "count=9007199254740993"}, &a);
    EXPECT_EQ(DD_ARGS_RUN, r.ret);
    EXPECT_EQ(2147483647, a.obs);
    EXPECT_EQ(8191LL << 50, a.skip);
    EXPECT_EQ(INT64_MAX, a.seek);
    EXPECT_EQ((1LL << 53) + 1, a.count);
}

// A size option whose text is not a size is refused with the invalid
// argument line: read leniently, "skip=1O0" would skip one block and
// "count=-1" or "offset=1E" would quietly mean 0. So is a clear fill that
// is not a hexadecimal number.
TEST(ArgsParse, ValueThatIsNotANumberIsRefused)
{
    log_capture cap;
    const char *const keys[] = {"bs", "ibs", "obs", "mbs", "count", "seek", "skip", "offset"};
    const char *const texts[] = {"-1", "1O0", "1E", "12 ", " 1", "", "abc", "99999999999999999999999"};
    std::vector<std::pair<std::string, std::string>> rows;
    for (const char *k : keys)
        for (const char *t : texts) rows.emplace_back(k, t);
    // The fill of a clear is a hexadecimal number: a typo would have
    // cleared with zeros.
    for (const char *t : {"zz", "", "f f", "fg", "0xfz"}) rows.emplace_back("clear_mode", t);
    for (const auto &[k, t] : rows) {
        SCOPED_TRACE(k + "=" + t);
        cap.clear();
        dd_args a;
        args_run r = args_parse({k + "=" + t}, &a);
        EXPECT_EQ(1, r.ret);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(std::string::npos, r.err.find("usage:"));
        EXPECT_TRUE(cap.contains("error: invalid arg [" + t + "] in [" + k + "]\n")) << cap.text();
        dd_args_free(&a);
    }
}

TEST(ArgsParse, CoolDownForms)
{
    run_table({
        {{"cool_down=10-5"}, [](dd_args &a) { a.cool_work_ms = 600000; a.cool_rest_ms = 300000; }},
        {{"cool_down=3_2"}, [](dd_args &a) { a.cool_work_ms = 180000; a.cool_rest_ms = 120000; }},
        // the first separator splits; the rest is not a number
        {{"cool_down=1-2-3"}, [](dd_args &a) { a.cool_work_ms = 60000; }},
        {{"cool_down=0-5"}, [](dd_args &a) { a.cool_rest_ms = 300000; }},
        {{"cool_down=-"}, nullptr},
        // long periods do not wrap around 32 bits
        {{"cool_down=40000-36000"}, [](dd_args &a) { a.cool_work_ms = 2400000000LL; a.cool_rest_ms = 2160000000LL; }},
        // a negative period means none
        {{"cool_down=5_-3"}, [](dd_args &a) { a.cool_work_ms = 300000; }},
        {{"cool_down=10-5", "cool_down=1-1"}, [](dd_args &a) { a.cool_work_ms = 60000; a.cool_rest_ms = 60000; }},
    });
}

TEST(ArgsParse, BadFillStrIsBounded)
{
    const std::string s32(32, 'x'), s33(33, 'y');
    run_table({
        {{"bad_fill_str=" + s32}, [&](dd_args &a) { strcpy(a.bad_fill_str, s32.c_str()); }},
        {{"bad_fill_str=abc", "bad_fill_str=" + s33}, nullptr},
        {{"bad_fill_str="}, nullptr},
    });
}

TEST(ArgsParse, VersionAlone)
{
    dd_args a;
    args_run r = args_parse({"-v"}, &a);
    EXPECT_EQ(0, r.ret);
    EXPECT_EQ("1.7.7.0\n", r.out);
    EXPECT_EQ("", r.err);
}

TEST(ArgsParse, LevelSetsTheLogger)
{
    auto level = [] {
        int32_t n = -1;
        log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &n, sizeof n);
        return n;
    };
    const int32_t before = level();
    dd_args a;
    EXPECT_EQ(DD_ARGS_RUN, args_parse({"level=warn"}, &a).ret);
    EXPECT_EQ(4, level());
    EXPECT_EQ(DD_ARGS_RUN, args_parse({"level=verb"}, &a).ret);
    EXPECT_EQ(8, level());
    // an unknown name changes nothing and is no usage error
    EXPECT_EQ(DD_ARGS_RUN, args_parse({"level=loud"}, &a).ret);
    EXPECT_EQ(8, level());
    args_expect_eq(args_want_defaults(), a);
    log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(before), 0);
    log2_ioctl(nullptr, LOG2_IOCTL_SET_FLAGS, LOG2_NUM(LOG2_FLAGS_DEFAULT), 0);
}

TEST(ArgsParse, FreeIsRepeatable)
{
    dd_args a;
    ASSERT_EQ(DD_ARGS_RUN, args_parse({"if=a", "of=b", "proxy=c", "proxy_url=d"}, &a).ret);
    dd_args_free(&a);
    EXPECT_EQ(nullptr, a.if_);
    EXPECT_EQ(nullptr, a.of);
    EXPECT_EQ(nullptr, a.proxy);
    EXPECT_EQ(nullptr, a.proxy_url);
    dd_args_free(&a);
}
