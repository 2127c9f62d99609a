// Reading images through the library: byte ranges against the raw data on
// images of both byte orders, both codecs, high-compression blocks and odd
// block lengths; packed reads; the index from the trailer and from the
// side file of an unfinished image; and a table of hostile images, each
// failing with its status (or read correctly) and never reading or sizing
// past what the file holds.
#include <functional>

#include "qvz_lib_util.h"

namespace {

constexpr int64_t MiB = 1 << 20;

struct range {
    int64_t off, len;
};

}  // namespace

class QvzRead : public qvz_test {
protected:
    // An image made by the oracle from data, with its write options.
    void oracle_image(const std::string &name, const bytes &data, const std::vector<std::string> &opts)
    {
        ASSERT_TRUE(tmp.put(name + ".raw", data));
        std::vector<std::string> a{"write", path(name + ".raw"), path(name)};
        a.insert(a.end(), opts.begin(), opts.end());
        auto r = qvz_oracle(a);
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Every range of the table, in an order that jumps back and forth,
    // against the raw bytes.
    void check_ranges(const std::string &name, const bytes &data)
    {
        const int64_t size = static_cast<int64_t>(data.size());
        qvz_ptr img = open(name, OS_FILE_RDONLY);
        ASSERT_TRUE(img) << pl_err_msg(&err);
        ASSERT_EQ(qvz_size(img.get()), size);
        const int64_t bl = qvz_block_len(img.get());
        const range ranges[] = {
            {0, 1}, {5, 100}, {1000, 5000}, {bl - 3, 10}, {bl / 2, 2 * bl}, {0, bl}, {bl, 2 * bl},
            {size - 10, 10}, {size - 10, 100}, {size - 5, 100}, {size, 1}, {size + bl, 10}, {7, size + 100},
            {(size / bl) * bl, bl}, {bl + 1, bl - 1}, {3, 0},
        };
        for (const range &r : ranges) {
            SCOPED_TRACE("offset " + std::to_string(r.off) + " length " + std::to_string(r.len));
            bytes want = r.off >= size ? "" : data.substr(static_cast<size_t>(r.off), static_cast<size_t>(r.len));
            bytes got(static_cast<size_t>(r.len), 'Z');
            int64_t n = qvz_pread(img.get(), r.off, got.data(), r.len);
            ASSERT_EQ(n, static_cast<int64_t>(want.size())) << pl_err_msg(&err);
            EXPECT_TRUE(got.substr(0, want.size()) == want);
        }
        // Offset -1 goes on where the last read ended.
        bytes a(100, '\0'), b(100, '\0');
        ASSERT_EQ(qvz_pread(img.get(), 20, a.data(), 100), 100);
        ASSERT_EQ(qvz_pread(img.get(), -1, b.data(), 100), 100);
        EXPECT_TRUE(b == data.substr(120, 100));
    }
};

TEST_F(QvzRead, RangesOnImagesOfEveryKind)
{
    QVZ_NEED_ORACLE();
    const bytes data = qvz_lines(3 * MiB + 10, 3);
    ASSERT_EQ(write_image("own.qvz", data, MiB), 0);
    check_ranges("own.qvz", data);
    const struct {
        const char *what;
        std::vector<std::string> opts;
    } kinds[] = {
        {"big-endian, high compression", {"--endian", "1", "--hc"}},
        {"codec none, 64 KiB blocks", {"--codec", "0", "--block-len", "65536"}},
        {"3 MiB blocks", {"--block-len", "3145728", "--hc"}},
        {"big-endian, an index point every two blocks", {"--endian", "1", "--block-len", "65536", "--off-blksize",
                                                         "131072"}},
        {"an interval that is not whole blocks", {"--block-len", "100000", "--off-blksize", "250000"}},
    };
    for (const auto &k : kinds) {
        SCOPED_TRACE(k.what);
        oracle_image("o.qvz", data, k.opts);
        check_ranges("o.qvz", data);
        EXPECT_TRUE(read_all("o.qvz") == data);
    }
}

// A packed read gives the block as stored, answers its unpacked length and
// leaves the position; it takes block offsets only and no more bytes than
// the room it is given.
TEST_F(QvzRead, PackedReads)
{
    const bytes data = qvz_lines(3 * MiB + 10, 4);
    ASSERT_EQ(write_image("p.qvz", data, MiB), 0);
    const bytes file = tmp.get("p.qvz");
    qvz_ptr img = open("p.qvz", OS_FILE_RDONLY);
    ASSERT_TRUE(img);
    bytes buf(2 * MiB, '\0');
    int64_t zlen = -1;
    ASSERT_EQ(qvz_preadz(img.get(), 0, buf.data(), 2 * MiB, &zlen), MiB);
    const int64_t z0 = static_cast<int64_t>(qvz_get(path("p.qvz"), 64, 4));
    EXPECT_EQ(zlen, z0);
    EXPECT_TRUE(buf.substr(0, static_cast<size_t>(z0)) == file.substr(68, static_cast<size_t>(z0)));
    EXPECT_EQ(qvz_position(img.get()), 0);

    err = pl_err{};
    EXPECT_EQ(qvz_preadz(img.get(), 1, buf.data(), 2 * MiB, &zlen), -1);
    EXPECT_EQ(err.code, -2);
    err = pl_err{};
    EXPECT_EQ(qvz_preadz(img.get(), MiB, buf.data(), 100, &zlen), -1) << "no room for the block";
    EXPECT_EQ(err.code, -148);
    EXPECT_EQ(qvz_preadz(img.get(), 3 * MiB, buf.data(), 2 * MiB, &zlen), 10);
    EXPECT_GT(zlen, 0);
    EXPECT_EQ(qvz_preadz(img.get(), 3 * MiB + 10, buf.data(), 2 * MiB, &zlen), 0);
    EXPECT_EQ(qvz_preadz(img.get(), 8 * MiB, buf.data(), 2 * MiB, &zlen), 0);
    EXPECT_EQ(qvz_preadz(img.get(), 2 * MiB, buf.data(), 0, &zlen), 0);
    // Packed again, the blocks make the same image.
    qvz_ptr out = open("q.qvz", QVZ_RW | OS_FILE_TRUNC);
    ASSERT_TRUE(out);
    ASSERT_EQ(qvz_set_block_len(out.get(), MiB), 0);
    for (int64_t at = 0; at < 4 * MiB; at += MiB) {
        int64_t n = qvz_preadz(img.get(), at, buf.data(), 2 * MiB, &zlen);
        ASSERT_GT(n, 0);
        ASSERT_EQ(qvz_pwritez(out.get(), at, buf.data(), n, zlen), n);
    }
    ASSERT_EQ(qvz_close(out.release()), 0);
    EXPECT_TRUE(tmp.get("q.qvz").substr(64) == file.substr(64));
}

// An unfinished image (no trailer) is read with the index its side file
// gives, and just as correctly by walking when the side file belongs to
// another image or is gone.
TEST_F(QvzRead, UnfinishedImageAndItsSideFile)
{
    bytes data(130 * MiB + 77, '\0');
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += 3 * MiB + 1)
        memcpy(&data[static_cast<size_t>(at)], "mark", 4);
    ASSERT_EQ(write_image("u.qvz", data, MiB, false), 0);
    ASSERT_EQ(tmp.size("u.qvz_off"), 24) << "one entry: the block at 128 MiB";
    const bytes side = tmp.get("u.qvz_off");
    const struct {
        const char *what;
        bytes side;  // empty: no side file
        bool loaded;
    } rows[] = {
        {"its own side file", side, true},
        {"another image's side file", bytes(16, 'x') + side.substr(16), false},
        {"no side file", "", false},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.side.empty()) {
            unlink(path("u.qvz_off").c_str());
        } else {
            ASSERT_TRUE(tmp.put("u.qvz_off", r.side));
        }
        log_capture logs;
        qvz_ptr img = open("u.qvz", OS_FILE_RDONLY);
        ASSERT_TRUE(img) << pl_err_msg(&err);
        EXPECT_EQ(logs.contains("off_cache_set_buf woff_wlen=8 ret=0"), r.loaded) << logs.text();
        for (int64_t at : {int64_t{129 * MiB + 5}, int64_t{3}, int64_t{130 * MiB}, int64_t{64 * MiB - 2}}) {
            bytes got(2 * MiB, '\0');
            int64_t want = std::min<int64_t>(2 * MiB, static_cast<int64_t>(data.size()) - at);
            ASSERT_EQ(qvz_pread(img.get(), at, got.data(), 2 * MiB), want) << pl_err_msg(&err);
            EXPECT_TRUE(got.substr(0, static_cast<size_t>(want)) == data.substr(static_cast<size_t>(at), static_cast<size_t>(want)));
        }
    }
}

// Hostile images: what each one answers, at the open or at a read of all
// its data, with the log line that explains it. No row may crash, read
// past a buffer or size one by the header's claims (AddressSanitizer).
TEST_F(QvzRead, HostileImages)
{
    QVZ_NEED_ORACLE();
    const int64_t bl = 65536;
    const bytes small = qvz_lines(3 * bl + 10, 5);  // 4 blocks, no trailer
    const bytes ten = qvz_lines(10 * bl, 6);        // a trailer of 4 entries: blocks 2, 4, 6, 8
    ASSERT_EQ(write_image("small.ref", small, bl), 0);
    oracle_image("ten.ref", ten, {"--block-len", "65536", "--off-blksize", "131072"});
    const int64_t ten_oc = static_cast<int64_t>(qvz_get(path("ten.ref"), 40, 8));
    ASSERT_GT(ten_oc, 0);
    const int64_t b1 = 64 + ((qvz_get(path("small.ref"), 64, 4) + 11) & ~3ull);  // block 1 of small
    const int64_t small_size = tmp.size("small.ref");
    const uint32_t top = 0x80000000u;

    using mutate = std::function<void(const std::string &)>;
    auto put = [](int64_t off, uint64_t v, int w) { return [=](const std::string &p) { qvz_put(p, off, v, w); }; };
    auto cut = [](int64_t size) { return [=](const std::string &p) { ASSERT_EQ(truncate(p.c_str(), size), 0); }; };
    auto both_words = [&](uint32_t w) {
        return [=, this](const std::string &p) {
            qvz_put(p, ten_oc, w, 4);
            qvz_put(p, tmp.size("x.qvz") - 4, w, 4);
        };
    };
    auto entry = [&](int j, uint64_t v) { return put(ten_oc + 4 + 8 * (j - 1), v, 8); };
    const uint64_t e1 = qvz_get(path("ten.ref"), ten_oc + 4, 8), e2 = qvz_get(path("ten.ref"), ten_oc + 12, 8);
    struct row {
        const char *what;
        const char *base;
        mutate change;
        int open;          // status of the open, 0 when it opens
        int read;          // status of reading all data, 0 when it reads the data as it was
        const char *log;   // a line the case logs, or ""
    } rows[] = {
        {"bad magic", "small", put(0, 'X', 1), -3, 0, ""},
        {"block_len 0", "small", put(12, 0, 4), -147, 0, "block_len=0 error"},
        {"block_len 2^30 + 1", "small", put(12, (1u << 30) + 1, 4), -147, 0, "block_len=1073741825 error"},
        {"negative file_len", "small", put(24, ~0ull, 8), -147, 0, "file_len=-1 < 0 error"},
        {"negative off_cache", "small", put(40, ~0ull, 8), -147, 0, "off_cache=-1 < 0 error"},
        {"off_cache past the end", "small", put(40, static_cast<uint64_t>(small_size) + 100, 8), 0, 0,
         "off_cache="},
        {"trailer words unequal", "ten", put(ten_oc, top | 40, 4), -8, 0, "off_cache tlen=80000028 != tlen1=80000020"},
        {"trailer word without its top bit", "ten", both_words(32), -8, 0, "off cache len data error"},
        {"trailer of 4 bytes", "ten", both_words(top | 4), -8, 0, "tlen=4 off cache len data error2"},
        {"trailer of 104857608 bytes", "ten", both_words(top | 104857608u), -8, 0, "off cache len data error2"},
        {"trailer not ending the file", "ten", both_words(top | 24), -8, 0, "off cache len data error3"},
        {"more entries than the index holds", "ten", put(24, 3 * 65536, 8), -8, 0, "last_idx=5 max_idx=2"},
        {"an entry not a multiple of 4", "ten", entry(1, e1 + 2), -8, 0, ""},
        {"entries not rising", "ten", [&](const std::string &p) { entry(1, e2)(p); entry(2, e1)(p); }, -8, 0, ""},
        {"an entry at the trailer", "ten", entry(4, static_cast<uint64_t>(ten_oc)), -8, 0, ""},
        {"an entry inside the header", "ten", entry(1, 60), -8, 0, ""},
        {"interval below block_len, with a trailer", "ten", put(32, 1000, 4), 0, 0, ""},
        {"interval below block_len", "small", put(32, 1000, 4), 0, 0, ""},
        {"file_len far beyond the blocks", "small", put(24, 1ull << 40, 8), -147, 0, "the file holds at most"},
        {"file_len beyond what the blocks hold", "small", put(24, 10000 * 65536ull, 8), -147, 0, ""},
        {"block of length 0", "small", put(b1, 0, 4), 0, -250, "zlen==0 bad block"},
        {"block cut short", "small", cut(small_size - 12), 0, -250, ""},
        {"damaged lz4 data", "small", put(b1 + 4, ~0ull, 8), 0, -250, ""},
        {"a block that unpacks to another length", "small", put(24, 3 * 65536 + 20, 8), 0, -250, "unpacked to 10, not 20"},
        {"a block missing at the end of the file", "ten",
         [&](const std::string &p) {
             put(40, 0, 8)(p);
             put(24, 11 * 65536, 8)(p);
             cut(ten_oc)(p);
         },
         0, -250, "pread ret=0"},
        {"a block missing at the trailer", "ten", put(24, 11 * 65536, 8), 0, -250, "last_file_off"},
        {"zlen above twice block_len", "small", put(b1, 2 * 65536 + 1, 4), 0, -148, "baby_error"},
        {"unknown pack_type", "small", put(8, 7, 4), 0, -2, "zcomp_open_ex pack_type=7 failed"},
        {"block_len 2^30 in a small file", "small", put(12, 1u << 30, 4), 0, -250, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string base = std::string(r.base) + ".ref";
        const bytes &data = std::string(r.base) == "small" ? small : ten;
        ASSERT_TRUE(tmp.put("x.qvz", tmp.get(base)));
        unlink(path("x.qvz_off").c_str());
        r.change(path("x.qvz"));
        log_capture logs;
        int code = 0;
        bytes got = read_all("x.qvz", &code);
        const int want = r.open != 0 ? r.open : r.read;
        EXPECT_EQ(code, want) << got.substr(0, 200);
        EXPECT_TRUE(want != 0 || got == data);
        EXPECT_TRUE(!*r.log || logs.contains(r.log)) << r.log << " not in:\n" << logs.text();
        const struct {
            int code;
            const char *text;
        } texts[] = {{-3, "Invalid magic or cookie."}, {-148, "Invalid file baby data."}, {-250, "Device i/o error."}};
        for (const auto &t : texts) {
            if (want == t.code) {
                EXPECT_STREQ(pl_err_msg(&err), t.text);
            }
        }
    }
    for (int64_t n = 1; n < 64; n++) {
        ASSERT_TRUE(tmp.put("x.qvz", tmp.get("small.ref").substr(0, static_cast<size_t>(n))));
        EXPECT_FALSE(open("x.qvz", OS_FILE_RDONLY)) << n;
        EXPECT_EQ(err.code, -147) << n;
    }
}

// A side file with more entries than the image's data can have is not
// loaded, nor read: reads walk.
TEST_F(QvzRead, SideFileLargerThanTheIndex)
{
    const bytes data = qvz_lines(4 * 65536, 9);
    ASSERT_EQ(write_image("s.qvz", data, 65536, false), 0);
    bytes side = tmp.get("s.qvz_off");
    ASSERT_EQ(side.size(), 16u);
    for (int i = 0; i < 100; i++) side += bytes("\x40\0\0\0\0\0\0\0", 8);
    ASSERT_TRUE(tmp.put("s.qvz_off", side));
    log_capture logs;
    EXPECT_TRUE(read_all("s.qvz") == data);
    EXPECT_TRUE(logs.contains("more than 0 bytes of entries")) << logs.text();
}
