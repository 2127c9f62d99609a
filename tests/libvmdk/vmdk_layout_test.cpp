// The file the writer makes, read back by the independent Python reader:
// header, descriptor, directory and tables, grain records and the end
// marker, for a table of image sizes at deflate levels 0 and 6; the
// cylinder count of the descriptor; and the same file for any number of
// deflate workers.
#include "vmdk_test_util.h"

namespace {

using VmdkLayout = vmdk_test;

uint64_t div_up(uint64_t a, uint64_t b)
{
    return (a + b - 1) / b;
}

// The descriptor as the format gives it, with the ids read from the text.
std::string expected_desc(const std::string &cid, const std::string &ids, uint64_t capacity, const std::string &name,
                          uint32_t cyl)
{
    return "# Disk DescriptorFile\nversion=1\nencoding=\"UTF-8\"\nCID=" + cid +
           "\nparentCID=ffffffff\ncreateType=\"streamOptimized\"\n\n# Extent description\nRW " +
           std::to_string(capacity) + " SPARSE \"" + name +
           "\"\n\n# The Disk Data Base\n#DDB\n\nddb.longContentID = \"" + ids + cid +
           "\"\nddb.virtualHWVersion = \"4\"\nddb.geometry.cylinders = \"" + std::to_string(cyl) +
           "\"\nddb.geometry.heads = \"255\"\nddb.geometry.sectors = \"63\"\nddb.adapterType = \"lsilogic\"\n"
           "ddb.toolsInstallType = \"4\"\nddb.toolsVersion = \"2147483647\"";
}

// The n lower-case hex digits after the first tag in text; empty when
// they are not there. at gets where they start.
std::string hex_after(const std::string &text, const std::string &tag, size_t n, size_t *at = nullptr)
{
    size_t p = text.find(tag);
    if (p == std::string::npos || p + tag.size() + n > text.size()) return "";
    std::string h = text.substr(p + tag.size(), n);
    if (h.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
    if (at) *at = p + tag.size();
    return h;
}

// Checks the descriptor text against the format.
void check_desc(const std::string &text, uint64_t capacity, const std::string &name)
{
    std::string cid = hex_after(text, "\nCID=", 8), ids = hex_after(text, "longContentID = \"", 32);
    ASSERT_EQ(cid.size(), 8u) << text;
    ASSERT_EQ(ids.size(), 32u) << text;
    EXPECT_NE(cid, "ffffffff");
    EXPECT_NE(cid, "fffffffe");
    uint32_t cyl = capacity > 1052819775ull ? 65535 : static_cast<uint32_t>(div_up(capacity, 16065));
    EXPECT_EQ(text, expected_desc(cid, ids.substr(0, 24), capacity, name, cyl));
}

std::string desc_of(const bytes &file)
{
    std::string d(file.begin() + 512, file.begin() + std::min<size_t>(file.size(), 21 * 512));
    return d.substr(0, d.find('\0'));
}

}  // namespace

// Sizes from one short grain to two grain tables, zero grains in the
// middle and an all-zero input, written through the driver in calls that
// do and do not end on grains.
TEST_F(VmdkLayout, HeaderDescriptorTablesAndRecords)
{
    VT_NEED_PY();
    struct row {
        int64_t size;
        std::vector<size_t> zero_grains;
        bool all_zero;
        int64_t chunk;
    } rows[] = {
        {1000, {}, false, 1000},
        {65536, {}, false, 1 << 20},
        {65537, {}, false, 100000},
        {513 * GRAIN + 777, {3, 4, 200}, false, 1 << 20},
        {5 * GRAIN, {1, 2, 3}, false, 100000},
        {3 * GRAIN + 5, {}, true, 1 << 20},
    };
    for (const row &r : rows) {
        for (int level : {-1, 6}) {
            SCOPED_TRACE("size " + std::to_string(r.size) + " level " + std::to_string(level));
            bytes data = r.all_zero ? bytes(static_cast<size_t>(r.size), 0) : bd_pattern(static_cast<size_t>(r.size));
            for (size_t g : r.zero_grains)
                memset(data.data() + g * GRAIN, 0, std::min<size_t>(GRAIN, data.size() - g * GRAIN));
            const std::string name = "img" + std::to_string(r.size) + "_" + std::to_string(level) + ".vmdk";
            std::string u = url(name, r.size, level < 0 ? "" : "&pack_level=" + std::to_string(level));
            {
                std::string msg;
                bd_dev_ptr dev = bd_test_open(u, VT_NEW, &msg);
                ASSERT_TRUE(dev) << msg;
                ASSERT_STREQ(dev->drv->name, "vmdk2");
                for (int64_t at = 0; at < r.size; at += r.chunk) {
                    int64_t n = std::min(r.chunk, r.size - at);
                    ASSERT_EQ(bd_pwrite(dev.get(), data.data() + at, n, at), n) << bd_get_errstr(dev.get());
                }
                ASSERT_EQ(bd_close(dev.release()), 0);
            }
            vmdk_py_info i = py(name, "desc", name + ".desc");
            ASSERT_TRUE(i.ok) << i.text;
            EXPECT_TRUE(i.problems.empty()) << i.text;
            const uint64_t cap = div_up(r.size, 512), grains = div_up(cap, 128), tables = div_up(grains, 512);
            const uint64_t gd_sectors = div_up(tables * 4, 512);
            EXPECT_EQ(i.str("magic"), "KDMV");
            EXPECT_EQ(i.num("version"), 3u);
            EXPECT_EQ(i.num("flags"), 0x30001u);
            EXPECT_EQ(i.num("capacity"), cap);
            EXPECT_EQ(i.num("grain"), 128u);
            EXPECT_EQ(i.num("desc_offset"), 1u);
            EXPECT_EQ(i.num("desc_size"), 20u);
            EXPECT_EQ(i.num("gtes"), 512u);
            EXPECT_EQ(i.num("rgd"), 0u);
            EXPECT_EQ(i.num("gd"), 21u);
            EXPECT_EQ(i.num("overhead"), 21 + gd_sectors + 4 * tables);
            EXPECT_EQ(i.num("unclean"), 0u);
            EXPECT_EQ(i.str("nl"), "0a200d0a");
            EXPECT_EQ(i.num("compress"), 1u);
            EXPECT_EQ(i.num("resume"), 0u);
            EXPECT_EQ(i.num("next_free"), 0u);
            EXPECT_EQ(i.num("level"), level < 0 ? 0u : static_cast<uint64_t>(level));
            EXPECT_EQ(i.num("head_tail_zero"), 1u);
            EXPECT_EQ(i.num("desc_rest_zero"), 1u);
            EXPECT_EQ(i.num("gd_rest_zero"), 1u);
            EXPECT_EQ(i.num("eos"), 1u);
            ASSERT_EQ(i.directory.size(), tables);
            for (uint64_t t = 0; t < tables; t++) EXPECT_EQ(i.directory[t], 21 + gd_sectors + 4 * t);
            if (r.size == 513 * GRAIN + 777) {
                EXPECT_EQ(tables, 2u);
                EXPECT_EQ(i.num("overhead"), 30u);
            }
            // A grain with any non-zero byte has a record, in grain order.
            ASSERT_EQ(i.entries.size(), grains);
            uint64_t records = 0, last = 0;
            for (uint64_t g = 0; g < grains; g++) {
                size_t from = g * GRAIN, n = std::min<size_t>(GRAIN, data.size() - from);
                bool zero = std::all_of(data.begin() + from, data.begin() + from + n, [](uint8_t b) { return b == 0; });
                EXPECT_EQ(i.entries[g] == 0, zero) << "grain " << g;
                if (!zero) {
                    EXPECT_GT(i.entries[g], last) << "grain " << g;
                    last = i.entries[g];
                    records++;
                }
            }
            EXPECT_EQ(i.num("records"), records);
            if (records) {
                EXPECT_EQ(i.str("zheads"), level < 0 ? "7801" : "789c");
            }
            EXPECT_EQ(i.num("file_size"), (i.num("records_end") + 1) * 512);
            check_desc(tmp.qv_tmpdir::get(name + ".desc"), cap, name);
            bytes disk = disk_of(name);
            bytes want = data;
            want.resize(static_cast<size_t>(cap * 512), 0);
            EXPECT_TRUE(disk == want);
        }
    }
}

// Cylinders: the capacity over 16065 rounded up, or 65535 past 65535 x
// 16065 sectors. An image opened and closed without data holds them.
TEST_F(VmdkLayout, CylindersFromCapacity)
{
    struct row {
        uint64_t sectors;
        uint32_t cyl;
    } rows[] = {{16065, 1}, {16066, 2}, {1052819775ull, 65535}, {1052819776ull, 65535}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.sectors);
        const int64_t fsize = static_cast<int64_t>(r.sectors * 512 - 100);
        writer_ptr w = open_writer("cyl.vmdk", fsize, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
        ASSERT_TRUE(w) << pl_err_msg(&err);
        EXPECT_EQ(vmdk_writer_size(w.get()), 0);
        ASSERT_EQ(vmdk_writer_close(w.release()), 0);
        bytes f = tmp.pread_at("cyl.vmdk", 0, 21 * 512);
        std::string d = desc_of(f);
        check_desc(d, r.sectors, "cyl.vmdk");
        EXPECT_NE(d.find("ddb.geometry.cylinders = \"" + std::to_string(r.cyl) + "\""), std::string::npos) << d;
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "kdmv");
        EXPECT_EQ(vt_get_le(f, 12, 8), r.sectors);
        EXPECT_EQ(vt_get_le(f, VMDK_RESUME_AT, 8), 0u);
    }
}

// Each grain is its own zlib stream, so grains deflated side by side on
// the pool give the file the one-thread writer gives, byte for byte (the
// descriptor's random ids aside).
TEST_F(VmdkLayout, AnyNumberOfWorkersWritesTheSameFile)
{
    bytes data = vt_data(3 * (1 << 20) + 12345, {5, 6, 20});
    // text-like stretches compress, the pattern does not
    for (size_t at = 200000; at < 900000; at++) data[at] = static_cast<uint8_t>("grain text "[at % 11]);
    struct call {
        int64_t chunk;
        std::string level;
    } calls[] = {{1 << 20, "&pack_level=6"}, {100000, "&pack_level=6"}, {4 << 20, ""}};
    for (const call &c : calls) {
        SCOPED_TRACE(c.chunk);
        bytes ref;
        for (int32_t threads : {1, 2, 4, 16}) {
            SCOPED_TRACE(threads);
            ASSERT_EQ(make_image("t.vmdk", data, c.level, c.chunk, threads), 0) << pl_err_msg(&err);
            bytes f = tmp.get("t.vmdk");
            ASSERT_GT(f.size(), 21u * 512);
            // the descriptor's ids are drawn anew for every image
            std::string d = desc_of(f);
            size_t at = 0;
            ASSERT_EQ(hex_after(d, "\nCID=", 8, &at).size(), 8u) << d;
            std::fill(f.begin() + 512 + at, f.begin() + 512 + at + 8, 'X');
            ASSERT_EQ(hex_after(d, "longContentID = \"", 32, &at).size(), 32u) << d;
            std::fill(f.begin() + 512 + at, f.begin() + 512 + at + 32, 'X');
            if (ref.empty())
                ref = f;
            else
                EXPECT_TRUE(f == ref);
        }
    }
}
