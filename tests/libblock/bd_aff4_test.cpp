// The AFF4 driver over the stand-in reader library (tests/aff4stub), which
// serves a raw file and logs every call it gets: reads against the raw
// bytes at the size's edges, the cut of reads too long for the library's
// 32-bit length, the probe, read-only opens, control codes, the library's
// failures and hostile answers, reads from several threads, and the
// once-per-process load (each load scenario in a process of its own).
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "bd_test_util.h"
#include "log_capture.h"

namespace {

std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> v;
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return v;
    char line[8192];
    while (fgets(line, sizeof(line), f)) {
        std::string s = line;
        if (!s.empty() && s.back() == '\n') s.pop_back();
        v.push_back(s);
    }
    fclose(f);
    return v;
}

size_t count_prefix(const std::vector<std::string> &lines, const std::string &prefix)
{
    size_t n = 0;
    for (const std::string &l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

struct dbg_level {
    dbg_level()
    {
        log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old, sizeof old);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_DBG), 0);
    }
    ~dbg_level() { log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(old), 0); }
    int old = LOG2_DBG;
};

constexpr uint32_t RD = OS_FILE_RDONLY | BD_OPEN_PROBE;

class BdAff4 : public bd_test {
protected:
    std::string log;
    bytes raw;

    void SetUp() override
    {
        bd_test::SetUp();
        // The library is loaded once per process: every test of this
        // process loads the stand-in.
        setenv("QV_AFF4_LIB", QV_AFF4_STUB, 1);
        unsetenv("QV_AFF4_STUB_VERSION_LEN");
        log = tmp.path("stub.log");
        setenv("QV_AFF4_STUB_LOG", log.c_str(), 1);
        raw = bd_pattern(10000, 3);
        ASSERT_TRUE(tmp.put("raw.bin", raw));
    }
    void TearDown() override { unsetenv("QV_AFF4_STUB_LOG"); }

    // A container serving raw.bin with the extra lines given.
    std::string container(const std::string &name, const std::string &extra = "") const
    {
        EXPECT_TRUE(tmp.qv_tmpdir::put(name, "QVAFF4STUB 1\nraw=raw.bin\n" + extra));
        return tmp.path(name);
    }
    std::vector<std::string> calls() const { return read_lines(log); }
};

}  // namespace

// Reads answer the raw file's bytes; at or past the size they answer 0
// without a library call, and a read crossing the size is cut to it,
// whether the size is the raw file's or a smaller one the image reports.
TEST_F(BdAff4, ReadsAreCutAtTheSize)
{
    struct read_case {
        const char *extra;
        int64_t size;
        int64_t off;
        int64_t len;
        int64_t want;   // bytes answered
        bool calls;     // the library is asked
    };
    const read_case cases[] = {
        {"", 10000, 0, 4096, 4096, true},
        {"", 10000, 8192, 4096, 10000 - 8192, true},
        {"", 10000, 9999, 1, 1, true},
        {"", 10000, 10000, 512, 0, false},
        {"", 10000, 20000, 512, 0, false},
        {"", 10000, 512, 0, 0, false},
        {"size=6000\n", 6000, 4096, 4096, 6000 - 4096, true},
        {"size=6000\n", 6000, 6000, 1, 0, false},
        {"size=0\n", 0, 0, 512, 0, false},
    };
    int n = 0;
    for (const read_case &c : cases) {
        SCOPED_TRACE(std::string(c.extra) + " off=" + std::to_string(c.off) + " len=" + std::to_string(c.len));
        auto dev = bd_test_open(container("r" + std::to_string(n++) + ".aff4", c.extra), RD);
        ASSERT_TRUE(dev);
        EXPECT_EQ(bd_size(dev.get()), c.size);
        size_t before = count_prefix(calls(), "read ");
        bytes got;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, c.len, c.off), c.want) << bd_get_errstr(dev.get());
        EXPECT_TRUE(got == tmp.pread_at("raw.bin", c.off, static_cast<size_t>(c.want)));
        EXPECT_EQ(count_prefix(calls(), "read ") - before, c.calls ? 1u : 0u);
    }
}

// The library's length is 32 bits: a longer read reaches it cut below
// 2^31 and the caller gets a short count (the stand-in's nodata mode
// touches no memory, so no 2 GiB buffer is needed).
TEST_F(BdAff4, LongReadsAreCutBelowTheLibrarysLength)
{
    const int64_t four_g = int64_t(4) << 30;
    auto dev = bd_test_open(container("big.aff4", "size=" + std::to_string(four_g) + "\nnodata=1\n"), RD);
    ASSERT_TRUE(dev);
    const int64_t cut = 2147479552;  // 2^31 - 4096
    struct long_case {
        int64_t off;
        int64_t len;
        int64_t want;
    };
    const long_case cases[] = {
        {0, int64_t(1) << 31, cut},
        {4096, INT32_MAX, cut},
        {0, int64_t(3) << 31, cut},
        {four_g - 100, int64_t(1) << 31, 100},
        {0, cut, cut},
    };
    uint8_t buf[16];
    for (const long_case &c : cases) {
        SCOPED_TRACE("off=" + std::to_string(c.off) + " len=" + std::to_string(c.len));
        EXPECT_EQ(bd_pread(dev.get(), buf, c.len, c.off), c.want) << bd_get_errstr(dev.get());
        std::vector<std::string> v = calls();
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.back(), "read 0 " + std::to_string(c.off) + " " + std::to_string(c.want) + " = " +
                                std::to_string(c.want));
    }
}

// The probe takes local paths and file URLs ending in ".aff4" in any case,
// nothing else; a plain path opened without probing is a plain file.
TEST_F(BdAff4, ProbeTakesAff4PathsOnly)
{
    const std::string x = container("x.aff4");
    container("X.AFF4");
    container("x.aff");
    struct probe_case {
        std::string text;
        uint32_t type;
    };
    const probe_case cases[] = {
        {x, BD_DRV_AFF4},
        {tmp.path("X.AFF4"), BD_DRV_AFF4},
        {tmp.path("y.Aff4"), BD_DRV_AFF4},
        {"file://" + x, BD_DRV_AFF4},
        {"file://localhost" + x, BD_DRV_AFF4},
        {x + "?fsize=100", BD_DRV_AFF4},
        {tmp.path("x.aff"), BD_DRV_FILE},
        {tmp.path("x.aff4.bin"), BD_DRV_FILE},
        {tmp.path("aff4"), BD_DRV_FILE},
        {"file://box" + x, BD_DRV_FILE},
        {"qvp://host" + x, BD_DRV_QVSD},
        {"dev://umem_disk/x.aff4?size=1M", BD_DRV_MEM},
    };
    for (const probe_case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(bd_get_type(c.text.c_str()), c.type);
    }
    EXPECT_STREQ(bd_get_type_name(x.c_str()), "aff4");

    auto plain = bd_test_open(x, OS_FILE_RDONLY);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->drv->id, BD_DRV_FILE);
    auto img = bd_test_open(tmp.path("X.AFF4"), RD);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->drv->id, BD_DRV_AFF4);
    bytes got;
    EXPECT_EQ(bd_read_vec(img.get(), &got, 10000, 0), 10000);
    EXPECT_TRUE(got == raw);
}

// Only exactly read-only opens are served; every other access is refused
// before the library sees the image, which stays as it was. There is no
// write operation.
TEST_F(BdAff4, OnlyReadOnlyOpensAreServed)
{
    const std::string x = container("x.aff4");
    const bytes text = tmp.get("x.aff4");
    const uint32_t refused[] = {
        OS_FILE_RDWR, OS_FILE_WRONLY, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC,
        OS_FILE_RDONLY | OS_FILE_RDWR, OS_FILE_RDONLY | OS_FILE_WRONLY, 0,
    };
    for (uint32_t f : refused) {
        SCOPED_TRACE("flags=" + std::to_string(f));
        std::string msg;
        EXPECT_FALSE(bd_test_open(x, f | BD_OPEN_PROBE, &msg));
        EXPECT_EQ(msg, "Only read-only operations are supported");
        EXPECT_EQ(tmp.get("x.aff4"), text);
    }
    EXPECT_EQ(count_prefix(calls(), "open "), 0u);

    auto dev = bd_test_open(x, RD | OS_FILE_INPUT);
    ASSERT_TRUE(dev);
    bytes b(512, 0);
    EXPECT_EQ(bd_pwrite(dev.get(), b.data(), 512, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -12);
}

// The control codes: no packed transport, a fixed-size position record of
// its own, and -37 for everything the driver does not serve.
TEST_F(BdAff4, ControlCodes)
{
    auto dev = bd_test_open(container("x.aff4"), RD);
    ASSERT_TRUE(dev);
    bd_dev *d = dev.get();

    int32_t codec = -1;
    EXPECT_EQ(bd_ioctl(d, BLOCK_GET_PACK_CAP, &codec, sizeof(codec)), 0);
    EXPECT_EQ(codec, 0);
    EXPECT_EQ(bd_get_pack_cap(d), 0);

    bd_pos_info pos{};
    ASSERT_EQ(bd_get_pos_info(d, &pos), 0);
    EXPECT_EQ(pos.type, BD_KIND_BDEV);
    EXPECT_STREQ(pos.info, "bd_type=aff4");
    EXPECT_EQ(pos.len, 10000);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(d, &info), 0);
    EXPECT_STREQ(info.type_name, "aff4");
    EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
    EXPECT_EQ(info.sector, 512);
    EXPECT_EQ(info.size, 10000);

    int64_t len = 0;
    const std::pair<int, void *> unserved[] = {
        {BLOCK_SYNC, nullptr}, {BLOCK_TRUNCATE, &len}, {BLOCK_FINISH, nullptr}, {99, nullptr}};
    for (auto [code, arg] : unserved) {
        SCOPED_TRACE("code " + std::to_string(code));
        EXPECT_EQ(bd_ioctl(d, code, arg, arg ? sizeof(len) : 0), -1);
        EXPECT_EQ(bd_get_errno(d), -37);
        EXPECT_STREQ(bd_get_errstr(d), "Not supported.");
    }
    EXPECT_EQ(bd_sync(d), -1);
    EXPECT_EQ(bd_truncate(d, 0), -1);
}

// The library's failures become the errno's status code and text; one
// that leaves errno 0 gets a generic text, never "Success.". Answers the
// driver cannot trust (a negative size, more bytes than asked) fail too.
TEST_F(BdAff4, LibraryFailuresAndHostileAnswers)
{
    ASSERT_TRUE(tmp.qv_tmpdir::put("none.aff4", "QVAFF4STUB 1\nraw=missing.bin\n"));
    ASSERT_TRUE(tmp.qv_tmpdir::put("text.aff4", "no container\n"));
    struct open_case {
        std::string file;
        int code;
        const char *msg;
    };
    const open_case opens[] = {
        {tmp.path("none.aff4"), -102, "File not found."},
        {tmp.path("text.aff4"), -2, "Invalid parameter."},
        {tmp.path("absent.aff4"), -102, "File not found."},
        {container("e0.aff4", "open_errno=0\n"), -1, "open failed on the aff4 device"},
        {container("neg.aff4", "size=-5\n"), -1, "reports a negative size (-5)"},
    };
    for (const open_case &c : opens) {
        SCOPED_TRACE(c.file);
        std::string msg;
        int code = 0;
        EXPECT_FALSE(bd_test_open(c.file, RD, &msg, &code));
        EXPECT_EQ(code, c.code);
        EXPECT_NE(msg.find(c.msg), std::string::npos) << msg;
    }
    // The image whose size was refused is closed again.
    std::vector<std::string> v = calls();
    ASSERT_GE(v.size(), 2u);
    const std::string &size_line = v[v.size() - 2];
    ASSERT_EQ(size_line.rfind("size ", 0), 0u) << size_line;
    const std::string h = size_line.substr(5, size_line.find(' ', 5) - 5);
    EXPECT_EQ(size_line, "size " + h + " = -5");
    EXPECT_EQ(v.back(), "close " + h);

    struct read_case {
        const char *extra;
        int code;
        const char *msg;
    };
    const read_case reads[] = {
        {"fail=1000-1001\n", -250, "Device i/o error."},
        {"fail=0-10000\nfail_errno=0\n", -1, "read failed on the aff4 device"},
        {"over=1\n", -1, "AFF4_read answered 4097 bytes for 4096 asked at offset 0"},
    };
    int n = 0;
    for (const read_case &c : reads) {
        SCOPED_TRACE(c.extra);
        auto dev = bd_test_open(container("f" + std::to_string(n++) + ".aff4", c.extra), RD);
        ASSERT_TRUE(dev);
        bytes got;
        EXPECT_EQ(bd_read_vec(dev.get(), &got, 4096, 0), -1);
        EXPECT_EQ(bd_get_errno(dev.get()), c.code);
        EXPECT_NE(std::string(bd_get_errstr(dev.get())).find(c.msg), std::string::npos) << bd_get_errstr(dev.get());
    }
    // A failure of one range leaves the others readable.
    auto dev = bd_test_open(container("part.aff4", "fail=1000-1001\n"), RD);
    ASSERT_TRUE(dev);
    bytes got;
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 512, 0), 512);
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 4096, 4096), 4096);
    EXPECT_TRUE(got == tmp.pread_at("raw.bin", 4096, 4096));
}

// Several threads reading one device (as the hashing pool does) never run
// the library's read at the same time: the stand-in fails overlapping
// reads of one image with EBUSY.
TEST_F(BdAff4, ReadsOfOneImageAreSerialised)
{
    raw = bd_pattern(1 << 20, 5);
    ASSERT_TRUE(tmp.put("raw.bin", raw));
    unsetenv("QV_AFF4_STUB_LOG");  // the file lines would slow the race down
    auto dev = bd_test_open(container("x.aff4"), RD);
    ASSERT_TRUE(dev);
    std::vector<std::thread> ts;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; t++) {
        ts.emplace_back([&, t] {
            bytes buf(4096);
            for (int i = 0; i < 2000; i++) {
                int64_t off = static_cast<int64_t>((i * 8 + t) % 256) * 4096;
                if (bd_pread(dev.get(), buf.data(), 4096, off) != 4096 ||
                    memcmp(buf.data(), raw.data() + off, 4096) != 0)
                    bad[t]++;
            }
        });
    }
    for (auto &t : ts) t.join();
    for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// ---- the load, once per process ----------------------------------------------------
// The library's state lives as long as the process, so each scenario runs
// in a process of its own that loads nothing before it.

namespace {

// Exits 0 when every expectation of the body held.
#define AFF4_IN_OWN_PROCESS(body)                                                  \
    do {                                                                           \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                            \
        EXPECT_EXIT(                                                               \
            {                                                                      \
                body;                                                              \
                fflush(stdout);                                                    \
                std::error_code ec;                                                \
                std::filesystem::remove_all(tmp.dir(), ec);                        \
                _exit(::testing::Test::HasFailure() ? 1 : 0);                      \
            },                                                                     \
            testing::ExitedWithCode(0), "");                                       \
    } while (0)

}  // namespace

// A library that cannot be loaded fails every AFF4 open with the same
// text, and the load is tried, and logged with the file's name, once.
TEST_F(BdAff4, MissingLibraryIsTriedOnce)
{
    const std::string x = container("x.aff4");
    AFF4_IN_OWN_PROCESS({
        setenv("QV_AFF4_LIB", "/nonexistent/libaff4.so", 1);
        log_capture cap;
        for (int i = 0; i < 2; i++) {
            std::string msg;
            EXPECT_FALSE(bd_test_open(x, RD, &msg));
            EXPECT_EQ(msg, "libaff4 init failed\n");
        }
        const std::string t = cap.text();
        const std::string line = "os_dlopen2 /nonexistent/libaff4.so error: ";
        size_t at = t.find(line);
        EXPECT_NE(at, std::string::npos) << t;
        EXPECT_EQ(t.find(line, at + 1), std::string::npos) << t;
        // the loader's own text names the file
        EXPECT_NE(t.find("/nonexistent/libaff4.so: cannot open shared object file"), std::string::npos) << t;
    });
}

// A library missing one entry point is refused as a whole, after its
// AFF4_init has run, and no image is ever opened through it.
TEST_F(BdAff4, LibraryWithoutReadIsRefused)
{
    const std::string x = container("x.aff4");
    AFF4_IN_OWN_PROCESS({
        setenv("QV_AFF4_LIB", QV_AFF4_STUB_NOREAD, 1);
        dbg_level dbg;
        log_capture cap;
        for (int i = 0; i < 2; i++) {
            std::string msg;
            EXPECT_FALSE(bd_test_open(x, RD, &msg));
            EXPECT_EQ(msg, "libaff4 init failed\n");
        }
        EXPECT_TRUE(cap.contains("os_dlsym AFF4_read failed\n")) << cap.text();
        std::vector<std::string> v = calls();
        EXPECT_EQ(v, (std::vector<std::string>{"version", "init"}));
    });
}

// AFF4_init runs once for several opens; the version is logged at dbg.
TEST_F(BdAff4, LibraryIsInitialisedOnce)
{
    const std::string x = container("x.aff4");
    AFF4_IN_OWN_PROCESS({
        dbg_level dbg;
        log_capture cap;
        std::vector<bd_dev_ptr> devs;
        for (int i = 0; i < 3; i++) {
            devs.push_back(bd_test_open(x, RD));
            EXPECT_TRUE(devs.back());
        }
        EXPECT_TRUE(cap.contains("aff4_version=[qvdd-aff4-stub 1]\n")) << cap.text();
        devs.clear();
        std::vector<std::string> v = calls();
        EXPECT_EQ(count_prefix(v, "init"), 1u);
        EXPECT_EQ(count_prefix(v, "version"), 1u);
        // Handles start at 0, and 0 is a valid one.
        EXPECT_EQ(count_prefix(v, "open " + x + " = 0"), 1u);
        EXPECT_EQ(count_prefix(v, "open " + x + " = 2"), 1u);
        EXPECT_EQ(count_prefix(v, "close "), 3u);
    });
}

// A version text of any length is logged cut to a bounded length.
TEST_F(BdAff4, LongVersionTextIsLoggedBounded)
{
    const std::string x = container("x.aff4");
    AFF4_IN_OWN_PROCESS({
        setenv("QV_AFF4_STUB_VERSION_LEN", "100000", 1);
        dbg_level dbg;
        log_capture cap;
        EXPECT_TRUE(bd_test_open(x, RD));
        EXPECT_TRUE(cap.contains("aff4_version=[" + std::string(128, 'v') + "]\n")) << cap.text().substr(0, 400);
    });
}
