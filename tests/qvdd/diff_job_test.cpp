// Diff jobs of the real binary: by per-block digests with byte and block
// lists, and binary. The differences a report lists are checked against
// GNU cmp (bytes) and a block-by-block comparison of the fixtures (blocks);
// the report's texts, the exit statuses and diff_max_count are checked
// exactly.
#include <fcntl.h>
#include <unistd.h>

#include "diff_util.h"

using namespace eng;
using namespace difft;

namespace {

// The default digest block size, which the settings test sees as diff_hash_bs=[65536]. Fixture
// offsets are multiples of it, so a difference can be placed in a chosen block.
constexpr size_t KB64 = 65536;

// Input and output have equal lengths in each pair, so a run over one ends with status 0 or 5, not
// the 6 of unequal lengths.
struct fixture {
    const char *name;
    bytes in, out;
};

// Input and output pairs that catch the faults that matter.
std::vector<fixture> fixtures()
{
    std::vector<fixture> v;
    bytes base = random_bytes(10 * KB64, 1);

    v.push_back({"equal", base, base});

    // Same chunk sums, different order: only a block-by-block comparison
    // sees it.
    bytes swapped = base;
    // With the default 1024 blocks to a chunk, all ten blocks of the base share one chunk, so both
    // swapped blocks stay inside it.
    swap_blocks(swapped, KB64, 2, 7);
    v.push_back({"two blocks swapped in one chunk", base, swapped});

    // 328680 bytes: five whole blocks and a sixth of 1000 bytes. Its first and last bytes are
    // changed, so a block list holds one entry, at 0x50000, that counts 1000 bytes and not 65536.
    bytes partial = random_bytes(5 * KB64 + 1000, 2);
    bytes p2 = partial;
    p2[5 * KB64] ^= 0x5a;
    p2.back() ^= 0x01;
    v.push_back({"last partial block", partial, p2});

    // Offsets 0, 327697 and 655359 fall in blocks 0, 5 and 9. With diff_max_count=1 the report
    // must list one block and still count three.
    bytes ends = base;
    ends[0] ^= 0xff;
    ends[5 * KB64 + 17] ^= 0x10;
    ends.back() ^= 0x80;
    v.push_back({"first, middle and last byte", base, ends});

    bytes many = base;
    // The XOR value i + 1 is never zero, so each of the twenty bytes really changes. They lie at
    // 197608 to 198311, inside one block even at 4 KiB: block lists get one entry, while byte
    // lists exceed the limits of 8 and 3.
    for (int i = 0; i < 20; i++) many[3 * KB64 + 1000 + 37 * i] ^= static_cast<char>(i + 1);
    v.push_back({"twenty bytes in one block", base, many});
    return v;
}

// One way to run a diff, with what the expected report needs to know about it. The fields must
// agree with args by hand, as nothing derives them from it.
struct mode_case {
    const char *args;    // after if= and of=
    // Read only when blocks is set; byte lists do not depend on it.
    uint64_t bs;         // block size of block lists (mbs)
    bool blocks;         // the report lists blocks
    // 8 where args has no diff_max_count, the default that the settings test sees as diff_max=8.
    int max;             // records kept
};

const mode_case mode_cases[] = {
    {"diff_mode=byte", KB64, false, 8},
    {"diff_mode=bs", KB64, true, 8},
    {"diff_mode=bin", KB64, false, 8},
    {"diff_mode=byte diff_max_count=3", KB64, false, 3},
    {"diff_mode=bs diff_max_count=1", KB64, true, 1},
    // Many small chunks (16 KiB steps of 4 KiB blocks) instead of one.
    {"diff_mode=byte mbs=4096 bs_count=4 bs=16384", 4096, false, 8},
    {"diff_mode=bs mbs=4096 bs_count=4 bs=16384 diff_max_count=100", 4096, true, 100},
    {"diff_mode=bin bs=5000", 4096, false, 8},
};

// The whole report, built from the oracles.
std::string want_report(const mode_case &m, const std::string &in, const std::string &out, const bytes &a,
                        const bytes &b, std::string *tail)
{
    // Both files must already be written with the contents a and b, because byte lists come from
    // the files and block lists from memory. The text is returned up to the count, and the
    // percentage goes to *tail, because the size text between them is not predicted here.
    std::vector<std::string> lines;
    long long count = 0;
    double part = 0;
    if (m.blocks) {
        for (uint64_t off : differing_blocks(a, b, m.bs)) {
            lines.push_back(hex_line(off));
            count++;
            // The last block counts only the bytes it holds: at offset 327680 of 328680 bytes that
            // is min(65536, 1000) = 1000.
            part += static_cast<double>(std::min<uint64_t>(m.bs, a.size() - off));
        }
    } else {
        for (const byte_diff &d : cmp_l(in, out)) lines.push_back(byte_line(d));
        count = static_cast<long long>(lines.size());
        part = static_cast<double>(count);
    }
    std::string r = count == 0 ? "diff_same=[YES]\n" : "diff_same=[NO not same!!!]\n";
    // The limit cuts the list, not the count or the percentage: twenty differing bytes with a
    // limit of 8 give 8 lines and a count of 20.
    size_t shown = std::min<size_t>(lines.size(), static_cast<size_t>(m.max));
    if (shown) r += "Offsets:\n";
    for (size_t i = 0; i < shown; i++) r += lines[i];
    r += count_head(static_cast<int>(shown), count);
    *tail = percent_tail(part, static_cast<double>(a.size()));
    return r;
}

class DiffJob : public scratch {};

TEST_F(DiffJob, FixtureTableAgainstOracles)
{
    // Numbers the file pairs, so each fixture has its own; all modes then run over the same pair.
    int n = 0;
    for (const fixture &f : fixtures()) {
        std::string in = path("in" + std::to_string(n)), out = path("out" + std::to_string(n));
        n++;
        ASSERT_TRUE(write_file(in, f.in));
        ASSERT_TRUE(write_file(out, f.out));
        for (const mode_case &m : mode_cases) {
            SCOPED_TRACE(std::string(f.name) + " / " + m.args);
            std::vector<std::string> args{"if=" + in, "of=" + out};
            for (auto &w : split_words(m.args)) args.push_back(w);
            run_result r = qvdd(args);
            bool same = f.in == f.out;
            EXPECT_EQ(r.status, same ? 0 : 5) << r.err;
            std::string tail;
            std::string head = want_report(m, in, out, f.in, f.out, &tail);
            std::string got = plain(r.out);
            // Stops here on a short report, since substr throws when its start lies past the end.
            ASSERT_GE(got.size(), head.size()) << got;
            EXPECT_EQ(got.substr(0, head.size()), head);
            // Between the two: the size text of the differing bytes.
            std::string rest = got.substr(head.size());
            // The sizes are unsigned: without this check, a rest shorter than the tail would wrap
            // the subtraction below.
            ASSERT_GE(rest.size(), tail.size()) << got;
            EXPECT_EQ(rest.substr(rest.size() - tail.size()), tail) << got;
            // The first newline must also be the last character, so nothing follows the count
            // line.
            EXPECT_EQ(rest.find('\n'), rest.size() - 1) << got;
            // The input and the output are only read.
            EXPECT_TRUE(read_file(in) == f.in);
            // A later mode reuses these files, so a changed byte would also spoil its expected
            // report.
            EXPECT_TRUE(read_file(out) == f.out);
        }
    }
}

TEST_F(DiffJob, ReportLinesAreColouredOneByOne)
{
    bytes a = random_bytes(3 * KB64, 5), b = a;
    // Offset 70000 lies in the second of three blocks, hence the block 0x10000 and 33.333% below.
    b[70000] = static_cast<char>(b[70000] ^ 0x0f);
    ASSERT_TRUE(write_file(path("a"), a));
    ASSERT_TRUE(write_file(path("b"), b));
    run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), "diff_mode=bs"});
    EXPECT_EQ(r.status, 5);
    const std::string on = "\033[07;37m", off = "\033[0m";
    // The raw output is compared, not plain(): each line has its own colour pair, and the reset
    // follows the newline.
    EXPECT_EQ(r.out, on + "diff_same=[NO not same!!!]\n" + off + on + "Offsets:\n" + off + on + "0x10000\n" + off + on +
                         "1 Show, 1 (64.0K) difference(s) found, 33.333%\n" + off);
}

TEST_F(DiffJob, SettingsAndSummaryLines)
{
    bytes a = random_bytes(200000, 6);
    ASSERT_TRUE(write_file(path("a"), a));
    ASSERT_TRUE(write_file(path("b"), a));
    run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), "diff_mode=byte"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(plain(r.out), "diff_same=[YES]\n0 Show, 0 (0) difference(s) found, 0.000%\n");
    // Each line is looked for separately, so their order is not checked. A byte diff names its
    // mode as auto.
    for (const char *line : {"diff_mode=[auto]\n", "diff_real_mode=[hash]\n", "diff_hash_mode=[auto]\n",
                             "diff_hash_bs_count=[1024]\n", "diff_hash_bs=[65536]\n", "diff_max=8\n",
                             "real_hash_mode=xxh3_128\n", "block_size=[2097152]\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(is_summary_line(lines.back(), "200000 bytes (195.3K) diff_hash")) << r.err;

    r = qvdd({"if=" + path("a"), "of=" + path("b"), "diff_mode=bin", "diff_max_count=0"});
    EXPECT_EQ(r.status, 0) << r.err;
    // One search text spans both lines, so they must be adjacent. The next check shows that a
    // binary diff prints no digest block settings.
    EXPECT_NE(r.err.find("diff_real_mode=[bin]\ndiff_max=0\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("diff_hash_bs"), std::string::npos);
    lines = lines_of(r.err);
    EXPECT_TRUE(is_summary_line(lines.back(), "200000 bytes (195.3K) diff_bin")) << r.err;
}

TEST_F(DiffJob, UnequalLengthsCompareWhatBothHold)
{
    bytes a = random_bytes(1 << 20, 7);
    // b starts with all of a, so the common 1048576 bytes are equal and the length alone gives
    // status 6.
    bytes b = a + random_bytes(200000, 8);
    ASSERT_TRUE(write_file(path("a"), a));
    ASSERT_TRUE(write_file(path("b"), b));
    for (const char *mode : {"diff_mode=byte", "diff_mode=bs", "diff_mode=bin"}) {
        SCOPED_TRACE(mode);
        // Both orders run, so the shorter file is once the input and once the output.
        for (auto [x, y] : {std::pair{"a", "b"}, std::pair{"b", "a"}}) {
            run_result r = qvdd({"if=" + path(x), "of=" + path(y), mode});
            EXPECT_EQ(r.status, 6) << r.err;
            EXPECT_EQ(plain(r.out), "diff_same=[Unequal length]\n0 Show, 0 (0) difference(s) found, 0.000%\n");
            // Only the shorter length was compared.
            EXPECT_NE(r.err.find("1048576 bytes (1.0M) diff_"), std::string::npos) << r.err;
        }
    }
}

TEST_F(DiffJob, NothingComparedIsZeroPercent)
{
    // With no bytes compared a plain division would be 0/0; the report must still say 0.000% and
    // count the files as equal.
    ASSERT_TRUE(write_file(path("a"), ""));
    ASSERT_TRUE(write_file(path("b"), ""));
    for (const char *mode : {"diff_mode=byte", "diff_mode=bs", "diff_mode=bin"}) {
        run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), mode});
        EXPECT_EQ(r.status, 0) << mode << r.err;
        EXPECT_EQ(plain(r.out), "diff_same=[YES]\n0 Show, 0 (0) difference(s) found, 0.000%\n") << mode;
    }
}

TEST_F(DiffJob, PercentageIsOverTheBytesCompared)
{
    // skip=1 leaves out the first 16 KiB step: 48 KiB are compared.
    bytes a = random_bytes(4 * 16384, 9), b = a;
    // The 48 bytes lie at 20000 to 24700, all past the skipped 16384. 48 of 49152 bytes is 0.098%;
    // over the whole 65536 it would be 0.073%.
    for (int i = 0; i < 48; i++) b[20000 + 100 * i] ^= 0x01;
    ASSERT_TRUE(write_file(path("a"), a));
    ASSERT_TRUE(write_file(path("b"), b));
    // skip and seek move both files by the same step, so equal offsets are still compared.
    run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), "diff_mode=byte", "mbs=4096", "bs_count=4",
                         "bs=16384", "skip=1", "seek=1"});
    EXPECT_EQ(r.status, 5) << r.err;
    std::string got = plain(r.out);
    // 0x4e20 is 20000: listed offsets count from the start of the file, not from the skipped
    // position.
    EXPECT_NE(got.find("0x4e20:\t "), std::string::npos) << got;
    EXPECT_NE(got.find("8 Show, 48 (48) difference(s) found, 0.098%\n"), std::string::npos) << got;
}

TEST_F(DiffJob, SetupErrors)
{
    ASSERT_TRUE(write_file(path("a"), "x"));
    // The step must hold whole digest blocks.
    run_result r = qvdd({"if=" + path("a"), "of=" + path("a"), "diff_mode=byte", "mbs=3000"});
    // The default step of 2097152 bytes leaves 152 over when divided by 3000. The file is compared
    // with itself, so its contents cannot cause the failure.
    EXPECT_EQ(r.status, 1);
    r = qvdd({"if=" + path("a"), "of=" + path("missing"), "diff_mode=bs"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("open ["), std::string::npos) << r.err;
}

// One byte different at an odd offset of a 1 GiB file (sparse, so it costs
// no disk) is found there, by digests and by reading every byte.
TEST_F(DiffJob, OneByteInOneGibibyte)
{
    const int64_t size = int64_t(1) << 30;
    const int64_t at = 777777777;
    for (const char *name : {"a", "b"}) {
        int fd = open(path(name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        // Extending an empty file leaves a hole that reads as zeros, so the expected byte pair is
        // 0x00 in a and 0x5a in b.
        ASSERT_EQ(ftruncate(fd, size), 0);
        if (std::string(name) == "b") {
            ASSERT_EQ(pwrite(fd, "\x5a", 1, at), 1);
        }
        close(fd);
    }
    for (const char *mode : {"diff_mode=byte", "diff_mode=bs"}) {
        SCOPED_TRACE(mode);
        run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), mode});
        EXPECT_EQ(r.status, 5) << r.err;
        // The block list gives the start of the block: 777777777 / 65536 is 11867 in whole
        // numbers, so the offset is 777715712.
        std::string want = std::string(mode) == "diff_mode=byte" ? byte_line({uint64_t(at), 0x00, 0x5a})
                                                                  : hex_line(uint64_t(at) / KB64 * KB64);
        // 36 is the length of the two heading lines, 27 and 9 characters with their newlines. The
        // count line after the entry is not compared.
        EXPECT_EQ(plain(r.out).substr(0, 36 + want.size()), "diff_same=[NO not same!!!]\nOffsets:\n" + want);
    }
}

}  // namespace
