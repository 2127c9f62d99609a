// The VDI reader against qemu-img: images qemu-img writes read as the
// bytes qemu-img reads back from them; hostile headers and map entries
// patched into them fail the open or the read and name what is wrong; the
// map is loaded a page at a time; offsets past 4 GiB land right.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libvdi.h"
#include "log_capture.h"
#include "need_tool.h"
#include "qv_tmpdir.h"
#include "vdi_fixture.h"

using namespace vdifx;

namespace {

class VdiRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        QV_NEED_TOOL("qemu-img", "qemu-utils");
        ASSERT_TRUE(tmp.ok());
    }
    std::string path(const std::string &name) const { return tmp.path(name); }

    // A dynamic image of three 1 MiB blocks (the middle one zeros, so
    // qemu-img leaves it unallocated) and a tail.
    std::string small_image(const std::string &name)
    {
        const std::string raw = path(name + ".src");
        EXPECT_TRUE(write_all(raw, source("dzd", 5000, 7)));
        EXPECT_TRUE(to_vdi(raw, path(name)));
        return path(name);
    }

    qv_tmpdir tmp{"qv_vdi"};
};

struct image_closer {
    void operator()(vdi_image *img) const { vdi_close(img); }
};
using image_ptr = std::unique_ptr<vdi_image, image_closer>;

image_ptr open_image(const std::string &p, pl_err *err)
{
    return image_ptr(vdi_open(p.c_str(), OS_FILE_RDONLY, err));
}

// Reads the whole disk in pieces of step bytes (crossing block ends).
std::string read_whole(vdi_image *img, int64_t step)
{
    std::string out;
    std::string buf(static_cast<size_t>(step), '\0');
    for (int64_t at = 0; at < vdi_get_disk_size(img); at += step) {
        int64_t n = std::min(step, vdi_get_disk_size(img) - at);
        if (vdi_pread(img, buf.data(), n, at) != n) return "<read failed at " + std::to_string(at) + ">";
        out.append(buf.data(), static_cast<size_t>(n));
    }
    return out;
}

}  // namespace

TEST_F(VdiRead, ImagesReadAsQemuReadsThem)
{
    struct row {
        const char *name;
        const char *blocks;  // source layout (empty: qemu-img create)
        size_t tail;
        bool is_static;
        int free_block;      // a block qemu-img must have left unallocated, -1 none
    } rows[] = {
        {"dynamic", "dzhzd", 1000, false, 1},
        {"static", "dzhzd", 1000, true, -1},
        {"tail only", "", 1000, false, -1},
        {"odd blocks", "hd", 777, false, -1},
        {"empty", nullptr, 0, false, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string vdi = path("img.vdi"), raw = path("img.src");
        if (r.blocks) {
            ASSERT_TRUE(write_all(raw, source(r.blocks, r.tail, 11)));
            ASSERT_TRUE(to_vdi(raw, vdi, r.is_static));
        } else {
            ASSERT_TRUE(sh("qemu-img create -f vdi " + quote(vdi) + " 10M"));
        }
        const std::string want = qemu_raw(vdi, path("img.ref"));
        if (r.free_block >= 0) {
            ASSERT_EQ(get32(vdi, get32(vdi, OFF_MAP) + 4 * r.free_block), VDI_BLOCK_FREE);
        }

        pl_err err{};
        image_ptr img = open_image(vdi, &err);
        ASSERT_TRUE(img) << pl_err_msg(&err);
        EXPECT_EQ(vdi_get_disk_size(img.get()), static_cast<int64_t>(want.size()));
        EXPECT_TRUE(read_whole(img.get(), 777777) == want);
        EXPECT_TRUE(read_whole(img.get(), MiB) == want);

        // Sequential reads from the position, past the disk's end as zeros.
        ASSERT_EQ(vdi_seek(img.get(), 0, 0), 0);
        std::string seq(want.size() + 100, '\x55');
        ASSERT_EQ(vdi_read(img.get(), seq.data(), 100), 100);
        ASSERT_EQ(vdi_read(img.get(), seq.data() + 100, static_cast<int64_t>(want.size())),
                  static_cast<int64_t>(want.size()));
        EXPECT_TRUE(seq.compare(0, want.size(), want) == 0);
        EXPECT_EQ(seq.substr(want.size()), std::string(100, '\0'));
    }
}

TEST_F(VdiRead, SeekStaysInsideTheDisk)
{
    pl_err err{};
    image_ptr img = open_image(small_image("s.vdi"), &err);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    const int64_t size = vdi_get_disk_size(img.get());
    struct row {
        int64_t off;
        int whence;
        int64_t want;  // -1: refused, the position stays
        int64_t pos;   // the position after
    } rows[] = {
        {100, 0, 100, 100},          {50, 1, 150, 150},      {-150, 1, 0, 0},       {-1, 1, -1, 0},
        {size - 1, 0, size - 1, size - 1}, {1, 1, -1, size - 1}, {size, 0, -1, size - 1}, {-1, 2, size - 1, size - 1},
        {0, 2, -1, size - 1},        {-size, 2, 0, 0},       {INT64_MAX, 0, -1, 0}, {INT64_MIN, 2, -1, 0},
        {0, 3, -1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.off) + " whence " + std::to_string(r.whence));
        EXPECT_EQ(vdi_seek(img.get(), r.off, r.whence), r.want);
        EXPECT_EQ(img->position, r.pos);
    }
}

// Header values a reader of version 1.1 cannot trust. Each fails the
// open with -147 and names its field; qemu-img refuses several of them too.
TEST_F(VdiRead, HostileHeadersFailTheOpen)
{
    const std::string good = small_image("good.vdi");
    const int64_t fsize = size_of(good);
    const uint64_t blocks = get32(good, OFF_BLOCKS);
    struct row {
        const char *name;
        const char *field;
        int off;
        int width;
        uint64_t value;
        bool qemu_refuses;
    } rows[] = {
        {"block size 0", "[block size]", OFF_BLOCK_SIZE, 4, 0, true},
        {"disk above its blocks", "[disk size]", OFF_DISK_SIZE, 8, blocks * MiB + 512, true},
        {"map past the file", "[block map offset]", OFF_MAP, 4, static_cast<uint64_t>(fsize) - 4, false},
        {"map offset near 4 GiB", "[block map offset]", OFF_MAP, 4, 0xFFFFFE00, false},
        {"version 1.0", "[version]", OFF_VERSION, 4, 0x00010000, true},
        {"version 2.1", "[version]", OFF_VERSION, 4, 0x00020001, true},
        {"differencing image", "[image type]", OFF_TYPE, 4, 4, false},
        {"link uuid", "[link uuid]", OFF_UUID_LINK + 15, 1, 1, true},
        {"parent uuid", "[parent uuid]", OFF_UUID_PARENT, 1, 0x80, true},
        {"block extra data", "[block extra data]", OFF_BLOCK_EXTRA, 4, 512, false},
        // Offsets of allocated blocks past 2^63.
        {"allocated blocks past 2^63", "[data offset]", OFF_ALLOCATED, 4, 0xFFFFFFFF, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string bad = path("bad.vdi");
        ASSERT_TRUE(write_all(bad, read_all(good)));
        if (r.width == 1) {
            uint8_t v = static_cast<uint8_t>(r.value);
            ASSERT_TRUE(patch(bad, r.off, &v, 1));
        } else if (r.width == 4) {
            ASSERT_TRUE(put32(bad, r.off, static_cast<uint32_t>(r.value)));
        } else {
            ASSERT_TRUE(put64(bad, r.off, r.value));
        }
        if (strcmp(r.field, "[data offset]") == 0) {
            ASSERT_TRUE(put32(bad, OFF_BLOCK_SIZE, 0xFFFFFFFF));
        }
        if (r.qemu_refuses) {
            EXPECT_FALSE(sh("qemu-img info -f vdi " + quote(bad)));
        }

        log_capture cap;
        pl_err err{};
        EXPECT_FALSE(open_image(bad, &err));
        EXPECT_EQ(err.code, -147);
        EXPECT_STREQ(pl_err_msg(&err), "Invalid file head data.");
        EXPECT_TRUE(cap.contains(r.field)) << cap.text();
    }

    // Blocks reaching past 2^63 from the map's own count: 2^31 + 1 blocks
    // of 4 GiB - 1, with a map (8 GiB, sparse) that lies inside the file.
    const std::string wide = path("wide.vdi");
    ASSERT_TRUE(write_all(wide, read_all(good)));
    ASSERT_TRUE(put32(wide, OFF_BLOCKS, 0x80000001u) && put32(wide, OFF_BLOCK_SIZE, 0xFFFFFFFF));
    ASSERT_EQ(truncate(wide.c_str(), 512 + 4 * int64_t{0x80000001} + 4096), 0);
    log_capture cap;
    pl_err err{};
    EXPECT_FALSE(open_image(wide, &err));
    EXPECT_EQ(err.code, -147);
    EXPECT_TRUE(cap.contains("[data offset]")) << cap.text();
}

TEST_F(VdiRead, ShortFileOrWrongSignatureIsNoImage)
{
    const std::string good = small_image("good.vdi");
    const std::string head = read_all(good).substr(0, 512);
    struct row {
        const char *name;
        std::string bytes;
    } rows[] = {
        {"empty", ""},
        {"511 bytes", head.substr(0, 511)},
        {"signature", head.substr(0, 64) + std::string("\x7f\x10\xda\xbf", 4) + head.substr(68)},
        {"text only", std::string(4096, 'x')},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(write_all(path("x.vdi"), r.bytes));
        log_capture cap;
        pl_err err{};
        EXPECT_FALSE(open_image(path("x.vdi"), &err));
        EXPECT_EQ(err.code, -147);
        EXPECT_STREQ(pl_err_msg(&err), "Invalid file head data.");
        EXPECT_TRUE(cap.contains("Unexpected header size or the magic number has lost its magic.")) << cap.text();
    }
    pl_err err{};
    EXPECT_FALSE(open_image(path("missing.vdi"), &err));
    EXPECT_NE(err.code, 0);
    EXPECT_NE(std::string(pl_err_msg(&err)), "Success.");
}

// A discarded block reads as zeros, as qemu-img reads it; an entry that
// names no stored block fails the read that meets it, and only that read
// (qemu-img check reports the entries past the map's count too).
TEST_F(VdiRead, MapEntriesOutsideTheStoredBlocks)
{
    // Blocks: data, free, data, tail; stored as 0, -, 1, 2.
    const std::string vdi = small_image("m.vdi");
    const std::string want = qemu_raw(vdi, path("m.ref"));
    const int64_t map = get32(vdi, OFF_MAP);
    const uint32_t blocks = get32(vdi, OFF_BLOCKS), allocated = get32(vdi, OFF_ALLOCATED);
    ASSERT_EQ(blocks, 4u);
    ASSERT_EQ(allocated, 3u);

    ASSERT_TRUE(put32(vdi, map + 8, VDI_BLOCK_ZERO));
    std::string zeroed = want;
    zeroed.replace(2 * MiB, MiB, MiB, '\0');
    EXPECT_TRUE(qemu_raw(vdi, path("m.ref2")) == zeroed);
    pl_err err{};
    image_ptr img = open_image(vdi, &err);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    EXPECT_TRUE(read_whole(img.get(), MiB) == zeroed);

    struct row {
        uint32_t entry;
        bool qemu_reports;
    } rows[] = {{allocated, false}, {blocks, true}, {0x7FFFFFFF, true}, {0xFFFFFFFD, true}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.entry);
        ASSERT_TRUE(put32(vdi, map + 8, r.entry));
        if (r.qemu_reports) {
            EXPECT_FALSE(sh("qemu-img check -f vdi " + quote(vdi)));
        }
        image_ptr bad = open_image(vdi, &err);
        ASSERT_TRUE(bad) << pl_err_msg(&err);
        std::string buf(MiB, '\0');
        EXPECT_EQ(vdi_pread(bad.get(), buf.data(), MiB, 0), MiB);
        EXPECT_EQ(vdi_pread(bad.get(), buf.data(), MiB, 3 * MiB), MiB);
        log_capture cap;
        err = pl_err{};
        EXPECT_EQ(vdi_pread(bad.get(), buf.data(), 100, 2 * MiB + 10), -1);
        EXPECT_EQ(err.code, -147);
        EXPECT_STREQ(pl_err_msg(&err), "Invalid file head data.");
        EXPECT_TRUE(cap.contains("map entry " + std::to_string(r.entry))) << cap.text();
    }
}

// Data that ends inside its block (a cut file) reads as zeros from there.
TEST_F(VdiRead, BlockCutShortIsZeroPadded)
{
    const std::string raw = path("c.src"), vdi = path("c.vdi");
    const std::string data = random_text(2 * MiB, 5);
    ASSERT_TRUE(write_all(raw, data));
    ASSERT_TRUE(to_vdi(raw, vdi));
    const int64_t cut = get32(vdi, OFF_DATA) + MiB + 300000;
    ASSERT_EQ(truncate(vdi.c_str(), cut), 0);
    pl_err err{};
    image_ptr img = open_image(vdi, &err);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    std::string want = data;
    want.replace(MiB + 300000, std::string::npos, MiB - 300000, '\0');
    EXPECT_TRUE(read_whole(img.get(), 65536) == want);
}

// 5000 blocks of 1 MiB, one stored past 4 GiB in a sparse file: both
// stored blocks read right (qemu-img agrees), the free ones as zeros, and
// each read loads only the map page of its block.
TEST_F(VdiRead, LargeOffsetsAndTheLazyMap)
{
    big_image big;
    big.path = path("big.vdi");
    ASSERT_TRUE(make_big(big));
    struct stat st;
    ASSERT_EQ(stat(big.path.c_str(), &st), 0);
    ASSERT_GT(st.st_size, int64_t{4200} * MiB);
    ASSERT_LT(st.st_blocks * 512, 4 * MiB);
    for (auto [block, data] : {std::pair<int, const std::string *>{3072, &big.b3072}, {4999, &big.b4999}}) {
        // qemu-img dd counts the skipped blocks in its count.
        const std::string out = path("dd.out");
        ASSERT_TRUE(sh("qemu-img dd -f vdi -O raw bs=1M skip=" + std::to_string(block) +
                       " count=" + std::to_string(block + 1) + " if=" + quote(big.path) + " of=" + quote(out)));
        EXPECT_TRUE(read_all(out) == *data) << block;
    }

    pl_err err{};
    image_ptr img = open_image(big.path, &err);
    ASSERT_TRUE(img) << pl_err_msg(&err);
    EXPECT_EQ(vdi_get_disk_size(img.get()), BIG_BLOCKS * MiB);
    const size_t pages = (BIG_BLOCKS + 1023) / 1024;
    auto loaded = [&]() {
        std::string s;
        for (size_t p = 0; p < pages; p++) s += (img->loaded[p / 8] >> (p % 8) & 1) ? '1' : '0';
        return s;
    };
    EXPECT_EQ(loaded(), "00000");

    std::string buf(MiB, '\0');
    ASSERT_EQ(vdi_pread(img.get(), buf.data(), MiB, 3072 * MiB), MiB);
    EXPECT_TRUE(buf == big.b3072);
    EXPECT_EQ(loaded(), "00010");
    ASSERT_EQ(vdi_pread(img.get(), buf.data(), MiB, 4999 * MiB), MiB);
    EXPECT_TRUE(buf == big.b4999);
    EXPECT_EQ(loaded(), "00011");
    // Across the end of a stored block into a free one.
    ASSERT_EQ(vdi_pread(img.get(), buf.data(), MiB, 3072 * MiB + MiB / 2), MiB);
    EXPECT_TRUE(buf.compare(0, MiB / 2, big.b3072, MiB / 2, MiB / 2) == 0);
    EXPECT_EQ(buf.substr(MiB / 2), std::string(MiB / 2, '\0'));
    ASSERT_EQ(vdi_pread(img.get(), buf.data(), MiB, 10 * MiB), MiB);
    EXPECT_EQ(buf, std::string(MiB, '\0'));
    EXPECT_EQ(loaded(), "10011");
}
