// Control codes the layer answers itself, the device information record,
// the codes handed to drivers, and argument checks.
#include <cstring>
#include <string>

#include "bd_test_util.h"

using BdIoctl = bd_test;

namespace {

// One way of opening the same 1 MiB file, with the answers expected for it.
struct layer_case {
    const char *name;
    std::string query;        // appended to the file path
    int32_t sector;
    int32_t size_type;
    const char *type_name;
    // Start of the window in bytes of the file: sector_off times the sector size in force.
    int64_t vol_start;
    int64_t size;
    // 0 for a window even though its type name is still "file", because the device then shows only
    // part of the file.
    int32_t is_file;
};

}  // namespace

// Every code the layer answers, on a plain file, a windowed file and a RAM disk.
TEST_F(BdIoctl, LayerAnswers)
{
    ASSERT_TRUE(tmp.put("f.bin", bd_pattern(1 << 20)));
    const std::string file = tmp.path("f.bin");
    // The same sector_off=16 gives two different starts: 16 * 512 = 8192 and, with
    // sector_size=4096, 16 * 4096 = 65536. The size is what remains of the file behind that start.
    const layer_case cases[] = {
        {"file", "", 512, BD_SIZE_EXTENSIBLE, "file", 0, 1 << 20, 1},
        // A window keeps the size type of the file beneath it.
        {"window", "?sector_off=16", 512, BD_SIZE_EXTENSIBLE, "file", 8192, (1 << 20) - 8192, 0},
        {"window 4k", "?sector_off=16&sector_size=4096", 4096, BD_SIZE_EXTENSIBLE, "file", 65536, (1 << 20) - 65536, 0},
    };
    for (const layer_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto dev = bd_test_open(file + c.query, OS_FILE_RDWR);
        ASSERT_TRUE(dev);
        bd_dev *d = dev.get();

        int32_t v32 = -1;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_SECTOR_SIZE, &v32, sizeof(v32)), 0);
        EXPECT_EQ(v32, c.sector);
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_SIZE_TYPE, &v32, sizeof(v32)), 0);
        EXPECT_EQ(v32, c.size_type);
        ASSERT_EQ(bd_ioctl(d, BLOCK_IS_FILE, &v32, sizeof(v32)), 0);
        EXPECT_EQ(v32, c.is_file);
        EXPECT_EQ(bd_is_file(d), c.is_file);

        // Preset to values no volume can have, so a call that returns 0 without filling the record
        // is noticed.
        bd_volume vol{-1, -1};
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_VOLUME, &vol, sizeof(vol)), 0);
        EXPECT_EQ(vol.vol_start, c.vol_start);
        EXPECT_EQ(vol.vol_size, c.size);

        // Positions are relative to the volume. In the 8192 window, seeking to 12345 makes the
        // next read start at file byte 20537, while the reported position stays 12345.
        int64_t off = 12345;
        ASSERT_EQ(bd_ioctl(d, BLOCK_SEEK, &off, sizeof(off)), 0);
        int64_t got = -1;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_OFFSET, &got, sizeof(got)), 0);
        EXPECT_EQ(got, 12345);
        bytes b;
        // Offset -1 reads at the current position and moves it on by the bytes read, hence 12355
        // afterwards.
        ASSERT_EQ(bd_read_vec(d, &b, 10, -1), 10);
        EXPECT_EQ(b, tmp.pread_at("f.bin", c.vol_start + 12345, 10));
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_OFFSET, &got, sizeof(got)), 0);
        EXPECT_EQ(got, 12355);

        uint64_t algo = 0;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_HASH_ALGO, &algo, sizeof(algo)), 0);
        EXPECT_EQ(algo, 0xFFFu);

        bd_dev_info info;
        // A fill pattern instead of zeros: a field the layer forgets to set then shows up as a
        // wrong value rather than as a plausible 0.
        memset(&info, 0x55, sizeof(info));
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_INFO, &info, sizeof(info)), 0);
        EXPECT_EQ(info.kind, BD_KIND_FILE);
        EXPECT_EQ(info.size_type, c.size_type);
        EXPECT_STREQ(info.size_type_name, c.size_type == BD_SIZE_FIXED ? "fixed size type" : "extensible size type");
        EXPECT_EQ(info.sector, c.sector);
        EXPECT_EQ(info.vol_start, c.vol_start);
        EXPECT_EQ(info.size, c.size);
        EXPECT_EQ(info.position, 12355);
        EXPECT_STREQ(info.type_name, c.type_name);
        // A length below the buffer size proves that the text has its terminator inside the
        // buffer.
        EXPECT_EQ(strnlen(info.info, sizeof(info.info)) < sizeof(info.info), true);

        // The position record must agree with the information record above: same kind, size,
        // sector and volume-relative position.
        bd_pos_info pos;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_POS_INFO, &pos, sizeof(pos)), 0);
        EXPECT_EQ(pos.type, BD_KIND_FILE);
        EXPECT_EQ(pos.len, c.size);
        EXPECT_EQ(pos.offset, 12355);
        EXPECT_EQ(pos.sector_bytes, c.sector);

        // The argument is the address of a pointer, which is set to the device's text. That text
        // is the one given to the open, query items included.
        const char *url = nullptr;
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_URL, &url, sizeof(url)), 0);
        EXPECT_EQ(std::string(url), file + c.query);

        // An unknown code leaves an error on the device, which the next two calls read back in
        // different ways.
        EXPECT_EQ(bd_ioctl(d, 99, nullptr, 0), -1);
        pl_err e{};
        ASSERT_EQ(bd_ioctl(d, BLOCK_GET_ERROR, &e, sizeof(e)), 0);
        EXPECT_EQ(e.code, -37);
        EXPECT_STREQ(pl_err_msg(&e), "Not supported.");
        pl_err e2{};
        // Asked after BLOCK_GET_ERROR, this still finds -37, so fetching the error does not clear
        // it.
        EXPECT_EQ(bd_vperror(d, &e2), 0);
        EXPECT_EQ(e2.code, -37);
    }
}

// The driver describes itself as "bd_type=mem". The layer turns that into the type name "mem" and
// leaves the information text empty.
TEST_F(BdIoctl, RamDiskInformation)
{
    auto dev = bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    bd_dev_info info;
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_BDEV);
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_STREQ(info.type_name, "mem");
    EXPECT_STREQ(info.info, "");
    EXPECT_EQ(info.sector, 512);
    EXPECT_EQ(info.size, 1 << 20);
    EXPECT_EQ(bd_is_file(dev.get()), 0);

    // Codes a RAM disk leaves to its driver, which knows only two.
    int32_t cap = -1;
    // The helper and the raw control code must agree: no packing, and success rather than "Not
    // supported."
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0);
    EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_GET_PACK_CAP, &cap, sizeof(cap)), 0);
    EXPECT_EQ(cap, 0);
    int64_t len = 10;
    bd_pack_param pp{};
    struct row {
        int code;
        void *arg;
        int64_t len;
    } rows[] = {
        {BLOCK_SYNC, nullptr, 0},
        {BLOCK_TRUNCATE, &len, sizeof(len)},
        {BLOCK_FINISH, nullptr, 0},
        {BLOCK_GET_PACK_PARAM, &pp, sizeof(pp)},
        {BLOCK_SET_PACK_PARAM, &pp, sizeof(pp)},
        {BLOCK_HASH_INIT - 100, nullptr, 0},
        {4, nullptr, 0},
        {33, nullptr, 0},
    };
    // These codes end in the driver's refusal, whether or not they carry an argument.
    for (const row &r : rows) {
        // Without this reset, the -37 of the previous row would satisfy the check for this one.
        dev->err.code = 0;
        EXPECT_EQ(bd_ioctl(dev.get(), r.code, r.arg, r.len), -1) << r.code;
        EXPECT_EQ(bd_get_errno(dev.get()), -37) << r.code;
        EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.") << r.code;
    }
}

// Size types and names for every kind a driver may report.
TEST_F(BdIoctl, SizeTypesAndTypeNamesByKind)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_CURL, "fake", "fake://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    // Only kind 2 is extensible and only kinds 5 and 6 are fixed; the other kinds in the table, 0
    // and 7 included, count as unlimited.
    struct row {
        int32_t kind;
        int32_t size_type;
        const char *name;
    } rows[] = {
        {0, BD_SIZE_UNLIMITED, "unlimited size type"},  {1, BD_SIZE_UNLIMITED, "unlimited size type"},
        {2, BD_SIZE_EXTENSIBLE, "extensible size type"}, {3, BD_SIZE_UNLIMITED, "unlimited size type"},
        {4, BD_SIZE_UNLIMITED, "unlimited size type"},  {5, BD_SIZE_FIXED, "fixed size type"},
        {6, BD_SIZE_FIXED, "fixed size type"},          {7, BD_SIZE_UNLIMITED, "unlimited size type"},
    };
    for (const row &r : rows) {
        // One registered driver serves all rows. The kind is set before the open, so it holds for
        // everything the layer asks of that device.
        fake.pos_kind = r.kind;
        auto dev = bd_test_open("fake://h", OS_FILE_RDONLY);
        ASSERT_TRUE(dev);
        bd_dev_info info;
        ASSERT_EQ(bd_info(dev.get(), &info), 0);
        EXPECT_EQ(info.size_type, r.size_type) << r.kind;
        EXPECT_STREQ(info.size_type_name, r.name) << r.kind;
        // The fake names itself, so its type name stays the same whatever kind it reports.
        EXPECT_STREQ(info.type_name, "fake") << r.kind;
    }
    // Values just outside the known size types get a fixed text, so callers can print the result
    // without a null check.
    EXPECT_STREQ(bd_size_type_name(0), "error size type");
    EXPECT_STREQ(bd_size_type_name(4), "error size type");
}

// Without "bd_type=" the type name follows the kind, and the info is the text.
TEST_F(BdIoctl, TypeNameFromKindWithoutDriverName)
{
    bd_registry_guard reg;
    // A driver that answers nothing but the position record and puts free text there, without the
    // "bd_type=" item that would name it.
    struct plain_drv : fake_drv {
        plain_drv() : fake_drv(BD_DRV_CURL, "plain", "plain://")
        {
            drv.bdrv_ioctl = [](bd_dev *, void *h, int code, void *arg, int64_t) {
                if (code != BLOCK_GET_POS_INFO) return -1;
                auto *p = static_cast<bd_pos_info *>(arg);
                // The lambda cannot capture, so it finds the kind through the handle. This relies
                // on the handle being the fake driver object itself.
                p->type = static_cast<fake_drv *>(h)->pos_kind;
                str_safecopy(p->info, sizeof(p->info), "Vendor Disk 1.0");
                p->sector_bytes = 4096;  // the layer's sector size wins
                return 0;
            };
        }
    } fake;
    ASSERT_EQ(bd_register(&fake.drv), 0);
    // Kinds 3, 5 and 6 have names of their own. Kinds 2 and 4 are both "file", and so is 9, which
    // lies outside the kinds tested above. For 6 the vendor text is dropped and the information
    // stays empty.
    struct row {
        int32_t kind;
        const char *type_name;
        const char *info;
    } rows[] = {
        {2, "file", "Vendor Disk 1.0"}, {3, "dev", "Vendor Disk 1.0"}, {4, "file", "Vendor Disk 1.0"},
        {5, "disk", "Vendor Disk 1.0"}, {6, "bdev", ""},                {9, "file", "Vendor Disk 1.0"},
    };
    for (const row &r : rows) {
        fake.pos_kind = r.kind;
        auto dev = bd_test_open("plain://h", OS_FILE_RDONLY);
        ASSERT_TRUE(dev);
        bd_dev_info info;
        ASSERT_EQ(bd_info(dev.get(), &info), 0);
        EXPECT_STREQ(info.type_name, r.type_name) << r.kind;
        EXPECT_STREQ(info.info, r.info) << r.kind;
        // 512 is the layer's default; the 4096 that the driver wrote into the record must not get
        // through.
        EXPECT_EQ(info.sector, 512) << r.kind;
    }
}

// Codes 16, 19, 26 and 27 go to the remote driver, which answers them itself.
TEST_F(BdIoctl, RemoteDriverGetsTheCodesTheLayerAnswersForOthers)
{
    bd_registry_guard reg;
    // Schemes of their own: the real ones of these drivers are refused
    // until the drivers are built.
    fake_drv remote(BD_DRV_QVSD, "qvsd", "rsv://");
    fake_drv other(BD_DRV_CURL, "curl", "web://");
    ASSERT_EQ(bd_register(&remote.drv), 0);
    ASSERT_EQ(bd_register(&other.drv), 0);
    auto r = bd_test_open("rsv://h/p", OS_FILE_RDONLY);
    auto o = bd_test_open("web://h/p", OS_FILE_RDONLY);
    ASSERT_TRUE(r && o);
    // Opening may already have sent control codes, so both lists are emptied to hold only the
    // calls made below.
    remote.codes.clear();
    other.codes.clear();
    // The same questions go to both devices. The remote driver's own answers are expected from the
    // first, the layer's from the second.
    for (bd_dev *d : {r.get(), o.get()}) {
        int32_t is_file = -1;
        uint64_t algo = 0;
        bd_pwritex_init_arg pi{0, 4096};
        bd_pwritex_arg px{0, 0, 4096};
        EXPECT_EQ(bd_ioctl(d, BLOCK_IS_FILE, &is_file, sizeof(is_file)), 0);
        // bd_is_file asks through the same control code, which is why BLOCK_IS_FILE appears twice
        // in the list expected from the remote driver.
        EXPECT_EQ(bd_is_file(d), d == r.get() ? 1 : 0);
        EXPECT_EQ(bd_ioctl(d, BLOCK_GET_HASH_ALGO, &algo, sizeof(algo)), 0);
        EXPECT_EQ(algo, d == r.get() ? 1u : 0xFFFu);
        // These two codes are sent to the remote driver only, as the layer has no answer of its
        // own being tested for them here.
        if (d == r.get()) {
            EXPECT_EQ(bd_ioctl(d, BLOCK_PWRITEX_INIT, &pi, sizeof(pi)), 0);
            EXPECT_EQ(bd_ioctl(d, BLOCK_PWRITEX, &px, sizeof(px)), 0);
        }
    }
    // The comparison covers order and count as well: a code answered by the layer, or sent twice,
    // would change the list.
    EXPECT_EQ(remote.codes,
              (std::vector<int>{BLOCK_IS_FILE, BLOCK_IS_FILE, BLOCK_GET_HASH_ALGO, BLOCK_PWRITEX_INIT, BLOCK_PWRITEX}));
    // For an ordinary driver the layer answered by itself, so nothing was passed down.
    EXPECT_TRUE(other.codes.empty());
}

TEST_F(BdIoctl, ArgumentsAreChecked)
{
    auto dev = bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    // Four bytes, used below where the code needs an eight-byte value; the length given is its
    // true size, so the check must catch it.
    int32_t small = 0;
    bd_dev_info info;
    // Each row breaks one rule: a record one byte short, a null pointer with a correct length, or
    // a buffer too small for the value.
    struct row {
        int code;
        void *arg;
        int64_t len;
    } rows[] = {
        {BLOCK_GET_INFO, &info, sizeof(info) - 1},
        {BLOCK_GET_INFO, nullptr, sizeof(info)},
        {BLOCK_GET_OFFSET, &small, sizeof(small)},
        {BLOCK_SEEK, nullptr, 8},
        {BLOCK_GET_HASH_ALGO, &small, sizeof(small)},
    };
    for (const row &r : rows) {
        EXPECT_EQ(bd_ioctl(dev.get(), r.code, r.arg, r.len), -1) << r.code;
        EXPECT_EQ(bd_get_errno(dev.get()), -2) << r.code;
    }
    // The size is right and only the value is wrong. Seeking takes an absolute position, so -1
    // does not mean "stay here" as it does for reads and writes.
    int64_t bad = -1;
    EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_SEEK, &bad, sizeof(bad)), -1);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Invalid parameter.");
    EXPECT_EQ(bd_set_offset(dev.get(), -1), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -2);
}

// The name is the CRC-32 of the text in hexadecimal plus ".cache". It depends on the text alone,
// so a null device is accepted.
TEST_F(BdIoctl, CacheNameNeedsNoDevice)
{
    char buf[64];
    // CRC-32 check value of "123456789".
    bd_cache_name_arg a{"123456789", buf, sizeof(buf)};
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_STREQ(buf, "cbf43926.cache");
    a.url = "qvp://host/disk.img";
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
    // The name of the bare address, computed once here and used as the reference for all the
    // variants below.
    char want[64];
    snprintf(want, sizeof(want), "%x.cache", hash_crc32(a.url, strlen(a.url), 0));
    EXPECT_STREQ(buf, want);
    // The items the cache reads and those every copy output gets leave the
    // name as it is, so an input and an output share one default cache.
    for (const char *t : {"qvp://host/disk.img?wcache=", "qvp://host/disk.img?wcache=&wcache_read=1&flags=rw",
                          "qvp://host/disk.img?fsize=100&sector_size=512&acquiry_soft_ver=qvdd%201&wcache_max_size=1M"}) {
        a.url = t;
        ASSERT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
        EXPECT_STREQ(buf, want) << t;
    }
    // The cipher item is not among those left out, so the same address with a cipher gets a cache
    // of its own.
    a.url = "qvp://host/disk.img?alg=aes";
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_STRNE(buf, want);
    // Five bytes cannot hold even ".cache". The call has to fail instead of returning a cut name,
    // which other addresses could share.
    a.size = 5;
    EXPECT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), -1);
}
