// Hash jobs of the real binary against independent tools: the six
// whole-stream digests against md5sum, sha1sum, sha256sum, sha512sum,
// openssl dgst -sm3 and xxhsum -H2; the per-block forms against the same
// tools run on every block of the file (split(1)) folded by the combiner's
// rule, with the pool, with one task and on one CPU; standard input; the
// printed texts; failures that must not print a digest; and the running
// digests of a copy (status=md5, status=sha1).

#include "eng_run.h"

using namespace eng;

namespace {

struct algo {
    const char *mode;    // hash_mode word
    const char *label;   // line head on stdout
    size_t len;          // digest bytes
    std::vector<std::string> tool;  // command and its options; files follow
};

const algo algos[] = {
    {"md5", "MD5", 16, {"md5sum"}},
    {"sha1", "SHA1", 20, {"sha1sum"}},
    {"sha256", "SHA256", 32, {"sha256sum"}},
    {"sha512", "SHA512", 64, {"sha512sum"}},
    {"sm3", "SM3", 32, {"openssl", "dgst", "-sm3", "-r"}},
    {"xxh3", "XXH3", 16, {"xxhsum", "-H2"}},
};

// Lines printed on stdout in this order, whatever the order of hash_mode.
const char *const print_order[] = {"MD5", "PMD5", "XXH3", "PXXH3", "SHA1", "PSHA1",
                                   "SHA256", "PSHA256", "SM3", "PSM3", "SHA512", "PSHA512"};

std::string strip_colour(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t m = s.find('m', i);
            if (m != std::string::npos) {
                i = m;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// "LABEL: hex" lines of stdout, in order.
std::vector<std::pair<std::string, std::string>> digest_lines(const std::string &out)
{
    std::vector<std::pair<std::string, std::string>> v;
    for (const std::string &l : lines_of(strip_colour(out))) {
        size_t colon = l.find(": ");
        if (colon == std::string::npos || colon == 0) continue;
        std::string label = l.substr(0, colon), hex = l.substr(colon + 2);
        if (label.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789") != std::string::npos) continue;
        if (hex.empty() || hex.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
        v.emplace_back(label, hex);
    }
    return v;
}

std::string digest_of(const std::string &out, const std::string &label)
{
    for (auto &[k, v] : digest_lines(out))
        if (k == label) return v;
    return "";
}

// The first word of every line a tool prints, one per file given.
std::vector<std::string> tool_digests(const algo &a, const std::vector<std::string> &files)
{
    std::vector<std::string> args(a.tool.begin() + 1, a.tool.end());
    args.insert(args.end(), files.begin(), files.end());
    run_result r = run(a.tool[0], args);
    EXPECT_EQ(r.status, 0) << a.tool[0] << ": " << r.err;
    std::vector<std::string> v;
    for (const std::string &l : lines_of(r.out))
        if (!l.empty()) v.push_back(l.substr(0, l.find(' ')));
    return v;
}

std::vector<uint8_t> unhex(const std::string &h)
{
    std::vector<uint8_t> b;
    for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
    return b;
}

// The per-block rule: every byte position summed over the block digests
// (32 bits), then CRC-8 (polynomial 0x07, MSB first, initial 0) of each
// sum's four bytes, lowest first.
std::string fold(const std::vector<std::string> &block_digests, size_t len)
{
    std::vector<uint32_t> sum(len, 0);
    for (const std::string &h : block_digests) {
        std::vector<uint8_t> d = unhex(h);
        EXPECT_EQ(d.size(), len);
        for (size_t i = 0; i < len && i < d.size(); i++) sum[i] += d[i];
    }
    std::string out;
    char hx[3];
    for (uint32_t s : sum) {
        uint8_t crc = 0;
        for (int k = 0; k < 4; k++) {
            crc ^= static_cast<uint8_t>(s >> (8 * k));
            for (int b = 0; b < 8; b++) crc = static_cast<uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
        }
        snprintf(hx, sizeof hx, "%02x", crc);
        out += hx;
    }
    return out;
}

class HashJob : public scratch {
protected:
    // The file cut into blocks of bs bytes, in order (none for an empty file).
    std::vector<std::string> blocks_of(const std::string &file, size_t bs)
    {
        std::string prefix = file + ".blk.";
        run_result r = run("split", {"-a", "6", "-d", "-b", std::to_string(bs), file, prefix});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> v;
        for (int i = 0;; i++) {
            char sfx[16];
            snprintf(sfx, sizeof sfx, "%06d", i);
            if (!file_exists(prefix + sfx)) break;
            v.push_back(prefix + sfx);
        }
        return v;
    }
};

std::string all_modes(bool per_block)
{
    std::string s;
    for (const algo &a : algos) s += std::string(s.empty() ? "" : ",") + (per_block ? "p" : "") + a.mode;
    return s;
}

// Whole-stream digests of every mode in one run equal the tools' digests,
// in the fixed print order, for sizes around the block size and across
// steps; the same from standard input (a pipe with short reads).
TEST_F(HashJob, WholeStreamDigestsMatchTools)
{
    struct size_case {
        size_t size;
        const char *bs;  // "" for the default block size
    };
    const size_t blk = 65536;
    const size_case cases[] = {
        {0, "bs=65536"},           {1, "bs=65536"},          {blk - 1, "bs=65536"},
        {blk, "bs=65536"},         {3 * 1048576 + 12345, "bs=65536"},
        {5 * 1048576 + 7, ""},     {100001, "bs=4096"},
    };
    // Reversed on the command line: the print order does not follow it.
    std::string modes = "xxh3,sm3,sha512,sha256,sha1,md5";
    int n = 0;
    for (const size_case &c : cases) {
        SCOPED_TRACE("size=" + std::to_string(c.size) + " " + c.bs);
        std::string f = path("in" + std::to_string(n++));
        ASSERT_TRUE(write_file(f, random_bytes(c.size, static_cast<uint32_t>(c.size))));
        std::vector<std::string> want_lines;
        for (const char *label : print_order)
            for (const algo &a : algos)
                if (label == std::string(a.label)) want_lines.push_back(std::string(a.label) + ": " + tool_digests(a, {f})[0]);

        std::vector<std::string> args{"if=" + f, "hash_mode=" + modes};
        if (*c.bs) args.push_back(c.bs);
        run_result r = qvdd(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // Ranges longer than the staging buffer refill it without a failed check.
        EXPECT_EQ(r.err.find("chk_assert"), std::string::npos) << r.err;
        std::vector<std::string> got;
        for (auto &[k, v] : digest_lines(r.out)) got.push_back(k + ": " + v);
        EXPECT_EQ(got, want_lines) << r.out;

        std::vector<std::string> sargs{"hash_mode=" + modes};
        if (*c.bs) sargs.push_back(c.bs);
        run_opts o;
        o.stdin_path = f;
        o.pipe_stdin = true;
        run_result s = qvdd(sargs, o);
        ASSERT_EQ(s.status, 0) << s.err;
        got.clear();
        for (auto &[k, v] : digest_lines(s.out)) got.push_back(k + ": " + v);
        EXPECT_EQ(got, want_lines) << "stdin: " << s.out;
        EXPECT_EQ(s.err.find("chk_assert"), std::string::npos) << s.err;
        EXPECT_NE(s.err.find(std::to_string(c.size) + " bytes ("), std::string::npos) << s.err;
    }
}

// The per-block forms equal the fold of the tools' digests of every block,
// whether the blocks go to the pool (all CPUs or one CPU) or are hashed by
// one task, and whether the input is a file or a pipe.
TEST_F(HashJob, PerBlockDigestsMatchToolsOnEveryPath)
{
    const size_t bs = 65536;
    const size_t sizes[] = {0, 1, bs - 1, bs, 3 * 1048576 + 12345};
    const bool have_taskset = run("taskset", {"-c", "0", "true"}).status == 0;
    int n = 0;
    for (size_t size : sizes) {
        SCOPED_TRACE("size=" + std::to_string(size));
        std::string f = path("p" + std::to_string(n++));
        ASSERT_TRUE(write_file(f, random_bytes(size, static_cast<uint32_t>(size) + 7)));
        std::vector<std::string> blocks = blocks_of(f, bs);
        std::map<std::string, std::string> want;
        for (const algo &a : algos)
            want[std::string("P") + a.label] = fold(blocks.empty() ? std::vector<std::string>{} : tool_digests(a, blocks), a.len);

        std::vector<std::string> base{"if=" + f, "hash_mode=" + all_modes(true), "bs=65536"};
        struct variant {
            const char *name;
            std::vector<std::string> prefix;  // a command in front of qvdd
            std::vector<std::string> extra;
            bool pipe;
        };
        std::vector<variant> variants = {
            {"pool", {}, {}, false},
            {"one task", {}, {"conv=cal_one_task"}, false},
            {"pipe", {}, {}, true},
        };
        if (have_taskset) variants.push_back({"one cpu", {"taskset", "-c", "0"}, {}, false});
        for (const variant &v : variants) {
            SCOPED_TRACE(v.name);
            std::vector<std::string> args = base;
            args.insert(args.end(), v.extra.begin(), v.extra.end());
            run_opts o;
            if (v.pipe) {
                args.erase(args.begin());
                o.stdin_path = f;
                o.pipe_stdin = true;
            }
            run_result r;
            if (v.prefix.empty()) {
                r = qvdd(args, o);
            } else {
                std::vector<std::string> full(v.prefix.begin() + 1, v.prefix.end());
                full.push_back(QVDD_BIN);
                full.insert(full.end(), args.begin(), args.end());
                r = run(v.prefix[0], full, o);
            }
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> labels;
            for (auto &[k, d] : digest_lines(r.out)) {
                labels.push_back(k);
                EXPECT_EQ(d, want[k]) << k;
            }
            EXPECT_EQ(labels, (std::vector<std::string>{"PMD5", "PXXH3", "PSHA1", "PSHA256", "PSM3", "PSHA512"}));
        }
    }
}

// Block digests depend on where the blocks start: skip moves them with the
// input's start, and the job hashes only what lies after it. A pipe cannot
// be positioned: the bytes before the offset are read and dropped, with the
// same digests as a result (in bytes, and in steps of bs x bs_count).
TEST_F(HashJob, SkipHashesTheRest)
{
    std::string f = path("in");
    bytes data = random_bytes(300000, 9);
    ASSERT_TRUE(write_file(f, data));
    struct skip_case {
        std::vector<std::string> args;
        size_t from;
    };
    const skip_case cases[] = {
        {{"skip=12288", "iflag=skip_bytes"}, 3 * 4096},
        {{"skip=5", "bs_count=3"}, 5 * 3 * 4096},
        {{"skip=1"}, 32 * 4096},
    };
    for (const skip_case &c : cases) {
        std::string tail = path("tail" + std::to_string(c.from));
        ASSERT_TRUE(write_file(tail, data.substr(c.from)));
        const std::string md5 = tool_digests(algos[0], {tail})[0];
        const std::string pmd5 = fold(tool_digests(algos[0], blocks_of(tail, 4096)), 16);
        for (bool pipe : {false, true}) {
            SCOPED_TRACE(c.args[0] + (pipe ? " pipe" : " file"));
            std::vector<std::string> args{"hash_mode=md5,pmd5", "bs=4096"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            run_opts o;
            if (pipe) {
                o.stdin_path = f;
                o.pipe_stdin = true;
            } else {
                args.push_back("if=" + f);
            }
            run_result r = qvdd(args, o);
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(digest_of(r.out, "MD5"), md5);
            EXPECT_EQ(digest_of(r.out, "PMD5"), pmd5);
            EXPECT_NE(r.err.find(std::to_string(data.size() - c.from) + " bytes ("), std::string::npos) << r.err;
        }
    }
}

// The settings lines, the summary and the look-up line after a SHA-256
// digest.
TEST_F(HashJob, SettingsSummaryAndLookupLine)
{
    std::string f = path("in");
    ASSERT_TRUE(write_file(f, random_bytes(10000, 4)));
    run_result r = qvdd({"if=" + f, "hash_mode=sha256,md5,bogus", "bs=4096", "bs_count=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("in_file=[" + f + "] dtype=[file]\nhash_mode=[md5|sha256]\nhash_bs_count=[3]\nblock_size=[4096]\n"),
              std::string::npos)
        << r.err;
    std::vector<std::string> lines = lines_of(r.err);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [](const std::string &l) { return is_summary_line(l, "10000 bytes (9.8K) hash"); }))
        << r.err;
    std::string sha = tool_digests(algos[2], {f})[0];
    std::vector<std::string> out = lines_of(strip_colour(r.out));
    while (!out.empty() && out.back().empty()) out.pop_back();
    ASSERT_EQ(out.size(), 3u) << r.out;
    EXPECT_EQ(out[0], "MD5: " + tool_digests(algos[0], {f})[0]);
    EXPECT_EQ(out[1], "SHA256: " + sha);
    // The last line links the SHA-256 digest; nothing else follows.
    EXPECT_NE(out[2].find(sha), std::string::npos);
    EXPECT_EQ(out[2].rfind("https://", 0), 0u) << out[2];
    // The result lines are coloured.
    EXPECT_EQ(r.out.rfind("\033[07;37mMD5: ", 0), 0u);
    // status=none: no digests, no summary.
    run_result q = qvdd({"if=" + f, "hash_mode=md5", "status=none"});
    EXPECT_EQ(q.status, 0);
    EXPECT_TRUE(digest_lines(q.out).empty()) << q.out;
}

// A hash job that cannot read its input fails without printing a digest;
// one whose failure is retried re-opens the device, continues from the
// saved contexts and prints the digests of the whole input.
TEST_F(HashJob, FailuresPrintNoDigestAndRetriesContinue)
{
    std::string f = path("in"), log = path("fi.log");
    // Larger than the hasher's 2 MiB read-ahead, so the failure comes
    // after the first steps.
    bytes data = random_bytes(5 * 1048576 + 333, 5);
    ASSERT_TRUE(write_file(f, data));
    const std::string modes = "md5,sha1,sha256,sha512,sm3,xxh3";
    auto faults = [&](const char *ranges, int err, int count) {
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", f}, {"QV_FI_RANGES", ranges}, {"QV_FI_ERRNO", std::to_string(err)},
                 {"QV_FI_COUNT", std::to_string(count)}, {"QV_FI_LOG", log}};
        return o;
    };
    for (const char *m : {"md5,pmd5", "pmd5"}) {
        SCOPED_TRACE(m);
        run_result r = qvdd({"if=" + f, std::string("hash_mode=") + m, "bs=4096"}, faults("3000000-3000001", EIO, 0));
        // A damaged local file is not read again.
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(digest_lines(r.out).empty()) << r.out;
        EXPECT_NE(r.err.find("bd_hash_cal [" + f + "] offset=2097152 error: Device i/o error."), std::string::npos)
            << r.err;
    }
    // A device that cannot be read says so, whatever an earlier call left
    // behind as the reason.
    for (const char *m : {"md5", "pmd5"}) {
        SCOPED_TRACE(m);
        run_result r = qvdd({"if=/dev/stderr", std::string("hash_mode=") + m});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(digest_lines(r.out).empty()) << r.out;
        EXPECT_NE(r.err.find("bd_hash_cal [/dev/stderr] offset=0 error: Not supported."), std::string::npos) << r.err;
    }
    // The null device is read as an empty file is.
    ASSERT_TRUE(write_file(path("empty"), ""));
    for (const char *m : {"md5", "pmd5"}) {
        SCOPED_TRACE(m);
        run_result r = qvdd({"if=/dev/null", std::string("hash_mode=") + m});
        run_result e = qvdd({"if=" + path("empty"), std::string("hash_mode=") + m});
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(e.status, 0) << e.err;
        EXPECT_EQ(digest_lines(r.out), digest_lines(e.out));
        EXPECT_FALSE(digest_lines(r.out).empty()) << r.out;
    }
    EXPECT_EQ(digest_of(qvdd({"if=/dev/null", "hash_mode=md5"}).out, "MD5"), "d41d8cd98f00b204e9800998ecf8427e");
    // A time-out is worth another try: the second open goes on from the
    // running text after the first 2 MiB.
    for (const char *m : {"md5,sha1,sha256,sha512,sm3,xxh3", "pmd5,psha1,psha256,psha512,psm3,pxxh3"}) {
        SCOPED_TRACE(m);
        run_result r = qvdd({"if=" + f, std::string("hash_mode=") + m, "bs=4096", "retry_delay_seconds=1"},
                            faults("3000000-3000001", ETIMEDOUT, 1));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("offset=2097152 error"), std::string::npos) << r.err;
        bool per_block = m[0] == 'p';
        std::vector<std::string> blocks = per_block ? blocks_of(f, 4096) : std::vector<std::string>{};
        for (const algo &a : algos) {
            std::string want = per_block ? fold(tool_digests(a, blocks), a.len) : tool_digests(a, {f})[0];
            EXPECT_EQ(digest_of(r.out, std::string(per_block ? "P" : "") + a.label), want) << a.label;
        }
    }
}

// status=md5 and status=sha1 print the digests of the bytes the output
// received: block-size conversion and conv=sync padding included.
TEST_F(HashJob, CopyDigestsCoverTheWrittenBytes)
{
    struct copy_case {
        std::vector<std::string> args;
        size_t size;
    };
    const copy_case cases[] = {
        {{"bs=65536", "status=md5"}, 3 * 1048576 + 12345},
        {{"bs=65536", "status=sha1"}, 3 * 1048576 + 12345},
        {{"bs=4096", "status=md5,sha1"}, 0},
        {{"ibs=1000", "obs=4096", "status=md5,sha1"}, 100001},
        {{"bs=3000", "conv=sync", "status=md5,sha1"}, 100001},
        {{"status=md5,sha1"}, 5 * 1048576 + 3},
        // tiny output blocks: many writes to one chunk of the digest
        // threads, writes across chunks and a last chunk in part
        {{"ibs=65536", "obs=7", "status=md5,sha1"}, 2 * 1048576 + 5},
        {{"ibs=1000", "obs=1", "status=sha1"}, 70001},
        {{"bs=1", "status=md5"}, 4099},
    };
    int n = 0;
    for (const copy_case &c : cases) {
        std::string in = path("ci" + std::to_string(n)), out = path("co" + std::to_string(n));
        n++;
        std::string words;
        for (auto &a : c.args) words += a + " ";
        SCOPED_TRACE(words + "size=" + std::to_string(c.size));
        ASSERT_TRUE(write_file(in, random_bytes(c.size, static_cast<uint32_t>(c.size) + 1)));
        std::vector<std::string> args{"if=" + in, "of=" + out};
        args.insert(args.end(), c.args.begin(), c.args.end());
        run_result r = qvdd(args);
        ASSERT_EQ(r.status, 0) << r.err;
        bool md5 = words.find("md5") != std::string::npos, sha1 = words.find("sha1") != std::string::npos;
        EXPECT_EQ(digest_of(r.out, "MD5"), md5 ? tool_digests(algos[0], {out})[0] : "") << r.out;
        EXPECT_EQ(digest_of(r.out, "SHA1"), sha1 ? tool_digests(algos[1], {out})[0] : "") << r.out;
        if (words.find("conv=sync") == std::string::npos) {
            EXPECT_TRUE(read_file(out) == read_file(in));
        }
    }
    // From a pipe: the digest covers what arrived.
    std::string in = path("pi"), out = path("po");
    ASSERT_TRUE(write_file(in, random_bytes(777777, 11)));
    run_opts o;
    o.stdin_path = in;
    o.pipe_stdin = true;
    run_result r = qvdd({"of=" + out, "bs=65536", "status=md5"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(digest_of(r.out, "MD5"), tool_digests(algos[0], {in})[0]);
}

// SIGUSR1 during a copy with tiny output blocks prints the digests of the
// bytes written so far (the summary's byte count), and the final digests
// are still those of all the data.
TEST_F(HashJob, DigestsSoFarCoverTheBytesWrittenSoFar)
{
    std::string in = path("in"), out = path("out"), part = path("part");
    const bytes data = random_bytes(300001, 12);
    ASSERT_TRUE(write_file(in, data));
    run_opts o;
    o.faultinj = true;  // a slow input: 20 ms per read
    o.env = {{"QV_FI_PATH", in}, {"QV_FI_DELAY_US", "20000"}};
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + in, "of=" + out, "ibs=4096", "obs=3", "status=md5,sha1"}, o));
    for (int i = 0; i < 6000 && file_size(out) < 40000 && j.alive(); i++) usleep(10000);
    kill(j.pid, SIGUSR1);
    ASSERT_TRUE(j.wait_err("records out\n")) << j.err_text();
    ASSERT_TRUE(j.wait());
    ASSERT_EQ(j.status, 0) << j.err_text();
    const std::string err = strip_colour(j.err_text()), got = j.out_text();
    // the first summary's "N bytes (S) copied, ..." line
    long long n = -1;
    for (const std::string &l : lines_of(err.substr(0, err.rfind("records in\n"))))
        if (n < 0 && !l.empty() && isdigit(static_cast<unsigned char>(l[0])) && l.find(" bytes (") != std::string::npos)
            n = std::stoll(l);
    ASSERT_GT(n, 0);
    ASSERT_LT(n, static_cast<long long>(data.size())) << err;
    ASSERT_TRUE(write_file(part, data.substr(0, static_cast<size_t>(n))));
    std::vector<std::pair<std::string, std::string>> lines = digest_lines(got);
    ASSERT_EQ(lines.size(), 4u) << got;
    EXPECT_EQ(lines[0], std::make_pair(std::string("MD5"), tool_digests(algos[0], {part})[0]));
    EXPECT_EQ(lines[1], std::make_pair(std::string("SHA1"), tool_digests(algos[1], {part})[0]));
    EXPECT_EQ(lines[2], std::make_pair(std::string("MD5"), tool_digests(algos[0], {in})[0]));
    EXPECT_EQ(lines[3], std::make_pair(std::string("SHA1"), tool_digests(algos[1], {in})[0]));
    EXPECT_TRUE(read_file(out) == data);
}

// When the data itself goes to standard output (no of=, of=/dev/stdout, a
// pipe, or "> image" naming the output), the digest lines go to standard
// error: printed among the data they would change the copy.
TEST_F(HashJob, CopyToStandardOutputKeepsTheDigestsOutOfTheData)
{
    std::string in = path("si"), img = path("simg");
    const std::string data = random_bytes(30000, 5);
    ASSERT_TRUE(write_file(in, data));
    const std::string md5 = tool_digests(algos[0], {in})[0], sha1 = tool_digests(algos[1], {in})[0];
    const std::vector<std::string> outputs[] = {{}, {"of=/dev/stdout"}, {"of=" + img}};
    for (const auto &of : outputs) {
        SCOPED_TRACE(of.empty() ? "no of=" : of[0]);
        std::vector<std::string> args{"if=" + in, "bs=4096", "status=md5,sha1"};
        args.insert(args.end(), of.begin(), of.end());
        // standard output to the image file
        ASSERT_TRUE(write_file(img, ""));
        run_opts o;
        o.stdout_path = img;
        run_result r = qvdd(args, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(img) == data) << read_file(img).size();
        EXPECT_EQ(digest_of(r.err, "MD5"), md5) << r.err;
        EXPECT_EQ(digest_of(r.err, "SHA1"), sha1) << r.err;
        // and to a pipe
        int drain[2];
        ASSERT_EQ(pipe2(drain, O_CLOEXEC), 0);
        job j;
        ASSERT_TRUE(start(j, QVDD_BIN, args, {.stdout_fd = drain[1]}));
        close(drain[1]);
        std::string got;
        char buf[65536];
        for (ssize_t n; (n = read(drain[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(drain[0]);
        ASSERT_TRUE(j.wait());
        EXPECT_EQ(j.status, 0) << j.err_text();
        if (of.empty() || of[0] == "of=/dev/stdout") {
            EXPECT_TRUE(got == data) << got.size();
            EXPECT_EQ(digest_of(j.err_text(), "MD5"), md5) << j.err_text();
        } else {
            // the output is a file of its own: the lines stay on standard output
            EXPECT_EQ(digest_of(got, "MD5"), md5) << got;
        }
    }
}

}  // namespace
