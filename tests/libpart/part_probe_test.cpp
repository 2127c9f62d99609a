// The prober over tables the real tools write: kinds, volume order, starts
// and lengths as the tools report them, names; blank and placeholder
// devices; the names of kinds and DOS types; and the volume hook of the
// block layer showing one volume of a file or a VDI image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "libpart.h"
#include "log_capture.h"
#include "need_tool.h"
#include "part_fixture.h"
#include "qv_tmpdir.h"

using partfx::vol;

namespace {

class PartProbe : public ::testing::Test {
protected:
    void SetUp() override
    {
        bd_init();
        ASSERT_TRUE(tmp.ok());
    }
    std::string path(const std::string &name) const { return tmp.path(name); }
    qv_tmpdir tmp{"qv_part"};
};

struct table_guard {
    libpart_table t{};
    ~table_guard() { libpart_free_vols(&t); }
};

int32_t kind_of(const std::string &kind)
{
    if (kind == "mbr") return LIBPART_MBR;
    if (kind.rfind("gpt", 0) == 0) return LIBPART_GPT;
    if (kind == "mac") return LIBPART_APPLE;
    if (kind == "amiga") return LIBPART_AMIGA;
    return LIBPART_DVH;
}

std::string name_of(const std::string &kind, const vol &v)
{
    if (kind == "mbr") return dos_type_name(static_cast<uint8_t>(std::stoi(v.name, nullptr, 16)));
    // Amiga and DVH entries carry no names; sgdisk and fdisk gave none.
    if (kind == "amiga" || kind == "dvh" || kind == "gpt-sgdisk" || kind == "gpt-4k") return "";
    return v.name;
}

}  // namespace

TEST_F(PartProbe, TablesAsTheirToolsWroteThem)
{
    for (const std::string &kind : partfx::table_kinds()) {
        SCOPED_TRACE(kind);
        auto [tool, pkg] = partfx::table_tool(kind);
        QV_NEED(qv_have_tool(tool), std::string("the tool ") + tool, pkg);
        const std::string img = path(kind + ".img");
        const std::vector<vol> want = partfx::make_table(kind, img);
        ASSERT_FALSE(want.empty());

        table_guard g;
        pl_err err{};
        ASSERT_EQ(libpart_get(img.c_str(), &g.t, &err), 0) << pl_err_msg(&err);
        EXPECT_EQ(g.t.kind, kind_of(kind));
        EXPECT_STREQ(g.t.kind_name, libpart_kind_name(kind_of(kind)));
        EXPECT_EQ(g.t.sector, 512);
        EXPECT_EQ(g.t.size, partfx::IMG_BYTES);
        ASSERT_EQ(g.t.count, static_cast<int32_t>(want.size()));
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(i + 1);
            EXPECT_EQ(g.t.vols[i].start, static_cast<uint64_t>(want[i].start));
            EXPECT_EQ(g.t.vols[i].length, static_cast<uint64_t>(want[i].len));
            EXPECT_EQ(g.t.vols[i].name, name_of(kind, want[i]));
        }
    }
}

TEST_F(PartProbe, ToolsNumberingIsNotTheVolumeOrder)
{
    QV_NEED_TOOL("sgdisk", "gdisk");
    QV_NEED_TOOL("parted", "parted");
    // sgdisk's partition 4 (slot 3 empty) is volume 3.
    const std::string sg = path("sg.img");
    ASSERT_EQ(partfx::make_table("gpt-sgdisk", sg).size(), 3u);
    int64_t start = -1, len = -1;
    pl_err err{};
    ASSERT_EQ(libpart_get_vol(sg.c_str(), BD_OPEN_PROBE, 3, &start, &len, &err), 0) << pl_err_msg(&err);
    EXPECT_EQ(start, 8192 * 512);
    EXPECT_EQ(len, 3 << 20);
    // DVH: entries 0, 1, then parted's 9 (the volume header in entry 8);
    // never entry 10, the whole volume.
    const std::string dvh = path("dvh.img");
    ASSERT_EQ(partfx::make_table("dvh", dvh).size(), 3u);
    ASSERT_EQ(libpart_get_vol(dvh.c_str(), BD_OPEN_PROBE, 3, &start, &len, &err), 0) << pl_err_msg(&err);
    EXPECT_EQ(start, 0);
    EXPECT_EQ(len, 4096 * 512);
    // Apple: volume 1 is the map itself.
    const std::string mac = path("mac.img");
    ASSERT_GE(partfx::make_table("mac", mac).size(), 3u);
    table_guard g;
    ASSERT_EQ(libpart_get(mac.c_str(), &g.t, &err), 0);
    EXPECT_STREQ(g.t.vols[0].name, "Apple");
    EXPECT_STREQ(g.t.vols[g.t.count - 1].name, "Extra");
}

// No table: one volume over the whole device, named "disk or volume".
TEST_F(PartProbe, BlankAndPlaceholderDevicesAreOneVolume)
{
    ASSERT_TRUE(vdifx::write_all(path("zero.img"), std::string(1 << 20, '\0')));
    ASSERT_TRUE(vdifx::write_all(path("odd.img"), std::string(1000, 'x')));
    struct row {
        std::string url;
        int64_t size;
    } rows[] = {
        {path("zero.img"), 1 << 20},
        {path("odd.img"), 1000},
        {"dev://umem_disk?size=2M", 2 << 20},
        // The placeholder holds no data; a probe would fail at its second sector.
        {"dev://kmem_disk?size=1M", 1 << 20},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        table_guard g;
        pl_err err{};
        ASSERT_EQ(libpart_get(r.url.c_str(), &g.t, &err), 0) << pl_err_msg(&err);
        EXPECT_EQ(g.t.kind, LIBPART_VOLUME);
        EXPECT_STREQ(g.t.kind_name, "volume");
        ASSERT_EQ(g.t.count, 1);
        EXPECT_EQ(g.t.vols[0].start, 0u);
        EXPECT_EQ(g.t.vols[0].length, static_cast<uint64_t>(r.size / 512));
        EXPECT_STREQ(g.t.vols[0].name, "disk or volume");
        EXPECT_EQ(g.t.size, r.size);

        int64_t start = -1, len = -1;
        ASSERT_EQ(libpart_get_vol(r.url.c_str(), BD_OPEN_PROBE, 1, &start, &len, &err), 0);
        EXPECT_EQ(start, 0);
        EXPECT_EQ(len, r.size / 512 * 512);
        for (int idx : {2, 0, -1}) {
            EXPECT_EQ(libpart_get_vol(r.url.c_str(), BD_OPEN_PROBE, idx, &start, &len, &err), -1);
            EXPECT_EQ(std::string(pl_err_msg(&err)), "vol_idx=" + std::to_string(idx) + " valid values: 1-1");
        }
    }
}

TEST_F(PartProbe, DevicesThatCannotBeProbed)
{
    ASSERT_TRUE(vdifx::write_all(path("tiny.img"), std::string(100, 'x')));
    ASSERT_TRUE(vdifx::write_all(path("k2.img"), std::string(2048, 'x')));
    struct row {
        std::string url;
        const char *msg;  // empty: any text but "Success."
    } rows[] = {
        {path("tiny.img"), "invalid image file size"},
        {path("k2.img") + "?sector_size=4096", "invalid image file size"},
        {path("missing.img"), ""},
        {"dev://umem_disk?size=0", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        table_guard g;
        pl_err err{};
        EXPECT_EQ(libpart_get(r.url.c_str(), &g.t, &err), -1);
        if (*r.msg) {
            EXPECT_STREQ(pl_err_msg(&err), r.msg);
        }
        EXPECT_STRNE(pl_err_msg(&err), "Success.");
        int64_t start, len;
        EXPECT_EQ(libpart_get_vol(r.url.c_str(), BD_OPEN_PROBE, 1, &start, &len, &err), -1);
        EXPECT_NE(err.code, 0);
    }
}

TEST_F(PartProbe, KindAndTypeNames)
{
    const std::pair<int32_t, const char *> kinds[] = {
        {0, "volume"}, {1, "MBR"}, {2, "GPT"}, {3, "APPLE"}, {4, "AMIGA"}, {5, "DVH"},
        {6, "UNKOWN"}, {9, "UNKOWN"}, {-1, "UNKOWN"},
    };
    for (auto [k, name] : kinds) EXPECT_STREQ(libpart_kind_name(k), name) << k;
    const std::pair<uint8_t, const char *> types[] = {
        {0x00, "unknown type or empty"},
        {0x05, "Extended partition or Extended volume"},
        {0x07, "HPFS, NTFS"},
        {0x0D, "unknown type or empty"},
        {0x45, "Priam"},
        {0x46, "EUMEL/Elan"},
        {0x47, "EUMEL/Elan"},
        {0x48, "EUMEL/Elan"},
        {0x69, "Novell NetWare 5+; Novell Storage Services (NSS)"},
        {0x83, "Linux (EXT2fs/xiafs)"},
        {0xEE, "unknown type or empty"},
        {0xFF, "Xenix bad-block table"},
    };
    for (auto [t, name] : types) EXPECT_STREQ(dos_type_name(t), name) << int(t);
}

// The block layer's volume hook: vol_idx shows that volume's bytes, also
// of a table inside a VDI image; a window is placed on the device the
// caller opens (a plain path without image probing is the file itself).
TEST_F(PartProbe, VolumeIndexThroughTheBlockLayer)
{
    QV_NEED_TOOL("sfdisk", "fdisk");
    QV_NEED_TOOL("qemu-img", "qemu-utils");
    const std::string img = path("mbr.img"), vdi = path("mbr.vdi");
    const std::vector<vol> want = partfx::make_table("mbr", img);
    ASSERT_EQ(want.size(), 6u);
    ASSERT_TRUE(vdifx::to_vdi(img, vdi));
    const std::string data = vdifx::read_all(img);
    g_bd_hooks.get_vol = libpart_get_vol;
    struct row {
        std::string url;
        uint32_t flags;
    } rows[] = {
        {img, OS_FILE_RDONLY},
        {img, OS_FILE_RDONLY | BD_OPEN_PROBE},
        {vdi, OS_FILE_RDONLY | BD_OPEN_PROBE},
    };
    for (const row &r : rows) {
        for (size_t i = 0; i < want.size(); i++) {
            SCOPED_TRACE(r.url + " vol " + std::to_string(i + 1));
            pl_err err{};
            bd_dev *dev = bd_open2s((r.url + "?vol_idx=" + std::to_string(i + 1)).c_str(), r.flags, nullptr, &err);
            ASSERT_TRUE(dev) << pl_err_msg(&err);
            EXPECT_EQ(dev->vol_start, want[i].start * 512);
            EXPECT_EQ(bd_size(dev), want[i].len * 512);
            std::string got(static_cast<size_t>(want[i].len * 512) + 512, '\0');
            EXPECT_EQ(bd_pread(dev, got.data(), static_cast<int64_t>(got.size()), 0), want[i].len * 512);
            got.resize(static_cast<size_t>(want[i].len * 512));
            EXPECT_TRUE(got == data.substr(static_cast<size_t>(want[i].start * 512), got.size()));
            bd_close(dev);
        }
    }
    // The VDI file itself, opened as a file, has no table at its start.
    pl_err err{};
    bd_dev *dev = bd_open2s((vdi + "?vol_idx=2").c_str(), OS_FILE_RDONLY, nullptr, &err);
    EXPECT_FALSE(dev);
    EXPECT_STREQ(pl_err_msg(&err), "vol_idx=2 valid values: 1-1");
    bd_close(dev);
    g_bd_hooks.get_vol = nullptr;
}
