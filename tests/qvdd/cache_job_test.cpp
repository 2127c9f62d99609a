// Jobs over image caches, end to end: copies into an overlay and back
// (checked against the raw bytes with the written ranges put in by an
// independent script), fixed-size outputs, the cipher applied once,
// damaged raw sectors handled as without a cache, a per-block hash that
// fills the cache from pool threads, open errors, a full disk, and secrets.
#include <set>

#include "cmd_output.h"
#include "eng_run.h"
#include "need_tool.h"
#include "qvi_py.h"

using namespace eng;

namespace {

constexpr int64_t MiB = 1 << 20;
const std::string KEY(64, 'a');

// Puts files into a copy of the raw bytes at their offsets: the expected
// overlay, made without the program.
const char *const apply_py = R"PY(
import sys
raw = bytearray(open(sys.argv[1], 'rb').read())
for spec in sys.argv[3:]:
    off, name = spec.split(':', 1)
    data = open(name, 'rb').read()[:max(0, len(raw) - int(off))]
    raw[int(off):int(off) + len(data)] = data
open(sys.argv[2], 'wb').write(raw)
)PY";

class CacheJob : public scratch {
protected:
    std::string raw;
    bytes raw_data;

    void SetUp() override
    {
        scratch::SetUp();
        raw = path("raw.bin");
    }
    void make_raw(size_t n, uint32_t seed = 5)
    {
        raw_data = random_bytes(n, seed);
        ASSERT_TRUE(write_file(raw, raw_data));
    }
    std::string file_of(const std::string &name, size_t n, uint32_t seed)
    {
        std::string p = path(name);
        EXPECT_TRUE(write_file(p, random_bytes(n, seed)));
        return p;
    }
    // The expected overlay: raw with each (offset, file) put in.
    bytes expected(const std::vector<std::pair<int64_t, std::string>> &puts)
    {
        std::string script = path("apply.py");
        write_file(script, apply_py);
        std::string cmd = "/usr/bin/python3 " + script + " " + raw + " " + path("want.bin");
        for (auto &[off, f] : puts) cmd += " " + std::to_string(off) + ":" + f;
        EXPECT_EQ(cmd_output(cmd).rfind("<command failed", 0), std::string::npos);
        return read_file(path("want.bin"));
    }
    bytes overlay(const std::string &cache)
    {
        EXPECT_TRUE(qvi_py_overlay(dir, cache, raw, path("overlay.bin")));
        return read_file(path("overlay.bin"));
    }
    std::string sha256(const std::string &p) { return cmd_output("sha256sum < '" + p + "'"); }
};

std::string md5_line(const std::string &out)
{
    size_t at = out.find("MD5: ");
    return at == std::string::npos ? "" : out.substr(at + 5, 32);
}

// "bad_bytes: N" of the summary, or "".
std::string bad_bytes(const std::string &err)
{
    size_t at = err.find("bad_bytes: ");
    if (at == std::string::npos) return "";
    size_t end = err.find_first_not_of("0123456789", at + 11);
    return err.substr(at, end - at);
}

}  // namespace

TEST_F(CacheJob, CopiesIntoAnOverlayAndBack)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    make_raw(5 * MiB + 1000);
    const std::string before = sha256(raw);
    const std::string cache = path("c/ev.cache");
    const std::string out = "of=" + raw + "?wcache=" + cache;
    const std::string f1 = file_of("f1", 512, 1), f2 = file_of("f2", 3 * MiB / 2, 2), f3 = file_of("f3", 1000, 3);
    struct step {
        std::vector<std::string> args;
        int64_t off;
        std::string file;
    } steps[] = {
        {{"if=" + f1, out, "bs=512", "seek=2048"}, MiB, f1},
        // notrunc opens to append: the cache file still takes its blocks at their offsets
        {{"if=" + f2, out, "bs=1M", "seek=3", "conv=notrunc"}, 3 * MiB, f2},
        {{"if=" + f3, out, "bs=1000", "seek=" + std::to_string(5 * MiB), "oflag=seek_bytes"}, 5 * MiB, f3},
    };
    std::vector<std::pair<int64_t, std::string>> puts;
    for (const step &s : steps) {
        run_result r = qvdd(s.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("out type=[qvi] size: " + std::to_string(5 * MiB + 1000) + " "), std::string::npos)
            << r.err;
        puts.emplace_back(s.off, s.file);
    }
    const bytes want = expected(puts);
    ASSERT_EQ(want.size(), raw_data.size());
    EXPECT_TRUE(overlay(cache) == want);

    run_result r = qvdd({"if=" + raw + "?wcache=" + cache, "of=" + path("merged"), "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("in type=[qvi]"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(path("merged")) == want);
    r = qvdd({"if=" + path("c/ev.qvi"), "of=" + path("merged2")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("merged2")) == want);

    // In memory: the copy succeeds and leaves nothing behind.
    r = qvdd({"if=" + f2, "of=" + raw + "?wcache=memory", "bs=1M"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sha256(raw), before);
    EXPECT_FALSE(file_exists(path("memory")));
}

// A cache over a raw device has the raw device's fixed size: a shorter
// input fills its part, a longer one what fits, and both succeed.
TEST_F(CacheJob, FixedSizeOutput)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    make_raw(2 * MiB);
    for (int64_t n : {3 * MiB / 2, 3 * MiB}) {
        SCOPED_TRACE(n);
        const std::string in = file_of("in" + std::to_string(n), static_cast<size_t>(n), 9);
        const std::string cache = path("f" + std::to_string(n) + ".cache");
        run_result r = qvdd({"if=" + in, "of=" + raw + "?wcache=" + cache, "bs=1M"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(std::to_string(std::min(n, 2 * MiB)) + " bytes ("), std::string::npos) << r.err;
        EXPECT_TRUE(overlay(cache) == expected({{0, in}}));
    }
    EXPECT_TRUE(read_file(raw) == raw_data);
}

// The cipher of the device URL works on the outer device only, so a cache
// reads what the device reads without it, and a project opens again with
// the cipher on its own URL.
TEST_F(CacheJob, CipherAppliedOnce)
{
    make_raw(3 * MiB);
    const std::string ciph = "alg=aes&key=" + KEY;
    run_result a = qvdd({"if=" + raw + "?wcache=memory&" + ciph, "of=" + path("a"), "bs=1M"});
    run_result b = qvdd({"if=" + raw + "?" + ciph, "of=" + path("b"), "bs=1M"});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_TRUE(read_file(path("a")) == read_file(path("b")));
    EXPECT_FALSE(read_file(path("a")) == raw_data);

    const std::string plain = file_of("plain", MiB, 4);
    run_result w = qvdd({"if=" + plain, "of=" + raw + "?wcache=" + path("k.cache") + "&" + ciph, "bs=1M", "seek=1"});
    ASSERT_EQ(w.status, 0) << w.err;
    run_result back = qvdd({"if=" + path("k.qvi") + "?" + ciph, "of=" + path("back"), "bs=1M"});
    ASSERT_EQ(back.status, 0) << back.err;
    bytes want = read_file(path("b"));
    want.replace(MiB, MiB, read_file(plain));
    EXPECT_TRUE(read_file(path("back")) == want);
    EXPECT_TRUE(read_file(raw) == raw_data);
}

// Damaged raw sectors: the default copy (zero fill) and conv=bad_read give
// the same bytes, bad bytes and status through a cache as without one.
TEST_F(CacheJob, DamagedRawSectorsAsWithoutACache)
{
    make_raw(4 * MiB);
    run_opts fi;
    fi.faultinj = true;
    fi.env = {{"QV_FI_PATH", raw}, {"QV_FI_RANGES", "1049100-1049101,3146000-3146600"}, {"QV_FI_ERRNO", "5"}};
    for (const char *conv : {"", "conv=bad_read"}) {
        SCOPED_TRACE(conv);
        std::vector<run_result> rs;
        std::vector<bytes> outs;
        for (const std::string &in : {raw, raw + "?wcache=memory"}) {
            std::vector<std::string> args{"if=" + in, "of=" + path("o"), "bs=1M"};
            if (*conv) args.push_back(conv);
            rs.push_back(qvdd(args, fi));
            outs.push_back(read_file(path("o")));
        }
        EXPECT_EQ(rs[0].status, rs[1].status) << rs[1].err;
        EXPECT_TRUE(outs[0] == outs[1]);
        EXPECT_FALSE(outs[0] == raw_data);
        EXPECT_NE(bad_bytes(rs[0].err), "") << rs[0].err;
        EXPECT_EQ(bad_bytes(rs[0].err), bad_bytes(rs[1].err)) << rs[1].err;
    }
}

// A per-block hash reads the input from pool threads; with read-fill on a
// cache file opened read-write they fill the cache at once. The digest is
// the overlay's, and every block ends up cached once.
TEST_F(CacheJob, PerBlockHashFillsTheCache)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    QV_NEED_TOOL("md5sum", "coreutils");
    make_raw(6 * MiB + 512);
    const std::string cache = path("h.cache");
    const std::string f = file_of("f", 3 * MiB / 2, 6);
    ASSERT_EQ(qvdd({"if=" + f, "of=" + raw + "?wcache=" + cache, "bs=512k", "seek=5"}).status, 0);
    const bytes want = overlay(cache);
    ASSERT_TRUE(write_file(path("want"), want));
    const std::string md5 = cmd_output("md5sum < " + path("want")).substr(0, 32);

    run_result r = qvdd({"if=" + raw + "?wcache=" + cache + "&wcache_read=1&flags=rw", "hash_mode=md5,pmd5",
                         "bs=256k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(md5_line(r.out), md5) << r.out;
    qvi_py_info in = qvi_py_read(dir, cache);
    ASSERT_TRUE(in.ok) << in.text;
    ASSERT_EQ(in.entries.size(), 7u);
    std::set<uint64_t> offs(in.entries.begin(), in.entries.end());
    EXPECT_EQ(offs.size(), 7u);
    EXPECT_EQ(offs.count(0), 0u);
    EXPECT_TRUE(overlay(cache) == want);
    EXPECT_TRUE(read_file(raw) == raw_data);
}

// A cache that does not open fails the job at open: exit 2 for an input,
// 1 for an output, and nothing is written.
TEST_F(CacheJob, OpenErrors)
{
    make_raw(MiB);
    bytes bad = "QVIX" + std::string(60, '\0');
    ASSERT_TRUE(write_file(path("bad.cache"), bad));
    const std::string in = raw + "?wcache=" + path("bad.cache");
    run_result r = qvdd({"if=" + in, "of=" + path("out")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("open [" + in + "] error: [" + path("bad.cache") + "] invalid magic"), std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(path("out")));
    const std::string fix = file_of("fix", 512, 1);
    r = qvdd({"if=" + fix, "of=" + in});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid magic"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(path("bad.cache")) == bad);
    EXPECT_FALSE(file_exists(path("bad.qvi")));

    // Header and index that cannot be read.
    ASSERT_EQ(qvdd({"if=" + fix, "of=" + raw + "?wcache=" + path("ok.cache")}).status, 0);
    for (const char *range : {"0-1", "30-31"}) {
        SCOPED_TRACE(range);
        run_opts fi;
        fi.faultinj = true;
        fi.env = {{"QV_FI_PATH", path("ok.cache")}, {"QV_FI_RANGES", range}};
        r = qvdd({"if=" + raw + "?wcache=" + path("ok.cache"), "of=" + path("out")}, fi);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("read [" + path("ok.cache") + "] failed ["), std::string::npos) << r.err;
    }
    // A cached block that cannot be read from the cache file.
    run_opts fi;
    fi.faultinj = true;
    fi.env = {{"QV_FI_PATH", path("ok.cache")}, {"QV_FI_RANGES", "100-101"}};
    r = qvdd({"if=" + raw + "?wcache=" + path("ok.cache"), "of=" + path("out")}, fi);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("pread offset=32len=1048576 rlen=-1  error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Device i/o: No such device or address."), std::string::npos) << r.err;

    run_opts no_dir;
    no_dir.env = {{"QV_CACHE", ""}};
    r = qvdd({"if=" + raw + "?wcache=rel.cache", "of=" + path("out")}, no_dir);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give an absolute path or set QV_CACHE"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(raw) == raw_data);
}

// A cache file that cannot grow or take a block: "Disk is full.", and the
// block stays uncached behind a consistent header.
TEST_F(CacheJob, FullDiskLeavesTheBlockUncached)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    make_raw(3 * MiB);
    const std::string fix = file_of("fix", 512, 1);
    struct row {
        const char *ops, *log;
    } rows[] = {{"write", "pwrit error: "}, {"truncate", "ftruncate error: "}};
    for (const row &x : rows) {
        SCOPED_TRACE(x.ops);
        const std::string cache = path(std::string(x.ops) + ".cache");
        ASSERT_TRUE(write_file(cache, ""));
        run_opts fi;
        fi.faultinj = true;
        fi.env = {{"QV_FI_PATH", cache}, {"QV_FI_OPS", x.ops}, {"QV_FI_RANGES", "48-100000000"}, {"QV_FI_ERRNO", "28"}};
        run_result r = qvdd({"if=" + fix, "of=" + raw + "?wcache=" + cache, "bs=512", "seek=2048"}, fi);
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.err.find("Disk is full."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(x.log), std::string::npos) << r.err;
        qvi_py_info in = qvi_py_read(dir, cache);
        ASSERT_TRUE(in.ok) << in.text;
        EXPECT_EQ(in.entries, (std::vector<uint64_t>{0, 0, 0}));
        EXPECT_EQ(in.num("size"), 48u);
    }
    EXPECT_TRUE(read_file(raw) == raw_data);
}

// No key or password in the project file or on standard error, the debug
// lines of the cache included.
TEST_F(CacheJob, SecretsStayOut)
{
    make_raw(2 * MiB);
    run_opts dbg;
    dbg.env = {{"QV_SH_DBG", "1"}};
    const std::string secret = "alg=aes&key=" + KEY + "&password=Hush4711";
    const std::string fix = file_of("fix", 512, 1);
    run_result w = qvdd({"if=" + fix, "of=" + raw + "?wcache=" + path("s.cache") + "&" + secret}, dbg);
    ASSERT_EQ(w.status, 0) << w.err;
    run_result r = qvdd({"if=" + path("s.qvi") + "?" + secret, "of=" + path("out")}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("raw_file=["), std::string::npos) << r.err;
    EXPECT_NE(w.err.find("cache_file_real=["), std::string::npos) << w.err;
    // A raw device that does not open: its URL in display form.
    run_result m = qvdd({"if=" + path("missing.bin") + "?wcache=memory&" + secret, "of=" + path("out2")});
    EXPECT_EQ(m.status, qvdd({"if=" + path("missing.bin"), "of=" + path("out2")}).status);
    EXPECT_NE(m.err.find("bd_open2s url="), std::string::npos) << m.err;
    const std::string proj = read_file(path("s.qvi"));
    for (const std::string &text : {proj, w.err, w.out, r.err, r.out, m.err}) {
        EXPECT_EQ(text.find(KEY), std::string::npos);
        EXPECT_EQ(text.find("Hush4711"), std::string::npos);
    }
}
