// Opening devices: real files read and written through the layer and
// checked with pread, the query items the open applies (time-outs, flags,
// sector size, sector offset, volume), driver choice and open failures.
#include <cstring>
#include <string>

#include "bd_test_util.h"
#include "log_capture.h"

using BdOpen = bd_test;

// Results are compared with a pread of the file itself, not with another read through the layer,
// so an offset error made alike in reads and writes cannot hide.
TEST_F(BdOpen, PlainFileReadsAndWritesLandWherePreadSeesThem)
{
    const bytes data = bd_pattern(70000);
    ASSERT_TRUE(tmp.put("a.bin", data));
    auto dev = bd_test_open(tmp.path("a.bin"), OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->drv->id, BD_DRV_FILE);
    EXPECT_EQ(bd_size(dev.get()), 70000);
    EXPECT_EQ(dev->sector, 512u);
    EXPECT_STREQ(dev->url, tmp.path("a.bin").c_str());

    // The offsets cover the start, an unaligned byte, the last byte of a 4 KiB page, the 64 KiB
    // mark and the file's last byte, where only 1 of the 1000 bytes asked for comes back.
    for (int64_t off : {0, 1, 4095, 65536, 69999}) {
        bytes got;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, 1000, off), std::min<int64_t>(1000, 70000 - off)) << off;
        EXPECT_EQ(got, tmp.pread_at("a.bin", off, 1000)) << off;
    }
    bytes got;
    // Reading exactly at the end gives 0 and is no error.
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 100, 70000), 0);

    bytes w = bd_pattern(3000, 7);
    ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 3000, 12345), 3000);
    EXPECT_EQ(tmp.pread_at("a.bin", 12345, 3000), w);
    // The bytes in front of the write must be unchanged, which an offset rounded down to a sector
    // would break.
    EXPECT_EQ(tmp.pread_at("a.bin", 0, 12345), bytes(data.begin(), data.begin() + 12345));
}

// Offset -1 continues where the last call stopped. From 9000 in a file of 10000 bytes a read of
// 4000 returns the 1000 that are left.
TEST_F(BdOpen, SequentialCallsFollowThePosition)
{
    const bytes data = bd_pattern(10000);
    ASSERT_TRUE(tmp.put("s.bin", data));
    auto dev = bd_test_open(tmp.path("s.bin"), OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    bytes a, b;
    ASSERT_EQ(bd_read_vec(dev.get(), &a, 4000, -1), 4000);
    ASSERT_EQ(bd_read_vec(dev.get(), &b, 4000, -1), 4000);
    EXPECT_EQ(a, tmp.pread_at("s.bin", 0, 4000));
    EXPECT_EQ(b, tmp.pread_at("s.bin", 4000, 4000));
    ASSERT_EQ(bd_set_offset(dev.get(), 9000), 0);
    ASSERT_EQ(bd_read_vec(dev.get(), &a, 4000, -1), 1000);
    EXPECT_EQ(a, tmp.pread_at("s.bin", 9000, 1000));
}

TEST_F(BdOpen, MissingFileFailsWithFileNotFound)
{
    std::string msg;
    int code = 0;
    EXPECT_FALSE(bd_test_open(tmp.path("none.bin"), OS_FILE_RDONLY, &msg, &code));
    EXPECT_EQ(code, -102);
    EXPECT_EQ(msg, "File not found.");

    // Preset so that the check proves the failed open has replaced the text.
    char text[PL_ERR_MSG_SIZE] = "stale";
    EXPECT_EQ(bd_open_errmsg_nocancel(tmp.path("none.bin").c_str(), OS_FILE_RDONLY, text), nullptr);
    EXPECT_STREQ(text, "File not found.");
}

// Success must clear the buffer, or a caller that looks only at the text would take an old message
// for a failure.
TEST_F(BdOpen, ErrmsgFormLeavesTheBufferEmptyOnSuccess)
{
    ASSERT_TRUE(tmp.put("e.bin", bd_pattern(512)));
    char text[PL_ERR_MSG_SIZE] = "stale";
    bd_dev_ptr dev(bd_open_errmsg(tmp.path("e.bin").c_str(), OS_FILE_RDONLY, nullptr, text));
    ASSERT_TRUE(dev);
    EXPECT_STREQ(text, "");
}

TEST_F(BdOpen, SectorOffsetShowsAWindow)
{
    const int64_t total = 3 << 20;
    const bytes data = bd_pattern(total);
    ASSERT_TRUE(tmp.put("w.bin", data));
    auto dev = bd_test_open(tmp.path("w.bin") + "?sector_off=2048", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    // 2048 * 512 is 1 MiB, so of the 3 MiB file the device shows the last 2 MiB.
    const int64_t start = 2048 * 512;
    const int64_t vsize = total - start;
    EXPECT_EQ(dev->vol_start, start);
    EXPECT_EQ(bd_size(dev.get()), vsize);

    // Offset 0 of the device is byte 1048576 of the file; the volume start
    // is added exactly once.
    for (int64_t off : {int64_t{0}, int64_t{512}, int64_t{100000}, vsize - 10}) {
        bytes got;
        ASSERT_GE(bd_read_vec(dev.get(), &got, 4096, off), 0);
        EXPECT_EQ(got, tmp.pread_at("w.bin", start + off, got.size())) << off;
        // The read above accepts any count from 0 up; this pins it. At vsize - 10 exactly 10 bytes
        // come back, which shows that reads are cut at the window's end.
        EXPECT_EQ(got.size(), static_cast<size_t>(std::min<int64_t>(4096, vsize - off))) << off;
    }
    bytes got;
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 4096, vsize), 0);

    // The current position starts at the window's start.
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 100, -1), 100);
    EXPECT_EQ(got, tmp.pread_at("w.bin", start, 100));

    bytes w = bd_pattern(8192, 3);
    // Device offset 4096 is file byte 1048576 + 4096 = 1052672.
    ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 8192, 4096), 8192);
    EXPECT_EQ(tmp.pread_at("w.bin", start + 4096, 8192), w);
    EXPECT_EQ(tmp.pread_at("w.bin", 0, 4096), bytes(data.begin(), data.begin() + 4096));
}

// A plain file grows when written past its end. A window must not let that happen, so writes are
// cut at its end and the file keeps its size.
TEST_F(BdOpen, WindowClipsWritesAtItsEnd)
{
    const int64_t total = 1 << 20;
    ASSERT_TRUE(tmp.put("c.bin", bd_pattern(total)));
    auto dev = bd_test_open(tmp.path("c.bin") + "?sector_off=1024", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    const int64_t vsize = total - 1024 * 512;
    ASSERT_EQ(bd_size(dev.get()), vsize);

    bytes w = bd_pattern(3000, 9);
    // 1000 bytes are left in the window, so 1000 of the 3000 are written and the short count is
    // returned.
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 3000, vsize - 1000), 1000);
    EXPECT_EQ(tmp.size("c.bin"), total);
    EXPECT_EQ(tmp.pread_at("c.bin", total - 1000, 1000), bytes(w.begin(), w.begin() + 1000));

    // With no room left at all the write fails with -152 instead of returning 0, which a caller
    // that loops until all is written could repeat forever.
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 100, vsize), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -152);
    EXPECT_EQ(tmp.size("c.bin"), total);
    // A write of no bytes succeeds even at or behind the end, and leaves the file as it is.
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 0, vsize), 0);
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 0, vsize + 4096), 0);
    EXPECT_EQ(tmp.size("c.bin"), total);
}

// A window that starts at or past the end, or a window item that is not a
// whole number, fails the open: read as 0, a typo would show the whole
// device instead of the part asked for.
TEST_F(BdOpen, BadWindowItemsFail)
{
    ASSERT_TRUE(tmp.put("p.bin", bd_pattern(4096)));
    // The file has 4096 bytes, so sector_off=8 starts exactly at its end and is refused. "4O96"
    // contains a letter O. 4294967297 is 2^32 + 1, which cut to 32 bits would quietly become
    // volume 1.
    struct row {
        std::string query;
        const char *msg;
        bool start_only = false;  // msg is the message's start
    } rows[] = {
        {"?sector_off=8", "dev_offset=4096 >= 4096"},
        {"?sector_off=100", "dev_offset=51200 >= 4096"},
        {"?sector_off=-1", "sector_off=-1 out of range"},
        {"?sector_off=abc", "sector_off=[abc] is not a number"},
        {"?sector_off=1x", "sector_off=[1x] is not a number"},
        {"?sector_off=", "sector_off=[] is not a number"},
        {"?sector_off=99999999999999999999", "sector_off=[99999999999999999999] is not a number"},
        // longer than any number: refused, not read from a cut start
        {"?sector_off=" + std::string(80, '0') + "2", "sector_off=[", true},
        {"?sector_size=4O96&sector_off=1", "sector_size=[4O96] is not a number"},
        {"?vol_idx=x", "vol_idx=[x] is not a number"},
        {"?vol_idx=4294967297", "vol_idx=4294967297 out of range"},
    };
    for (const row &r : rows) {
        std::string msg;
        EXPECT_FALSE(bd_test_open(tmp.path("p.bin") + r.query, OS_FILE_RDONLY, &msg)) << r.query;
        // For the 80-digit row only the start of the message is compared; the other rows must
        // match in full.
        EXPECT_EQ(r.start_only ? msg.substr(0, strlen(r.msg)) : msg, r.msg) << r.query;
    }
    // 7 * 512 = 3584 leaves one sector to show, the furthest start that works. 0 is allowed and
    // means no window.
    EXPECT_TRUE(bd_test_open(tmp.path("p.bin") + "?sector_off=7", OS_FILE_RDONLY));
    EXPECT_TRUE(bd_test_open(tmp.path("p.bin") + "?sector_off=0", OS_FILE_RDONLY));
    EXPECT_TRUE(bd_test_open(tmp.path("p.bin") + "?sector_size=512&sector_off=7", OS_FILE_RDONLY));
}

// Missing time-outs are appended in the order connect, read, write. Those already given keep their
// value and place, so the second row keeps read_timeout=3 and gains only the other two.
TEST_F(BdOpen, TimeoutItemsAreAddedWhenAbsent)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_CURL, "fake", "fake://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    struct row {
        const char *text;
        const char *url;
    } rows[] = {
        {"fake://h/p", "fake://h/p?connect_timeout=6&read_timeout=15&write_timeout=8"},
        {"fake://h/p?read_timeout=3", "fake://h/p?read_timeout=3&connect_timeout=6&write_timeout=8"},
        {"fake://h/p?a=1&write_timeout=1&connect_timeout=2&read_timeout=4",
         "fake://h/p?a=1&write_timeout=1&connect_timeout=2&read_timeout=4"},
    };
    for (const row &r : rows) {
        std::string msg;
        auto dev = bd_test_open(r.text, OS_FILE_RDONLY, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(fake.url, r.url);
        // The driver also gets the caller's own text, without the additions.
        EXPECT_EQ(fake.text, r.text);
    }
}

TEST_F(BdOpen, FlagsItemAddsOpenFlags)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_CURL, "fake", "fake://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    // The names are added to the caller's flags and take nothing away. Both "," and "." separate
    // them, and "readonly" adds no flag beyond the one already passed.
    struct row {
        const char *query;
        uint32_t flags;
    } rows[] = {
        {"", OS_FILE_RDONLY},
        {"?flags=", OS_FILE_RDONLY},
        {"?flags=rw", OS_FILE_RDONLY | OS_FILE_RDWR},
        {"?flags=direct,sync", OS_FILE_RDONLY | OS_FILE_DIRECT | OS_FILE_SYNC},
        {"?flags=readonly.vss", OS_FILE_RDONLY | OS_FILE_VSS},
    };
    for (const row &r : rows) {
        // The device is closed at once; the fake keeps the flags it was opened with.
        ASSERT_TRUE(bd_test_open(std::string("fake://h/p") + r.query, OS_FILE_RDONLY)) << r.query;
        EXPECT_EQ(fake.flags, r.flags) << r.query;
    }
}

TEST_F(BdOpen, SectorSizeComesFromTheItemOrTheDriver)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_CURL, "fake", "fake://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    // A valid item comes first, then the driver's choice, then 512. An item that is no usable
    // sector size counts as absent, so -4 leaves the driver's 4096 in force.
    struct row {
        const char *query;
        uint32_t driver_choice;
        uint32_t sector;
    } rows[] = {
        {"", 0, 512},                       // nobody chooses
        {"", 4096, 4096},                   // the driver chooses
        {"?sector_size=2048", 4096, 2048},  // the item wins
        {"?sector_size=1024", 0, 1024},
        {"?sector_size=1000", 0, 512},      // no sector size: 512
        {"?sector_size=8192", 0, 512},
        {"?sector_size=-4", 4096, 4096},
    };
    for (const row &r : rows) {
        // The sector size the fake picks for itself when the item gives none.
        fake.sector_if_unset = r.driver_choice;
        auto dev = bd_test_open(std::string("fake://h/p") + r.query, OS_FILE_RDONLY);
        ASSERT_TRUE(dev) << r.query;
        EXPECT_EQ(dev->sector, r.sector) << r.query << " " << r.driver_choice;
        // The control code reports the size as a signed 32-bit value, while the device keeps it
        // unsigned, hence the cast below.
        int32_t s = 0;
        EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_GET_SECTOR_SIZE, &s, sizeof(s)), 0);
        EXPECT_EQ(s, static_cast<int32_t>(r.sector));
    }
}

// Each data call adds the volume start of 4 * 512 = 2048 itself. The fake records the offsets it
// receives, so a start added twice or not at all shows in the lists at the end.
TEST_F(BdOpen, VolumeStartIsAddedOnceForEveryCall)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_CURL, "fake", "fake://", true, true);
    ASSERT_EQ(bd_register(&fake.drv), 0);
    auto dev = bd_test_open("fake://h/p?sector_off=4", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    ASSERT_EQ(dev->vol_start, 2048);
    uint8_t buf[1024] = {};
    // Drops reads made during the open, so the list holds only the calls below.
    fake.read_offs.clear();
    EXPECT_EQ(bd_pread(dev.get(), buf, 512, 0), 512);
    EXPECT_EQ(bd_pread(dev.get(), buf, 512, 1000), 512);
    EXPECT_EQ(bd_pwrite(dev.get(), buf, 512, 512), 512);
    int64_t plen = -1;
    EXPECT_EQ(bd_preadz(dev.get(), buf, 512, &plen, 4096), 512);  // packed transport off: a plain read
    // A packed length of 0 tells the caller that the data came unpacked.
    EXPECT_EQ(plen, 0);
    dev->readz_on = dev->writez_on = 1;
    EXPECT_EQ(bd_preadz(dev.get(), buf, 1024, &plen, 8192), 1024);
    EXPECT_EQ(plen, 512);
    // 1024 is the plain length, 300 the packed one and 100 the offset. The result is the plain
    // length, not the bytes transported.
    EXPECT_EQ(bd_pwritez(dev.get(), buf, 1024, 300, 100), 1024);
    // A driver without its own position gets the layer's for -1.
    EXPECT_EQ(bd_set_offset(dev.get(), 50), 0);
    // Packed reading is switched off again before the reads at the current position.
    dev->readz_on = 0;
    EXPECT_EQ(bd_pread(dev.get(), buf, 10, -1), 10);
    EXPECT_EQ(bd_pread(dev.get(), buf, 10, -1), 10);
    // The last two entries come from position 50: 2048 + 50 = 2098, then 2108 because the first
    // read moved the position by 10.
    EXPECT_EQ(fake.read_offs, (std::vector<int64_t>{2048, 3048, 2048 + 4096, 2048 + 8192, 2098, 2108}));
    // 512 + 2048 = 2560 for the plain write and 100 + 2048 = 2148 for the packed one, so both
    // kinds add the start once.
    EXPECT_EQ(fake.write_offs, (std::vector<int64_t>{2560, 2148}));
}

TEST_F(BdOpen, PlainPathGoesToTheFileDriverUnlessProbed)
{
    bd_registry_guard reg;
    // Takes image files by their extension.
    struct ext_drv : fake_drv {
        ext_drv() : fake_drv(BD_DRV_QVZ, "qvz", "")
        {
            // A return of 0 claims the text and -1 leaves it to others.
            drv.bdrv_probe = [](const char *url, uint32_t, const bd_plugin_ops *) {
                return strstr(url, ".qvz") ? 0 : -1;
            };
        }
    } qvz;
    ASSERT_EQ(bd_register(&qvz.drv), 0);
    ASSERT_TRUE(tmp.put("img.qvz", bd_pattern(4096)));
    // Without BD_OPEN_PROBE a plain path goes to the file driver even though the other driver
    // would claim it.
    auto plain = bd_test_open(tmp.path("img.qvz"), OS_FILE_RDONLY);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->drv->id, BD_DRV_FILE);
    auto probed = bd_test_open(tmp.path("img.qvz"), OS_FILE_RDONLY | BD_OPEN_PROBE);
    ASSERT_TRUE(probed);
    EXPECT_EQ(probed->drv->id, BD_DRV_QVZ);
    // The same path with its last four characters, ".qvz", replaced by ".raw". The file does not
    // exist yet, hence the create flag.
    auto other = bd_test_open(tmp.path("img.qvz").substr(0, tmp.path("img.qvz").size() - 4) + ".raw",
                              OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE);
    ASSERT_TRUE(other);
    // Probing was asked for but no driver claimed the path, so it falls back to the file driver.
    EXPECT_EQ(other->drv->id, BD_DRV_FILE);
}

TEST_F(BdOpen, SilentDriverFailureLeavesAGenericText)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_CURL, "fake", "fake://");
    // The fake's open fails without setting an error, so the code and text must come from the
    // layer. The text has to name the driver.
    fake.open_fails_silently = true;
    ASSERT_EQ(bd_register(&fake.drv), 0);
    std::string msg;
    int code = 0;
    EXPECT_FALSE(bd_test_open("fake://h/p", OS_FILE_RDONLY, &msg, &code));
    EXPECT_NE(code, 0);
    EXPECT_NE(msg, "Success.");
    EXPECT_NE(msg.find("fake"), std::string::npos) << msg;
}

// With no lookup hook set, an open that asks for a volume has to fail, not show the whole device.
TEST_F(BdOpen, VolumeIndexNeedsThePartitionLookup)
{
    std::string msg;
    ASSERT_TRUE(tmp.put("v.bin", bd_pattern(8192)));
    // Created before the open so that it catches the line logged during it.
    log_capture cap;
    EXPECT_FALSE(bd_test_open(tmp.path("v.bin") + "?vol_idx=2", OS_FILE_RDONLY, &msg));
    EXPECT_NE(msg.find("vol_idx=2"), std::string::npos) << msg;
    EXPECT_TRUE(cap.contains("libpart_get_vol vol_idx=2 error: "));
}

namespace {

// What the lookup was handed, kept so that tests can check which device it was asked to search.
std::string g_vol_url;
uint32_t g_vol_flags;

// Stands in for the partition lookup: it knows volumes 2, 3 and 4, and fails with a message of its
// own for any other index.
int fake_get_vol(const char *url, uint32_t flags, int idx, int64_t *start, int64_t *len, pl_err *err)
{
    g_vol_url = url;
    g_vol_flags = flags;
    if (idx == 2) {
        *start = 4096;
        *len = 8192;
        return 0;
    }
    if (idx == 3) {  // reaches past the device
        *start = 12288;
        *len = 1 << 20;
        return 0;
    }
    if (idx == 4) {  // starts past the device
        *start = 1 << 20;
        *len = 512;
        return 0;
    }
    PL_ERR_SET(err, -2, "volume %d not in the table", idx);
    return -1;
}

// Installs the lookup for one test. The destructor takes it out even when a failed ASSERT leaves
// the test early, so later tests find the hook unset.
struct vol_hook {
    vol_hook() { g_bd_hooks.get_vol = fake_get_vol; }
    ~vol_hook() { g_bd_hooks.get_vol = nullptr; }
};

}  // namespace

TEST_F(BdOpen, VolumeIndexShowsThatVolume)
{
    vol_hook hook;
    const bytes data = bd_pattern(16384);
    ASSERT_TRUE(tmp.put("v.bin", data));

    auto dev = bd_test_open(tmp.path("v.bin") + "?vol_idx=2&sector_off=2", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    // The lookup saw the whole device.
    EXPECT_NE(g_vol_url.find("vol_idx=0"), std::string::npos) << g_vol_url;
    // The two items add up: the lookup's start of 4096 counts from the window's start at 2 * 512 =
    // 1024, giving 5120.
    EXPECT_EQ(dev->vol_start, 1024 + 4096);
    EXPECT_EQ(bd_size(dev.get()), 8192);
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 100, -1), 100);
    EXPECT_EQ(got, tmp.pread_at("v.bin", 5120, 100));
    // Asks for twice the volume's length, and the read stops at its end.
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 16384, 0), 8192);
    EXPECT_EQ(got, tmp.pread_at("v.bin", 5120, 8192));
    // The volume behind it stays untouched.
    bytes w(600, 0xAB);
    // 8192 - 8000 = 192 bytes are left in the volume, so the write is cut there.
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 600, 8000), 192);
    // The volume ends at file byte 5120 + 8192 = 13312; the 3072 bytes from there to the end of
    // the file must be unchanged.
    EXPECT_EQ(tmp.pread_at("v.bin", 5120 + 8192, 16384 - 13312),
              bytes(data.begin() + 13312, data.end()));

    auto tail = bd_test_open(tmp.path("v.bin") + "?vol_idx=3", OS_FILE_RDONLY);
    ASSERT_TRUE(tail);
    // The lookup gave a length of 1 MiB from 12288, and it is cut to the 4096 bytes the file still
    // has.
    EXPECT_EQ(bd_size(tail.get()), 16384 - 12288);

    std::string msg;
    EXPECT_FALSE(bd_test_open(tmp.path("v.bin") + "?vol_idx=4", OS_FILE_RDONLY, &msg));
    // A start behind the end of the device leaves no bytes, so the size is cut to 0 and the open
    // is refused.
    EXPECT_EQ(msg, "volume size error [start=1048576 size=0]");

    log_capture cap;
    EXPECT_FALSE(bd_test_open(tmp.path("v.bin") + "?vol_idx=9", OS_FILE_RDONLY, &msg));
    EXPECT_EQ(msg, "volume 9 not in the table");
    // The lookup's own message reaches both the caller and the log.
    EXPECT_TRUE(cap.contains("libpart_get_vol vol_idx=9 error: volume 9 not in the table"));
}

// A window shows part of a device whose other bytes are not the caller's:
// an open that asks for truncation keeps the device whole (the driver and
// the partition lookup never see the truncate flag), so it is no fresh
// file either: zeros are written, and no finishing cut shortens it. An
// open without a window truncates as always.
TEST_F(BdOpen, WindowNeverTruncatesTheDevice)
{
    vol_hook hook;
    const int64_t total = 4 << 20;
    const bytes data = bd_pattern(total);
    const uint32_t trunc = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;
    // 8184 * 512 leaves exactly the 4096 bytes written below. 8192 * 512 is the file's full 4 MiB,
    // so no window remains. With 4096-byte sectors even 2048 lies past the end, at 8 MiB.
    struct row {
        std::string query;
        int64_t start;  // -1: the open fails
    } rows[] = {
        {"?sector_off=2048", 1 << 20},
        {"?sector_off=8184", 8184 * 512},
        {"?sector_off=1&sector_size=4096", 4096},
        {"?vol_idx=2", 4096},
        {"?vol_idx=2&sector_off=2", 5120},
        {"?sector_off=8192", -1},
        {"?sector_off=2048&sector_size=4096", -1},
        {"?sector_off=-1", -1},
        {"?sector_off=abc", -1},
        {"?vol_idx=9", -1},
        {"?vol_idx=2&sector_off=8192", -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        // Written afresh for each row, because rows that open successfully change the file.
        ASSERT_TRUE(tmp.put("d.img", data));
        g_vol_flags = 0;
        std::string msg;
        {
            auto dev = bd_test_open(tmp.path("d.img") + r.query, trunc, &msg);
            // Checked straight after the open and before any write, whether or not it succeeded,
            // since a truncation would already show here.
            EXPECT_EQ(tmp.size("d.img"), total);
            if (r.query.find("vol_idx") != std::string::npos) {
                EXPECT_EQ(g_vol_flags & OS_FILE_TRUNC, 0u);
            }
            if (r.start < 0) {
                EXPECT_FALSE(dev);
                // A failed open must not have cost the caller any data either.
                EXPECT_EQ(tmp.get("d.img"), data);
                continue;
            }
            ASSERT_TRUE(dev) << msg;
            EXPECT_EQ(dev->vol_start, r.start);
            // Zeros over the old bytes, then a few bytes inside them.
            bytes zeros(4096, 0), w = bd_pattern(100, 5);
            // The old bytes are not zeros, so a device treated as a fresh file, where zeros may be
            // skipped, would leave them visible.
            ASSERT_EQ(bd_pwrite(dev.get(), zeros.data(), 4096, 0), 4096);
            ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 100, 1000), 100);
            // On a file that counted as fresh, finishing could cut it to the written length; the
            // size is checked again once the device is closed.
            EXPECT_EQ(bd_ioctl(dev.get(), BLOCK_FINISH, nullptr, 0), 0);
        }
        EXPECT_EQ(tmp.size("d.img"), total);
        bytes want = data;
        // The expected file is the old data with 4096 zeros at the window's start and the 100
        // bytes laid over them at 1000. Everything else must be as before.
        std::fill_n(want.begin() + r.start, 4096, 0);
        const bytes w = bd_pattern(100, 5);
        std::copy(w.begin(), w.end(), want.begin() + r.start + 1000);
        EXPECT_EQ(tmp.get("d.img"), want);
    }
    // Items with the value 0 ask for no window, so the truncate flag takes effect and the file
    // ends up empty.
    for (const char *query : {"", "?sector_off=0", "?vol_idx=0"}) {
        ASSERT_TRUE(tmp.put("d.img", data));
        EXPECT_TRUE(bd_test_open(tmp.path("d.img") + query, trunc)) << query;
        EXPECT_EQ(tmp.size("d.img"), 0) << query;
    }

    // What the driver itself is handed.
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_VDI, "fake", "fake://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    const struct {
        const char *query;
        uint32_t trunc;
    } handed[] = {{"?sector_off=1", 0}, {"?vol_idx=2", 0}, {"", OS_FILE_TRUNC}, {"?sector_off=0", OS_FILE_TRUNC}};
    for (const auto &h : handed) {
        ASSERT_TRUE(bd_test_open(std::string("fake://h/p") + h.query, trunc)) << h.query;
        // The fake shows the flag as it arrived: removed for a window or a volume, passed on
        // otherwise.
        EXPECT_EQ(fake.flags & OS_FILE_TRUNC, h.trunc) << h.query;
    }
}

// Text starting with "///" names a session, which needs the resolve hook. Without it the open
// fails, and the message names the session that could not be resolved.
TEST_F(BdOpen, SessionTextNeedsTheClientConfiguration)
{
    std::string msg;
    EXPECT_FALSE(bd_test_open("///mysession/some/path", OS_FILE_RDONLY, &msg));
    EXPECT_NE(msg.find("mysession"), std::string::npos) << msg;
}

namespace {

// Expands "///box/" texts, copies texts that do not start with "///" as they are, and fails for
// any other session.
int fake_resolve(const char *text, char *out, pl_err *err)
{
    if (strncmp(text, "///", 3) != 0) return str_safecopy(out, URL_MAX_LEN, text);
    if (strncmp(text, "///box/", 7) != 0) {
        PL_ERR_SET(err, -1, "'%s' does not exist", "other");
        return -1;
    }
    return str_sprintf_s(out, URL_MAX_LEN, "fake://server/%s?read_timeout=30", text + 7) > 0 ? 0 : -1;
}

}  // namespace

TEST_F(BdOpen, SessionTextIsExpandedByTheHook)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_QVSD, "fake", "fake://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    g_bd_hooks.resolve_url = fake_resolve;
    auto dev = bd_test_open("///box/disk.img", OS_FILE_RDONLY);
    std::string msg;
    auto bad = bd_test_open("///other/x", OS_FILE_RDONLY, &msg);
    // Taken out before the first ASSERT, so a failure below cannot leave the hook in place for
    // later tests.
    g_bd_hooks.resolve_url = nullptr;
    ASSERT_TRUE(dev);
    // The time-outs are added after the expansion: the hook's read_timeout=30 is kept and only the
    // two missing ones are appended.
    EXPECT_EQ(fake.url, "fake://server/disk.img?read_timeout=30&connect_timeout=6&write_timeout=8");
    // The device keeps the text the caller gave, not the expanded one.
    EXPECT_STREQ(dev->url, "///box/disk.img");
    EXPECT_FALSE(bad);
    EXPECT_EQ(msg, "'other' does not exist");
}

TEST_F(BdOpen, NoDriverWithoutRegistry)
{
    // Taken before bd_exit, since this test gives up the whole registry and not just a driver of
    // its own.
    bd_registry_guard reg;
    bd_exit();
    std::string msg;
    EXPECT_FALSE(bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR, &msg));
    EXPECT_NE(msg.find("no block driver"), std::string::npos) << msg;
    // The name lookup has no driver to ask either, and returns a fixed text instead of null.
    EXPECT_STREQ(bd_get_type_name("dev://umem_disk?size=1M"), "unkown");
}
