// The "vdi" driver through the block layer: which texts it takes, its
// read-only open, reads clipped at the disk's end, the device information
// and the control codes it answers.
#include "bd_test_util.h"
#include "need_tool.h"
#include "vdi_fixture.h"

namespace {

// Builds a new d.vdi for each test and keeps the disk's expected contents in raw, so reads through
// the driver are checked against data that never passed through it.
class BdVdi : public bd_test {
protected:
    void SetUp() override
    {
        // Has to run first: it starts the block layer and checks the temporary folder that the
        // files below go into.
        bd_test::SetUp();
        QV_NEED_TOOL("qemu-img", "qemu-utils");
        raw = vdifx::source("dzd", 1000, 3);
        ASSERT_TRUE(vdifx::write_all(tmp.path("src.raw"), raw));
        // Converts the src.raw written just before. raw is padded only afterwards, so the
        // conversion sees the source at its unpadded length.
        ASSERT_TRUE(vdifx::to_vdi(tmp.path("src.raw"), tmp.path("d.vdi")));
        // qemu-img keeps whole sectors.
        raw.resize((raw.size() + 511) / 512 * 512, '\0');
    }
    // Expected disk contents, zero-filled up to a whole sector: a length of 1000 would become
    // (1000 + 511) / 512 * 512 = 1024. Its size is also the size the device must report.
    std::string raw;
};

}  // namespace

TEST_F(BdVdi, TakesLocalPathsEndingInVdi)
{
    struct row {
        std::string text;
        uint32_t id;
    } rows[] = {
        {tmp.path("d.vdi"), BD_DRV_VDI},
        {tmp.path("D.VDI"), BD_DRV_VDI},
        {"file://" + tmp.path("d.Vdi"), BD_DRV_VDI},
        {tmp.path("d.vdi") + "?sector_off=2", BD_DRV_VDI},
        {tmp.path("d.vdi.raw"), BD_DRV_FILE},
        {tmp.path("vdi"), BD_DRV_FILE},
        {"dev://umem_disk/x.vdi?size=1M", BD_DRV_MEM},
    };
    for (const row &r : rows) EXPECT_EQ(bd_get_type(r.text.c_str()), r.id) << r.text;
    EXPECT_STREQ(bd_get_type_name(tmp.path("d.vdi").c_str()), "vdi");

    // Without the probe flag a plain path is a file, whatever its name.
    auto plain = bd_test_open(tmp.path("d.vdi"), OS_FILE_RDONLY);
    // bd_get_type answers VDI for this very path, so the type by name and the driver of an open
    // without BD_OPEN_PROBE can differ.
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->drv->id, BD_DRV_FILE);
}

TEST_F(BdVdi, ReadsTheDiskClippedAtItsEnd)
{
    std::string msg;
    auto dev = bd_test_open(tmp.path("d.vdi"), OS_FILE_RDONLY | BD_OPEN_PROBE, &msg);
    ASSERT_TRUE(dev) << msg;
    ASSERT_EQ(dev->drv->id, BD_DRV_VDI);
    const int64_t size = static_cast<int64_t>(raw.size());
    EXPECT_EQ(bd_size(dev.get()), size);

    bd_dev_info info;
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_BDEV);
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_STREQ(info.type_name, "vdi");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.sector, 512);
    EXPECT_EQ(info.size, size);

    // A read that crosses the end is cut: at size - 1 a request for 2 bytes gives 1. At or beyond
    // the end the answer is 0, not an error. The read at 1 MiB - 10 takes ten bytes from each side
    // of that mark.
    struct row {
        int64_t off, len, want;
    } rows[] = {
        {0, size, size},      {size - 512, 1 << 20, 512},   {size - 1, 2, 1},        {size, 4096, 0},
        {size + 9999, 10, 0}, {(1 << 20) - 10, 20, 20},     {1 << 20, 1 << 20, 1 << 20}, {12345, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::to_string(r.off) + "+" + std::to_string(r.len));
        bytes got;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, r.len, r.off), r.want);
        // With nothing read there is nothing to compare, and for size + 9999 the pointer into raw
        // would lie outside the string. bd_read_vec has already cut got to the count returned.
        if (r.want > 0) {
            EXPECT_EQ(memcmp(got.data(), raw.data() + r.off, got.size()), 0);
        }
    }
    // Through a window the same bytes.
    auto win = bd_test_open(tmp.path("d.vdi") + "?sector_off=2048", OS_FILE_RDONLY | BD_OPEN_PROBE, &msg);
    ASSERT_TRUE(win) << msg;
    bytes got;
    // 2048 sectors of 512 bytes are 1 MiB, so offset 0 of the window is byte 1 << 20 of the disk.
    ASSERT_EQ(bd_read_vec(win.get(), &got, 4096, 0), 4096);
    EXPECT_EQ(memcmp(got.data(), raw.data() + (1 << 20), got.size()), 0);
}

// Anything but a read-only open fails before the file is opened: an
// existing image stays as it was, a missing one is not created.
TEST_F(BdVdi, OpensReadOnlyOnly)
{
    // Taken before the attempts, so that even a truncation by a refused open would be noticed.
    const std::string before = vdifx::read_all(tmp.path("d.vdi"));
    // The third row passes a read-only flag but asks for writing in the text, which must be
    // refused as well.
    struct row {
        std::string text;
        uint32_t flags;
    } rows[] = {
        {tmp.path("d.vdi"), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC},
        {tmp.path("d.vdi"), OS_FILE_WRONLY},
        {tmp.path("d.vdi") + "?flags=rw", OS_FILE_RDONLY},
        {tmp.path("new.vdi"), OS_FILE_RDWR | OS_FILE_CREATE},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        std::string msg;
        int code = 0;
        EXPECT_FALSE(bd_test_open(r.text, r.flags | BD_OPEN_PROBE, &msg, &code));
        // The message shows the flags as they stand after the text's options are merged in, so the
        // probe bit and, for flags=rw, OS_FILE_RDWR belong in the expected number.
        uint32_t shown = r.flags | BD_OPEN_PROBE;
        if (r.text.find("flags=rw") != std::string::npos) shown |= OS_FILE_RDWR;
        char want[128];
        snprintf(want, sizeof(want), "oflag=0x%x Only read-only open files are supported", shown);
        EXPECT_EQ(msg, want);
        EXPECT_EQ(code, -1);
    }
    EXPECT_TRUE(vdifx::read_all(tmp.path("d.vdi")) == before);
    EXPECT_FALSE(tmp.exists("new.vdi"));
}

TEST_F(BdVdi, WritesAndMostControlCodesAreNotSupported)
{
    auto dev = bd_test_open(tmp.path("d.vdi"), OS_FILE_RDONLY | BD_OPEN_PROBE);
    ASSERT_TRUE(dev);
    bytes b(512, 1);
    EXPECT_EQ(bd_pwrite(dev.get(), b.data(), 512, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -37);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.");

    // Starts at -1 so that the 0 checked below must have been written by the call.
    int32_t codec = -1;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_PACK_CAP, &codec, sizeof(codec)), 0);
    EXPECT_EQ(codec, 0);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0);

    // Codes the layer hands to the driver; each with an argument of the
    // size the code needs.
    union {
        // The members share one storage, and sizeof(arg) is at least the size of the largest, so a
        // single buffer is long enough for each of these types.
        int64_t len;
        bd_pack_param pack;
        bd_chain_req chain;
        bd_hash_param hash;
        bd_count_param count;
        bd_cal_arg cal;
        bd_get_arg get;
    } arg{};
    const int codes[] = {BLOCK_SYNC,        BLOCK_TRUNCATE,     BLOCK_FINISH,    BLOCK_GET_PACK_PARAM, BLOCK_SET_PACK_PARAM,
                         BLOCK_CHAIN_PREAD, BLOCK_CHAIN_PWRITE, BLOCK_HASH_INIT, BLOCK_HASH_CAL,       BLOCK_HASH_GET,
                         BLOCK_HASH_BS_GET, BLOCK_BCOUNT_INIT,  BLOCK_BCOUNT_CAL, 99};
    for (int code : codes) {
        SCOPED_TRACE(code);
        // Clears the error before each code. Otherwise the -37 and its text left by the previous
        // failure would satisfy the checks even if this call set nothing.
        PL_ERR_SET(&dev->err, 0, "%s", "");
        EXPECT_EQ(bd_ioctl(dev.get(), code, &arg, sizeof(arg)), -1);
        EXPECT_EQ(bd_get_errno(dev.get()), -37);
        EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.");
    }
    // Although it was opened from a path, the device does not count as a file, in line with the
    // BD_KIND_BDEV that bd_info reports.
    EXPECT_EQ(bd_is_file(dev.get()), 0);
}
