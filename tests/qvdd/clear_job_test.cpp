// Clear jobs of the real binary: the bytes of the output for a table of
// fill values, block sizes, counts and seeks (the region each should
// overwrite is written out by hand), random fills, a RAM disk as output,
// the settings and summary texts, and the failures with their statuses.
#include <set>

#include "clear_util.h"

using namespace eng;

namespace {

struct clear_case {
    const char *args;
    int64_t size;   // bytes in the output before the job
    int64_t start;  // the region the job must overwrite
    int64_t len;
    int fill;
};

const clear_case clear_cases[] = {
    // sizes that are not multiples of the step
    {"clear_mode=ff bs=4096", 100000, 0, 100000, 0xff},
    {"clear_mode=0 bs=4096 bs_count=3", 100000, 0, 100000, 0x00},
    {"clear_mode=7e bs=3", 1000, 0, 1000, 0x7e},
    {"clear_mode=41 bs=1M", 100000, 0, 100000, 0x41},
    {"clear_mode=41 bs=1000", 1000, 0, 1000, 0x41},
    // count and seek count steps of bs x bs_count
    {"clear_mode=5a bs=1000 count=7", 100000, 0, 7000, 0x5a},
    {"clear_mode=5a bs=1000 bs_count=2 count=7", 100000, 0, 14000, 0x5a},
    {"clear_mode=a5 bs=1000 seek=3 count=4", 100000, 3000, 4000, 0xa5},
    {"clear_mode=a5 bs=1000 bs_count=4 seek=3 count=1", 100000, 12000, 4000, 0xa5},
    {"clear_mode=11 bs=4096 seek=10 oflag=seek_bytes count=2", 100000, 10, 8192, 0x11},
    {"clear_mode=22 bs=4096 seek=20", 100000, 81920, 100000 - 81920, 0x22},
    // a count past the end stops at the end; nothing beyond it is added
    {"clear_mode=33 bs=4096 seek=20 count=100", 100000, 81920, 100000 - 81920, 0x33},
    {"clear_mode=44 bs=4096 count=0", 100000, 0, 0, 0x44},
    {"clear_mode=55 bs=4096 seek=25", 100000, 0, 0, 0x55},
    {"clear_mode=66 bs=4096 seek=100000 oflag=seek_bytes", 100000, 0, 0, 0x66},
    {"clear_mode=ff conv=fsync bs=65536", 200000, 0, 200000, 0xff},
};

class ClearJob : public scratch {};

TEST_F(ClearJob, OverwritesTheRegionWithTheByte)
{
    int n = 0;
    for (const clear_case &c : clear_cases) {
        SCOPED_TRACE(std::string(c.args) + " size=" + std::to_string(c.size));
        std::string out = path("out" + std::to_string(n));
        bytes orig = random_bytes(static_cast<size_t>(c.size), 100 + n++);
        ASSERT_TRUE(write_file(out, orig));
        std::vector<std::string> args = split_words(c.args);
        args.push_back("of=" + out);
        run_result r = qvdd(args);
        EXPECT_EQ(r.status, 0) << r.err;
        bytes expect = orig;
        expect.replace(static_cast<size_t>(c.start), static_cast<size_t>(c.len), static_cast<size_t>(c.len),
                       static_cast<char>(c.fill));
        bytes got = read_file(out);
        EXPECT_EQ(got.size(), orig.size());
        EXPECT_TRUE(got == expect);
        EXPECT_EQ(summary_bytes(r.err, "clear"), c.len) << r.err;
    }
}

// Random data: every chunk of the fill writer gets new bytes, and the
// bytes look random to a simple byte histogram.
TEST_F(ClearJob, RandomFillChangesEveryChunk)
{
    const size_t bs = 65536, size = 3 * bs + 1000;
    std::string out = path("out");
    bytes orig(size, '\0');
    ASSERT_TRUE(write_file(out, orig));
    run_result r = qvdd({"clear_mode=100", "bs=65536", "of=" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("clear_chr=[RANDOM]\n"), std::string::npos) << r.err;
    EXPECT_EQ(summary_bytes(r.err, "clear"), static_cast<long long>(size));
    bytes got = read_file(out);
    ASSERT_EQ(got.size(), size);
    std::set<bytes> chunks;
    for (size_t off = 0; off < size; off += bs) chunks.insert(got.substr(off, std::min(bs, size - off)));
    EXPECT_EQ(chunks.size(), 4u);
    // ~780 of each value expected; a fill that repeats a short pattern
    // or leaves zeros behind is far outside these bounds.
    size_t hist[256] = {};
    for (unsigned char ch : got) hist[ch]++;
    for (int v = 0; v < 256; v++) {
        EXPECT_GT(hist[v], 500u) << v;
        EXPECT_LT(hist[v], 1100u) << v;
    }
    // No chunk repeats an earlier chunk's head either (a generator that
    // restarts per chunk would).
    EXPECT_NE(got.substr(0, 64), got.substr(bs, 64));
    EXPECT_NE(got.substr(bs, 64), got.substr(2 * bs, 64));
}

TEST_F(ClearJob, RandomFillHonoursCountAndSeek)
{
    std::string out = path("out");
    bytes orig = random_bytes(50000, 7);
    ASSERT_TRUE(write_file(out, orig));
    run_result r = qvdd({"clear_mode=100", "bs=1000", "seek=5", "count=10", "of=" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    bytes got = read_file(out);
    ASSERT_EQ(got.size(), orig.size());
    EXPECT_TRUE(got.substr(0, 5000) == orig.substr(0, 5000));
    EXPECT_TRUE(got.substr(15000) == orig.substr(15000));
    size_t same = 0;
    for (size_t i = 5000; i < 15000; i++) same += got[i] == orig[i];
    EXPECT_LT(same, 200u);  // ~39 expected by chance
}

// A RAM disk has a fixed size: the clear covers it to the end, and count
// and seek limit it as on a file.
TEST_F(ClearJob, RamDiskOutput)
{
    struct {
        const char *args;
        long long bytes;
    } cases[] = {
        {"of=dev://umem_disk?size=64k clear_mode=ff bs=4096", 65536},
        {"of=dev://umem_disk?size=10000 clear_mode=0 bs=4096", 10000},
        {"of=dev://umem_disk?size=64k clear_mode=100 bs=4096 bs_count=3", 65536},
        {"of=dev://umem_disk?size=64k clear_mode=ab bs=4096 count=3", 12288},
        {"of=dev://umem_disk?size=64k clear_mode=ab bs=4096 seek=10 count=100", 24576},
        {"of=dev://umem_disk?size=64k clear_mode=ab bs=4096 seek=16", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = qvdd(split_words(c.args));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(summary_bytes(r.err, "clear"), c.bytes) << r.err;
        EXPECT_NE(r.err.find("out type=[mem]"), std::string::npos) << r.err;
    }
}

TEST_F(ClearJob, SettingsLines)
{
    std::string out = path("out");
    ASSERT_TRUE(write_file(out, bytes(5000, 'x')));
    run_result r = qvdd({"clear_mode=Fe", "bs=1000", "bs_count=3", "of=" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], "out_file=[" + out + "] dtype=[file]");
    EXPECT_EQ(lines[1], "clear_chr=[FE]");
    EXPECT_EQ(lines[2], "clear_bs_count=[3]");
    EXPECT_EQ(lines[3], "block_size=[1000]");
    // A clear reads nothing: no input line, no records lines.
    EXPECT_EQ(r.err.find("in_file="), std::string::npos);
    EXPECT_EQ(r.err.find("records in"), std::string::npos);
    EXPECT_EQ(read_file(out), bytes(5000, '\xfe'));

    r = qvdd({"clear_mode=7", "of=" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nclear_chr=[07]\nclear_bs_count=[1]\nblock_size=[2097152]\n"), std::string::npos) << r.err;

    // status=none: the job runs, and no summary is printed.
    r = qvdd({"clear_mode=8", "status=none", "of=" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_line(r.err, "clear"), "");
    EXPECT_EQ(read_file(out), bytes(5000, '\x08'));
}

TEST_F(ClearJob, Failures)
{
    // No output file: a clear never creates one.
    std::string missing = path("missing");
    run_result r = qvdd({"clear_mode=ff", "of=" + missing});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("open [" + missing + "] error: "), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(missing));
    EXPECT_EQ(summary_line(r.err, "clear"), "");

    // A fill value beyond random data is refused before anything is opened.
    std::string out = path("out");
    bytes orig = random_bytes(20000, 3);
    ASSERT_TRUE(write_file(out, orig));
    r = qvdd({"clear_mode=1ff", "of=" + out});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("clear_mode=1ff error range: [00-100]"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == orig);

    // A write error on a local file ends the job without retry (status 1);
    // the steps before it are done, the summary counts them.
    run_opts o;
    o.faultinj = true;
    o.env = {{"QV_FI_PATH", out}, {"QV_FI_RANGES", "9000-9001"}, {"QV_FI_OPS", "write"}};
    r = qvdd({"clear_mode=cc", "bs=4096", "retry_delay_seconds=1", "of=" + out}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("pwritex [" + out + "] offset=8192 mode=cc eno="), std::string::npos) << r.err;
    EXPECT_EQ(summary_bytes(r.err, "clear"), 8192) << r.err;
    bytes got = read_file(out);
    ASSERT_EQ(got.size(), orig.size());
    EXPECT_TRUE(got.substr(0, 8192) == bytes(8192, '\xcc'));
    EXPECT_TRUE(got.substr(8192 + 4096) == orig.substr(8192 + 4096));

    // A write the file takes only in part is no step done: the rest is
    // written once more, which names the reason, and the job ends as after
    // any write error of a local file; the summary counts only the steps
    // before.
    ASSERT_TRUE(write_file(out, orig));
    o.env["QV_FI_SHORT"] = "1";
    o.env["QV_FI_ERRNO"] = std::to_string(ENOSPC);
    r = qvdd({"clear_mode=cc", "bs=4096", "retry_delay_seconds=1", "of=" + out}, o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("writing '" + out + "' offset=8192 len=4096 rlen=808 len!=rlen error"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("pwritex [" + out + "] offset=9000 mode=cc eno=-152 error: Disk is full."), std::string::npos)
        << r.err;
    EXPECT_EQ(summary_bytes(r.err, "clear"), 8192) << r.err;
    got = read_file(out);
    EXPECT_TRUE(got.substr(0, 8192 + 808) == bytes(8192 + 808, '\xcc'));
    EXPECT_TRUE(got.substr(8192 + 808) == orig.substr(8192 + 808));
}

}  // namespace

namespace {

// Through a device cipher that encrypts the caller's buffer in place,
// every chunk must still carry the fill byte: counting the bytes back
// through the same cipher finds nothing else, while the file itself holds
// ciphertext.
TEST_F(ClearJob, ThroughADeviceCipher)
{
    const std::string key = "?alg=aes&key=000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
    std::string out = path("out");
    ASSERT_TRUE(write_file(out, random_bytes(65536, 12)));
    run_result r = qvdd({"clear_mode=5c", "bs=4096", "of=" + out + key});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_bytes(r.err, "clear"), 65536);

    r = qvdd({"bcount_mode=u8", "bs=4096", "if=" + out + key});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string t = table_of(r.err);
    EXPECT_NE(t.find("\n5C\t92\t\\\t65536\t100.00%\n"), std::string::npos) << t;

    bytes raw = read_file(out);
    size_t plain = 0;
    for (char ch : raw) plain += ch == '\x5c';
    EXPECT_LT(plain, 1000u);  // ~256 by chance
}

}  // namespace
