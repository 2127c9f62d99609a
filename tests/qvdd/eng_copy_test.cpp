// Copy jobs of the real binary against GNU dd: the output bytes of a table
// of block sizes, offsets, counts and conversions, standard input and
// output, the settings and summary texts, exit statuses, and the output
// rules (seek keeps the first blocks, notrunc never shortens, fixed-size
// outputs take what fits).
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "eng_run.h"

using namespace eng;

namespace {

struct copy_case {
    const char *args;     // the same words for qvdd and GNU dd
    size_t in_size;
    int64_t base_size;    // bytes already in the output; -1: no output file
};

// Operands both programs read the same way. GNU dd truncates at open when
// a byte seek is shorter than one output block, so byte seeks here are at
// least one block long (the shorter case is a test of its own).
const copy_case copy_cases[] = {
    {"bs=4096", 100000, -1},
    {"bs=4096", 100000, 300000},
    {"ibs=1000 obs=4096", 100000, -1},
    {"ibs=4096 obs=1000", 100000, -1},
    {"ibs=4096 obs=1536", 100001, -1},
    {"ibs=512 obs=512", 512 * 9, -1},
    {"bs=4096 skip=3 seek=5", 100000, 300000},
    {"bs=4096 skip=3 seek=5", 100000, 1000},
    {"bs=4096 skip=3 seek=5 conv=notrunc", 100000, 300000},
    {"ibs=1000 obs=3000 skip=7 seek=2 count=13", 100000, 300000},
    {"ibs=3000 obs=1000 skip=2 seek=7 count=5 conv=notrunc", 100000, 300000},
    {"bs=4096 conv=sync", 100000, -1},
    {"ibs=3000 obs=512 conv=sync,notrunc", 100000, 300000},
    {"ibs=4096 obs=1000 conv=sync count=7", 20000, -1},
    {"bs=4096 skip=1000 iflag=skip_bytes seek=5000 oflag=seek_bytes", 100000, 300000},
    {"ibs=512 obs=1536 skip=1001 iflag=skip_bytes seek=5001 oflag=seek_bytes count=77", 100000, 300000},
    {"bs=4096 count=0", 100000, 300000},
    {"bs=4096 skip=100", 100000, 300000},
    {"bs=4096 seek=100", 100000, -1},
    {"bs=7 count=5", 100000, -1},
    {"bs=1000000", 100000, -1},
    {"bs=99999 conv=sync", 100000, -1},
    {"bs=4096", 0, -1},
    {"bs=4096", 0, 5000},
    {"bs=65536 conv=notrunc", 100000, 300000},
    {"bs=65536 conv=fsync", 100000, -1},
};

class EngCopy : public scratch {};

TEST_F(EngCopy, OutputBytesMatchGnuDd)
{
    int n = 0;
    for (const copy_case &c : copy_cases) {
        SCOPED_TRACE(std::string(c.args) + " in=" + std::to_string(c.in_size) + " base=" + std::to_string(c.base_size));
        std::string in = path("in" + std::to_string(n)), q = path("q" + std::to_string(n)), g = path("g" + std::to_string(n));
        n++;
        ASSERT_TRUE(write_file(in, random_bytes(c.in_size, 7 + n)));
        if (c.base_size >= 0) {
            bytes base = random_bytes(static_cast<size_t>(c.base_size), 99);
            ASSERT_TRUE(write_file(q, base));
            ASSERT_TRUE(write_file(g, base));
        }
        std::vector<std::string> words = split_words(c.args);
        std::vector<std::string> qa{"if=" + in, "of=" + q}, ga{"if=" + in, "of=" + g};
        qa.insert(qa.end(), words.begin(), words.end());
        ga.insert(ga.end(), words.begin(), words.end());
        run_result rq = qvdd(qa), rg = gnu_dd(ga);
        EXPECT_EQ(rg.status, 0) << rg.err;
        EXPECT_EQ(rq.status, 0) << rq.err;
        EXPECT_TRUE(read_file(q) == read_file(g)) << "sizes " << file_size(q) << " " << file_size(g);
        EXPECT_EQ(rq.err.find("need_bytes"), std::string::npos) << rq.err;
    }
}

// Standard input as a file, as a pipe with short reads, and standard output.
// A step takes what one read of a pipe gives, as GNU dd does without
// iflag=fullblock: a count of steps over a pipe moves 10 records, whole or
// not, and the bytes are the start of what a full-block reader gets. GNU dd
// reads the file for the oracle, since its own pipe output depends on timing
// too.
TEST_F(EngCopy, StandardStreamsMatchGnuDd)
{
    std::string in = path("in");
    ASSERT_TRUE(write_file(in, random_bytes(123457, 3)));
    struct stream_case {
        const char *args;
        int count;  // steps asked for; 0: to the end
    };
    const stream_case cases[] = {
        {"bs=4096", 0}, {"ibs=1000 obs=3000", 0}, {"bs=4096 skip=3 count=10", 10}, {"ibs=512 obs=4096 skip=5", 0},
        {"ibs=1000 obs=3000 seek=2", 0},
    };
    for (bool pipe : {false, true}) {
        for (const stream_case &c : cases) {
            SCOPED_TRACE(std::string(c.args) + (pipe ? " pipe" : " file"));
            std::vector<std::string> words = split_words(c.args);
            run_opts oq{.stdin_path = in, .stdout_path = path("q"), .pipe_stdin = pipe};
            run_opts og{.stdin_path = in, .stdout_path = path("g"), .pipe_stdin = false};
            run_result rq = qvdd(words, oq), rg = gnu_dd(words, og);
            EXPECT_EQ(rq.status, 0) << rq.err;
            EXPECT_EQ(rg.status, 0) << rg.err;
            const bytes q = read_file(path("q")), g = read_file(path("g"));
            if (!pipe || c.count == 0) {
                EXPECT_TRUE(q == g) << q.size() << " " << g.size();
                continue;
            }
            long long whole = -1, part = -1;
            size_t at = rq.err.find(" records in\n");
            ASSERT_NE(at, std::string::npos) << rq.err;
            size_t line = rq.err.rfind('\n', at);
            line = line == std::string::npos ? 0 : line + 1;
            ASSERT_EQ(sscanf(rq.err.c_str() + line, "%lld+%lld", &whole, &part), 2) << rq.err;
            EXPECT_EQ(whole + part, c.count) << rq.err;
            ASSERT_LE(q.size(), g.size());
            EXPECT_TRUE(std::equal(q.begin(), q.end(), g.begin())) << q.size() << " " << g.size();
            if (part == 0) {
                EXPECT_EQ(q.size(), g.size());
            }
        }
    }
    // No operands at all: standard input to standard output in 2 MiB blocks.
    run_result r = qvdd({}, {.stdin_path = in, .stdout_path = path("q")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("q")) == read_file(in));
    EXPECT_NE(r.err.find("block_size=[2097152]\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("in_file=[/dev/stdin]"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("out_file=[/dev/stdout]"), std::string::npos) << r.err;
}

// Pipes on both sides: the bytes go through unchanged, and qvdd has asked
// both pipes for a buffer larger than the 64 KiB a pipe starts with (with
// that, every read and write moved at most 64 KiB and the two ends spent
// their time taking turns on the pipe).
TEST_F(EngCopy, PipesOnBothSidesAreEnlarged)
{
    const bytes data = random_bytes(5 * 1024 * 1024 + 77, 8);
    int feed[2], drain[2];
    ASSERT_EQ(pipe2(feed, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(drain, O_CLOEXEC), 0);
    // Ours is the system's limit for users, unless this machine's is lower.
    long want = 1 << 20;
    std::string max = read_file("/proc/sys/fs/pipe-max-size");
    if (!max.empty() && std::stol(max) < want && geteuid() != 0) want = std::stol(max);
    want = std::max<long>(want, fcntl(feed[1], F_GETPIPE_SZ));

    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"bs=65536"}, {.stdin_fd = feed[0], .stdout_fd = drain[1]}));
    close(feed[0]);
    close(drain[1]);
    long fed_size = -1;
    std::thread writer([&] {
        signal(SIGPIPE, SIG_IGN);
        for (size_t off = 0; off < data.size();) {
            ssize_t w = write(feed[1], data.data() + off, std::min<size_t>(100000, data.size() - off));
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        fed_size = fcntl(feed[1], F_GETPIPE_SZ);
        close(feed[1]);
    });
    bytes out;
    char buf[65536];
    for (ssize_t n; (n = read(drain[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    writer.join();
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 0) << j.err_text();
    EXPECT_TRUE(out == data) << out.size();
    EXPECT_GE(fed_size, want);
    EXPECT_GE(fcntl(drain[0], F_GETPIPE_SZ), want);
    close(drain[0]);
}

// What a copy prints, line by line; the timing line by its form.
TEST_F(EngCopy, SettingsDeviceLinesAndSummary)
{
    std::string in = path("in"), out = path("out");
    ASSERT_TRUE(write_file(in, random_bytes(10000, 5)));
    run_result r = qvdd({"if=" + in, "of=" + out, "ibs=1000", "obs=3000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> l = lines_of(r.err);
    ASSERT_EQ(l.size(), 9u) << r.err;
    EXPECT_EQ(l[0], "in_file=[" + in + "] dtype=[file]");
    EXPECT_EQ(l[1], "out_file=[" + out + "] dtype=[file]");
    EXPECT_EQ(l[2], "block_size=[1000]");
    EXPECT_EQ(l[3], "is_contiue=[0]");
    EXPECT_EQ(l[4], "in type=[file] size: 10000 (9.8K) offset: 0 sector_size: 512 []");
    EXPECT_EQ(l[5], "out type=[file] size: 0 (0) offset: 0 sector_size: 512 []");
    EXPECT_EQ(l[6], "10+0 records in");
    EXPECT_EQ(l[7], "3+1 records out");
    EXPECT_TRUE(is_summary_line(l[8], "10000 bytes (9.8K) copied")) << l[8];
    EXPECT_EQ(r.out, "");

    // Offsets show in the device lines; records count partial blocks.
    r = qvdd({"if=" + in, "of=" + out, "bs=4096", "skip=1", "seek=2", "conv=notrunc"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("in type=[file] size: 10000 (9.8K) offset: 4096 sector_size: 512 []\n"), std::string::npos);
    EXPECT_NE(r.err.find("out type=[file] size: 10000 (9.8K) offset: 8192 sector_size: 512 []\n"), std::string::npos);
    EXPECT_NE(r.err.find("1+1 records in\n1+1 records out\n"), std::string::npos) << r.err;
    EXPECT_EQ(summary_head(r.err), "5904 bytes (5.8K) copied");

    // noxfer keeps the summary; none drops it (settings and device lines stay).
    r = qvdd({"if=" + in, "of=" + out, "bs=4096", "status=noxfer"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(summary_head(r.err), "10000 bytes (9.8K) copied");
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    r = qvdd({"if=" + in, "of=" + out, "bs=4096", "status=none"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("records"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("copied"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == read_file(in));
}

TEST_F(EngCopy, ExitStatuses)
{
    std::string in = path("in"), out = path("out");
    bytes data = random_bytes(20000, 11);
    ASSERT_TRUE(write_file(in, data));
    ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
    ASSERT_TRUE(write_file(path("plain"), "x"));

    struct status_case {
        std::vector<std::string> args;
        int status;
        const char *text;  // expected on stderr
    };
    std::string long_name = path(std::string(300, 'n'));
    const status_case cases[] = {
        {{"if=" + path("missing"), "of=" + out}, 1, "error: File not found."},
        {{"if=" + path("loop"), "of=" + out}, 2, "open ["},
        {{"if=" + long_name, "of=" + out}, 2, "open ["},
        {{"if=" + in, "of=" + path("plain") + "/sub"}, 1, "open ["},
        {{"if=" + in, "of=" + out, "bs=0"}, 1, "error range: [1-9223372036854775807]"},
        {{"if=" + in, "of=" + out, "ibs=0"}, 1, "error range"},
        {{"if=" + in, "of=" + out, "obs=0"}, 1, "error range"},
        {{"if=" + in, "of=" + out, "bs=4096"}, 0, "copied"},
        // Devices that cannot do the call: the reason is theirs, not a
        // leftover of an earlier call.
        {{"if=/dev/stderr", "of=" + out}, 3, "error: Not supported."},
        {{"if=" + in, "of=/dev/zero"}, 1, "error: Not supported."},
        // The null device reads as an empty file; a folder is no input.
        {{"if=/dev/null", "of=" + out}, 0, "0+0 records in\n0+0 records out\n"},
        {{"if=" + dir, "of=" + out}, 2, "error: Is a directory.\n"},
        // A network URL is never taken for the local file of its path.
        {{"if=http://127.0.0.1:1" + in, "of=" + out}, 2, "error: Couldn't connect to server"},
        {{"if=" + in, "of=qvp://127.0.0.1:1" + path("remote")}, 1, "open [qvp://host:port/"},
    };
    for (const status_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        run_result r = qvdd(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
    EXPECT_FALSE(file_exists(path("remote")));
    // A set-up error opens nothing.
    unlink(out.c_str());
    EXPECT_EQ(qvdd({"if=" + in, "of=" + out, "bs=0"}).status, 1);
    EXPECT_FALSE(file_exists(out));
}

// A step longer than a 32-bit length (ibs x bs_count) and byte swapping are
// refused at set-up, before any device is opened; the stream cipher's key
// never reaches the screen, whether or not the cipher is part of the build.
TEST_F(EngCopy, SetupRefusals)
{
    std::string in = path("in"), out = path("out");
    ASSERT_TRUE(write_file(in, random_bytes(5000, 1)));
    const std::vector<std::string> cases[] = {
        {"hash_mode=md5", "bs=1G", "bs_count=4"},
        {"bcount_mode=u8", "bs=512M", "bs_count=4"},
        {"clear_mode=0", "bs=1G", "bs_count=2"},
    };
    for (const auto &extra : cases) {
        SCOPED_TRACE(extra[0]);
        std::vector<std::string> args{"if=" + in, "of=" + out};
        args.insert(args.end(), extra.begin(), extra.end());
        run_result r = qvdd(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("is larger than 2147483647 bytes"), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(out));
    }
    // conv=swab is refused before anything is opened, whatever the job: an
    // existing output keeps its bytes.
    bytes before = random_bytes(3000, 2);
    for (const char *job : {"bs=512", "hash_mode=md5", "clear_mode=0"}) {
        SCOPED_TRACE(job);
        ASSERT_TRUE(write_file(out, before));
        run_result r = qvdd({"if=" + in, "of=" + out, job, "conv=notrunc,swab"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("error: conv=swab is not supported"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(out) == before);
    }
    unlink(out.c_str());
    run_opts o{.env = {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", std::string(64, 'a')}}};
    run_result r = qvdd({"if=" + in, "of=" + out}, o);
    EXPECT_EQ(r.err.find(std::string(64, 'a')), std::string::npos) << "the key must never be shown";
    EXPECT_EQ(r.out.find(std::string(64, 'a')), std::string::npos) << "the key must never be shown";
}

TEST_F(EngCopy, ResumeContinuesAtTheOutputsEnd)
{
    std::string in = path("in"), out = path("out");
    bytes data = random_bytes(100000, 21);
    ASSERT_TRUE(write_file(in, data));
    for (size_t have : {size_t(0), size_t(1), size_t(4096), size_t(33333), size_t(99999)}) {
        SCOPED_TRACE(have);
        ASSERT_TRUE(write_file(out, data.substr(0, have)));
        run_result r = qvdd({"if=" + in, "of=" + out, "ibs=4096", "obs=1000", "conv=resume"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("is_contiue=[1]"), std::string::npos);
        EXPECT_TRUE(read_file(out) == data);
        EXPECT_EQ(summary_head(r.err).rfind(std::to_string(100000 - have) + " bytes (", 0), 0u) << r.err;
    }
    // Nothing left to copy, or more output than input: status 7.
    run_result r = qvdd({"if=" + in, "of=" + out, "bs=4096", "conv=resume"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("file [" + out + "] skip=100000 size=100000d error: no data to copy"), std::string::npos)
        << r.err;
    ASSERT_TRUE(write_file(out, data + "tail"));
    r = qvdd({"if=" + in, "of=" + out, "bs=4096", "conv=resume"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("skip=100004 size=100000 error: offset is larger than file size"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == data + "tail");
}

// A stopped copy with skip, seek and count, resumed with the same words,
// ends as GNU dd's copy without the stop: the input goes on from its skip
// point by as many bytes as the output holds past its seek point, and a
// count takes off the steps already there (a step held in part is copied
// again from its start).
TEST_F(EngCopy, ResumeKeepsSkipSeekAndCount)
{
    std::string in = path("in"), out = path("out"), ref = path("ref");
    bytes data = random_bytes(100000, 23);
    ASSERT_TRUE(write_file(in, data));
    const struct {
        const char *args;
        size_t seek_at;  // the output byte the copy starts at
        size_t step;     // with a count: the input block; else 0
    } cases[] = {
        {"bs=4096 skip=3", 0, 0},
        {"bs=4096 seek=2", 8192, 0},
        {"bs=4096 skip=3 seek=2", 8192, 0},
        {"ibs=1000 obs=4096 skip=7 seek=1", 4096, 0},
        {"ibs=4096 obs=1000 skip=2 seek=5", 5000, 0},
        {"bs=4096 skip=7000 iflag=skip_bytes seek=5000 oflag=seek_bytes", 5000, 0},
        {"bs=4096 skip=1 seek=7 conv=notrunc", 7 * 4096, 0},
        {"bs=4096 count=20", 0, 4096},
        {"bs=4096 skip=3 seek=2 count=10", 8192, 4096},
        {"ibs=1000 obs=4096 skip=7 seek=1 count=55", 4096, 1000},
        {"ibs=4096 obs=1000 seek=5 count=7", 5000, 4096},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args{"if=" + in};
        for (auto &w : split_words(c.args)) args.push_back(w);
        unlink(ref.c_str());
        std::vector<std::string> dd_args = args;
        dd_args.push_back("of=" + ref);
        ASSERT_EQ(gnu_dd(dd_args).status, 0);
        bytes want = read_file(ref);
        args.push_back("of=" + out);
        args.push_back("conv=resume");
        for (size_t have : {c.seek_at / 2, c.seek_at, c.seek_at + 1, c.seek_at + 20000, want.size() - 1}) {
            SCOPED_TRACE(std::string(c.args) + ", output of " + std::to_string(have));
            ASSERT_TRUE(write_file(out, want.substr(0, have)));
            run_result r = qvdd(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(out) == want);
            size_t from = std::max(have, c.seek_at);
            if (c.step) from = c.seek_at + (from - c.seek_at) / c.step * c.step;
            EXPECT_EQ(summary_head(r.err).rfind(std::to_string(want.size() - from) + " bytes (", 0), 0u) << r.err;
        }
        // Everything there: nothing to copy.
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(write_file(out, want));
        run_result r = qvdd(args);
        EXPECT_EQ(r.status, 7) << r.err;
        EXPECT_NE(r.err.find("error: no data to copy"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(out) == want);
    }
}

// seek=N without notrunc keeps the first N output blocks, also when N
// counts bytes shorter than a block; with notrunc nothing is cut.
TEST_F(EngCopy, SeekKeepsTheFirstBlocks)
{
    std::string in = path("in"), out = path("out");
    bytes data = random_bytes(10000, 2), base = random_bytes(50000, 3);
    ASSERT_TRUE(write_file(in, data));
    ASSERT_TRUE(write_file(out, base));
    ASSERT_EQ(qvdd({"if=" + in, "of=" + out, "bs=4096", "seek=777", "oflag=seek_bytes"}).status, 0);
    EXPECT_TRUE(read_file(out) == base.substr(0, 777) + data);

    ASSERT_TRUE(write_file(out, base));
    ASSERT_EQ(qvdd({"if=" + in, "of=" + out, "ibs=1000", "obs=512", "seek=3"}).status, 0);
    EXPECT_TRUE(read_file(out) == base.substr(0, 1536) + data);
}

// notrunc never shortens the output, and writes zeros over old data.
TEST_F(EngCopy, NotruncKeepsTheOutput)
{
    std::string in = path("in"), out = path("out");
    bytes zeros(20000, '\0'), base = random_bytes(50000, 4);
    ASSERT_TRUE(write_file(in, zeros));
    for (const char *extra : {"bs=4096", "bs=4096 seek=2", "ibs=1000 obs=3000", "ibs=3000 obs=1000 conv=sync"}) {
        SCOPED_TRACE(extra);
        ASSERT_TRUE(write_file(out, base));
        std::vector<std::string> args{"if=" + in, "of=" + out, "conv=notrunc"};
        for (auto &w : split_words(extra)) args.push_back(w);
        ASSERT_EQ(qvdd(args).status, 0);
        bytes want = base;
        size_t at = std::string(extra).find("seek=2") != std::string::npos ? 8192 : 0;
        size_t n = std::string(extra).find("sync") != std::string::npos ? 21000 : 20000;
        want.replace(at, n, std::string(n, '\0'));
        EXPECT_TRUE(read_file(out) == want);
    }
    // A fresh output of zeros gets its full length.
    unlink(out.c_str());
    ASSERT_EQ(qvdd({"if=" + in, "of=" + out, "bs=4096"}).status, 0);
    EXPECT_TRUE(read_file(out) == zeros);
}

// A fixed-size output (a RAM disk) takes what fits; an input that ends
// before it is copied whole; both succeed.
TEST_F(EngCopy, FixedSizeOutput)
{
    std::string in = path("in");
    ASSERT_TRUE(write_file(in, random_bytes(100000, 8)));
    run_result r = qvdd({"if=" + in, "of=dev://umem_disk?size=64k", "bs=4096"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_head(r.err), "65536 bytes (64.0K) copied");
    EXPECT_NE(r.err.find("out type=[mem] size: 65536 (64.0K)"), std::string::npos) << r.err;
    r = qvdd({"if=" + in, "of=dev://umem_disk?size=64k", "ibs=3000", "obs=7000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_head(r.err), "65536 bytes (64.0K) copied");
    r = qvdd({"if=" + in, "of=dev://umem_disk?size=1M", "bs=4096"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_head(r.err), "100000 bytes (97.7K) copied");
    r = qvdd({"if=" + in, "of=dev://umem_disk?size=1M", "bs=4096", "seek=250"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_head(r.err), "24576 bytes (24.0K) copied");
}

// A pseudo file says it is empty and holds more than a probe block: the
// copy reads it to its end. The copying process's own environment is the
// input, so the padding variable and the closing zero byte are known.
TEST_F(EngCopy, PseudoFileIsCopiedToItsEnd)
{
    std::string out = path("out"), pad(9000, 'p');
    pad += "end";
    run_opts o;
    o.env["QV_TEST_PAD"] = pad;
    run_result r = qvdd({"if=/proc/self/environ", "of=" + out, "bs=4096"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string copy = read_file(out);
    EXPECT_NE(copy.find("QV_TEST_PAD=" + pad + std::string(1, '\0')), std::string::npos) << copy.size();
    ASSERT_FALSE(copy.empty());
    EXPECT_EQ(copy.back(), '\0');
    EXPECT_EQ(summary_head(r.err).rfind(std::to_string(copy.size()) + " bytes (", 0), 0u) << r.err;
}

// Secret query items of a device text never reach standard error.
TEST_F(EngCopy, DeviceTextsAreShownWithoutSecrets)
{
    std::string in = path("in");
    ASSERT_TRUE(write_file(in, random_bytes(5000, 8)));
    run_result r = qvdd({"if=" + in + "?key=SECRETKEY1", "of=dev://user:SECRETPW@umem_disk?size=64k&password=SECRETPW2",
                         "bs=4096"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
    r = qvdd({"if=" + path("missing") + "?key=SECRETKEY3", "of=" + path("o")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
}

// offset=N is skip and seek of N bytes on both sides (N blocks with
// conv=off_blocks); iflag/oflag=direct and =file change how the devices are
// opened, not the bytes. GNU dd with the matching operands is the oracle
// (byte offsets of at least one block, as in the table above).
TEST_F(EngCopy, OffsetAndOpenFlagsMatchGnuDd)
{
    struct pair_case {
        const char *qvdd;
        const char *dd;
    };
    const pair_case cases[] = {
        {"bs=512 offset=1000", "bs=512 skip=1000 iflag=skip_bytes seek=1000 oflag=seek_bytes"},
        {"ibs=1000 obs=3000 offset=5000 count=7",
         "ibs=1000 obs=3000 skip=5000 iflag=skip_bytes seek=5000 oflag=seek_bytes count=7"},
        {"bs=4096 offset=3 conv=off_blocks", "bs=4096 skip=3 seek=3"},
        {"bs=4096 iflag=direct,file oflag=direct,file", "bs=4096"},
        {"ibs=512 obs=4096 iflag=file oflag=file conv=notrunc", "ibs=512 obs=4096 conv=notrunc"},
    };
    std::string in = path("in");
    ASSERT_TRUE(write_file(in, random_bytes(100001, 31)));
    bytes base = random_bytes(150000, 32);
    for (const pair_case &c : cases) {
        SCOPED_TRACE(c.qvdd);
        std::string q = path("q"), g = path("g");
        ASSERT_TRUE(write_file(q, base));
        ASSERT_TRUE(write_file(g, base));
        std::vector<std::string> qa{"if=" + in, "of=" + q}, ga{"if=" + in, "of=" + g};
        for (auto &w : split_words(c.qvdd)) qa.push_back(w);
        for (auto &w : split_words(c.dd)) ga.push_back(w);
        run_result rq = qvdd(qa), rg = gnu_dd(ga);
        ASSERT_EQ(rg.status, 0) << rg.err;
        EXPECT_EQ(rq.status, 0) << rq.err;
        EXPECT_TRUE(read_file(q) == read_file(g)) << "sizes " << file_size(q) << " " << file_size(g);
    }
}

}  // namespace
