// Packed transport between compressed images with the real binary: the
// stored blocks move unchanged (those of another lz4 writer included),
// blocks that grew under lz4 and short last blocks too; copies that a
// packed move would get wrong run unpacked and move what a plain copy
// moves; no digest of packed bytes is printed as the data's.
#include "qvz_util.h"

using namespace qvzt;

namespace {

const run_opts dbg{.env = {{"QV_SH_DBG", "1"}}};

}  // namespace

class QvzPack : public image_test {
protected:
    // Header bytes before the GUID and everything after it are equal.
    bool same_image_but_guid(const std::string &a, const std::string &b)
    {
        const bytes x = read_file(a), y = read_file(b);
        return x.size() == y.size() && x.size() >= 64 && x.substr(0, 48) == y.substr(0, 48) &&
               x.substr(64) == y.substr(64);
    }
};

// The blocks of an image another writer packed in lz4's high-compression
// mode arrive byte for byte; with packing off the new image holds this
// program's own blocks, decoding to the same data.
TEST_F(QvzPack, StoredBlocksMoveUnchanged)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw"), hc = path("hc.qvz"), out = path("out.qvz"), own = path("own.qvz");
    ASSERT_TRUE(write_file(raw, mixed(4 * MiB + 10, 1)));
    auto w = qvz_oracle({"write", raw, hc, "--hc"});
    ASSERT_EQ(w.status, 0) << w.err;
    run_result r = qvdd({"if=" + hc, "of=" + out}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pack mode start..."), std::string::npos) << r.err;
    EXPECT_TRUE(same_image_but_guid(hc, out));
    decodes_to(out, raw);

    ASSERT_EQ(qvdd({"if=" + raw, "of=" + own, "bs=1M"}).status, 0);
    unlink(out.c_str());
    r = qvdd({"if=" + hc, "of=" + out, "bs=1M", "disable_pack_transport=1"}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("pack mode start"), std::string::npos) << r.err;
    EXPECT_TRUE(same_image_but_guid(own, out));
    EXPECT_FALSE(same_image_but_guid(hc, out));
    decodes_to(out, raw);
}

// Random data packs larger than its blocks (64 KiB to 65,794 bytes) and a
// last block of 10 bytes to 11: both move packed.
TEST_F(QvzPack, GrownAndShortBlocksMovePacked)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw"), a = path("a.qvz"), b = path("b.qvz");
    ASSERT_TRUE(write_file(raw, random_bytes(16 * 65536 + 10, 2)));
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + a, "bs=64k"}).status, 0);
    EXPECT_EQ(qvz_get(a, 64, 4), 65794u);
    run_result r = qvdd({"if=" + a, "of=" + b}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pack mode start..."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("16+1 records out"), std::string::npos) << r.err;
    EXPECT_TRUE(same_image_but_guid(a, b));
    check(b);
    decodes_to(b, raw);
}

// Copies that packed blocks would get wrong run unpacked and move what a
// plain copy moves: into an existing image of another block length,
// from a skip that is not whole blocks, and with a count that is not; a
// count of whole blocks still moves packed.
TEST_F(QvzPack, RuledOutCopiesMoveWhatAPlainCopyMoves)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw"), src = path("src.qvz");
    ASSERT_TRUE(write_file(raw, mixed(4 * MiB + 10, 3)));
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + src, "bs=1M"}).status, 0);
    const struct {
        const char *what;
        std::vector<std::string> args;   // beside if= and of=
        std::vector<std::string> plain;  // GNU dd's words for the same bytes, from the raw file
        int64_t existing_blocks;         // of 64 KiB, in the output before; 0: a new output
        bool packed;
        int64_t block_len;
    } rows[] = {
        {"into an image of 64 KiB blocks", {"bs=64k", "conv=resume"}, {"bs=64k"}, 16, false, 65536},
        {"skip of one 64 KiB block", {"bs=64k", "skip=1"}, {"bs=64k", "skip=1"}, 0, false, 65536},
        {"count of ten 64 KiB blocks", {"bs=64k", "count=10"}, {"bs=64k", "count=10"}, 0, false, 65536},
        {"count of 32 64 KiB blocks", {"bs=64k", "count=32"}, {"bs=64k", "count=32"}, 0, true, MiB},
        {"skip of one whole block", {"bs=1M", "skip=1"}, {"bs=1M", "skip=1"}, 0, true, MiB},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string out = path("out.qvz"), want = path("want");
        unlink(out.c_str());
        if (row.existing_blocks > 0) {
            const std::string count = "count=" + std::to_string(row.existing_blocks);
            ASSERT_EQ(qvdd({"if=" + raw, "of=" + out, "bs=64k", count}).status, 0);
        }
        std::vector<std::string> a{"if=" + src, "of=" + out};
        a.insert(a.end(), row.args.begin(), row.args.end());
        run_result r = qvdd(a, dbg);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("pack mode start") != std::string::npos, row.packed) << r.err;
        std::vector<std::string> g{"if=" + raw, "of=" + want};
        g.insert(g.end(), row.plain.begin(), row.plain.end());
        ASSERT_EQ(gnu_dd(g).status, 0);
        EXPECT_EQ(qvz_json_num(check(out), "block_len"), row.block_len);
        decodes_to(out, want);
    }
}

// Under packed transport the running digests of the data are dropped with
// a warning; without it they are the data's.
TEST_F(QvzPack, NoDigestOfPackedBytes)
{
    const std::string raw = path("raw"), src = path("src.qvz"), out = path("out.qvz");
    ASSERT_TRUE(write_file(raw, mixed(3 * MiB, 4)));
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + src, "bs=1M"}).status, 0);
    const struct {
        const char *status;
        const char *warning;
        const char *line;
        const char *tool;
    } rows[] = {
        {"status=md5", "Pack Mode not support calculating md5", "MD5: ", "md5sum"},
        {"status=sha1", "Pack Mode not support calculating sha1", "SHA1: ", "sha1sum"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.status);
        unlink(out.c_str());
        run_result r = qvdd({"if=" + src, "of=" + out, row.status}, dbg);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(row.warning), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find(row.line), std::string::npos) << r.out;
        unlink(out.c_str());
        r = qvdd({"if=" + src, "of=" + out, row.status, "bs=1M", "disable_pack_transport=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string sum = cmd_output(std::string(row.tool) + " < " + q(raw));
        EXPECT_NE(r.out.find(row.line + sum.substr(0, sum.find(' '))), std::string::npos) << r.out;
    }
}
