// Control codes of the file object: the 160-byte information record, file
// status, times, locks, mode and owner, write-zeros, error classes and the
// time-out clamps.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "file_util.h"
#include "log_capture.h"
#include "pal.h"

namespace {

// These checks pin the record's layout at build time: the four bytes of sector_bytes at 24 end
// where the text at 28 begins, which leaves at most 132 bytes for that text.
static_assert(sizeof(os_file_info) == 160);
static_assert(offsetof(os_file_info, type) == 0);
static_assert(offsetof(os_file_info, len) == 8);
static_assert(offsetof(os_file_info, offset) == 16);
static_assert(offsetof(os_file_info, sector_bytes) == 24);
static_assert(offsetof(os_file_info, info) == 28);
static_assert(sizeof(os_file_stat) == 16 + 8 * 13);
static_assert(sizeof(os_file_times) == 48);

class FileIoctl : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    file_tmpdir tmp;
};

// Returns the record even when the call fails; the result of the call goes to ok, so a test has to
// check ok before it relies on the fields.
os_file_info get_info(os_file *f, bool *ok, int32_t sector_in = 0)
{
    os_file_info info;
    // A non-zero fill makes a field the call forgot to write, or a text without its terminator,
    // show up in the checks.
    memset(&info, 0x5A, sizeof(info));
    // Has to follow the memset, which would overwrite it. By default the record goes in with
    // sector size 0, not with the fill pattern.
    info.sector_bytes = sector_in;
    *ok = os_file_ioctl(f, OS_FILE_GET_INFO, &info, sizeof(info));
    return info;
}

TEST_F(FileIoctl, InfoRecordForFilesFoldersAndDevices)
{
    ASSERT_TRUE(tmp.put("big", std::string(1000, 'b')));
    ASSERT_TRUE(tmp.put("small", "tiny"));
    ASSERT_TRUE(tmp.put("empty", ""));
    // The link's path lies outside /dev, so the same device is opened by the local driver and
    // reports type FILE, while "/dev/zero" itself reports STREAM.
    ASSERT_EQ(symlink("/dev/zero", tmp.path("zero").c_str()), 0);
    struct row {
        std::string path;
        int32_t type;
        int64_t len;
        int32_t sector;
    };
    const row rows[] = {
        {tmp.path("big"), OS_FILE_TYPE_FILE, 1000, 512},
        {tmp.path("small"), OS_FILE_TYPE_FILE, 4, 512},   // no read is full: 512
        {tmp.path("empty"), OS_FILE_TYPE_FILE, 0, 512},
        {tmp.dir(), OS_FILE_TYPE_DIR, -1, 512},          // folder length: whatever the status says
        {tmp.path("zero"), OS_FILE_TYPE_FILE, 0, 512},   // a character device: endless, no size
        {"/dev/null", OS_FILE_TYPE_STREAM, 0, 512},
        {"/dev/zero", OS_FILE_TYPE_STREAM, 0, 512},
        {"/dev/random", OS_FILE_TYPE_STREAM, 0, 512},
        {"/dev/stdin", OS_FILE_TYPE_STREAM, 0, 512},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.path);
        file_ptr f(os_file_open(r.path.c_str(), OS_FILE_RDONLY));
        ASSERT_TRUE(f) << strerror(errno);
        // Moves the position only where the file is long enough, here just "big". Its record must
        // then report offset 10 together with the full length 1000, so the length is not what
        // remains after the position.
        if (r.type == OS_FILE_TYPE_FILE && r.len > 10) {
            ASSERT_EQ(os_file_seek(f.get(), 10, SEEK_SET), 10);
        }
        bool ok = false;
        os_file_info info = get_info(f.get(), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(info.type, r.type);
        if (r.len >= 0) {
            EXPECT_EQ(info.len, r.len);
        }
        EXPECT_EQ(info.sector_bytes, r.sector);
        EXPECT_EQ(info.offset, r.type == OS_FILE_TYPE_FILE && r.len > 10 ? 10 : 0);
        EXPECT_EQ(info.info[0], '\0') << "no device description for these";
        EXPECT_EQ(strnlen(info.info, sizeof(info.info)), strlen(info.info)) << "terminated";
    }
}

TEST_F(FileIoctl, InfoNeedsTheWholeRecord)
{
    ASSERT_TRUE(tmp.put("f", "x"));
    file_ptr f(os_file_open(tmp.path("f").c_str(), OS_FILE_RDONLY));
    ASSERT_TRUE(f);
    os_file_info info{};
    errno = 0;
    // 100 bytes cannot hold the 160-byte record. errno is cleared first, so EINVAL has to come
    // from this call.
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_GET_INFO, &info, 100));
    EXPECT_EQ(errno, EINVAL);
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_GET_INFO, nullptr, sizeof(info)));
}

TEST_F(FileIoctl, StatTimesModeAndOwner)
{
    ASSERT_TRUE(tmp.put("f", "12345"));
    file_ptr f(os_file_open(tmp.path("f").c_str(), OS_FILE_RDWR));
    ASSERT_TRUE(f);
    struct stat st;
    // Read before any change: it is both the expected status and the baseline for the times that
    // must stay untouched.
    ASSERT_EQ(stat(tmp.path("f").c_str(), &st), 0);
    os_file_stat fs{};
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_STAT, &fs, sizeof(fs)));
    EXPECT_EQ(fs.type, OS_FILE_STAT_OTHER);
    EXPECT_EQ(fs.attrib_mode, (int32_t)st.st_mode);
    EXPECT_EQ(fs.len, 5);
    EXPECT_EQ(fs.st_ino, (int64_t)st.st_ino);
    EXPECT_EQ(fs.time_write, st.st_mtim.tv_sec);
    EXPECT_EQ(fs.time_write_ns, st.st_mtim.tv_nsec);
    EXPECT_EQ(fs.uid, (int32_t)st.st_uid);

    // A time left 0 stays as it was.
    os_file_times t{};
    t.time_access = 1000000000;
    t.time_access_ns = 123456789;
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_SET_TIMES, &t, sizeof(t)));
    struct stat after;
    ASSERT_EQ(stat(tmp.path("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(after.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    // Clearing the whole record sets the access time back to 0, so this second call must change
    // the write time alone and leave the 1000000000 set above.
    t = os_file_times{};
    t.time_write = 1200000000;
    t.time_write_ns = 5;
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_SET_TIMES, &t, sizeof(t)));
    ASSERT_EQ(stat(tmp.path("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(after.st_mtim.tv_nsec, 5);
    EXPECT_EQ(after.st_atim.tv_sec, 1000000000);

    // The mode travels in the pointer value itself, not in memory it points to, hence the size of
    // 0.
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_CHMOD, (void *)(uintptr_t)0600, 0));
    ASSERT_EQ(stat(tmp.path("f").c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0600u);

    // Setting the ids the file already has needs no privilege, so this call can be tested as an
    // ordinary user; giving the file to another user is left to the root branch.
    os_file_owner own = {(int32_t)getuid(), (int32_t)getgid()};
    EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_CHOWN, &own, sizeof(own)));
    if (geteuid() == 0) {
        own = {4321, 8765};
        EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_CHOWN, &own, sizeof(own)));
        ASSERT_EQ(stat(tmp.path("f").c_str(), &after), 0);
        EXPECT_EQ(after.st_uid, 4321u);
        EXPECT_EQ(after.st_gid, 8765u);
    }
}

TEST_F(FileIoctl, SmallCodes)
{
    ASSERT_TRUE(tmp.put("f", "x"));
    file_ptr f(os_file_open(tmp.path("f").c_str(), OS_FILE_RDWR));
    ASSERT_TRUE(f);
    EXPECT_TRUE(os_file_can_sparse(f.get()));
    int32_t ms = 5000;
    EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_SET_READ_TIMEOUT, &ms, sizeof(ms)));
    EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_SET_WRITE_TIMEOUT, &ms, sizeof(ms)));
    // A refused code gives EPERM, which a caller can tell from the EINVAL of a bad argument, such
    // as a short information record.
    for (int code : {10, 11, 14, 99, -1}) {
        errno = 0;
        EXPECT_FALSE(os_file_ioctl(f.get(), code, nullptr, 0)) << code;
        EXPECT_EQ(errno, EPERM) << code;
    }
    log_capture cap;
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_GET_SPARSE_RANGES, nullptr, 0));
    EXPECT_TRUE(cap.contains("OS_FILE_GET_SPARSE_RANGES not imp!")) << cap.text();

    struct row {
        int eno;
        int64_t cls;
    };
    // errno is the input here, so nothing may run between setting it and the call. The start value
    // -1 is no class and would expose an output left unwritten.
    for (const row &r : {row{0, 0}, row{EIO, 1}, row{ENXIO, 2}, row{EINVAL, 3}, row{ENOSPC, 3}}) {
        int64_t cls = -1;
        errno = r.eno;
        EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_GET_ERR_CLASS, &cls, sizeof(cls)));
        EXPECT_EQ(cls, r.cls) << r.eno;
    }
}

TEST_F(FileIoctl, WriteZerosWritesTheCallersBuffer)
{
    ASSERT_TRUE(tmp.put("z", std::string(300000, 'z')));
    file_ptr f(os_file_open(tmp.path("z").c_str(), OS_FILE_WRONLY));
    ASSERT_TRUE(f);
    std::vector<char> zeros(200000, 0);
    // The buffer covers bytes 50000 to 249999 of 300000, so 50000 old bytes must survive on either
    // side. A write at a wrong offset or of a wrong length changes one of the three parts.
    EXPECT_TRUE(os_file_write_zeros(f.get(), zeros.data(), 50000, (int64_t)zeros.size()));
    f.reset();
    EXPECT_EQ(tmp.get("z"), std::string(50000, 'z') + std::string(200000, '\0') + std::string(50000, 'z'));
}

// F_GETLK does not report record locks held by the asking process, so a child with a descriptor of
// its own has to ask.
TEST_F(FileIoctl, LocksAreSeenByOtherProcesses)
{
    ASSERT_TRUE(tmp.put("l", std::string(100, 'l')));
    file_ptr f(os_file_open(tmp.path("l").c_str(), OS_FILE_RDWR));
    ASSERT_TRUE(f);
    std::string path = tmp.path("l");
    // The child asks who holds bytes 10..19: 0 free, 1 read lock, 2 write lock.
    auto probe = [&] {
        return run_in_child([&] {
            int fd = open(path.c_str(), O_RDWR);
            struct flock fl = {};
            // A write lock conflicts with read and write locks alike; asking for a read lock would
            // miss a read lock held by the parent.
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = 10;
            fl.l_len = 10;
            if (fd < 0 || fcntl(fd, F_GETLK, &fl) != 0) return 9;
            // The kernel overwrites l_type: F_UNLCK if the range is free, else the type of the
            // lock in the way. The 9 above stays apart from these three answers.
            return fl.l_type == F_UNLCK ? 0 : fl.l_type == F_RDLCK ? 1 : 2;
        });
    };
    EXPECT_EQ(probe(), 0);
    // The lock covers bytes 0 to 49, which include the ten bytes the child asks about.
    os_file_lock lk = {OS_FILE_LOCK_WRITE | OS_FILE_LOCK_NOWAIT, 0, 50};
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_LOCK, &lk, sizeof(lk)));
    EXPECT_EQ(probe(), 2);
    // No unlock comes first: a lock on the same range by the same holder replaces the old one, so
    // the answer goes from 2 straight to 1.
    lk = {OS_FILE_LOCK_READ, 0, 50};
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_LOCK, &lk, sizeof(lk)));
    EXPECT_EQ(probe(), 1);
    lk = {OS_FILE_LOCK_UNLOCK, 0, 50};
    ASSERT_TRUE(os_file_ioctl(f.get(), OS_FILE_LOCK, &lk, sizeof(lk)));
    EXPECT_EQ(probe(), 0);
    lk = {7, 0, 50};
    errno = 0;
    EXPECT_FALSE(os_file_ioctl(f.get(), OS_FILE_LOCK, &lk, sizeof(lk)));
    EXPECT_EQ(errno, EINVAL);
}

// Leaves the record untouched, so whatever the caller finds in it afterwards was written outside
// the driver.
bool refuse_ioctl(uint64_t, int, void *, int64_t)
{
    errno = EPERM;
    return false;
}

const os_file_ops refuse_ops = {.name = "refuse", .ioctl = refuse_ioctl};

TEST(FileInfoText, FilledFromThePathWhateverTheDriverAnswers)
{
    os_file obj{};
    obj.handle = 1;
    obj.ops = &refuse_ops;
    // Arrays, because the object's path is a plain char pointer, which a string literal cannot
    // initialise.
    char ram[] = "/dev/ram", other[] = "/no/such/device";
    struct row {
        char *path;
        const char *want;
    };
    for (const row &r : {row{ram, "PhysicalMemory"}, row{other, ""}}) {
        obj.path = r.path;
        os_file_info info;
        // Without this fill an empty text could be mere leftover zeros. With it, the empty result
        // for the unknown path proves that the text is set even though the call fails.
        memset(&info, 0x41, sizeof(info));
        EXPECT_FALSE(os_file_ioctl(&obj, OS_FILE_GET_INFO, &info, sizeof(info)));
        EXPECT_EQ(errno, EPERM) << "the driver's reason stays";
        EXPECT_STREQ(info.info, r.want);
    }
}

// ---- time-out clamps, seen through a driver that keeps what it gets ----------------

int32_t g_seen_ms;
int g_seen_code;

// Records the last call in two globals for the test to read. A size other than four bytes is
// stored as -1, which no row expects.
bool keep_ioctl(uint64_t, int code, void *arg, int64_t arg_size)
{
    g_seen_code = code;
    g_seen_ms = arg_size == sizeof(int32_t) ? *static_cast<int32_t *>(arg) : -1;
    return true;
}

const os_file_ops keep_ops = {.name = "keep", .ioctl = keep_ioctl};

// The log shows whole seconds, cut towards zero: 999 ms and -5 ms both print as 0s, and 700000 ms
// prints as 700s. A value out of range is not an error to the caller: the nearest limit is passed
// on and the call still succeeds. Both limits themselves, 1000 and 600000, pass without a log
// line.
TEST(FileTimeout, ClampedToOneSecondUpToTenMinutes)
{
    os_file obj{};
    obj.handle = 1;
    obj.ops = &keep_ops;
    struct row {
        int ms;
        int32_t passed;
        const char *log;
    };
    const row rows[] = {
        {500, 1000, "timeout=0s fix=1s error: too short"},
        {-5, 1000, "timeout=0s fix=1s error: too short"},
        {999, 1000, "timeout=0s fix=1s error: too short"},
        {1000, 1000, nullptr},
        {5000, 5000, nullptr},
        {600000, 600000, nullptr},
        {700000, 600000, "timeout=700s fix=600s error: too long"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.ms);
        // The read and write setters must clamp alike and differ only in the code they pass on.
        for (bool rd : {true, false}) {
            log_capture cap;
            EXPECT_TRUE(rd ? os_file_read_timeout(&obj, r.ms) : os_file_write_timeout(&obj, r.ms));
            EXPECT_EQ(g_seen_code, rd ? OS_FILE_SET_READ_TIMEOUT : OS_FILE_SET_WRITE_TIMEOUT);
            EXPECT_EQ(g_seen_ms, r.passed);
            if (r.log)
                EXPECT_TRUE(cap.contains(r.log)) << cap.text();
            else
                EXPECT_FALSE(cap.contains("timeout=")) << cap.text();
        }
    }
}

}  // namespace
