// Packed-transport agreement between an input and an output.
#include <string>

#include "bd_test_util.h"

using BdPack = bd_test;

namespace {

// One row of AgreementTable: the kind of each end, what each offers and what the agreement must
// come to. An end that is no image is judged by its capability, an image by the codec it holds.
struct pack_case {
    const char *name;
    bool in_image, out_image;
    int32_t in_codec, out_codec;  // capability, or the image's codec
    int32_t out_new;              // the output image is new
    int on;
    int64_t block_len;            // agreed block length
    // Zero still counts as a set codec, as in "new image from none", so -1 is needed to say that
    // nothing may be set.
    int32_t out_codec_set;        // codec set on a new output image (-1: none set)
    // Only "image into same image" overrides this, with 131072 to match the input image. The row
    // after it keeps the default, so equal codecs still give no packing and the length is the
    // output's 262144.
    int64_t out_block = 262144;   // block length of an existing output image
};

}  // namespace

TEST_F(BdPack, AgreementTable)
{
    const pack_case cases[] = {
        {"plain devices, no codec", false, false, 0, 0, 0, 0, 65536, -1},
        {"plain devices, same codec", false, false, 1, 1, 0, 1, 65536, -1},
        {"plain devices, one codec", false, false, 1, 0, 0, 0, 65536, -1},
        {"new image from a codec", false, true, 1, 0, 1, 1, 65536, 1},
        {"new image from none", false, true, 0, 0, 1, 0, 65536, 0},
        {"existing image, same codec", false, true, 1, 1, 0, 1, 262144, -1},
        {"existing image, no codec", false, true, 0, 1, 0, 0, 262144, -1},
        {"image into a codec", true, false, 1, 1, 0, 1, 131072, -1},
        {"image into none", true, false, 1, 0, 0, 0, 131072, -1},
        {"image into new image", true, true, 1, 0, 1, 1, 131072, 1},
        {"image into other image", true, true, 1, 2, 0, 0, 262144, -1},
        {"image into same image", true, true, 1, 1, 0, 1, 131072, -1, 131072},
        {"image into an image of another block length", true, true, 1, 1, 0, 0, 262144, -1},
    };
    // Devices are opened after the fakes are declared, so in each round they are closed before the
    // fakes go away.
    for (const pack_case &c : cases) {
        SCOPED_TRACE(c.name);
        bd_registry_guard reg;
        fake_drv in(c.in_image ? BD_DRV_QVZ : BD_DRV_QVSD, "in", "in://", true, true);
        fake_drv out(c.out_image ? BD_DRV_QVZ : BD_DRV_QVSD, "out", "out://", true, true);
        in.pack_cap = c.in_codec;
        in.pack = {0, c.in_codec, 512, 131072};
        out.pack_cap = c.out_codec;
        // A new image starts with codec 0 and sector 512, so the codec 1 and sector 4096 checked
        // below can only have come from the call.
        out.pack = {c.out_new, c.out_new ? 0 : c.out_codec, 512, c.out_block};
        ASSERT_EQ(bd_register(&in.drv), 0);
        ASSERT_EQ(bd_register(&out.drv), 0);
        auto di = bd_test_open("in://x", OS_FILE_RDONLY);
        auto dout = bd_test_open("out://x", OS_FILE_RDWR);
        ASSERT_TRUE(di && dout);
        // The switch starts at -1, which no row expects, so a call that left it alone would fail.
        // The 65536 survives only where neither end is an image.
        bd_pack_agree agree{-1, 4096, 65536};
        ASSERT_EQ(bd_set_best_pack_mode(di.get(), dout.get(), &agree), 0);
        EXPECT_EQ(agree.on, c.on);
        EXPECT_EQ(agree.block_len, c.block_len);
        // Packing runs one way: the input is read packed and the output written packed, while the
        // opposite flags stay 0.
        EXPECT_EQ(di->readz_on, c.on);
        EXPECT_EQ(dout->writez_on, c.on);
        EXPECT_EQ(di->writez_on, 0);
        EXPECT_EQ(dout->readz_on, 0);
        EXPECT_EQ(out.pack_set, c.out_codec_set >= 0);
        if (c.out_codec_set >= 0) {
            EXPECT_EQ(out.pack.codec, c.out_codec_set);
            EXPECT_EQ(out.pack.block_len, c.block_len);
            EXPECT_EQ(out.pack.sector, 4096);
        }
        bd_pack_mode_off(di.get(), dout.get());
        EXPECT_EQ(di->readz_on, 0);
        EXPECT_EQ(dout->writez_on, 0);
    }
}

TEST_F(BdPack, LocalDevicesNeverPack)
{
    ASSERT_TRUE(tmp.put("a.bin", bd_pattern(4096)));
    auto in = bd_test_open(tmp.path("a.bin"), OS_FILE_RDONLY);
    auto out = bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR);
    ASSERT_TRUE(in && out);
    // Starting from 1 shows that the call itself turns packing off, while the proposed block
    // length stays as given.
    bd_pack_agree agree{1, 512, 1 << 20};
    ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &agree), 0);
    EXPECT_EQ(agree.on, 0);
    EXPECT_EQ(agree.block_len, 1 << 20);
}

TEST_F(BdPack, NoPackingPastAWindow)
{
    bd_registry_guard reg;
    fake_drv in(BD_DRV_QVSD, "in", "in://", true, true);
    fake_drv out(BD_DRV_QVSD, "out", "out://", true, true);
    in.pack_cap = out.pack_cap = 1;
    ASSERT_EQ(bd_register(&in.drv), 0);
    ASSERT_EQ(bd_register(&out.drv), 0);
    // Equal codecs on two plain devices are enough to pack in the table above; here the input's
    // sector offset rules it out.
    auto di = bd_test_open("in://x?sector_off=8", OS_FILE_RDONLY);
    auto dout = bd_test_open("out://x", OS_FILE_RDWR);
    ASSERT_TRUE(di && dout);
    bd_pack_agree agree{0, 512, 65536};
    ASSERT_EQ(bd_set_best_pack_mode(di.get(), dout.get(), &agree), 0);
    EXPECT_EQ(agree.on, 0);
}

TEST_F(BdPack, FailingCapabilityQueryFails)
{
    bd_registry_guard reg;
    fake_drv in(BD_DRV_CURL, "in", "in://");
    // The position query is answered as a block device, and every other code fails with -37.
    in.drv.bdrv_ioctl = [](bd_dev *dev, void *, int code, void *arg, int64_t) {
        if (code == BLOCK_GET_POS_INFO) {
            static_cast<bd_pos_info *>(arg)->type = BD_KIND_BDEV;
            return 0;
        }
        PL_ERR_SET(&dev->err, -37, "Not supported.");
        return -1;
    };
    ASSERT_EQ(bd_register(&in.drv), 0);
    auto di = bd_test_open("in://x", OS_FILE_RDONLY);
    auto dout = bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR);
    ASSERT_TRUE(di && dout);
    bd_pack_agree agree{0, 512, 65536};
    // A failed query is an error, unlike two ends that merely share no codec, where the call
    // returns 0 with packing off.
    EXPECT_EQ(bd_set_best_pack_mode(di.get(), dout.get(), &agree), -1);
}
