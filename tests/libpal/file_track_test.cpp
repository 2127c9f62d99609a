// Size tracking: zero chunks skipped on positioned writes of fresh regular
// files (created or truncated by the open), the tracked size following
// every write and truncate, and the cut at close that never shortens a file
// the open did not truncate.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "file_util.h"
#include "pal.h"

namespace {

const uint32_t TRACK_NEW = OS_FILE_TRACK | OS_FILE_WRONLY | OS_FILE_CREATE | OS_FILE_TRUNC;
const int64_t MiB = 1 << 20;

class FileTrack : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }
    file_tmpdir tmp;
};

TEST_F(FileTrack, TruncatedFileSkipsZerosYetEndsAtTheRightLength)
{
    file_ptr f(os_file_open(tmp.path("t").c_str(), TRACK_NEW));
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->track_size);
    EXPECT_FALSE(f->write_zero_runs);
    std::vector<char> zeros(MiB, 0);
    EXPECT_EQ(os_file_pwrit(f.get(), zeros.data(), MiB, 0), MiB);
    EXPECT_EQ(f->size, MiB);
    EXPECT_EQ(tmp.size("t"), 0) << "nothing written yet";
    EXPECT_TRUE(os_file_close(f.release()));
    EXPECT_EQ(tmp.size("t"), MiB);
    EXPECT_LT(tmp.stored("t"), 64 * 1024) << "no data blocks for the zeros";
    EXPECT_EQ(tmp.get("t"), std::string(MiB, '\0'));
}

TEST_F(FileTrack, FileCreatedWithoutTruncateIsFreshToo)
{
    file_ptr f(os_file_open(tmp.path("c").c_str(), OS_FILE_TRACK | OS_FILE_WRONLY | OS_FILE_CREATE));
    ASSERT_TRUE(f);
    EXPECT_FALSE(f->write_zero_runs);
    std::vector<char> buf(MiB, 0);
    memcpy(buf.data(), "head", 4);
    EXPECT_EQ(os_file_pwrit(f.get(), buf.data(), MiB, 0), MiB);
    f.reset();
    EXPECT_EQ(tmp.size("c"), MiB);
    EXPECT_LT(tmp.stored("c"), 256 * 1024);
    EXPECT_EQ(tmp.get("c"), std::string("head") + std::string(MiB - 4, '\0'));
}

TEST_F(FileTrack, ExistingFileWithoutTruncateGetsItsZerosWritten)
{
    ASSERT_TRUE(tmp.put("e", std::string(MiB, '\xAA')));
    // Also with the create bit: the file was there before the open.
    for (uint32_t extra : {0u, OS_FILE_CREATE}) {
        SCOPED_TRACE(extra);
        file_ptr f(os_file_open(tmp.path("e").c_str(), OS_FILE_TRACK | OS_FILE_RDWR | extra));
        ASSERT_TRUE(f);
        EXPECT_TRUE(f->write_zero_runs);
        EXPECT_EQ(f->size, MiB);
        std::vector<char> zeros(MiB / 2, 0);
        EXPECT_EQ(os_file_pwrit(f.get(), zeros.data(), MiB / 2, 0), MiB / 2);
        f.reset();
        EXPECT_EQ(tmp.get("e"), std::string(MiB / 2, '\0') + std::string(MiB / 2, '\xAA'));
        ASSERT_TRUE(tmp.put("e", std::string(MiB, '\xAA')));
    }
}

TEST_F(FileTrack, NotTruncatedFileKeepsItsLengthAtClose)
{
    // Another writer changes the length behind the object's back: close
    // must neither cut the grown file nor put the shrunk one's bytes back.
    for (int64_t other : {100, 20000}) {
        SCOPED_TRACE(other);
        ASSERT_TRUE(tmp.put("n", std::string(10000, 'n')));
        file_ptr f(os_file_open(tmp.path("n").c_str(), OS_FILE_TRACK | OS_FILE_WRONLY));
        ASSERT_TRUE(f);
        EXPECT_FALSE(f->fresh);
        EXPECT_EQ(os_file_pwrit(f.get(), "ab", 2, 0), 2);
        ASSERT_EQ(truncate(tmp.path("n").c_str(), other), 0);
        f.reset();
        EXPECT_EQ(tmp.size("n"), other);
        EXPECT_EQ(tmp.get("n").substr(0, 4), "abnn");
    }
}

TEST_F(FileTrack, ZerosOverEarlierDataStillLand)
{
    // Fresh file: zeros past everything written may be holes, but zeros
    // over bytes written before must replace them.
    file_ptr f(os_file_open(tmp.path("o").c_str(), TRACK_NEW));
    ASSERT_TRUE(f);
    std::vector<char> data(3 * 65536, 'D'), zeros(5 * 65536, 0);
    EXPECT_EQ(os_file_pwrit(f.get(), data.data(), (int64_t)data.size(), 0), (int64_t)data.size());
    // 0..65536 stays data, the zeros cover 65536..393216: half over data.
    EXPECT_EQ(os_file_pwrit(f.get(), zeros.data(), (int64_t)zeros.size(), 65536), (int64_t)zeros.size());
    f.reset();
    std::string want = std::string(65536, 'D') + std::string(5 * 65536, '\0');
    EXPECT_EQ(tmp.get("o"), want);
}

TEST_F(FileTrack, TrackedSizeFollowsSequentialWritesAndTruncates)
{
    {
        // A sequential write ends past a later positioned one: close must
        // not cut the sequential bytes.
        file_ptr f(os_file_open(tmp.path("s").c_str(), TRACK_NEW));
        ASSERT_TRUE(f);
        std::string text(100, 's');
        EXPECT_EQ(os_file_write(f.get(), text.data(), 100), 100);
        EXPECT_EQ(f->size, 100);
        struct iovec iov = {text.data(), 50};
        EXPECT_EQ(os_file_writv(f.get(), &iov, 1), 50);
        EXPECT_EQ(f->size, 150);
        EXPECT_EQ(os_file_pwrit(f.get(), "P", 1, 0), 1);
        f.reset();
        EXPECT_EQ(tmp.size("s"), 150);
        EXPECT_EQ(tmp.get("s"), "P" + std::string(149, 's'));
    }
    {
        // A truncate below the highest end: close must not re-extend.
        file_ptr f(os_file_open(tmp.path("t").c_str(), TRACK_NEW));
        ASSERT_TRUE(f);
        std::string text(1000, 't');
        EXPECT_EQ(os_file_pwrit(f.get(), text.data(), 1000, 0), 1000);
        EXPECT_TRUE(os_file_ftruncate(f.get(), 10));
        EXPECT_EQ(f->size, 10);
        f.reset();
        EXPECT_EQ(tmp.size("t"), 10);
    }
    {
        // Vectored positioned writes count as well; a skipped zero tail
        // still gives the right length.
        file_ptr f(os_file_open(tmp.path("v").c_str(), TRACK_NEW));
        ASSERT_TRUE(f);
        char a[] = "vv";
        struct iovec iov = {a, 2};
        EXPECT_EQ(os_file_pwritv(f.get(), &iov, 1, 5000), 2);
        EXPECT_EQ(f->size, 5002);
        std::vector<char> zeros(200000, 0);
        EXPECT_EQ(os_file_pwrit(f.get(), zeros.data(), (int64_t)zeros.size(), 5002), (int64_t)zeros.size());
        f.reset();
        EXPECT_EQ(tmp.size("v"), 205002);
        std::string got = tmp.get("v");
        EXPECT_EQ(got.substr(5000, 2), "vv");
        EXPECT_EQ(got.find_first_not_of('\0', 5002), std::string::npos);
    }
}

// ---- the zero-run walker with a counting driver write ----------------------------

struct call {
    int64_t len, offset;
};
std::vector<call> g_calls;
int64_t g_short_at = -1;  // call index that answers 100 bytes

int64_t counting_pwrit(uint64_t, const void *, int64_t len, int64_t offset)
{
    g_calls.push_back({len, offset});
    if ((int64_t)g_calls.size() - 1 == g_short_at) return 100;
    return len;
}

TEST_F(FileTrack, SparseWalkerWritesDataRunsInOneCallEach)
{
    file_ptr f(os_file_open(tmp.path("w").c_str(), TRACK_NEW));
    ASSERT_TRUE(f);
    std::vector<char> buf(4 * 65536, 0);
    memset(buf.data(), 'a', 65536);
    memset(buf.data() + 3 * 65536, 'b', 65536);
    buf[3 * 65536 + 65535] = 0;  // a chunk with zeros inside is data

    g_calls.clear();
    g_short_at = -1;
    EXPECT_EQ(os_file_pwrit_sparse(f.get(), false, counting_pwrit, 7, buf.data(), 262144, 0), 262144);
    ASSERT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(g_calls[0].offset, 0);
    EXPECT_EQ(g_calls[0].len, 65536);
    EXPECT_EQ(g_calls[1].offset, 196608);
    EXPECT_EQ(g_calls[1].len, 65536);
    EXPECT_EQ(tmp.size("w"), 0);

    // Consecutive data chunks form one run; a last short chunk joins it.
    std::vector<char> data(3 * 65536 + 10, 'x');
    g_calls.clear();
    EXPECT_EQ(os_file_pwrit_sparse(f.get(), false, counting_pwrit, 7, data.data(), (int64_t)data.size(), 1000),
              (int64_t)data.size());
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].len, (int64_t)data.size());
    EXPECT_EQ(g_calls[0].offset, 1000);

    // With zero runs written, they go through the write-zeros control into
    // the real file, the data through the driver write.
    g_calls.clear();
    EXPECT_EQ(os_file_pwrit_sparse(f.get(), true, counting_pwrit, 7, buf.data(), 262144, 0), 262144);
    EXPECT_EQ(g_calls.size(), 2u);
    EXPECT_EQ(tmp.size("w"), 196608);

    EXPECT_EQ(os_file_pwrit_sparse(f.get(), false, counting_pwrit, 7, buf.data(), 0, 0), 0);
    errno = 0;
    EXPECT_EQ(os_file_pwrit_sparse(f.get(), false, counting_pwrit, 7, buf.data(), 10, INT64_MAX - 5), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(FileTrack, SparseWalkerStopsAtAShortWrite)
{
    file_ptr f(os_file_open(tmp.path("w").c_str(), TRACK_NEW));
    ASSERT_TRUE(f);
    std::vector<char> buf(4 * 65536, 0);
    memset(buf.data(), 'a', 65536);
    memset(buf.data() + 3 * 65536, 'b', 65536);
    g_calls.clear();
    g_short_at = 0;
    // The first run comes back short: nothing after it may count as done.
    EXPECT_EQ(os_file_pwrit_sparse(f.get(), false, counting_pwrit, 7, buf.data(), 262144, 0), 100);
    EXPECT_EQ(g_calls.size(), 1u);
    g_calls.clear();
    g_short_at = 1;
    EXPECT_EQ(os_file_pwrit_sparse(f.get(), false, counting_pwrit, 7, buf.data(), 262144, 0), 196608 + 100);
    g_short_at = -1;
}

// ---- starting the write-back of long sequential runs -----------------------------

// Runs are started by the object's own thread, which may take several at
// once: what counts is which bytes were handed over, so runs are compared
// merged.
std::mutex g_started_lock;
std::vector<os_file_range> g_started;

bool recording_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size)
{
    if (code == OS_FILE_START_WRITE_BACK) {
        std::lock_guard<std::mutex> g(g_started_lock);
        g_started.push_back(*static_cast<os_file_range *>(arg));
    }
    return os_file_ops_file.ioctl(handle, code, arg, arg_size);
}

std::vector<std::pair<int64_t, int64_t>> merged(std::vector<os_file_range> v)
{
    std::sort(v.begin(), v.end(), [](const os_file_range &a, const os_file_range &b) { return a.offset < b.offset; });
    std::vector<std::pair<int64_t, int64_t>> out;  // [start, end)
    for (const os_file_range &r : v) {
        if (!out.empty() && r.offset <= out.back().second)
            out.back().second = std::max(out.back().second, r.offset + r.len);
        else
            out.emplace_back(r.offset, r.offset + r.len);
    }
    return out;
}

TEST_F(FileTrack, LongSequentialRunsGetTheirWriteBackStartedBehindTheFront)
{
    static os_file_ops rec = os_file_ops_file;
    rec.ioctl = recording_ioctl;
    struct step {
        int64_t offset, len;
    };
    struct want {
        const char *name;
        std::vector<step> writes;
        std::vector<os_file_range> started;
    };
    const want cases[] = {
        {"whole MiB steps", {{0, 3 * MiB}, {3 * MiB, 3 * MiB}, {6 * MiB, 3 * MiB}, {9 * MiB, 8 * MiB}},
         {{0, 9 * MiB}, {9 * MiB, 8 * MiB}}},
        // 8 MiB + 1000 bytes written: the page holding the front stays out.
        {"front inside a page", {{0, 8 * MiB + 1000}, {8 * MiB + 1000, 8 * MiB}},
         {{0, 8 * MiB}, {8 * MiB, 8 * MiB}}},
        // A jump starts a new run; the run it left is left to the close.
        {"jump", {{0, 6 * MiB}, {100 * MiB, 6 * MiB}, {106 * MiB, 4 * MiB}}, {{100 * MiB, 10 * MiB}}},
        {"backwards", {{10 * MiB, 6 * MiB}, {0, 6 * MiB}, {6 * MiB, 3 * MiB}}, {{0, 9 * MiB}}},
        {"two runs apart", {{0, 8 * MiB}, {50 * MiB, 9 * MiB}}, {{0, 8 * MiB}, {50 * MiB, 9 * MiB}}},
    };
    std::vector<char> data(9 * MiB, 'd');
    for (const want &c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f(os_file_open(tmp.path("wb").c_str(), TRACK_NEW));
        ASSERT_TRUE(f);
        f->ops = &rec;
        g_started.clear();
        for (const step &w : c.writes) {
            ASSERT_LE(w.len, (int64_t)data.size());
            EXPECT_EQ(os_file_pwrit(f.get(), data.data(), w.len, w.offset), w.len);
        }
        int64_t end = 0;
        for (const step &w : c.writes) end = std::max(end, w.offset + w.len);
        EXPECT_TRUE(os_file_close(f.release()));
        EXPECT_EQ(merged(g_started), merged(c.started));
        EXPECT_EQ(tmp.size("wb"), end);
    }
    // Sequential writes through the file position count the same way, and
    // the real driver accepts the request.
    g_started.clear();
    file_ptr f(os_file_open(tmp.path("seq").c_str(), TRACK_NEW));
    ASSERT_TRUE(f);
    f->ops = &rec;
    for (int i = 0; i < 5; i++) EXPECT_EQ(os_file_write(f.get(), data.data(), 2 * MiB), 2 * MiB);
    os_file_range r{0, 8 * MiB};
    EXPECT_TRUE(os_file_ioctl(f.get(), OS_FILE_START_WRITE_BACK, &r, sizeof(r)));
    EXPECT_TRUE(os_file_close(f.release()));
    EXPECT_EQ(merged(g_started), (std::vector<std::pair<int64_t, int64_t>>{{0, 8 * MiB}}));
    EXPECT_EQ(tmp.get("seq"), std::string(10 * MiB, 'd'));
}

// ---- the close tells whether the data was kept ------------------------------------

int g_sync_errno, g_cut_errno;

bool failing_sync(uint64_t handle)
{
    if (g_sync_errno == 0) return os_file_ops_file.sync(handle);
    errno = g_sync_errno;
    return false;
}

bool failing_truncate(uint64_t handle, int64_t len)
{
    if (g_cut_errno == 0) return os_file_ops_file.truncate(handle, len);
    errno = g_cut_errno;
    return false;
}

// The system reports a lost write-back at the sync only: a written object
// whose sync or final cut fails closes with false and that errno. An
// object nothing was written through, or one that cannot be synced at all
// (EINVAL: pipes, terminals), closes fine.
TEST_F(FileTrack, CloseFailsWhenTheWrittenBytesWereNotKept)
{
    static os_file_ops failing = os_file_ops_file;
    failing.sync = failing_sync;
    failing.truncate = failing_truncate;
    const struct {
        const char *name;
        bool write;
        int sync_errno, cut_errno;
        bool ok;
        int err;
    } cases[] = {
        {"all well", true, 0, 0, true, 0},
        {"write-back lost", true, EIO, 0, false, EIO},
        {"no room at the sync", true, ENOSPC, 0, false, ENOSPC},
        {"cannot be synced", true, EINVAL, 0, true, 0},
        {"cut fails", true, 0, EFBIG, false, EFBIG},
        {"cut and sync fail: the cut is told", true, EIO, EFBIG, false, EFBIG},
        {"nothing written", false, EIO, EIO, true, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        file_ptr f(os_file_open(tmp.path("kept").c_str(), TRACK_NEW));
        ASSERT_TRUE(f);
        f->ops = &failing;
        g_sync_errno = g_cut_errno = 0;
        if (c.write) {
            ASSERT_EQ(os_file_pwrit(f.get(), "abc", 3, 0), 3);
        }
        g_sync_errno = c.sync_errno;
        g_cut_errno = c.cut_errno;
        errno = 0;
        EXPECT_EQ(os_file_close(f.release()), c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, c.err);
        }
    }
    g_sync_errno = g_cut_errno = 0;
}

// A long output is synced while it is written. The system tells a lost
// write-back to one sync only, so when that sync is the object's own, the
// failure is kept: a later explicit sync and the close answer it, although
// the sync at close itself succeeds.
std::atomic<int> g_syncs;
std::atomic<int> g_first_sync_errno;

bool first_sync_fails(uint64_t handle)
{
    if (g_syncs.fetch_add(1) == 0 && g_first_sync_errno.load() != 0) {
        errno = g_first_sync_errno.load();
        return false;
    }
    return os_file_ops_file.sync(handle);
}

TEST_F(FileTrack, FailedSyncWhileWritingIsKeptForTheClose)
{
    static os_file_ops ops = os_file_ops_file;
    ops.sync = first_sync_fails;
    const struct {
        const char *name;
        int first_errno;
        bool ok;
    } cases[] = {
        {"all well", 0, true},
        {"write-back lost", EIO, false},
        {"no room", ENOSPC, false},
        {"cannot be synced", EINVAL, true},
    };
    // Past the sync step of the object: at least one sync happens before the close.
    const int64_t total = 80 * MiB;
    std::vector<char> data(4 * MiB, 'k');
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_syncs = 0;
        g_first_sync_errno = c.first_errno;
        file_ptr f(os_file_open(tmp.path("long").c_str(), TRACK_NEW));
        ASSERT_TRUE(f);
        f->ops = &ops;
        for (int64_t off = 0; off < total; off += (int64_t)data.size())
            ASSERT_EQ(os_file_pwrit(f.get(), data.data(), (int64_t)data.size(), off), (int64_t)data.size());
        // Waits (without a time limit of its own) for the object's sync.
        while (g_syncs.load() == 0) usleep(1000);
        errno = 0;
        EXPECT_EQ(os_file_fsync(f.get()), c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, c.first_errno);
        }
        errno = 0;
        EXPECT_EQ(os_file_close(f.release()), c.ok);
        if (!c.ok) {
            EXPECT_EQ(errno, c.first_errno);
        }
        EXPECT_GE(g_syncs.load(), 3) << "the object's, the explicit one, the close's";
        EXPECT_EQ(tmp.size("long"), total);
    }
    g_first_sync_errno = 0;
}

// The object's first sync is held until the test lets it go.
std::mutex g_hold_lock;
std::condition_variable g_hold_cv;
bool g_hold = false;
int g_held_syncs = 0;

bool held_sync(uint64_t handle)
{
    std::unique_lock<std::mutex> g(g_hold_lock);
    if (g_held_syncs++ == 0) g_hold_cv.wait(g, [] { return !g_hold; });
    g.unlock();
    return os_file_ops_file.sync(handle);
}

TEST_F(FileTrack, WriteBackGoesOnWhileTheObjectSyncs)
{
    static os_file_ops ops = os_file_ops_file;
    ops.ioctl = recording_ioctl;
    ops.sync = held_sync;
    g_started.clear();
    g_hold = true;
    g_held_syncs = 0;
    struct release_at_exit {
        ~release_at_exit()
        {
            std::lock_guard<std::mutex> g(g_hold_lock);
            g_hold = false;
            g_hold_cv.notify_all();
        }
    };
    auto release = std::make_unique<release_at_exit>();
    file_ptr f(os_file_open(tmp.path("held").c_str(), TRACK_NEW));
    ASSERT_TRUE(f);
    f->ops = &ops;
    // Past the sync step: the object syncs once 64 MiB went to the disk,
    // and that sync does not end while the rest is written.
    const int64_t total = 96 * MiB;
    std::vector<char> data(4 * MiB, 'h');
    for (int64_t off = 0; off < total; off += (int64_t)data.size())
        ASSERT_EQ(os_file_pwrit(f.get(), data.data(), (int64_t)data.size(), off), (int64_t)data.size());
    // Every run behind the front is started all the same. (The limit only
    // keeps a broken build from hanging here.)
    using pairs = std::vector<std::pair<int64_t, int64_t>>;
    pairs started;
    for (int i = 0; i < 20000; i++) {
        {
            std::lock_guard<std::mutex> g(g_started_lock);
            started = merged(g_started);
        }
        if (started == pairs{{0, total}}) break;
        usleep(1000);
    }
    {
        std::lock_guard<std::mutex> g(g_hold_lock);
        EXPECT_EQ(g_held_syncs, 1) << "the object's sync is still held";
    }
    EXPECT_EQ(started, (pairs{{0, total}}));
    release.reset();
    EXPECT_TRUE(os_file_close(f.release()));
    EXPECT_EQ(tmp.size("held"), total);
}

TEST_F(FileTrack, OnlyWritableRegularFilesAreTracked)
{
    ASSERT_TRUE(tmp.put("r", "abc"));
    file_ptr r(os_file_open(tmp.path("r").c_str(), OS_FILE_TRACK | OS_FILE_RDONLY | OS_FILE_WRONLY));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->track_size) << "read-only wins, nothing to track";
    file_ptr n(os_file_open("/dev/null", OS_FILE_TRACK | OS_FILE_WRONLY | OS_FILE_TRUNC));
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->track_size) << "the virtual devices cannot skip zeros";
    // A character device through the local driver is tracked but never
    // fresh: its zeros are written and close does not cut it.
    ASSERT_EQ(symlink("/dev/null", tmp.path("devnull").c_str()), 0);
    file_ptr c(os_file_open(tmp.path("devnull").c_str(), OS_FILE_TRACK | OS_FILE_WRONLY | OS_FILE_TRUNC));
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ops, &os_file_ops_file);
    EXPECT_TRUE(c->track_size);
    EXPECT_FALSE(c->fresh);
    EXPECT_TRUE(c->write_zero_runs);
    std::vector<char> zeros(65536, 0);
    EXPECT_EQ(os_file_pwrit(c.get(), zeros.data(), 65536, 0), 65536);
    EXPECT_TRUE(os_file_close(c.release()));
}

}  // namespace
