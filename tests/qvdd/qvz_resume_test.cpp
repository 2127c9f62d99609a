// Stopping, resuming and failing copies into compressed images with the
// real binary: a stopped copy leaves an image that reads back as what it
// holds and resumes to the whole input with one trailer; a finished image
// takes more blocks after a cut at its index; writes elsewhere than the
// end, a writer killed mid-copy and damaged input images fail clearly.
#include <signal.h>

#include "qvz_util.h"

using namespace qvzt;

namespace {

// Waits until the file at path holds at least n bytes, or the job ends.
bool wait_size(job &j, const std::string &path, int64_t n)
{
    for (int i = 0; i < 6000; i++) {
        if (file_size(path) >= n) return true;
        if (!j.alive()) return false;
        usleep(10000);
    }
    return false;
}

// Starts a copy of in into img whose input reads are slowed down.
bool start_slow(job &j, const std::string &in, const std::string &img)
{
    run_opts o{.faultinj = true};
    o.env = {{"QV_FI_PATH", in}, {"QV_FI_DELAY_US", "3000"}};
    return start(j, QVDD_BIN, {"if=" + in, "of=" + img, "bs=1M"}, o);
}

}  // namespace

class QvzResume : public image_test {
protected:
    void SetUp() override
    {
        image_test::SetUp();
        in = path("in");
        img = path("x.qvz");
        ASSERT_TRUE(sparse_input(in, 300 * MiB, 5));
    }
    // The first n bytes of the input, as GNU dd copies them.
    std::string head(int64_t n)
    {
        const std::string h = path("head");
        EXPECT_EQ(n % MiB, 0);
        EXPECT_EQ(gnu_dd({"if=" + in, "of=" + h, "bs=1M", "count=" + std::to_string(n / MiB)}).status, 0);
        return h;
    }
    std::string in, img;
};

// SIGINT once the side file holds its first entry: exit 8, an unfinished
// image that reads back as the input's first file_len bytes; conv=resume
// completes it, and its trailer holds the entries of both runs.
TEST_F(QvzResume, StoppedCopyResumes)
{
    QVZ_NEED_ORACLE();
    job j;
    ASSERT_TRUE(start_slow(j, in, img));
    ASSERT_TRUE(wait_size(j, img + "_off", 24)) << j.err_text();
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 8) << j.err_text();
    std::string sum = check(img);
    const int64_t len = qvz_json_num(sum, "file_len");
    EXPECT_GT(len, 128 * MiB);
    EXPECT_LT(len, 300 * MiB);
    EXPECT_EQ(qvz_json_num(sum, "off_cache"), 0);
    EXPECT_EQ(qvz_json_list(sum, "entries").size(), 1u);
    const std::string h = head(len);
    decodes_to(img, h);
    reads_back(img, h);

    run_result r = qvdd({"if=" + in, "of=" + img, "bs=1M", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(file_exists(img + "_off"));
    sum = check(img);
    EXPECT_EQ(qvz_json_num(sum, "file_len"), 300 * MiB);
    EXPECT_EQ(qvz_json_list(sum, "trailer").size(), 2u);
    decodes_to(img, in);
}

// A finished image resumed: an open that writes nothing leaves it as it
// was; the rest of the input goes after a cut at its index, and one
// trailer at the end covers both runs.
TEST_F(QvzResume, FinishedImageTakesMoreBlocks)
{
    QVZ_NEED_ORACLE();
    ASSERT_EQ(qvdd({"if=" + in, "of=" + img, "bs=1M", "count=256"}).status, 0);
    std::string sum = check(img);
    EXPECT_EQ(qvz_json_list(sum, "trailer").size(), 1u);
    const std::string before = sha256_of(img);
    run_result r = qvdd({"if=" + in, "of=" + img, "bs=1M", "count=256", "conv=resume"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_EQ(sha256_of(img), before);
    EXPECT_FALSE(file_exists(img + "_off"));

    r = qvdd({"if=" + in, "of=" + img, "bs=1M", "conv=resume"});
    ASSERT_EQ(r.status, 0) << r.err;
    sum = check(img);
    EXPECT_EQ(qvz_json_list(sum, "trailer").size(), 2u);
    decodes_to(img, in);
}

// An image takes blocks at its end only: a seek truncates first, which the
// image refuses (also at its end); with conv=notrunc a write elsewhere
// than the end is refused. Either way the image is as it was.
TEST_F(QvzResume, SeekOntoAnImage)
{
    const std::string raw = path("raw");
    ASSERT_TRUE(write_file(raw, mixed(4 * MiB, 6)));
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + img, "bs=1M"}).status, 0);
    const std::string before = sha256_of(img);
    const struct {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"seek=2"}, "truncate ["},
        {{"seek=4"}, "truncate ["},
        {{"seek=2", "conv=notrunc"}, "Only supports tail write data"},
        {{"seek=5", "conv=notrunc"}, "Only supports tail write data"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : ""));
        std::vector<std::string> a{"if=" + raw, "of=" + img, "bs=1M"};
        a.insert(a.end(), row.args.begin(), row.args.end());
        run_result r = qvdd(a);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(sha256_of(img), before);
        EXPECT_FALSE(file_exists(img + "_off"));
    }
}

// A read that times out once is retried: the image has every block once,
// in order, and no zeros in place of data. A sync after every write, a
// short last block included, succeeds.
TEST_F(QvzResume, RetriedReadAndSyncedWrites)
{
    QVZ_NEED_ORACLE();
    run_opts o{.faultinj = true};
    o.env = {{"QV_FI_PATH", in}, {"QV_FI_RANGES", "150000000-150000001"}, {"QV_FI_ERRNO", "110"},
             {"QV_FI_COUNT", "1"}, {"QV_SH_DBG", "1"}};
    run_result r = qvdd({"if=" + in, "of=" + img, "bs=1M", "retry_delay_seconds=1"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("retry 1 in"), std::string::npos) << r.err;
    check(img);
    decodes_to(img, in);

    const std::string raw = path("raw"), synced = path("s.qvz");
    ASSERT_TRUE(write_file(raw, mixed(3 * MiB + 10, 7)));
    r = qvdd({"if=" + raw, "of=" + synced, "bs=1M", "conv=fsync"});
    EXPECT_EQ(r.status, 0) << r.err;
    decodes_to(synced, raw);
}

// A writer killed mid-copy leaves blocks its header does not count:
// conv=resume fails with both offsets and changes neither the image nor
// its side file.
TEST_F(QvzResume, KilledWriterDoesNotResume)
{
    job j;
    ASSERT_TRUE(start_slow(j, in, img));
    ASSERT_TRUE(wait_size(j, img + "_off", 24)) << j.err_text();
    kill(j.pid, SIGKILL);
    ASSERT_TRUE(j.wait());
    const std::string image = sha256_of(img), side = sha256_of(img + "_off");
    run_result r = qvdd({"if=" + in, "of=" + img, "bs=1M", "conv=resume"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("the blocks it counts end at"), std::string::npos) << r.err;
    EXPECT_EQ(sha256_of(img), image);
    EXPECT_EQ(sha256_of(img + "_off"), side);
}

// Damaged input images through the engine: an open failure exits 2; a
// damaged block is zero-filled and the copy goes on to exit 0; a length
// word beyond twice the block length is a read error.
TEST_F(QvzResume, DamagedInputImages)
{
    const std::string raw = path("raw"), src = path("src.qvz"), out = path("out");
    ASSERT_TRUE(write_file(raw, mixed(4 * MiB, 8)));
    ASSERT_EQ(qvdd({"if=" + raw, "of=" + src, "bs=1M"}).status, 0);
    const bytes good = read_file(src);
    const int64_t b1 = 64 + ((qvz_get(src, 64, 4) + 11) & ~3ull);

    ASSERT_TRUE(qvz_put(src, 0, 'X', 1));
    run_result r = qvdd({"if=" + src, "of=" + out, "bs=1M"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("open [" + src + "] error: Invalid magic or cookie."), std::string::npos) << r.err;

    // lz4 blocks carry no check of their own: all zeros unpack to far
    // less than a block, if at all.
    bytes zeroed = good;
    const size_t z1 = static_cast<size_t>(qvz_get(src, b1, 4));
    zeroed.replace(static_cast<size_t>(b1) + 4, z1, bytes(z1, '\0'));
    ASSERT_TRUE(write_file(src, zeroed));
    r = qvdd({"if=" + src, "of=" + out, "bs=1M"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("offset=1048576 bs=1048576 errno=-250 error: Device i/o error."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("bad_bytes: 1048576 (1.0M), "), std::string::npos) << r.err;
    bytes want = read_file(raw);
    want.replace(MiB, MiB, bytes(MiB, '\0'));
    EXPECT_TRUE(read_file(out) == want);

    ASSERT_TRUE(write_file(src, good.substr(0, static_cast<size_t>(b1))));
    r = qvdd({"if=" + src, "of=" + out, "bs=1M"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_size(out), 4 * MiB) << "the blocks missing are zeros, not the end";
    EXPECT_NE(r.err.find("bad_bytes: 3145728 (3.0M), "), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == read_file(raw).substr(0, MiB) + bytes(3 * MiB, '\0'));

    ASSERT_TRUE(write_file(src, good));
    ASSERT_TRUE(qvz_put(src, b1, 2 * MiB + 4, 4));
    r = qvdd({"if=" + src, "of=" + out, "bs=1M", "retry_open=0", "retry_delay_seconds=0"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("errno=-148 error: Invalid file baby data."), std::string::npos) << r.err;
}
