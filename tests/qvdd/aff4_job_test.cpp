// AFF4 inputs of the real binary, read through the stand-in reader
// library (tests/aff4stub) that serves a raw file and logs every call:
// copies checked with cmp against the raw bytes, hash jobs against md5sum
// and sha256sum, diff jobs, the probe, the refusal of every write, the
// once-per-process load, and the library's failures and hostile answers.
#include "eng_run.h"
#include "need_tool.h"

using namespace eng;

namespace {

constexpr int64_t MIB = 1 << 20;

// Random bytes, eight at a time: the largest fixture is 64 MiB.
bytes fast_random(size_t n, uint64_t seed)
{
    std::mt19937_64 gen(seed);
    bytes b(n, '\0');
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = gen();
        memcpy(&b[i], &v, 8);
    }
    for (; i < n; i++) b[i] = static_cast<char>(gen());
    return b;
}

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

// The hex digest of the stdout line "LABEL: hex".
std::string digest_of(const std::string &out, const std::string &label)
{
    for (const std::string &l : lines_of(strip_colour(out)))
        if (l.rfind(label + ": ", 0) == 0) return l.substr(label.size() + 2);
    return "";
}

size_t count_lines(const std::string &path, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &l : lines_of(read_file(path))) n += l.rfind(prefix, 0) == 0;
    return n;
}

size_t count_of(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

class Aff4Job : public scratch {
protected:
    std::string stub_log;

    void SetUp() override
    {
        scratch::SetUp();
        stub_log = path("stub.log");
    }

    // raw bytes in name, kept in memory too
    bytes put_raw(const std::string &name, size_t n, uint64_t seed = 1)
    {
        bytes b = fast_random(n, seed);
        EXPECT_TRUE(write_file(path(name), b));
        return b;
    }
    // A container serving raw with the extra lines given.
    std::string container(const std::string &name, const std::string &raw, const std::string &extra = "")
    {
        EXPECT_TRUE(write_file(path(name), "QVAFF4STUB 1\nraw=" + raw + "\n" + extra));
        return path(name);
    }
    // The stand-in loaded by the name QV_AFF4_LIB gives, its calls logged.
    run_opts with_stub(const std::string &lib = QV_AFF4_STUB) const
    {
        run_opts o;
        o.env = {{"QV_AFF4_LIB", lib}, {"QV_AFF4_STUB_LOG", stub_log}};
        return o;
    }
    bool same_as(const std::string &file, const bytes &want)
    {
        std::string exp = path("expected");
        EXPECT_TRUE(write_file(exp, want));
        run_result r = run("cmp", {exp, file});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return r.status == 0;
    }
};

}  // namespace

// Copies equal the raw bytes up to the image's size, for sizes around and
// across the block sizes, with skip and count, and with a size the image
// reports below the raw file's.
TEST_F(Aff4Job, CopiesEqualTheRawBytes)
{
    QV_NEED_TOOL("cmp", "diffutils");
    struct copy_case {
        int64_t raw;
        int64_t size;   // reported by the image; -1: the raw file's
        const char *bs;
        int64_t bs_bytes;
        int64_t skip;
        int64_t count;  // -1: none
    };
    const copy_case cases[] = {
        {1, -1, "512", 512, 0, -1},
        {511, -1, "64k", 65536, 0, -1},
        {4096, -1, "1M", MIB, 0, -1},
        {MIB + 7, -1, "3M", 3 * MIB, 0, -1},
        {MIB + 7, -1, "512", 512, 0, -1},
        {64 * MIB, -1, "1M", MIB, 0, -1},
        {64 * MIB, -1, "3M", 3 * MIB, 0, -1},
        {MIB + 7, -1, "64k", 65536, 3, 5},
        {MIB + 7, -1, "64k", 65536, 15, 4},
        {4096, 1000, "512", 512, 0, -1},
        {MIB + 7, 300001, "64k", 65536, 1, -1},
        {64 * MIB, 5 * MIB + 3, "3M", 3 * MIB, 0, 1},
        {64 * MIB, 5 * MIB + 3, "3M", 3 * MIB, 1, -1},
    };
    std::map<int64_t, bytes> raws;
    for (const copy_case &c : cases) {
        std::string raw_name = "raw" + std::to_string(c.raw);
        if (!raws.count(c.raw)) raws[c.raw] = put_raw(raw_name, static_cast<size_t>(c.raw), static_cast<uint64_t>(c.raw));
        const bytes &raw = raws[c.raw];
        std::string label = raw_name + " size=" + std::to_string(c.size) + " bs=" + c.bs + " skip=" +
                            std::to_string(c.skip) + " count=" + std::to_string(c.count);
        SCOPED_TRACE(label);
        std::string img = container("x.aff4", raw_name, c.size >= 0 ? "size=" + std::to_string(c.size) + "\n" : "");
        std::string out = path("out");
        std::vector<std::string> args{"if=" + img, "of=" + out, std::string("bs=") + c.bs};
        if (c.skip) args.push_back("skip=" + std::to_string(c.skip));
        if (c.count >= 0) args.push_back("count=" + std::to_string(c.count));
        run_result r = qvdd(args, with_stub());
        ASSERT_EQ(r.status, 0) << r.err;

        int64_t size = c.size >= 0 ? c.size : c.raw;
        int64_t from = std::min(size, c.skip * c.bs_bytes);
        int64_t to = c.count >= 0 ? std::min(size, from + c.count * c.bs_bytes) : size;
        EXPECT_TRUE(same_as(out, raw.substr(static_cast<size_t>(from), static_cast<size_t>(to - from))));
        EXPECT_NE(r.err.find("in type=[aff4] size: " + std::to_string(size) + " ("), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("bd_set_best_pack_mode"), std::string::npos) << r.err;
    }
}

// Hash jobs equal the tools' digests of the bytes up to the size; the
// per-block form, hashed on the pool, equals that of the raw file, and the
// library never sees two reads of the image at once.
TEST_F(Aff4Job, HashesEqualTheTools)
{
    QV_NEED_TOOL("md5sum", "coreutils");
    QV_NEED_TOOL("sha256sum", "coreutils");
    bytes raw = put_raw("raw.bin", static_cast<size_t>(MIB + 7));
    for (int64_t size : {MIB + 7, int64_t(300001)}) {
        SCOPED_TRACE(size);
        std::string img = container("x.aff4", "raw.bin", "size=" + std::to_string(size) + "\n");
        std::string cut = path("cut");
        ASSERT_TRUE(write_file(cut, raw.substr(0, static_cast<size_t>(size))));
        run_result md5 = run("md5sum", {cut}), sha = run("sha256sum", {cut});
        run_result r = qvdd({"if=" + img, "hash_mode=md5,sha256"}, with_stub());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(digest_of(r.out, "MD5"), md5.out.substr(0, 32)) << r.out;
        EXPECT_EQ(digest_of(r.out, "SHA256"), sha.out.substr(0, 64)) << r.out;
    }

    put_raw("big.bin", static_cast<size_t>(32 * MIB), 7);
    std::string img = container("big.aff4", "big.bin");
    run_result want = qvdd({"if=" + path("big.bin"), "hash_mode=pmd5", "bs=64k"});
    ASSERT_EQ(want.status, 0) << want.err;
    ASSERT_NE(digest_of(want.out, "PMD5"), "");
    run_result r = qvdd({"if=" + img, "hash_mode=pmd5", "bs=64k"}, with_stub());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(digest_of(r.out, "PMD5"), digest_of(want.out, "PMD5"));
    EXPECT_EQ(count_of(read_file(stub_log), "overlap"), 0u);
}

// A diff against the raw file finds nothing, with the image as input or
// as the output (opened read-only); two images in one job load the
// library once.
TEST_F(Aff4Job, DiffAgainstTheRawFile)
{
    bytes raw = put_raw("raw.bin", static_cast<size_t>(3 * MIB + 5));
    std::string a = container("a.aff4", "raw.bin"), b = container("b.aff4", "raw.bin");
    const std::string text = read_file(a);
    const std::vector<std::vector<std::string>> jobs = {
        {"if=" + a, "of=" + path("raw.bin"), "diff_mode=bs"},
        {"if=" + path("raw.bin"), "of=" + a, "diff_mode=bs"},
        {"if=" + a, "of=" + b, "diff_mode=bs"},
        {"if=" + a, "of=" + path("raw.bin"), "diff_mode=bin"},
    };
    for (const auto &args : jobs) {
        SCOPED_TRACE(args[0] + " " + args[1] + " " + args[2]);
        unlink(stub_log.c_str());
        run_result r = qvdd(args, with_stub());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(strip_colour(r.out + r.err).find("diff_same=[YES]"), std::string::npos) << r.out << r.err;
        EXPECT_EQ(read_file(a), text);
        EXPECT_EQ(count_lines(stub_log, "init"), 1u);
    }
}

// The probe: ".aff4" in any case is an image; ".aff", iflag=file and a
// remote URL are not, and a copy of the first two gives the container's
// own text.
TEST_F(Aff4Job, OnlyAff4NamesAreImages)
{
    bytes raw = put_raw("raw.bin", 70000);
    std::string out = path("out");
    struct probe_case {
        std::string name;
        std::vector<std::string> extra;
        bool image;
    };
    const probe_case cases[] = {
        {"x.aff4", {}, true},
        {"X.AFF4", {}, true},
        {"x.aff", {}, false},
        {"y.aff4", {"iflag=file"}, false},
    };
    for (const probe_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string img = container(c.name, "raw.bin");
        std::vector<std::string> args{"if=" + img, "of=" + out};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        run_result r = qvdd(args, with_stub());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(out), c.image ? raw : read_file(img));
        EXPECT_EQ(r.err.find("in type=[aff4]") != std::string::npos, c.image) << r.err;
    }
    unlink(stub_log.c_str());
    // A remote device is the remote driver's, whatever its name.
    run_result r = qvdd({"if=qvp://127.0.0.1:1/x.aff4", "of=" + out}, with_stub());
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("dtype=[qvsd]"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(stub_log));
}

// Writing to an image is refused before anything is touched: the container
// stays as it was, a missing one is not created.
TEST_F(Aff4Job, WritesAreRefused)
{
    put_raw("raw.bin", 70000);
    std::string img = container("x.aff4", "raw.bin");
    const std::string text = read_file(img);
    struct write_case {
        std::string target;
        std::vector<std::string> args;
    };
    const write_case cases[] = {
        {img, {"if=" + path("raw.bin"), "of=" + img}},
        {img, {"if=" + path("raw.bin"), "of=" + img, "conv=notrunc"}},
        {img, {"of=" + img, "count=1", "bs=4096", "clear_mode=0"}},
        {path("new.aff4"), {"if=" + path("raw.bin"), "of=" + path("new.aff4")}},
    };
    for (const write_case &c : cases) {
        SCOPED_TRACE(c.args.back());
        run_result r = qvdd(c.args, with_stub());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("open [" + c.target + "] error: Only read-only operations are supported"),
                  std::string::npos)
            << r.err;
    }
    EXPECT_EQ(read_file(img), text);
    EXPECT_FALSE(file_exists(path("new.aff4")));
}

// The library: named by QV_AFF4_LIB, else "libaff4.so" found by the
// loader; one that is missing or lacks an entry point fails every AFF4
// open with one text; the version is logged at dbg.
TEST_F(Aff4Job, LoadingTheLibrary)
{
    bytes raw = put_raw("raw.bin", 70000);
    std::string img = container("x.aff4", "raw.bin");
    std::string out = path("out");

    run_opts o = with_stub("/nonexistent/libaff4.so");
    run_result r = qvdd({"if=" + img, "of=" + out}, o);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("open [" + img + "] error: libaff4 init failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.err, "os_dlopen2 /nonexistent/libaff4.so error: "), 1u) << r.err;
    EXPECT_FALSE(file_exists(stub_log));

    r = qvdd({"if=" + img, "of=" + out}, with_stub(QV_AFF4_STUB_NOREAD));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("error: libaff4 init failed\n"), std::string::npos) << r.err;
    EXPECT_EQ(lines_of(read_file(stub_log)), (std::vector<std::string>{"version", "init"}));

    // the default name, through the loader's search path
    run_opts d;
    d.env = {{"LD_LIBRARY_PATH", QV_AFF4_STUB_DIR}, {"QV_SH_DBG", "1"}};
    r = qvdd({"if=" + img, "of=" + out}, d);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(out), raw);
    EXPECT_NE(r.err.find("aff4_version=[qvdd-aff4-stub 1]"), std::string::npos) << r.err;
    // and without it nothing is found under that name
    unlink(out.c_str());
    r = qvdd({"if=" + img, "of=" + out});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("os_dlopen2 libaff4.so error: "), std::string::npos) << r.err;
}

// Failures of the library: the errno's status decides the text and the
// exit status; a read that fails with EIO is a damaged range (zeros or,
// under bad_read, re-read in chunks at their own offsets with the fill
// pattern for those that fail); a failure without errno never reads
// "Success."; and answers that cannot be trusted fail.
TEST_F(Aff4Job, LibraryFailures)
{
    bytes raw = put_raw("raw.bin", 300000);
    std::string out = path("out");
    struct open_case {
        std::string extra;
        int status;
        const char *text;
    };
    ASSERT_TRUE(write_file(path("none.aff4"), "QVAFF4STUB 1\nraw=missing.bin\n"));
    ASSERT_TRUE(write_file(path("text.aff4"), "some text\n"));
    const std::pair<std::string, open_case> opens[] = {
        {path("none.aff4"), {"", 1, "error: File not found.\n"}},
        {path("text.aff4"), {"", 2, "error: Invalid parameter.\n"}},
        {container("neg.aff4", "raw.bin", "size=-5\n"), {"", 2, "reports a negative size (-5)"}},
    };
    for (const auto &[img, c] : opens) {
        SCOPED_TRACE(img);
        run_result r = qvdd({"if=" + img, "of=" + out}, with_stub());
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find("open [" + img + "] error: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("size: -"), std::string::npos) << r.err;
    }

    // EIO in the second 64 KiB block: zeros and bad bytes, status 0.
    std::string img = container("x.aff4", "raw.bin", "fail=70000-70001\n");
    run_result r = qvdd({"if=" + img, "of=" + out, "bs=64k"}, with_stub());
    EXPECT_EQ(r.status, 0) << r.err;
    bytes want = raw;
    want.replace(65536, 65536, std::string(65536, '\0'));
    EXPECT_TRUE(read_file(out) == want);
    EXPECT_NE(r.err.find("read [" + img + "] offset=65536 bs=65536 errno=-250 error: Device i/o error."),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("read [" + img + "] offset=65536 len=65536 filled with zeros"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("copied, bad_bytes: 65536 (64.0K), "), std::string::npos) << r.err;

    // Under bad_read only the failing 4 KiB chunk is filled; the library
    // is asked again at each chunk's own offset.
    unlink(stub_log.c_str());
    r = qvdd({"if=" + img, "of=" + out, "bs=64k", "conv=bad_read", "bad_skip_sectors=8", "bad_fill_str=AB"},
             with_stub());
    EXPECT_EQ(r.status, 0) << r.err;
    std::string unit("AB");
    unit.resize(32, '\0');
    std::string fill;
    while (fill.size() < 4096) fill += unit;
    want = raw;
    want.replace(69632, 4096, fill);
    EXPECT_TRUE(read_file(out) == want);
    EXPECT_NE(r.err.find("bad_bytes: 4096 ("), std::string::npos) << r.err;
    const std::string calls = read_file(stub_log);
    EXPECT_NE(calls.find("read 0 65536 65536 = -1\n"), std::string::npos) << calls;
    for (int64_t off = 65536; off < 131072; off += 4096) {
        std::string line = "read 0 " + std::to_string(off) + " 4096 = " + (off == 69632 ? "-1" : "4096") + "\n";
        EXPECT_NE(calls.find(line), std::string::npos) << line << calls;
    }

    // Failures the driver reports itself.
    const std::pair<std::string, const char *> reads[] = {
        {container("e0.aff4", "raw.bin", "fail=0-300000\nfail_errno=0\n"), "error: read failed on the aff4 device"},
        {container("over.aff4", "raw.bin", "over=1\n"), "error: AFF4_read answered 65537 bytes for 65536 asked"},
    };
    for (const auto &[f, text] : reads) {
        SCOPED_TRACE(f);
        r = qvdd({"if=" + f, "of=" + out, "bs=64k"}, with_stub());
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Success."), std::string::npos) << r.err;
        EXPECT_EQ(file_size(out), 0);
    }
}
