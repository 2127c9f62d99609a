// Failing reads and writes injected below the binary (the preload library):
// damaged sectors are zero-filled or re-read in chunks with the fill
// pattern, conv=noerror ends the job, failures that a retry can cure are
// retried by count and until a deadline, a retried copy goes on where
// its output really stands, and an output whose sync fails at close fails
// the job.
#include "clear_util.h"
#include "diff_util.h"
#include "need_tool.h"

using namespace eng;
using difft::plain;

namespace {

class EngFault : public scratch {
protected:
    std::string in, out, log;
    bytes data;

    void SetUp() override
    {
        scratch::SetUp();
        in = path("in");
        out = path("out");
        log = path("fi.log");
        data = random_bytes(100000, 42);
        ASSERT_TRUE(write_file(in, data));
    }

    // Reads of the input's ranges fail with err (the first count times per
    // range; 0: always).
    run_opts fail_reads(const std::string &ranges, int err = EIO, int count = 0) const
    {
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", in}, {"QV_FI_RANGES", ranges}, {"QV_FI_ERRNO", std::to_string(err)},
                 {"QV_FI_COUNT", std::to_string(count)}, {"QV_FI_LOG", log}};
        return o;
    }

    // Writes of the output's ranges fall short (one that starts inside a
    // range fails), the first count times per range (0: always); target "2"
    // makes the output the library's second file, beside what o holds.
    void add_short_writes(run_opts &o, const std::string &ranges, int count, const std::string &target = "") const
    {
        o.faultinj = true;
        const std::pair<const char *, std::string> settings[] = {
            {"PATH", out}, {"RANGES", ranges}, {"OPS", "write"}, {"SHORT", "1"}, {"COUNT", std::to_string(count)},
            {"LOG", log}};
        for (const auto &[key, value] : settings) o.env[std::string("QV_FI_") + key + target] = value;
    }

    size_t injected() const { return lines_of(read_file(log)).size(); }

    std::vector<std::string> args(std::initializer_list<std::string> extra) const
    {
        std::vector<std::string> a{"if=" + in, "of=" + out};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
};

// Without bad_read the whole failing block reads as zeros and the copy
// goes on with status 0; the zeros are reported as bad bytes.
TEST_F(EngFault, DamagedBlockIsZeroFilled)
{
    struct zf_case {
        const char *bs;
        const char *ranges;
        std::vector<std::pair<size_t, size_t>> zeroed;  // offset, length
    };
    const zf_case cases[] = {
        {"bs=4096", "10000-10001", {{8192, 4096}}},
        {"bs=4096", "10000-10001,99000-99001", {{8192, 4096}, {98304, 100000 - 98304}}},
        {"bs=65536", "0-1", {{0, 65536}}},
    };
    for (const zf_case &c : cases) {
        SCOPED_TRACE(std::string(c.bs) + " " + c.ranges);
        run_result r = qvdd(args({c.bs}), fail_reads(c.ranges));
        EXPECT_EQ(r.status, 0) << r.err;
        bytes want = data;
        for (auto [off, len] : c.zeroed) want.replace(off, len, std::string(len, '\0'));
        EXPECT_TRUE(read_file(out) == want);
        EXPECT_NE(r.err.find("error: Device i/o error."), std::string::npos) << r.err;
        EXPECT_EQ(summary_head(r.err), "100000 bytes (97.7K) copied");
        // Each zero-filled block is named, and the lost bytes are in the
        // summary, in the error colour.
        size_t lost = 0;
        for (auto [off, len] : c.zeroed) {
            EXPECT_NE(r.err.find("read [" + in + "] offset=" + std::to_string(off) + " len=" + std::to_string(len) +
                                 " filled with zeros\n"),
                      std::string::npos)
                << r.err;
            lost += len;
        }
        EXPECT_NE(r.err.find("\033[01;31m100000 bytes (97.7K) copied, bad_bytes: " + std::to_string(lost) + " ("),
                  std::string::npos)
            << r.err;
    }
    run_result r = qvdd(args({"bs=4096"}), fail_reads("10000-10001"));
    EXPECT_NE(r.err.find("read [" + in + "] offset=8192 bs=4096 errno=-250 error: Device i/o error.\n"),
              std::string::npos)
        << r.err;
}

// With bad_read a failing block is read again in chunks of bad_skip_sectors
// sectors; chunks that still fail get the fill pattern (the text, then
// zeros, in 32-byte units) and count as bad bytes.
TEST_F(EngFault, BadReadRereadsInChunksWithThePattern)
{
    struct br_case {
        std::vector<std::string> extra;
        const char *ranges;
        const char *pattern;
        std::vector<std::pair<size_t, size_t>> filled;
        const char *bad_text;
    };
    const br_case cases[] = {
        {{"bs=8192", "bad_skip_sectors=2", "bad_fill_str=AB"}, "10000-10001,20000-21000", "AB",
         {{9216, 1024}, {19456, 1024}, {20480, 1024}}, "bad_bytes: 3072 (3.0K), "},
        // the default chunk is 128 sectors, cut to the block
        {{"bs=8192", "bad_fill_str=0123456789abcdef0123456789abcdef"}, "10000-10001", "0123456789abcdef0123456789abcdef",
         {{8192, 8192}}, "bad_bytes: 8192 (8.0K), "},
        // no pattern: zeros; the last block is short and its chunk too
        {{"bs=4096", "bad_skip_sectors=1"}, "99900-99901", "", {{99840, 160}}, "bad_bytes: 160 (160), "},
        // a pattern over a chunk that is not a whole number of units
        {{"bs=4096", "bad_skip_sectors=1", "bad_fill_str=Z"}, "99900-99901", "Z", {{99840, 160}}, "bad_bytes: 160 (160), "},
    };
    for (const br_case &c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " [" + c.pattern + "]");
        std::vector<std::string> a = args({"conv=bad_read"});
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        run_result r = qvdd(a, fail_reads(c.ranges));
        EXPECT_EQ(r.status, 0) << r.err;
        std::string unit(c.pattern);
        unit.resize(32, '\0');
        bytes want = data;
        for (auto [off, len] : c.filled) {
            std::string fill;
            while (fill.size() < len) fill += unit;
            want.replace(off, len, fill.substr(0, len));
        }
        EXPECT_TRUE(read_file(out) == want);
        EXPECT_NE(r.err.find(std::string("100000 bytes (97.7K) copied, ") + c.bad_text), std::string::npos) << r.err;
    }
    // Without failures bad_read reports no bad bytes and prints plainly.
    run_result r = qvdd(args({"bs=4096", "conv=bad_read"}));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("copied, bad_bytes: 0 (0), ["), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\033[01;31m100000 bytes"), std::string::npos) << r.err;
    // A block size that is not whole sectors cannot be re-read in sectors.
    r = qvdd(args({"bs=1000", "conv=bad_read"}));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("ibs=1000 ibs must be sector_size (512) aligned"), std::string::npos) << r.err;
}

// conv=noerror turns a damaged sector into the end of the job: -1 (status 1)
// for a local file, and no retry.
TEST_F(EngFault, NoerrorEndsTheJob)
{
    run_result r = qvdd(args({"bs=4096", "conv=noerror", "retry_open=3", "retry_delay_seconds=1"}),
                       fail_reads("10000-10001", ETIMEDOUT));
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(injected(), 1u);
    EXPECT_NE(r.err.find("2+0 records in\n2+0 records out\n"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == data.substr(0, 8192));
    r = qvdd(args({"bs=4096", "conv=noerror"}), fail_reads("10000-10001"));
    EXPECT_EQ(r.status, 1) << r.err;
}

// A read error that is no media error ends the step with -3; the job is
// re-opened and goes on. retry_open=N allows N+1 retries in a row.
TEST_F(EngFault, RetryByCount)
{
    for (int fails : {1, 3, 4}) {
        SCOPED_TRACE(fails);
        unlink(log.c_str());
        unlink(out.c_str());
        run_result r = qvdd(args({"bs=8192", "retry_open=2", "retry_delay_seconds=1"}),
                           fail_reads("40000-40001", ETIMEDOUT, fails));
        EXPECT_EQ(injected(), static_cast<size_t>(fails));
        if (fails <= 3) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(out) == data);
        } else {
            EXPECT_EQ(r.status, 3) << r.err;
            EXPECT_TRUE(read_file(out) == data.substr(0, 40960 - 8192));
        }
    }
    // Failures apart from each other: every good step renews the budget.
    unlink(log.c_str());
    run_result r = qvdd(args({"bs=8192", "retry_open=1", "retry_delay_seconds=1"}),
                       fail_reads("20000-20001,50000-50001,80000-80001", ETIMEDOUT, 2));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(injected(), 6u);
    EXPECT_TRUE(read_file(out) == data);
}

TEST_F(EngFault, RetryUntilDeadline)
{
    run_result r = qvdd(args({"bs=8192", "retry_timeout_minutes=1", "retry_delay_seconds=1"}),
                       fail_reads("30000-30001", ETIMEDOUT, 2));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(injected(), 2u);
    EXPECT_TRUE(read_file(out) == data);
}

// A job that has not moved a byte is not retried, nor is a write error on a
// local file.
TEST_F(EngFault, NoRetryWithoutProgressOrAfterLocalWriteError)
{
    // (the open's own reads of the first 4 KiB stay clear of the failure)
    run_result r = qvdd(args({"bs=8192", "retry_open=3", "retry_delay_seconds=1"}), fail_reads("5000-5001", ETIMEDOUT));
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(injected(), 1u);
    EXPECT_EQ(r.err.find("records in"), std::string::npos) << "nothing moved, no summary";

    unlink(log.c_str());
    run_opts o;
    o.faultinj = true;
    ASSERT_TRUE(write_file(out, ""));
    o.env = {{"QV_FI_PATH", out}, {"QV_FI_RANGES", "20000-20001"}, {"QV_FI_OPS", "write"}, {"QV_FI_LOG", log}};
    r = qvdd(args({"bs=8192", "conv=notrunc", "retry_open=3", "retry_delay_seconds=1"}), o);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(injected(), 1u) << read_file(log);
    EXPECT_NE(r.err.find("writing '" + out + "' offset=16384 len=8192 eno=-250 error: Device i/o error."),
              std::string::npos)
        << r.err;
}

// The system tells of a failed write-back only at the sync: a job whose
// output fails its sync or its final cut at close has not kept its bytes
// and fails, without a retry that would build on them. Special files
// answer EINVAL to a sync, which is no failure.
TEST_F(EngFault, FailedSyncAtCloseFailsTheJob)
{
    bytes tail_zeros = data.substr(0, 50000) + bytes(100000, '\0');
    struct sync_case {
        const char *what;
        std::vector<std::string> args;  // beside of=out, unless the input is the target
        const char *op;
        int err;
        bytes input;     // written to in first; empty: no input file
        bytes output;    // written to out first; empty: no output file
        int status;
        size_t met;      // injected failures: one per sync or cut attempted
        bool in_target;  // no output: the input is the fault's target
        bool retry;      // a read times out once, so the job closes and would retry
    } cases[] = {
        {"copy", {"if=" + in, "bs=8192"}, "sync", EIO, data, "", 1, 1, false, false},
        {"copy onto a full disk", {"if=" + in, "bs=8192"}, "sync", ENOSPC, data, "", 1, 1, false, false},
        {"copy, the file cannot be synced", {"if=" + in, "bs=8192"}, "sync", EINVAL, data, "", 0, 1, false, false},
        // the finishing cut warns; the close's cut fails the job
        {"copy, the cut after skipped zeros", {"if=" + in, "bs=8192"}, "truncate", EIO, tail_zeros, "", 1, 2, false,
         false},
        {"copy with a read to retry", {"if=" + in, "bs=8192", "retry_open=3", "retry_delay_seconds=1"}, "sync", EIO,
         data, "", 1, 1, false, true},
        {"copy with status=md5", {"if=" + in, "bs=8192", "status=md5"}, "sync", EIO, data, "", 1, 1, false, false},
        {"clear", {"clear_mode=0", "bs=8192"}, "sync", EIO, "", data, 1, 1, false, false},
        {"sync job", {"if=" + in, "sync_mode=1"}, "sync", EIO, data, random_bytes(70000, 5), 1, 1, false, false},
        {"hash job, nothing written", {"if=" + in, "hash_mode=md5"}, "sync", EIO, data, "", 0, 0, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        unlink(out.c_str());
        unlink(log.c_str());
        if (!c.input.empty()) {
            ASSERT_TRUE(write_file(in, c.input));
        }
        if (!c.output.empty()) {
            ASSERT_TRUE(write_file(out, c.output));
        }
        run_opts o;
        o.faultinj = true;
        // Debug output shows the line a retry prints.
        o.env = {{"QV_FI_PATH", c.in_target ? in : out}, {"QV_FI_OPS", c.op},
                 {"QV_FI_ERRNO", std::to_string(c.err)}, {"QV_FI_LOG", log}, {"QV_SH_DBG", "1"}};
        // A read that times out once makes the job close its devices and
        // retry: the failed sync must end it there.
        if (c.retry) {
            for (const auto &[k, v] : fail_reads("50000-50001", ETIMEDOUT, 1).env)
                if (k != "QV_FI_LOG") o.env[k + "2"] = v;
        }
        std::vector<std::string> a = c.args;
        if (!c.in_target) a.push_back("of=" + out);
        run_result r = qvdd(a, o);

        EXPECT_EQ(r.status, c.status) << r.err;
        bool failed = c.status != 0;
        EXPECT_EQ(r.err.find("close file " + out + " error") != std::string::npos, failed) << r.err;
        EXPECT_EQ(r.err.find("close [" + out + "] error: ") != std::string::npos, failed) << r.err;
        EXPECT_EQ(r.err.find("retry 1 in"), std::string::npos) << r.err;
        EXPECT_EQ(injected(), c.met) << read_file(log);
    }
}

// A long output is synced while it is written, and the system tells of a
// lost write-back to that one sync only: the sync at close then succeeds,
// yet the job must fail as if it had failed.
TEST_F(EngFault, FailedSyncWhileWritingFailsTheJob)
{
    bytes big;
    for (int i = 0; i < 800; i++) big += data.substr(0, 100000);  // 80 MB, no zero runs
    ASSERT_TRUE(write_file(in, big));
    for (bool md5 : {false, true}) {
        SCOPED_TRACE(md5 ? "status=md5" : "plain");
        unlink(out.c_str());
        unlink(log.c_str());
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", out}, {"QV_FI_OPS", "sync"}, {"QV_FI_COUNT", "1"}, {"QV_FI_LOG", log}};
        std::vector<std::string> a = args({"bs=1M"});
        if (md5) a.push_back("status=md5");
        run_result r = qvdd(a, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("close [" + out + "] error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("close file " + out + " error"), std::string::npos) << r.err;
        EXPECT_EQ(injected(), 1u) << read_file(log);
        EXPECT_TRUE(read_file(out) == big) << "the bytes are there; the job cannot vouch for them";
    }
}

// A write the output takes only in part is never a step done. A local
// file is given the rest once more: when it takes it the job goes on; when
// it falls short again a retry writes the whole step again; when it fails,
// its reason is printed and the job ends at once, as after any write error
// of a local file (a full disk does not heal in a minute of retries).
TEST_F(EngFault, ShortWriteIsNeverCountedAsDone)
{
    const std::string msg = "writing '" + out + "' offset=24576 len=8192 rlen=5424 len!=rlen error";
    const std::string rest = "writing '" + out + "' offset=30000 len=2768 eno=";
    struct sw_case {
        const char *ranges;
        int count;     // failures per range (0: always)
        int err;
        int status;
        size_t met;    // injected faults
        bool retried;
        const char *reason;  // after the rest's "eno=", or none
    } cases[] = {
        {"30000-30001", 1, EIO, 0, 1, false, nullptr},
        {"30000-30001,30500-30501", 1, EIO, 0, 2, true, nullptr},
        {"30000-30001", 0, ENOSPC, 1, 2, false, "-152 error: Disk is full."},
        {"30000-30001", 0, EIO, 1, 2, false, "-250 error: Device i/o error."},
    };
    for (const sw_case &c : cases) {
        SCOPED_TRACE(std::string(c.ranges) + " errno " + std::to_string(c.err));
        unlink(log.c_str());
        unlink(out.c_str());
        run_opts o;
        add_short_writes(o, c.ranges, c.count);
        o.env["QV_FI_ERRNO"] = std::to_string(c.err);
        o.env["QV_SH_DBG"] = "1";  // shows the line a retry prints
        run_result r = qvdd(args({"bs=8192", "retry_open=3", "retry_delay_seconds=1"}), o);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(msg), std::string::npos) << r.err;
        EXPECT_EQ(injected(), c.met) << read_file(log);
        EXPECT_EQ(r.err.find("retry 1 in") != std::string::npos, c.retried) << r.err;
        bytes got = read_file(out);
        if (c.reason == nullptr) {
            EXPECT_TRUE(got == data);
            continue;
        }
        EXPECT_NE(r.err.find(rest + c.reason), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\n3+0 records out\n"), std::string::npos) << r.err;
        ASSERT_GE(got.size(), 30000u);
        EXPECT_TRUE(got.substr(0, 30000) == data.substr(0, 30000));
    }
}

// A real file size limit (RLIMIT_FSIZE with SIGXFSZ ignored, as after a
// shell's trap '' XFSZ and ulimit -f) is named and ends the copy at once.
TEST_F(EngFault, FileSizeLimitIsNamed)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    const char *limit =
        "import os, resource, signal, sys\n"
        "signal.signal(signal.SIGXFSZ, signal.SIG_IGN)\n"
        "resource.setrlimit(resource.RLIMIT_FSIZE, (50000, 50000))\n"
        "os.execv(sys.argv[1], sys.argv[1:])\n";
    for (const char *bs : {"bs=8192", "ibs=4096 obs=7000"}) {
        SCOPED_TRACE(bs);
        unlink(out.c_str());
        std::vector<std::string> a{"-c", limit, QVDD_BIN, "if=" + in, "of=" + out, "retry_open=3", "retry_delay_seconds=1"};
        for (const std::string &w : split_words(bs)) a.push_back(w);
        run_result r = run("/usr/bin/python3", a, run_opts{.env = {{"QV_SH_DBG", "1"}}});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("len!=rlen error"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("' offset=50000 len="), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("eno=-128 error: Tried to grow a file beyond the limit imposed by the process or the "
                             "filesystem."),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.err.find("retry 1 in"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(out) == data.substr(0, 50000));
    }
}

// A retry after a short write goes back to the last whole input step and
// writes the bytes after it again: the running digests still cover every
// output byte once, so they equal the digests of the output file.
TEST_F(EngFault, RetriedWriteKeepsTheRunningDigests)
{
    for (const char *c : {"ibs=4096 obs=10000", "ibs=3000 obs=7000 conv=sync"}) {
        SCOPED_TRACE(c);
        unlink(log.c_str());
        unlink(out.c_str());
        run_opts o;
        // The rest written once more falls short too: the step is retried.
        add_short_writes(o, "36000-36001,36200-36201", 1);
        std::vector<std::string> a = args({"status=md5,sha1", "retry_open=1", "retry_delay_seconds=1"});
        for (const std::string &w : split_words(c)) a.push_back(w);
        run_result r = qvdd(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(injected(), 2u);
        EXPECT_TRUE(read_file(out).substr(0, data.size()) == data);
        const std::string got = plain(r.out);
        EXPECT_NE(got.find("MD5: " + cmd_output("md5sum " + out).substr(0, 32) + "\n"), std::string::npos) << got;
        EXPECT_NE(got.find("SHA1: " + cmd_output("sha1sum " + out).substr(0, 40) + "\n"), std::string::npos) << got;
    }
}

// A damaged sector in a step that a retry reads again is filled and counted
// once: the summary's bad bytes are those of the output. Without bad_read
// the whole block read is zero-filled, and counted.
TEST_F(EngFault, RetriedStepCountsItsBadBytesOnce)
{
    struct rs_case {
        const char *args;
        size_t filled;  // zeros from offset 32768
        const char *bad_text;
    } cases[] = {
        {"bs=8192 conv=bad_read bad_skip_sectors=1", 512, "bad_bytes: 512 (512), "},
        {"ibs=4096 obs=10000 conv=bad_read bad_skip_sectors=1", 512, "bad_bytes: 512 (512), "},
        {"ibs=65536 obs=512 conv=bad_read bad_skip_sectors=1", 512, "bad_bytes: 512 (512), "},
        // (an output block of zeros only is not written, so the short
        // write must be in a block with data)
        {"ibs=4096 obs=10000", 4096, "bad_bytes: 4096 (4.0K), "},
    };
    for (const rs_case &c : cases) {
        SCOPED_TRACE(c.args);
        unlink(out.c_str());
        unlink(log.c_str());
        run_opts o = fail_reads("33000-33001");
        // The rest written once more falls short too: the step is retried.
        add_short_writes(o, "36000-36001,36200-36201", 1, "2");
        o.env["QV_SH_DBG"] = "1";
        std::vector<std::string> a = args({"retry_open=1", "retry_delay_seconds=1"});
        for (const std::string &w : split_words(c.args)) a.push_back(w);
        run_result r = qvdd(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("retry 1 in"), std::string::npos) << r.err;
        bytes want = data;
        want.replace(32768, c.filled, std::string(c.filled, '\0'));
        EXPECT_TRUE(read_file(out) == want);
        EXPECT_NE(r.err.find(std::string("100000 bytes (97.7K) copied, ") + c.bad_text), std::string::npos) << r.err;
    }
}

// A read that gives fewer bytes than asked in the middle of the input (the
// rest comes with the next call) changes no result: copies, digests, byte
// counts and syncs all see every byte once.
TEST_F(EngFault, ShortReadsChangeNoResult)
{
    run_opts o = fail_reads("70000-70001", EIO, 1);
    o.env["QV_FI_SHORT"] = "1";
    auto run = [&](const std::string &args, const std::string &of) {
        SCOPED_TRACE(args);
        unlink(log.c_str());
        std::vector<std::string> a = split_words(args);
        a.push_back("if=" + in);
        if (!of.empty()) a.push_back("of=" + of);
        run_result r = qvdd(a, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(injected(), 1u) << "one read fell short";
        return r;
    };
    for (const char *c : {"bs=4096", "bs=65536", "ibs=3000 obs=7000", "bs=2M"}) {
        unlink(out.c_str());
        run(c, out);
        EXPECT_TRUE(read_file(out) == data) << c;
    }
    const std::string md5 = cmd_output("md5sum " + in).substr(0, 32);
    for (const char *c : {"hash_mode=md5", "hash_mode=md5 bs=4096", "hash_mode=md5 bs=4096 bs_count=3"})
        EXPECT_NE(plain(run(c, "").out).find("MD5: " + md5 + "\n"), std::string::npos) << c;
    const std::string pmd5 = plain(qvdd({"if=" + in, "hash_mode=pmd5", "bs=4096"}).out);
    ASSERT_NE(pmd5.find("PMD5: "), std::string::npos) << pmd5;
    for (const char *c : {"hash_mode=pmd5 bs=4096", "hash_mode=pmd5 bs=4096 conv=cal_one_task"})
        EXPECT_EQ(plain(run(c, "").out), pmd5) << c;
    const std::string table = python_table(dir, in, 0, static_cast<long long>(data.size()));
    for (const char *c : {"bcount_mode=u8 bs=4096", "bcount_mode=u8 bs=4096 conv=cal_one_task"})
        EXPECT_EQ(table_of(run(c, "").err), table) << c;
    bytes changed = data;
    changed[80000] ^= 0x40;
    ASSERT_TRUE(write_file(out, changed));
    run("sync_mode=1", out);
    EXPECT_TRUE(read_file(out) == data);
}

// Block sizes that differ: the retried step starts where the output stands,
// so no byte is written twice or left out.
TEST_F(EngFault, RetryKeepsInputAndOutputInStep)
{
    const char *cases[] = {"ibs=1000 obs=3000", "ibs=4096 obs=1000", "ibs=3000 obs=7000 conv=sync", "ibs=512 obs=4096"};
    for (const char *c : cases) {
        for (auto [ranges, nranges] : {std::pair{"30000-30001", 1u}, std::pair{"30000-30001,61000-61001,99999-100000", 3u}}) {
            SCOPED_TRACE(std::string(c) + " " + ranges);
            unlink(log.c_str());
            unlink(out.c_str());
            std::vector<std::string> a = args({"retry_open=5", "retry_delay_seconds=1"});
            for (auto &w : split_words(c)) a.push_back(w);
            run_result r = qvdd(a, fail_reads(ranges, ETIMEDOUT, 2));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(injected(), 2 * nranges);
            // GNU dd without failures is the oracle.
            std::vector<std::string> g{"if=" + in, "of=" + path("g")};
            for (auto &w : split_words(c)) g.push_back(w);
            unlink(path("g").c_str());
            ASSERT_EQ(gnu_dd(g).status, 0);
            EXPECT_TRUE(read_file(out) == read_file(path("g"))) << file_size(out) << " " << file_size(path("g"));
        }
    }
}

}  // namespace
