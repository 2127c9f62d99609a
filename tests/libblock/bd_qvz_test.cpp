// The compressed image driver: which device texts it takes, and its
// control codes as the block layer hands them over.
#include "bd_test_util.h"
#include "qvz_test_util.h"

using BdQvz = bd_test;

TEST_F(BdQvz, ProbeTable)
{
    const struct {
        const char *url;
        bool mine;
    } rows[] = {
        {"x.qvz", true},          {"X.QVZ", true},           {"/a/b/c.Qvz", true},  {"file:///tmp/x.qvz", true},
        {"x.qvz?sector_size=512&fsize=10", true}, {"x.qvz.bak", false}, {"x.qvzz", false}, {"qvz", false},
        {"qvp://h/x.qvz", false}, {"http://h/x.qvz", false}, {"dev://umem_disk?x.qvz", false},
    };
    const bd_drv *d = bd_qvz_drv();
    EXPECT_EQ(d->id, static_cast<uint32_t>(BD_DRV_QVZ));
    EXPECT_STREQ(d->name, "qvz");
    for (const auto &r : rows) EXPECT_EQ(d->bdrv_probe(r.url, OS_FILE_RDONLY, nullptr) == 0, r.mine) << r.url;

    // A plain path is probed only with the probe flag; otherwise it is a file.
    const std::string p = tmp.path("y.qvz");
    auto plain = bd_test_open(p, OS_FILE_RDWR | OS_FILE_CREATE);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->drv->id, static_cast<uint32_t>(BD_DRV_FILE));
    plain.reset();
    auto probed = bd_test_open(p, OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->drv->id, static_cast<uint32_t>(BD_DRV_QVZ));
    EXPECT_EQ(bd_get_type(p.c_str()), static_cast<uint32_t>(BD_DRV_QVZ));
    EXPECT_STREQ(bd_get_type_name(p.c_str()), "qvz");
}

// The pack parameters of a new image, then the codes one after another
// on it as it fills: the sector size the parameters set, truncation, the
// position record before and after a short last block, a sync of a
// complete image, and codes the driver does not know.
TEST_F(BdQvz, ControlCodes)
{
    QVZ_NEED_ORACLE();
    const std::string p = tmp.path("c.qvz");
    const uint32_t rw = OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE;
    auto dev = bd_test_open(p, rw);
    ASSERT_TRUE(dev);
    bd_pack_param pp{};
    ASSERT_EQ(bd_get_pack_param(dev.get(), &pp), 0);
    EXPECT_EQ(pp.new_image, 1);
    EXPECT_EQ(pp.codec, 1);
    EXPECT_EQ(pp.block_len, 0);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 1);
    const bd_pack_param set{1, 0, 4096, 65536};
    ASSERT_EQ(bd_set_pack_param(dev.get(), &set), 0);
    ASSERT_EQ(bd_get_pack_param(dev.get(), &pp), 0);
    EXPECT_EQ(pp.new_image, 1);
    EXPECT_EQ(pp.codec, 0);
    EXPECT_EQ(pp.sector, 4096);
    EXPECT_EQ(pp.block_len, 65536);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0);
    int32_t sector = 0;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_SECTOR_SIZE, &sector, sizeof sector), 0);
    EXPECT_EQ(sector, 4096);

    const bytes data = bd_pattern(3 * 65536 + 10);
    bytes blk(data.begin(), data.begin() + 65536);
    ASSERT_EQ(bd_pwrite(dev.get(), blk.data(), 65536, 0), 65536);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_STREQ(info.type_name, "qvz");
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(info.size, 65536);
    EXPECT_EQ(info.sector, 4096);

    int64_t len = 4096;
    EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_TRUNCATE, &len, sizeof len), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -12);
    len = 0;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_TRUNCATE, &len, sizeof len), 0);
    EXPECT_EQ(bd_size(dev.get()), 0);
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += 65536) {
        int64_t n = std::min<int64_t>(65536, static_cast<int64_t>(data.size()) - at);
        bytes b(data.begin() + at, data.begin() + at + n);
        ASSERT_EQ(bd_pwrite(dev.get(), b.data(), n, -1), n) << bd_get_errstr(dev.get());
    }
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.kind, 5) << "complete: the last block is short";
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    bd_pos_info pos{};
    ASSERT_EQ(bd_get_pos_info(dev.get(), &pos), 0);
    EXPECT_STREQ(pos.info, "bd_type=qvz");
    EXPECT_EQ(pos.offset, static_cast<int64_t>(data.size()));
    EXPECT_EQ(bd_sync(dev.get()), 0);
    EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_FINISH, nullptr, 0), 0);
    EXPECT_EQ(bd_ioctl(dev.get(), 99, nullptr, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -37);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.");
    ASSERT_EQ(bd_close(dev.release()), 0);

    auto r = qvz_oracle({"check", p});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qvz_json_num(r.out, "pack_type"), 0);
    EXPECT_EQ(qvz_json_num(r.out, "sector_size"), 4096);

    // An existing image keeps its parameters; its device shows its sector size.
    dev = bd_test_open(p, OS_FILE_RDONLY | BD_OPEN_PROBE);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_get_pack_param(dev.get(), &pp), 0);
    EXPECT_EQ(pp.new_image, 0);
    EXPECT_EQ(pp.block_len, 65536);
    EXPECT_EQ(dev->sector, 4096u);
    const bd_pack_param again{0, 1, 512, 65536};
    EXPECT_EQ(bd_set_pack_param(dev.get(), &again), -1);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0) << "the codec stays";
    bytes back;
    ASSERT_EQ(bd_read_vec(dev.get(), &back, 1 << 20, 0), static_cast<int64_t>(data.size()));
    EXPECT_TRUE(back == data);
}
