// Sizes: the read probe for objects that report none (against the plain
// arithmetic answer, and its stop before the offsets overflow), character
// devices through the local driver, and a loop block device where the
// machine has one.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "file_util.h"
#include "os/file/os_file_int.h"
#include "pal.h"

namespace {

// An object of size bytes; reads past it are short. A negative offset or
// another length is recorded as a fault.
struct fake_obj {
    int64_t size;
    int reads;
    bool bad_offset;
};

int64_t fake_read(void *user, void *buf, int64_t len, int64_t off)
{
    auto *o = static_cast<fake_obj *>(user);
    o->reads++;
    if (off < 0 || len != 4096) o->bad_offset = true;
    memset(buf, 0x11, (size_t)len);
    if (off >= o->size) return 0;
    return std::min<int64_t>(len, o->size - off);
}

TEST(FileSizeProbe, FindsTheLastFullBlock)
{
    std::vector<int64_t> sizes = {0, 1, 4095, 4096, 4097, 8191, 8192, 8193, 12287, 12288, 40960 + 100,
                                  (1 << 20), (1 << 20) + 4095, (1LL << 33) + 12345, (1LL << 40) - 1};
    uint64_t x = 0x9E3779B97F4A7C15ull;
    for (int i = 0; i < 300; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        sizes.push_back((int64_t)(x % (1ull << (12 + i % 30))));
    }
    for (int64_t s : sizes) {
        fake_obj o{s, 0, false};
        EXPECT_EQ(os_file_probe_size(fake_read, &o), s / 4096 * 4096) << s;
        EXPECT_FALSE(o.bad_offset) << s;
        // About twice the bit length of the size in reads.
        EXPECT_LE(o.reads, 2 * 64 + 4) << s;
    }
}

TEST(FileSizeProbe, EndlessObjectStopsBeforeTheOffsetOverflows)
{
    fake_obj o{INT64_MAX, 0, false};
    EXPECT_EQ(os_file_probe_size(fake_read, &o), 0) << "every doubling read was full: no size";
    EXPECT_FALSE(o.bad_offset);
    EXPECT_LT(o.reads, 64);
    // The doubling ends with a full read at 2^61: sizes up to that block's
    // end are measured, from there on the object counts as endless.
    fake_obj near{(1LL << 61) + 4095, 0, false};
    EXPECT_EQ(os_file_probe_size(fake_read, &near), 1LL << 61);
    EXPECT_FALSE(near.bad_offset);
    fake_obj past{(1LL << 61) + 4096, 0, false};
    EXPECT_EQ(os_file_probe_size(fake_read, &past), 0);
}

TEST(FileSizeProbe, CharacterDevicesThroughTheLocalDriver)
{
    file_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_EQ(symlink("/dev/zero", tmp.path("zero").c_str()), 0);
    ASSERT_EQ(symlink("/dev/null", tmp.path("null").c_str()), 0);
    for (const char *name : {"zero", "null"}) {
        file_ptr f(os_file_open(tmp.path(name).c_str(), OS_FILE_RDONLY));
        ASSERT_TRUE(f) << name;
        EXPECT_EQ(f->ops, &os_file_ops_file);
        EXPECT_EQ(os_file_size(f.get()), 0) << name;
    }
    // A pipe cannot be read at an offset: no size, and no hang.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string fdpath = "/proc/self/fd/" + std::to_string(p[0]);
    file_ptr f(os_file_open(fdpath.c_str(), OS_FILE_RDONLY));
    ASSERT_TRUE(f);
    EXPECT_EQ(os_file_size(f.get()), 0);
    f.reset();
    close(p[0]);
    close(p[1]);
}

// Pseudo files say they are empty and are not: the length is unknown, so
// they are read to their end rather than cut to a probed whole number of
// blocks. smaps is always longer than one probe block.
TEST(FileSizeProbe, PseudoFileHasNoSize)
{
    file_ptr f(os_file_open("/proc/self/smaps", OS_FILE_RDONLY));
    ASSERT_TRUE(f);
    std::vector<char> buf(4096);
    ASSERT_GT(os_file_pread(f.get(), buf.data(), 4096, 4096), 0) << "smaps shorter than expected";
    EXPECT_EQ(os_file_size(f.get()), 0);
    os_file_info info{};
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(info.len, 0);
}

// ---- a loop block device ---------------------------------------------------------

std::string run(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(FileBlockDevice, LoopDeviceSizeSectorAndInfo)
{
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    file_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    const int64_t size = 3 * 1024 * 1024 + 4096;
    ASSERT_TRUE(tmp.put("backing", std::string(size, 'L')));
    std::string dev = run("losetup --find --show --sector-size 4096 '" + tmp.path("backing") + "' 2>/dev/null");
    int sector = 4096;
    if (dev.rfind("/dev/", 0) != 0) {
        dev = run("losetup --find --show '" + tmp.path("backing") + "' 2>/dev/null");
        sector = 512;
    }
    if (dev.rfind("/dev/", 0) != 0)
        GTEST_SKIP() << "no loop device on this machine (losetup failed or is missing)";
    struct detach {
        std::string d;
        void now()
        {
            if (!d.empty()) run("losetup -d '" + d + "' 2>/dev/null");
            d.clear();
        }
        ~detach() { now(); }
    } guard{dev};

    file_ptr f(os_file_open(dev.c_str(), OS_FILE_RDWR));
    ASSERT_TRUE(f) << dev << ": " << strerror(errno);
    EXPECT_EQ(f->ops, &os_file_ops_file);
    EXPECT_EQ(os_file_size(f.get()), size);
    os_file_info info{};
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, sizeof(info)));
    EXPECT_EQ(info.type, OS_FILE_TYPE_BLOCK);
    EXPECT_EQ(info.len, size);
    int kernel_sector = 0;
    ASSERT_EQ(ioctl(fd_of(f.get()), BLKSSZGET, &kernel_sector), 0);
    EXPECT_EQ(info.sector_bytes, kernel_sector);
    EXPECT_EQ(kernel_sector, sector);
    EXPECT_EQ(strnlen(info.info, sizeof(info.info)) < sizeof(info.info), true);

    // A tracked block device is never cut and gets its zeros written.
    file_ptr t(os_file_open(dev.c_str(), OS_FILE_RDWR | OS_FILE_TRACK | OS_FILE_TRUNC));
    ASSERT_TRUE(t);
    EXPECT_TRUE(t->track_size);
    EXPECT_FALSE(t->fresh);
    EXPECT_EQ(t->size, size);
    std::string zeros(65536, '\0');
    EXPECT_EQ(os_file_pwrit(t.get(), zeros.data(), 65536, 4096), 65536);
    EXPECT_TRUE(os_file_close(t.release()));
    f.reset();
    guard.now();
    std::string back = tmp.get("backing");
    EXPECT_EQ((int64_t)back.size(), size);
    EXPECT_EQ(back.substr(0, 4096), std::string(4096, 'L'));
    EXPECT_EQ(back.substr(4096, 65536), zeros);
    EXPECT_EQ(back.substr(4096 + 65536, 10), std::string(10, 'L'));
}

}  // namespace
