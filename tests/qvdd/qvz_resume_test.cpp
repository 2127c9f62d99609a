// Stopping, resuming and failing copies into compressed images with the
// real binary: a stopped copy leaves an image that reads back as what it
// holds and resumes to the whole input with one trailer; a finished image
// takes more blocks after a cut at its index; writes elsewhere than the
// end, a writer killed mid-copy and damaged input images fail clearly.
#include <signal.h>

#include "crypt_oracle.h"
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

// Resumes of an image, counted or not, with the engine's stream cipher or
// without, go on at the image's size or find nothing to copy; where the
// cipher would have to start a data unit inside one the stopped run
// enciphered whole (the image ends inside a 512-byte unit), the resume or
// retry fails at once. A failed run leaves the image as it was, and what
// the image holds at the end decodes (oracle) to the input's first bytes,
// or to their ciphertext (checked against OpenSSL).
TEST_F(QvzResume, ResumesGoOnAtTheImagesSize)
{
    QVZ_NEED_ORACLE();
    CRYPT_NEED_ORACLE();
    const std::string key = "qvz resume key";
    const std::string src = path("src");
    const bytes data = random_bytes(3000000, 31);  // not whole MiB, not whole units
    ASSERT_TRUE(write_file(src, data));
    struct run {
        std::vector<std::string> args;
        int status;
        const char *text;      // in the messages; "" for none
        int64_t fault_at = -1;  // a read that times out once, or -1
    };
    struct row {
        const char *name;
        bool cipher;
        std::vector<run> runs;
        int64_t size;  // the image's data at the end
        int64_t same;  // its first bytes that decode to the input's
    } rows[] = {
        {"finished, counted",
         false,
         {{{"bs=1M"}, 0, ""},
          {{"bs=1M", "count=20", "conv=resume"}, 7, "error: no data to copy"},
          {{"bs=1M", "conv=resume"}, 7, "error: no data to copy"}},
         3000000, 3000000},
        {"cut by a count, counted in other steps",
         false,
         {{{"bs=1M", "count=1"}, 0, ""},
          {{"ibs=768k", "obs=1M", "count=3", "conv=resume"}, 0, "offset: 1048576 "},
          {{"ibs=768k", "obs=1M", "count=3", "conv=resume"}, 7, "error: no data to copy"}},
         3 * 786432, 3 * 786432},
        {"cut by a count, counted past the end",
         false,
         {{{"bs=1M", "count=1"}, 0, ""}, {{"ibs=768k", "obs=1M", "count=40", "conv=resume"}, 0, "offset: 1048576 "}},
         3000000, 3000000},
        {"retried read, steps shorter than blocks",
         false,
         {{{"ibs=64k", "obs=1M", "retry_delay_seconds=1"}, 0, "error: Timeout.", 1500000}},
         3000000, 3000000},
        {"cipher, inside a unit",
         true,
         {{{"bs=1000", "count=7"}, 0, ""},
          {{"bs=1000", "count=20", "conv=resume"}, 1, "size=7000 error: the output ends inside a unit of the cipher"},
          {{"bs=1000", "conv=resume"}, 1, "size=7000 error: the output ends inside a unit of the cipher"},
          {{"bs=1000", "count=7", "conv=resume"}, 7, "error: no data to copy"}},
         7000, 7000},
        {"cipher, on a unit",
         true,
         {{{"bs=1000", "count=64"}, 0, ""},
          {{"bs=1000", "count=128", "conv=resume"}, 0, "offset: 64000 "},
          {{"bs=1000", "conv=resume"}, 0, "offset: 128000 "},
          {{"bs=1000", "conv=resume"}, 7, "error: no data to copy"},
          {{"bs=1000", "count=5000", "conv=resume"}, 7, "error: no data to copy"}},
         3000000, 3000000},
        {"cipher, retried read inside a unit",
         true,
         {{{"bs=1000", "retry_delay_seconds=1"}, 1, "size=289000 error: the output ends inside a unit of the cipher",
           290000}},
         289000, 288768},
    };
    bytes key32 = key;
    key32.resize(32, '\0');
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        unlink(img.c_str());
        for (const run &u : r.runs) {
            std::vector<std::string> a{"if=" + src, "of=" + img};
            a.insert(a.end(), u.args.begin(), u.args.end());
            SCOPED_TRACE(a.back());
            run_opts o;
            if (r.cipher) o.env = {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", key}};
            if (u.fault_at >= 0) {
                o.faultinj = true;
                o.env.insert({{"QV_FI_PATH", src},
                              {"QV_FI_RANGES", std::to_string(u.fault_at) + "-" + std::to_string(u.fault_at + 1)},
                              {"QV_FI_ERRNO", std::to_string(ETIMEDOUT)},
                              {"QV_FI_COUNT", "1"}});
            }
            const std::string before = file_exists(img) ? sha256_of(img) : "";
            const bool side = file_exists(img + "_off");
            run_result q = qvdd(a, o);
            EXPECT_EQ(q.status, u.status) << q.err;
            EXPECT_NE(q.err.find(u.text), std::string::npos) << q.err;
            EXPECT_EQ(q.err.find("Only supports tail write data"), std::string::npos) << q.err;
            if (u.status == 7 || (u.status == 1 && u.fault_at < 0)) {
                EXPECT_EQ(sha256_of(img), before);
                EXPECT_EQ(file_exists(img + "_off"), side);
            }
        }
        check(img);
        const std::string dec = img + ".decoded";
        ASSERT_EQ(qvz_oracle({"decode", img, dec}).status, 0);
        const bytes stored = read_file(dec);
        EXPECT_EQ(static_cast<int64_t>(stored.size()), r.size);
        const bytes plain = r.cipher ? crypt_oracle::decrypt(key32, stored, 0, 512) : stored;
        const size_t same = static_cast<size_t>(r.same);
        EXPECT_TRUE(plain.substr(0, same) == data.substr(0, same));
        reads_back(img, dec);
        unlink(dec.c_str());
    }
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
