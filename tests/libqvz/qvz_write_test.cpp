// Writing images through the library: the new image's bytes, the rules
// every block write keeps, the side file and the trailer, appending to a
// finished image, and the check that a writable open makes before it
// appends anything.
#include "qvz_lib_util.h"

namespace {

constexpr int64_t MiB = 1 << 20;

}  // namespace

using QvzWrite = qvz_test;

// One block of 1 MiB in a new image: the header, the framed block and a
// side file holding the GUID only (the first entry belongs to the block
// at 128 MiB, never to block 0).
TEST_F(QvzWrite, NewImageByteForByte)
{
    QVZ_NEED_ORACLE();
    const bytes data = qvz_lines(MiB);
    qvz_ptr img = open("a.qvz", QVZ_RW);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    EXPECT_EQ(qvz_is_new(img.get()), 1);
    EXPECT_EQ(qvz_block_len(img.get()), 0);
    ASSERT_EQ(qvz_set_block_len(img.get(), MiB), 0);
    ASSERT_EQ(qvz_pwrite(img.get(), 0, data.data(), MiB), MiB);
    ASSERT_EQ(qvz_close(img.release()), 0);

    const bytes f = tmp.get("a.qvz");
    ASSERT_GE(f.size(), 72u);
    EXPECT_EQ(f.substr(0, 4), "QVZ0");
    const std::string p = path("a.qvz");
    const struct {
        int64_t off;
        int width;
        uint64_t value;
    } fields[] = {
        {4, 2, 1}, {6, 2, 0}, {8, 4, 1}, {12, 4, 1048576}, {16, 4, 512}, {20, 4, 0},
        {24, 8, 1048576}, {32, 4, 134217728}, {36, 4, 0}, {40, 8, 0},
    };
    for (const auto &fl : fields) EXPECT_EQ(qvz_get(p, fl.off, fl.width), fl.value) << "header offset " << fl.off;
    const uint32_t zlen = static_cast<uint32_t>(qvz_get(p, 64, 4));
    ASSERT_GT(zlen, 0u);
    const size_t size = (zlen + 11) & ~3u;
    EXPECT_EQ(f.size(), 64 + size);
    EXPECT_EQ(qvz_get(p, static_cast<int64_t>(64 + size - 4), 4), zlen);
    EXPECT_EQ(f.substr(68 + zlen, size - 8 - zlen), bytes(size - 8 - zlen, '\0'));
    const bytes side = tmp.get("a.qvz_off");
    ASSERT_EQ(side.size(), 16u);
    EXPECT_EQ(side, f.substr(48, 16));
    EXPECT_NE(side, bytes(16, '\0'));

    const std::string sum = oracle_check("a.qvz");
    EXPECT_EQ(qvz_json_num(sum, "blocks"), 1);
    EXPECT_EQ(qvz_json_num(sum, "guid_ok"), 1);
    EXPECT_EQ(read_all("a.qvz"), data);
}

// Every block goes at the end and is at most one block long; a short
// block completes the image (its file_len is in the header at once) and
// every later write fails, while a sync still flushes and succeeds.
TEST_F(QvzWrite, BlockWriteRules)
{
    const bytes data = qvz_lines(3 * 65536);
    qvz_ptr img = open("r.qvz", QVZ_RW);
    ASSERT_TRUE(img);
    EXPECT_EQ(qvz_pwrite(img.get(), 0, data.data(), 100), -1) << "no block length yet";
    EXPECT_EQ(err.code, -2);
    EXPECT_EQ(qvz_set_block_len(img.get(), 0x8000000), -1);
    EXPECT_EQ(qvz_set_block_len(img.get(), -1), -1);
    ASSERT_EQ(qvz_set_block_len(img.get(), 65536), 0);
    EXPECT_EQ(qvz_pwrite(img.get(), 0, data.data(), 0), 0);
    ASSERT_EQ(qvz_pwrite(img.get(), 0, data.data(), 65536), 65536);
    EXPECT_EQ(qvz_set_block_len(img.get(), 4096), -1) << "fixed once a block is written";

    struct {
        const char *what;
        int64_t offset, len;
        int code;
    } refused[] = {
        {"behind the end", 0, 65536, -2},
        {"past the end", 2 * 65536, 65536, -2},
        {"longer than a block", 65536, 65537, -2},
    };
    for (const auto &r : refused) {
        SCOPED_TRACE(r.what);
        err = pl_err{};
        EXPECT_EQ(qvz_pwrite(img.get(), r.offset, data.data(), r.len), -1);
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(qvz_size(img.get()), 65536);
    }
    EXPECT_STREQ(qvz_set_offset(img.get(), 65537) == -1 ? pl_err_msg(&err) : "",
                 "Offset cannot be greater than file length");
    err = pl_err{};
    EXPECT_EQ(qvz_pwrite(img.get(), 0, data.data(), 10), -1);
    EXPECT_STREQ(pl_err_msg(&err), "Only supports tail write data");

    ASSERT_EQ(qvz_pwrite(img.get(), -1, data.data() + 65536, 1000), 1000);
    EXPECT_EQ(qvz_get(path("r.qvz"), 24, 8), 66536u) << "a short block writes file_len at once";
    EXPECT_EQ(qvz_pos_kind(img.get()), QVZ_KIND_FIXED);
    err = pl_err{};
    EXPECT_EQ(qvz_pwrite(img.get(), -1, data.data(), 65536), -1);
    EXPECT_EQ(err.code, -113);
    EXPECT_EQ(qvz_pwritez(img.get(), -1, data.data(), 100, 50), -1);
    EXPECT_EQ(err.code, -113);
    EXPECT_TRUE(qvz_sync(img.get()));
    ASSERT_EQ(qvz_close(img.release()), 0);
    EXPECT_EQ(read_all("r.qvz"), data.substr(0, 66536));

    img = open("r.qvz", QVZ_RW_APPEND);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    EXPECT_EQ(qvz_pos_kind(img.get()), QVZ_KIND_FIXED);
    EXPECT_EQ(qvz_set_block_len(img.get(), 4096), -1) << "not a new image";
    EXPECT_EQ(qvz_pwrite(img.get(), -1, data.data(), 10), -1);
    EXPECT_EQ(err.code, -113);
}

// Truncation takes only 0; the image then starts over as a new one.
TEST_F(QvzWrite, TruncateToZeroStartsOver)
{
    QVZ_NEED_ORACLE();
    const bytes a = qvz_lines(200000, 1), b = qvz_lines(150000, 2);
    qvz_ptr img = open("t.qvz", QVZ_RW);
    ASSERT_TRUE(img);
    ASSERT_EQ(qvz_set_block_len(img.get(), 65536), 0);
    for (int i = 0; i < 3; i++) ASSERT_EQ(qvz_pwrite(img.get(), -1, a.data() + i * 65536, 65536), 65536);
    EXPECT_FALSE(qvz_truncate(img.get(), 4096));
    EXPECT_EQ(err.code, -12);
    EXPECT_EQ(qvz_size(img.get()), 3 * 65536);
    ASSERT_TRUE(qvz_truncate(img.get(), 0));
    EXPECT_EQ(qvz_size(img.get()), 0);
    EXPECT_EQ(tmp.size("t.qvz"), 0);
    EXPECT_FALSE(tmp.exists("t.qvz_off"));
    for (size_t off = 0; off < b.size(); off += 65536) {
        int64_t n = std::min<int64_t>(65536, static_cast<int64_t>(b.size() - off));
        ASSERT_EQ(qvz_pwrite(img.get(), -1, b.data() + off, n), n);
    }
    ASSERT_EQ(qvz_woff_cache_write_to_file(img.get()), 0);
    ASSERT_EQ(qvz_close(img.release()), 0);
    oracle_check("t.qvz");
    EXPECT_EQ(read_all("t.qvz"), b);
}

// The finish: only an image with a block at the index step gets a
// trailer, holding exactly the offsets of the blocks at 128 MiB
// multiples; the side file is gone either way.
TEST_F(QvzWrite, FinishWritesTheTrailer)
{
    QVZ_NEED_ORACLE();
    bytes big(257 * MiB + 5, '\0');
    for (int64_t at : {int64_t{0}, 128 * MiB - 7, 200 * MiB, 257 * MiB}) memcpy(&big[static_cast<size_t>(at)], "marker", 5);
    const struct {
        const char *what;
        size_t size;
        int entries;
    } rows[] = {{"below one interval", 128 * MiB, 0}, {"two intervals and a short block", big.size(), 2}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        const bytes data = big.substr(0, r.size);
        ASSERT_EQ(write_image("f.qvz", data, MiB), 0);
        EXPECT_FALSE(tmp.exists("f.qvz_off"));
        const std::string sum = oracle_check("f.qvz");
        const std::vector<int64_t> want = qvz_json_list(sum, "expected_entries");
        EXPECT_EQ(static_cast<int>(want.size()), r.entries);
        if (r.entries == 0) {
            EXPECT_EQ(qvz_get(path("f.qvz"), 40, 8), 0u);
            EXPECT_EQ(qvz_json_num(sum, "trailer"), INT64_MIN);
        } else {
            EXPECT_EQ(qvz_json_list(sum, "trailer"), want);
            const uint64_t oc = qvz_get(path("f.qvz"), 40, 8);
            EXPECT_EQ(static_cast<int64_t>(oc) + 8 + 8 * r.entries, tmp.size("f.qvz"));
        }
        EXPECT_TRUE(read_all("f.qvz") == data);
    }
}

// A finished image opened to append keeps its trailer until a block comes:
// an open that writes nothing leaves the file as it was; blocks appended
// later first cut the file where the trailer began, the old entries go
// into the new side file, and the finish writes one trailer for both.
TEST_F(QvzWrite, AppendToAFinishedImage)
{
    QVZ_NEED_ORACLE();
    bytes data(300 * MiB, '\0');
    for (int64_t at = 0; at < 300 * MiB; at += 7 * MiB) memcpy(&data[static_cast<size_t>(at)], "seven", 5);
    ASSERT_EQ(write_image("g.qvz", data.substr(0, 130 * MiB), MiB), 0);
    const bytes first = tmp.get("g.qvz");
    EXPECT_EQ(qvz_json_list(oracle_check("g.qvz"), "trailer").size(), 1u);

    qvz_ptr img = open("g.qvz", QVZ_RW_APPEND);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    EXPECT_EQ(qvz_size(img.get()), 130 * MiB);
    EXPECT_TRUE(qvz_sync(img.get()));
    EXPECT_EQ(qvz_woff_cache_write_to_file(img.get()), 0);
    ASSERT_EQ(qvz_close(img.release()), 0);
    EXPECT_TRUE(tmp.get("g.qvz") == first);
    EXPECT_FALSE(tmp.exists("g.qvz_off"));

    img = open("g.qvz", QVZ_RW_APPEND);
    ASSERT_TRUE(img);
    err = pl_err{};
    EXPECT_EQ(qvz_pwrite(img.get(), 129 * MiB, data.data(), MiB), -1) << "not at the end";
    EXPECT_STREQ(pl_err_msg(&err), "Only supports tail write data");
    for (int64_t at = 130 * MiB; at < 300 * MiB; at += MiB)
        ASSERT_EQ(qvz_pwrite(img.get(), at, data.data() + at, MiB), MiB);
    ASSERT_EQ(qvz_woff_cache_write_to_file(img.get()), 0);
    ASSERT_EQ(qvz_close(img.release()), 0);
    const std::string sum = oracle_check("g.qvz");
    EXPECT_EQ(qvz_json_list(sum, "trailer").size(), 2u);
    EXPECT_EQ(qvz_json_list(sum, "trailer"), qvz_json_list(sum, "expected_entries"));
    EXPECT_TRUE(read_all("g.qvz") == data);
}

// A writer that died (exit without close) leaves blocks the header's
// file_len does not count: a writable open refuses the image with both
// offsets and changes nothing, while a finish that wrote its trailer but
// not the header's pointer to it is taken as finished.
TEST_F(QvzWrite, WritableOpenChecksTheBlocksEnd)
{
    QVZ_NEED_ORACLE();
    const bytes data = qvz_lines(5 * 65536);
    ASSERT_EQ(write_image("k.qvz", data, 65536, false), 0);
    const std::string p = path("k.qvz");
    ASSERT_TRUE(qvz_put(p, 24, 2 * 65536, 8));  // as the header stood before the last blocks
    const bytes before = tmp.get("k.qvz"), side_before = tmp.get("k.qvz_off");
    for (uint32_t flags : {QVZ_RW, QVZ_RW_APPEND}) {
        qvz_ptr img = open("k.qvz", flags);
        EXPECT_FALSE(img);
        EXPECT_EQ(err.code, -147);
        EXPECT_NE(std::string(pl_err_msg(&err)).find("file_len=131072"), std::string::npos) << pl_err_msg(&err);
        EXPECT_NE(std::string(pl_err_msg(&err)).find(std::to_string(before.size())), std::string::npos)
            << pl_err_msg(&err);
    }
    EXPECT_TRUE(tmp.get("k.qvz") == before);
    EXPECT_TRUE(tmp.get("k.qvz_off") == side_before);
    EXPECT_EQ(read_all("k.qvz"), data.substr(0, 2 * 65536)) << "a reader takes what file_len counts";

    // A block cut short by the death.
    ASSERT_TRUE(qvz_put(p, 24, 5 * 65536, 8));
    ASSERT_EQ(truncate(p.c_str(), static_cast<off_t>(before.size() - 10)), 0);
    EXPECT_FALSE(open("k.qvz", QVZ_RW_APPEND));
    EXPECT_EQ(err.code, -147);

    // The trailer is there, its pointer is not: a trailer by hand, with
    // an index interval of two blocks (entries for blocks 2 and 4).
    ASSERT_EQ(write_image("t.qvz", data, 65536, false), 0);
    const std::string t = path("t.qvz");
    ASSERT_TRUE(qvz_put(t, 32, 131072, 4));
    const std::string sum = oracle_check("t.qvz");
    const std::vector<int64_t> want = qvz_json_list(sum, "expected_entries");
    ASSERT_EQ(want.size(), 2u);
    const int64_t tail = tmp.size("t.qvz");
    {
        FILE *f = fopen(t.c_str(), "ab");
        ASSERT_TRUE(f);
        uint32_t w = 0x80000000u | 16;
        uint64_t e[2] = {static_cast<uint64_t>(want[0]), static_cast<uint64_t>(want[1])};
        fwrite(&w, 4, 1, f);
        fwrite(e, 8, 2, f);
        fwrite(&w, 4, 1, f);
        fclose(f);
    }
    qvz_ptr img = open("t.qvz", QVZ_RW_APPEND);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    EXPECT_EQ(qvz_woff_cache_write_to_file(img.get()), 0);
    img.reset();
    EXPECT_EQ(tmp.size("t.qvz"), tail + 24) << "nothing appended, the trailer stays";
    EXPECT_EQ(read_all("t.qvz"), data);
}
