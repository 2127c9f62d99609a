// Byte-count jobs of the real binary: the table on stderr against python3's
// count of the same bytes, for a table of block sizes, skips and counts, on
// the pool and on one thread; standard input; a RAM disk; the settings and
// summary texts; read errors, and a retry that continues from the counts
// text the failed run left.
#include "clear_util.h"

using namespace eng;

namespace {

// Mostly one value: neighbouring equal bytes are where a counting loop
// that loses increments shows it.
bytes skewed(size_t n, uint32_t seed)
{
    bytes b = random_bytes(n, seed);
    for (size_t i = 0; i < n; i++)
        if (static_cast<unsigned char>(b[i]) % 8 != 0) b[i] = '\0';
    return b;
}

struct bcount_case {
    const char *args;
    long long start, end;  // the bytes the table must describe
};

class BcountJob : public scratch {
protected:
    std::string in;
    void SetUp() override
    {
        scratch::SetUp();
        in = path("in");
    }
    run_result count(const std::string &args, const run_opts &o = {})
    {
        std::vector<std::string> a = split_words(args);
        a.insert(a.begin(), "bcount_mode=u8");
        a.push_back("if=" + in);
        return qvdd(a, o);
    }
};

TEST_F(BcountJob, TableEqualsAnIndependentCount)
{
    const long long size = 300001;
    ASSERT_TRUE(write_file(in, random_bytes(static_cast<size_t>(size), 21)));
    const bcount_case cases[] = {
        {"", 0, size},
        {"bs=4096 bs_count=1", 0, size},
        {"bs=4096 bs_count=3", 0, size},
        {"bs=1000 bs_count=7 conv=cal_one_task", 0, size},
        {"bs=7 bs_count=1000", 0, size},
        {"bs=1M bs_count=1", 0, size},
        // skip and count are in steps of bs x bs_count
        {"bs=1000 bs_count=1 skip=3 count=5", 3000, 8000},
        {"bs=1000 bs_count=2 skip=3 count=5", 6000, 16000},
        {"bs=1000 bs_count=2 skip=3 count=5 conv=cal_one_task", 6000, 16000},
        {"bs=4096 skip=1000 iflag=skip_bytes count=1", 1000, 1000 + 4096 * 32},
        {"bs=4096 bs_count=1 count=1000", 0, size},
        {"bs=4096 bs_count=1 skip=73", 4096 * 73, size},
    };
    for (const bcount_case &c : cases) {
        SCOPED_TRACE(c.args);
        run_result r = count(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table_of(r.err), python_table(dir, in, c.start, c.end));
        EXPECT_EQ(summary_bytes(r.err, "bcount"), c.end - c.start) << r.err;
        // The table comes before the summary line.
        EXPECT_LT(r.err.find("Hex\tDec"), r.err.find(") bcount, ["));
        EXPECT_EQ(r.out, "");
    }
}

// The pool path and the one-thread path give the same table, also for data
// of mostly one value and for a size the chunks do not divide.
TEST_F(BcountJob, PoolAndOneThreadAgree)
{
    const long long size = 5 * 65536 + 333;
    ASSERT_TRUE(write_file(in, skewed(static_cast<size_t>(size), 5)));
    std::string expect = python_table(dir, in, 0, size);
    for (const char *args : {"bs=65536 bs_count=2", "bs=65536 bs_count=2 conv=cal_one_task", "bs=4096",
                             "bs=4096 conv=cal_one_task"}) {
        SCOPED_TRACE(args);
        run_result r = count(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table_of(r.err), expect);
    }
}

// Rows of a small hand-made input, spelled out: the form of every field.
TEST_F(BcountJob, RowsOfAKnownInput)
{
    ASSERT_TRUE(write_file(in, bytes("\n\n\nA", 4)));
    run_result r = count("bs=512");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string t = table_of(r.err);
    EXPECT_EQ(t.rfind("Hex\tDec\tChr\tNo\t%\n00\t0\t.\t0\t0.00%\n", 0), 0u) << t;
    EXPECT_NE(t.find("\n0A\t10\t.\t3\t75.00%\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n20\t32\t \t0\t0.00%\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n41\t65\tA\t1\t25.00%\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\n7E\t126\t~\t0\t0.00%\n7F\t127\t.\t0\t0.00%\n"), std::string::npos) << t;
    EXPECT_EQ(lines_of(t).size(), 257u);  // the header and one row per value
    EXPECT_EQ(summary_bytes(r.err, "bcount"), 4);
}

// An input of unknown size (a pipe) is counted to its end, with short
// reads inside the ranges; a skip reads and drops the bytes before it; an
// empty input gives a table of zeros.
TEST_F(BcountJob, StandardInput)
{
    ASSERT_TRUE(write_file(in, random_bytes(100000, 9)));
    const bcount_case cases[] = {
        {"bs=4096", 0, 100000},
        {"bs=4096 conv=cal_one_task", 0, 100000},
        {"bs=3000 bs_count=1", 0, 100000},
        {"bs=3000 bs_count=1 skip=7", 21000, 100000},
        {"bs=1000 skip=2 conv=cal_one_task", 64000, 100000},
        {"bs=4096 skip=99999 iflag=skip_bytes", 99999, 100000},
        {"bs=4096 skip=200000 iflag=skip_bytes", 100000, 100000},
    };
    for (const bcount_case &c : cases) {
        SCOPED_TRACE(c.args);
        run_opts o;
        o.stdin_path = in;
        o.pipe_stdin = true;
        std::vector<std::string> a = split_words(c.args);
        a.insert(a.begin(), "bcount_mode=u8");
        run_result r = qvdd(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table_of(r.err), python_table(dir, in, c.start, c.end));
        EXPECT_EQ(summary_bytes(r.err, "bcount"), c.end - c.start) << r.err;
    }

    // Nothing to count: zeros, percentages that are not numbers.
    std::string empty = path("empty");
    ASSERT_TRUE(write_file(empty, ""));
    run_result r = qvdd({"bcount_mode=u8", "if=" + empty});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_of(r.err), python_table(dir, empty, 0, 0));
    EXPECT_NE(table_of(r.err).find("\n41\t65\tA\t0\tnan%\n"), std::string::npos) << r.err;
    EXPECT_EQ(summary_bytes(r.err, "bcount"), 0) << r.err;
}

TEST_F(BcountJob, RamDiskInput)
{
    run_result r = qvdd({"bcount_mode=u8", "bs=4096", "if=dev://umem_disk?size=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string t = table_of(r.err);
    EXPECT_NE(t.find("\n00\t0\t.\t65536\t100.00%\n01\t1\t.\t0\t0.00%\n"), std::string::npos) << t;
    EXPECT_EQ(summary_bytes(r.err, "bcount"), 65536);
}

TEST_F(BcountJob, SettingsLines)
{
    ASSERT_TRUE(write_file(in, random_bytes(1000, 2)));
    run_result r = count("");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_GE(lines.size(), 4u) << r.err;
    EXPECT_EQ(lines[0], "in_file=[" + in + "] dtype=[file]");
    EXPECT_EQ(lines[1], "bcount_mode=u8");
    EXPECT_EQ(lines[2], "bcount_bs_count=[32]");
    EXPECT_EQ(lines[3], "block_size=[2097152]");
    EXPECT_EQ(r.err.find("out_file="), std::string::npos);
    EXPECT_EQ(r.err.find("records in"), std::string::npos);

    r = count("bs_count=5 bs=512");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("\nbcount_bs_count=[5]\nblock_size=[512]\n"), std::string::npos) << r.err;

    // status=none: neither table nor summary.
    r = count("status=none");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_of(r.err), "");
    EXPECT_EQ(summary_line(r.err, "bcount"), "");
}

TEST_F(BcountJob, ReadErrors)
{
    // No input.
    run_result r = count("");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("open [" + in + "] error: "), std::string::npos) << r.err;
    EXPECT_EQ(table_of(r.err), "");

    // A media error on a local file ends the job (no retry, status 1); the
    // table holds the steps counted before it.
    ASSERT_TRUE(write_file(in, random_bytes(50000, 4)));
    for (const char *args : {"bs=4096 bs_count=2", "bs=4096 bs_count=2 conv=cal_one_task"}) {
        SCOPED_TRACE(args);
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", in}, {"QV_FI_RANGES", "20000-20001"}};
        r = count(args, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("bd_count_cal [" + in + "] offset=16384 error: "), std::string::npos) << r.err;
        EXPECT_EQ(table_of(r.err), python_table(dir, in, 0, 16384));
        EXPECT_EQ(summary_bytes(r.err, "bcount"), 16384) << r.err;
    }
}

// A failure that may be retried: the device is opened again and counting
// goes on from the counts text of the last complete step, so the final
// table counts every byte exactly once.
TEST_F(BcountJob, RetryContinuesFromTheCountsText)
{
    ASSERT_TRUE(write_file(in, random_bytes(50000, 6)));
    std::string expect = python_table(dir, in, 0, 50000);
    for (const char *args : {"bs=4096 bs_count=2", "bs=4096 bs_count=2 conv=cal_one_task"}) {
        SCOPED_TRACE(args);
        std::string log = path("fi.log");
        unlink(log.c_str());
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", in},   {"QV_FI_RANGES", "20000-20001"}, {"QV_FI_ERRNO", "110"},
                 {"QV_FI_COUNT", "1"}, {"QV_FI_LOG", log}};
        run_result r = count(std::string(args) + " retry_delay_seconds=1", o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(log).size() > 0, true);  // the fault did happen
        EXPECT_NE(r.err.find("bd_count_cal [" + in + "] offset=16384 error: "), std::string::npos) << r.err;
        EXPECT_EQ(table_of(r.err), expect);
        EXPECT_EQ(summary_bytes(r.err, "bcount"), 50000) << r.err;
    }
}

}  // namespace
