// Copies into and out of compressed images with the real binary: round
// trips of a table of sizes and block sizes checked by the oracle, the
// trailer at the index points, jobs that read an image (hash, diff, byte
// count), whole blocks from every kind of input, and blocks packed on the
// pool giving the image one thread writes.
#include <sys/stat.h>

#include "qvz_util.h"

using namespace qvzt;

class QvzCopy : public image_test {};

// Every size against every block size: the oracle finds a valid image
// that decodes to the input, qvdd reads it back, and the side file has
// become the trailer where the image reaches an index point.
TEST_F(QvzCopy, RoundTrips)
{
    QVZ_NEED_ORACLE();
    struct bs_row {
        const char *bs;
        int64_t len;
        bool big;  // also 300 MiB
    } bss[] = {{"512", 512, false}, {"64k", 65536, true}, {"1M", MiB, true}, {"3M", 3 * MiB, true}};
    const bytes base = mixed(3 * MiB + 10, 1);
    int n = 0;
    for (const bs_row &b : bss) {
        std::vector<int64_t> sizes = {0, 1, b.len - 1, b.len, b.len + 1, 3 * MiB + 10};
        if (b.big) sizes.push_back(300 * MiB);
        for (int64_t size : sizes) {
            SCOPED_TRACE(std::string("bs=") + b.bs + " size=" + std::to_string(size));
            const std::string in = path("in" + std::to_string(n)), img = path("x" + std::to_string(n) + ".qvz");
            n++;
            if (size > static_cast<int64_t>(base.size())) {
                ASSERT_TRUE(sparse_input(in, size, 9));
            } else {
                ASSERT_TRUE(write_file(in, base.substr(0, static_cast<size_t>(size))));
            }
            run_result r = qvdd({"if=" + in, "of=" + img, std::string("bs=") + b.bs});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.err.find("out type=[qvz] size: 0 (0) offset: 0 sector_size: 512"), std::string::npos) << r.err;
            EXPECT_FALSE(file_exists(img + "_off"));
            if (size == 0) {
                EXPECT_EQ(file_size(img), 0) << "an empty input leaves an empty image";
                auto e = qvz_oracle({"check", img});
                EXPECT_EQ(e.status, 0) << e.err;
                EXPECT_EQ(qvz_json_num(e.out, "empty"), 1);
            } else {
                const std::string sum = check(img);
                EXPECT_EQ(qvz_json_num(sum, "block_len"), b.len);
                EXPECT_EQ(qvz_json_num(sum, "file_len"), size);
                const std::vector<int64_t> want = qvz_json_list(sum, "expected_entries");
                EXPECT_EQ(want.size(), size == 300 * MiB ? 2u : 0u);
                if (want.empty()) {
                    EXPECT_EQ(qvz_json_num(sum, "off_cache"), 0);
                } else {
                    EXPECT_EQ(qvz_json_list(sum, "trailer"), want);
                }
                decodes_to(img, in);
            }
            reads_back(img, in);
            r = qvdd({"if=" + img, "of=/dev/null", std::string("bs=") + b.bs});
            EXPECT_NE(r.err.find("in type=[qvz] size: " + std::to_string(size) + " "), std::string::npos) << r.err;
            unlink(in.c_str());
            unlink(img.c_str());
        }
    }
}

// With 3 MiB blocks the index interval is 126 MiB: an image of 1,261 MiB
// has 10 entries (capacity 11), opens read-only and reads its last
// blocks through the index.
TEST_F(QvzCopy, IndexOfThreeMiBBlocks)
{
    QVZ_NEED_ORACLE();
    const std::string in = path("in"), img = path("x.qvz");
    ASSERT_TRUE(sparse_input(in, 1261 * MiB, 4));
    ASSERT_TRUE(qvz_patch(in, 1261 * MiB - 100, "the end of it", 13));
    run_result r = qvdd({"if=" + in, "of=" + img, "bs=3M"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string sum = check(img);
    const std::vector<int64_t> want = qvz_json_list(sum, "expected_entries");
    EXPECT_EQ(want.size(), 10u);
    EXPECT_EQ(qvz_json_list(sum, "trailer"), want);
    const std::string tail = path("tail"), ref = path("ref");
    r = qvdd({"if=" + img, "of=" + tail, "bs=1M", "skip=1258"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = gnu_dd({"if=" + in, "of=" + ref, "bs=1M", "skip=1258"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(tail, ref));
    EXPECT_EQ(file_size(tail), 3 * MiB);
}

// Jobs that read an image see its data: digests as md5sum and sha256sum
// give them for the raw file, a diff against the raw file finds no
// difference, and the byte counts are those of the raw file.
TEST_F(QvzCopy, HashDiffAndCountReadTheData)
{
    const std::string raw = path("raw"), img = path("x.qvz");
    ASSERT_TRUE(write_file(raw, mixed(5 * MiB + 333, 2)));
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + img, "bs=1M"}).status, 0);
    run_result r = qvdd({"if=" + img, "hash_mode=md5,sha256"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("MD5: " + cmd_output("md5sum < " + q(raw)).substr(0, 32)), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("SHA256: " + sha256_of(raw)), std::string::npos) << r.out;
    for (const char *mode : {"bs", "bin"}) {
        r = qvdd({"if=" + img, "of=" + raw, std::string("diff_mode=") + mode});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("diff_same=[YES]"), std::string::npos) << mode << ": " << r.out;
    }
    run_result a = qvdd({"bcount_mode=u8", "if=" + img}), b = qvdd({"bcount_mode=u8", "if=" + raw});
    ASSERT_EQ(a.status, 0) << a.err;
    // The table, from its head to the last count.
    auto table = [](const std::string &err) {
        size_t at = err.find("Hex\tDec");
        size_t end = err.find("\nFF\t255");
        return at == std::string::npos || end == std::string::npos ? std::string("<no table>")
                                                                     : err.substr(at, err.find('\n', end + 1) - at);
    };
    EXPECT_EQ(table(a.err), table(b.err));
    EXPECT_NE(table(a.err), "<no table>") << a.err;
}

// An image gets whole blocks of obs from any input: a step longer than
// the blocks, a pipe's short reads, standard input, packing switched off
// and the stream cipher (the image holds the ciphertext). An existing
// image of another block length, and a block length the format does not
// take, fail at set-up and leave the image as it was.
TEST_F(QvzCopy, WholeBlocksFromEveryInput)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw"), ct = path("ct");
    ASSERT_TRUE(write_file(raw, mixed(5 * MiB + 4096 + 512, 3)));
    const std::string key = "0123456789abcdef0123456789abcdef";
    run_opts crypt{.env = {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", key}}};
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + ct, "bs=1M"}, crypt).status, 0);
    const struct {
        const char *what;
        std::vector<std::string> args;
        run_opts opts;
        int64_t block_len;
        std::string decoded;  // the bytes the image must hold
    } rows[] = {
        {"ibs=1M obs=64k", {"if=" + raw, "ibs=1M", "obs=64k"}, {}, 65536, raw},
        {"a pipe", {"bs=1M"}, {.stdin_path = raw, .pipe_stdin = true}, MiB, raw},
        {"standard input", {"bs=1M"}, {.stdin_path = raw}, MiB, raw},
        {"packing off", {"if=" + raw, "bs=1M", "disable_pack_transport=1"}, {}, MiB, raw},
        {"ibs=3000 obs=4096", {"if=" + raw, "ibs=3000", "obs=4096"}, {}, 4096, raw},
        {"the stream cipher", {"if=" + raw, "bs=1M"}, crypt, MiB, ct},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string img = path("w.qvz");
        unlink(img.c_str());
        std::vector<std::string> a = row.args;
        a.push_back("of=" + img);
        run_result r = qvdd(a, row.opts);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string sum = check(img);
        EXPECT_EQ(qvz_json_num(sum, "block_len"), row.block_len);
        decodes_to(img, row.decoded);
    }

    const std::string img = path("part.qvz");
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + img, "bs=1M", "count=2"}).status, 0);
    const std::string before = sha256_of(img);
    run_result r = qvdd({"if=" + raw, "of=" + img, "bs=64k", "conv=resume"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("block_len=1048576 obs=65536 error"), std::string::npos) << r.err;
    EXPECT_EQ(sha256_of(img), before);
    r = qvdd({"if=" + raw, "of=" + path("big.qvz"), "ibs=64k", "obs=128M"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("len=134217728 error: max=134217728"), std::string::npos) << r.err;
}

// A new image takes the input's sector size whether or not blocks are
// moved packed.
TEST_F(QvzCopy, SectorSizeOfTheInput)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw"), src = path("s.qvz");
    ASSERT_TRUE(write_file(raw, mixed(2 * MiB + 5, 4)));
    auto w = qvz_oracle({"write", raw, src, "--sector", "4096"});
    ASSERT_EQ(w.status, 0) << w.err;
    for (const char *extra : {"bs=1M", "disable_pack_transport=1"}) {
        SCOPED_TRACE(extra);
        const std::string img = path("o.qvz");
        unlink(img.c_str());
        run_result r = qvdd({"if=" + src, "of=" + img, "bs=1M", extra});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("in type=[qvz] size: 2097157 (2.0M) offset: 0 sector_size: 4096"), std::string::npos)
            << r.err;
        EXPECT_EQ(qvz_json_num(check(img), "sector_size"), 4096);
        decodes_to(img, raw);
    }
}

// Blocks written behind by the image's thread make the image a single
// thread makes, byte for byte after the GUID.
TEST_F(QvzCopy, PoolWritesTheOneThreadImage)
{
    const std::string raw = path("raw"), one = path("one.qvz"), many = path("many.qvz");
    ASSERT_TRUE(write_file(raw, mixed(40 * MiB + 1234, 5)));
    {
        one_cpu pin;
        ASSERT_EQ(qvdd({"if=" + raw, "of=" + one, "bs=1M"}).status, 0);
    }
    run_result r = qvdd({"if=" + raw, "of=" + many, "bs=1M"}, {.env = {{"QV_SH_DBG", "1"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) == 0 && CPU_COUNT(&mine) > 1) {
        EXPECT_NE(r.err.find("written behind"), std::string::npos) << r.err;
    }
    EXPECT_EQ(cmd_output("cmp -i 64 " + q(one) + " " + q(many) + " && echo same"), "same\n");
    EXPECT_EQ(file_size(one), file_size(many));
}

// A block that cannot be written stops the job: the image keeps the
// blocks before it, whole and counted, and reads back as that much of
// the input.
TEST_F(QvzCopy, FailedWriteLeavesTheBlocksBefore)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw"), img = path("x.qvz"), got = path("got"), want = path("want");
    ASSERT_TRUE(write_file(raw, mixed(30 * MiB, 6)));
    ASSERT_TRUE(write_file(img, ""));
    run_opts o{.faultinj = true};
    o.env = {{"QV_FI_PATH", img}, {"QV_FI_OPS", "write"}, {"QV_FI_RANGES", "3000000-3000001"}};
    run_result r = qvdd({"if=" + raw, "of=" + img, "bs=1M"}, o);
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("error"), std::string::npos) << r.err;
    const std::string sum = check(img);
    const int64_t len = qvz_json_num(sum, "file_len");
    EXPECT_GT(len, 0);
    EXPECT_LT(len, 30 * MiB);
    EXPECT_EQ(len % MiB, 0);
    ASSERT_EQ(gnu_dd({"if=" + raw, "of=" + want, "bs=1M", "count=" + std::to_string(len / MiB)}).status, 0);
    reads_back(img, want);
}

// oflag=file and iflag=file take a path ending in .qvz as a plain file.
TEST_F(QvzCopy, FileFlagsTakeThePathAsAFile)
{
    const std::string raw = path("raw"), img = path("x.qvz"), out = path("out");
    ASSERT_TRUE(write_file(raw, mixed(MiB + 7, 8)));
    run_result r = qvdd({"if=" + raw, "of=" + img, "bs=64k", "oflag=file"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("out type=[file]"), std::string::npos) << r.err;
    EXPECT_TRUE(same_bytes(img, raw));
    r = qvdd({"if=" + img, "of=" + out, "bs=64k", "iflag=file"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(out, raw));
    r = qvdd({"if=" + img, "of=" + out, "bs=64k"});
    EXPECT_EQ(r.status, 2) << "not an image: " << r.err;
}

// Images another writer made read back through qvdd: both byte orders,
// blocks stored unpacked, high-compression blocks, 3 MiB blocks, and an
// unfinished image with its side file.
TEST_F(QvzCopy, ReadsImagesOfAnotherWriter)
{
    QVZ_NEED_ORACLE();
    const std::string raw = path("raw");
    ASSERT_TRUE(write_file(raw, mixed(7 * MiB + 99, 9)));
    const std::vector<std::vector<std::string>> kinds = {
        {"--endian", "1"},
        {"--codec", "0", "--block-len", "65536"},
        {"--hc", "--endian", "1"},
        {"--block-len", "3145728"},
        {"--block-len", "65536", "--off-blksize", "131072", "--endian", "1"},
        {"--block-len", "65536", "--off-blksize", "131072", "--no-trailer", "--side"},
    };
    for (const auto &k : kinds) {
        std::string what;
        for (const auto &w : k) what += w + " ";
        SCOPED_TRACE(what);
        const std::string img = path("o.qvz");
        unlink((img + "_off").c_str());
        std::vector<std::string> a{"write", raw, img};
        a.insert(a.end(), k.begin(), k.end());
        auto w = qvz_oracle(a);
        ASSERT_EQ(w.status, 0) << w.err;
        reads_back(img, raw);
        reads_back(img, raw, {"bs=100000"});
        run_result r = qvdd({"if=" + img, "hash_mode=sha256"});
        EXPECT_NE(r.out.find("SHA256: " + sha256_of(raw)), std::string::npos) << r.out << r.err;
    }
}
