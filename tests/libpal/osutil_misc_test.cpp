// Links, the executable's path, the joined command line, environment
// setters, dynamic loading and the thin wrappers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <string>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "log_capture.h"
#include "osutil_tmpdir.h"
#include "pal.h"

namespace fs = std::filesystem;

namespace {

// ---- links ---------------------------------------------------------------------

TEST(OsUtilLink, ReadlinkCutsToTheBufferAndTerminates)
{
    osutil_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    fs::create_symlink("abcdefghi", tmp.path("l"));  // 9 bytes of link text
    std::string l = tmp.path("l");

    struct row {
        size_t size;
        int len;
        const char *text;
    };
    // One byte of the buffer is kept for the terminator, so size 10 holds all 9 characters and
    // size 9 only 8. The answer is the count stored, not the link's full length; an answer of size
    // - 1 may therefore mean a cut.
    const row rows[] = {{64, 9, "abcdefghi"}, {10, 9, "abcdefghi"}, {9, 8, "abcdefgh"}, {5, 4, "abcd"}, {1, 0, ""}};
    for (const row &r : rows) {
        char buf[64];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(os_readlink(l.c_str(), buf, r.size), r.len) << r.size;
        EXPECT_STREQ(buf, r.text) << r.size;
    }

    char buf[16];
    ASSERT_TRUE(tmp.put("f", "x"));
    EXPECT_EQ(os_readlink(tmp.path("f").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(os_readlink(tmp.path("missing").c_str(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(OsUtilLink, ResolveJoinsRelativeTargetsToTheLinksFolder)
{
    osutil_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    fs::create_directories(tmp.path("d1"));
    // None of these targets is created, so the expected paths come from joining text, not from
    // looking at the disk.
    fs::create_symlink("/var/lib/abs", tmp.path("d1/abs"));
    fs::create_symlink("../t", tmp.path("d1/up"));
    fs::create_symlink("t", tmp.path("d1/plain"));
    ASSERT_TRUE(tmp.put("d1/file", "x"));

    struct row {
        std::string link;
        std::string want;
    };
    // An absolute target comes back unchanged. A relative one is put behind the link's folder as
    // it stands: ../t in d1 gives d1/../t, with the dots left in.
    const row rows[] = {
        {tmp.path("d1/abs"), "/var/lib/abs"},
        {tmp.path("d1/up"), tmp.path("d1/../t")},
        {tmp.path("d1/plain"), tmp.path("d1/t")},
    };
    for (const row &r : rows) {
        char out[OS_PATH_SIZE];
        ASSERT_EQ(os_path_resolve_link(r.link.c_str(), out, sizeof out), 0) << r.link;
        EXPECT_EQ(std::string(out), r.want);
    }

    char out[OS_PATH_SIZE];
    EXPECT_EQ(os_path_resolve_link(tmp.path("d1/file").c_str(), out, sizeof out), -1);
    EXPECT_EQ(os_path_resolve_link(tmp.path("d1/missing").c_str(), out, sizeof out), -1);
    char small[8];
    EXPECT_EQ(os_path_resolve_link(tmp.path("d1/plain").c_str(), small, sizeof small), -1);
}

// A link named without a folder lives in the current directory: its
// relative target must stay relative to it, not to the root.
int resolve_bare_link(const osutil_tmpdir &tmp)
{
    // Each step has its own code, so the child's exit status tells which one failed.
    if (!tmp.ok() || chdir(tmp.dir().c_str()) != 0) return 2;
    if (symlink("target", "bare") != 0) return 3;
    char out[OS_PATH_SIZE];
    if (os_path_resolve_link("bare", out, sizeof out) != 0) return 4;
    return strcmp(out, "target") == 0 ? 0 : 5;
}

// Runs in a child of its own: it changes the current directory.
void resolve_bare_link_in_cwd()
{
    int rc;
    {
        // _exit runs no destructors, so this inner scope has to end tmp before it.
        osutil_tmpdir tmp;
        rc = resolve_bare_link(tmp);
        // Leaves the folder before tmp's destructor runs, so that the current directory is not
        // inside it.
        if (chdir("/") != 0) rc = 6;
    }
    _exit(rc);
}

TEST(OsUtilLink, BareLinkNameStaysRelative)
{
    EXPECT_EXIT(resolve_bare_link_in_cwd(), testing::ExitedWithCode(0), "");
}

// ---- executable and command line ----------------------------------------------------

TEST(OsUtilExe, NameIsTheRunningExecutable)
{
    char name[OS_PATH_SIZE];
    int n = os_exe_get_name(name, sizeof name);
    ASSERT_GT(n, 0);
    EXPECT_EQ((size_t)n, strlen(name));
    EXPECT_EQ(name[0], '/');
    EXPECT_EQ(std::string(name), fs::read_symlink("/proc/self/exe").string());
    // The name the kernel was given at exec time, an independent witness.
    const char *execfn = (const char *)getauxval(AT_EXECFN);
    ASSERT_NE(execfn, nullptr);
    // Compared as files, not as text, since the exec name may be relative or a link. A relative
    // one resolves only from the directory the program started in, so a test that changes
    // directory in this process would upset this one.
    EXPECT_TRUE(fs::equivalent(execfn, name)) << execfn << " vs " << name;

    char exact[OS_PATH_SIZE];
    EXPECT_EQ(os_exe_get_name(exact, (size_t)n + 1), n);
    EXPECT_STREQ(exact, name);
    // Size n has no room for the terminator. The call then fails, where os_readlink would cut the
    // text.
    EXPECT_LT(os_exe_get_name(exact, (size_t)n), 0);
    EXPECT_LT(os_exe_get_name(exact, 4), 0);
}

TEST(OsUtilExe, DirIsTheNameCutAfterItsLastSlash)
{
    char name[OS_PATH_SIZE], dir[OS_PATH_SIZE];
    ASSERT_GT(os_exe_get_name(name, sizeof name), 0);
    int n = os_exe_get_dir(dir, sizeof dir);
    ASSERT_GT(n, 0);
    EXPECT_EQ((size_t)n, strlen(dir));
    // The slash stays, so a file name can be appended directly: /opt/bin/tool gives /opt/bin/ and
    // 9.
    EXPECT_EQ(dir[n - 1], '/');
    std::string s(name);
    EXPECT_EQ(s.substr(0, (size_t)n), dir);
    EXPECT_EQ(s.find('/', (size_t)n), std::string::npos);
    EXPECT_TRUE(fs::equivalent(dir, fs::path(s).parent_path()));

    char exact[OS_PATH_SIZE];
    EXPECT_EQ(os_exe_get_dir(exact, (size_t)n + 1), n);
    log_capture cap;
    EXPECT_EQ(os_exe_get_dir(exact, (size_t)n), -1);
    EXPECT_STREQ(exact, "");
}

TEST(OsUtilExe, CmdlineJoinQuotesArgumentsWithBlanks)
{
    struct row {
        std::vector<const char *> args;
        const char *want;
    };
    // Each argument is followed by a blank, the last one too, and those with a blank inside get
    // quotes. An empty argument adds just its blank and no quotes, which leaves two blanks in a
    // row, so the line cannot be split back into its arguments reliably.
    const row rows[] = {
        {{"qvdd", "if=/dev/sda", "of=out.img"}, "qvdd if=/dev/sda of=out.img "},
        {{"qvdd", "of=my disk.img", "bs=1M"}, "qvdd \"of=my disk.img\" bs=1M "},
        {{"qvdd", ""}, "qvdd  "},
        {{}, ""},
    };
    for (const row &r : rows) {
        char buf[256];
        memset(buf, 'Z', sizeof buf);
        EXPECT_EQ(os_cmdline_join((int)r.args.size(), r.args.data(), buf, sizeof buf), 0);
        EXPECT_STREQ(buf, r.want);
    }

    // char ** from main converts as it is.
    char a0[] = "prog", a1[] = "x y";
    char *argv[] = {a0, a1, nullptr};
    char buf[64];
    EXPECT_EQ(os_cmdline_join(2, argv, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "prog \"x y\" ");
}

TEST(OsUtilExe, CmdlineJoinOverflowEmptiesTheBuffer)
{
    log_capture cap;
    const char *args[] = {"qvdd", "if=/dev/sda"};
    char small[8] = "old";
    // The line needs 17 characters and a terminator, against 8 bytes of room. Nothing partial is
    // left: the old text is replaced by an empty string.
    EXPECT_EQ(os_cmdline_join(2, args, small, sizeof small), -1);
    EXPECT_STREQ(small, "");

    // The joined line is bounded at 4096 bytes whatever the caller's room.
    std::string huge(3000, 'a');
    const char *many[] = {"qvdd", huge.c_str(), huge.c_str()};
    std::string room(10000, 'Z');
    // 5 + 3001 + 3001 = 6007 characters pass the 4096 bound, though the caller's 10000 bytes would
    // hold them.
    EXPECT_EQ(os_cmdline_join(3, many, room.data(), room.size()), -1);
    EXPECT_STREQ(room.c_str(), "");
}

// ---- environment ---------------------------------------------------------------

TEST(OsUtilEnv, SettersRoundTrip)
{
    std::string name = "QV_OSUTIL_ENV_" + std::to_string(getpid());
    const char *n = name.c_str();

    EXPECT_EQ(os_setenv(n, "first", 1), 0);
    EXPECT_STREQ(os_getenv(n), "first");
    // Keeping the old value also answers 0, so the result does not tell whether the new one was
    // stored.
    EXPECT_EQ(os_setenv(n, "second", 0), 0);  // no overwrite
    EXPECT_STREQ(os_getenv(n), "first");

    EXPECT_EQ(os_setenv_fmt(n, "%d-%s", 7, "x"), 0);  // always overwrites
    EXPECT_STREQ(os_getenv(n), "7-x");
    EXPECT_EQ(os_setenv_fmt(n, "%dM", 1), 0);
    // The M suffix scales by 1024 * 1024, so 1M reads as 1048576.
    EXPECT_EQ(os_getenv_size(n, 0), 1048576u);

    {
        log_capture cap;
        // 255 characters and the terminator fill the 256-byte buffer exactly; one more overflows.
        // The overflow still answers 0, so a caller learns of the lost value from the log or by
        // reading the variable back.
        std::string v255(255, 'v');
        EXPECT_EQ(os_setenv_fmt(n, "%s", v255.c_str()), 0);
        EXPECT_EQ(std::string(os_getenv(n)), v255);
        EXPECT_FALSE(cap.contains("buf_size="));
        std::string v256(256, 'v');
        EXPECT_EQ(os_setenv_fmt(n, "%s", v256.c_str()), 0);
        EXPECT_STREQ(os_getenv(n), "");  // an overflow sets the empty value
        EXPECT_TRUE(cap.contains("buf_size=256"));
    }

    EXPECT_EQ(os_unsetenv(n), 0);
    EXPECT_EQ(os_getenv(n), nullptr);
    EXPECT_EQ(os_getenv_size(n, 0), 0u);
    EXPECT_EQ(os_unsetenv(n), 0);  // unsetting twice is fine
    EXPECT_EQ(os_setenv("BAD=NAME", "x", 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

// ---- dynamic loading --------------------------------------------------------------

struct verb_level {
    // Raises the log level for the object's lifetime. The old level must be read before the new
    // one is set, or the destructor would put back the raised one.
    verb_level()
    {
        log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old, sizeof old);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_VERB), 0);
    }
    ~verb_level() { log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(old), 0); }
    int old = LOG2_DBG;
};

TEST(OsUtilDl, LoadsTheTestLibraryAndCallsIt)
{
    void *h = os_dlopen(QV_TESTLIB_PATH);
    ASSERT_NE(h, nullptr) << dlerror();

    // os_dlsym hands back a bare address, so the casts must match the library's real signatures;
    // the compiler cannot check them. For qv_testlib_name the address itself is read as the text,
    // so that symbol has to be a character array, not a pointer.
    auto answer = (int (*)(void))os_dlsym(h, "qv_testlib_answer");
    auto add = (int (*)(int, int))os_dlsym(h, "qv_testlib_add");
    auto name = (const char *)os_dlsym(h, "qv_testlib_name");
    ASSERT_NE(answer, nullptr);
    ASSERT_NE(add, nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(add(40, 2), 42);
    EXPECT_STREQ(name, "qv_testlib");
    EXPECT_EQ(os_dlsym(h, "qv_testlib_missing"), nullptr);
    EXPECT_EQ(os_dlclose(h), 0);
}

TEST(OsUtilDl, LoggedOpenNamesTheLibraryAndTheFailure)
{
    // Raised before the opens, as the dll= line is expected on success too; the destructor
    // restores the level.
    verb_level verb;
    log_capture cap;
    void *h = os_dlopen2(QV_TESTLIB_PATH);
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(cap.contains(std::string("dll=") + QV_TESTLIB_PATH));
    EXPECT_FALSE(cap.contains("error"));
    os_dlclose(h);

    cap.clear();
    EXPECT_EQ(os_dlopen2("/nonexistent/libqv_none.so"), nullptr);
    EXPECT_TRUE(cap.contains("dll=/nonexistent/libqv_none.so"));
    EXPECT_TRUE(cap.contains("os_dlopen /nonexistent/libqv_none.so error: "));

    // A file that is no library.
    osutil_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(tmp.put("fake.so", "not an ELF file"));
    cap.clear();
    EXPECT_EQ(os_dlopen2(tmp.path("fake.so").c_str()), nullptr);
    EXPECT_TRUE(cap.contains("os_dlopen " + tmp.path("fake.so") + " error: "));
}

TEST(OsUtilDl, MissingArgumentsFailTheSoftChecks)
{
    log_capture cap;
    EXPECT_EQ(os_dlopen(nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[name]: chk_assert failed"));
    cap.clear();
    EXPECT_EQ(os_dlsym(nullptr, "qv_testlib_answer"), nullptr);
    // One check covers both arguments, so the message is the same whichever is missing.
    EXPECT_TRUE(cap.contains("expr[h && name]: chk_assert failed"));

    void *h = os_dlopen(QV_TESTLIB_PATH);
    ASSERT_NE(h, nullptr);
    cap.clear();
    EXPECT_EQ(os_dlsym(h, nullptr), nullptr);
    EXPECT_TRUE(cap.contains("expr[h && name]: chk_assert failed"));
    os_dlclose(h);
}

// ---- thin wrappers ---------------------------------------------------------------

TEST(OsUtilWrap, UmaskAnswersThePreviousMask)
{
    mode_t start = umask(022);
    EXPECT_EQ(os_umask(027), 022);
    EXPECT_EQ(os_umask(0777), 027);
    EXPECT_EQ(os_umask(022), 0777);
    // The mask belongs to the whole process, so later tests would create files under the last
    // value without this.
    umask(start);
}

// The platform start adds 022 to the mask: a looser mask is tightened, a
// stricter one is kept as the user set it.
TEST(OsUtilWrap, UmaskAddKeepsStricterBits)
{
    mode_t start = umask(0);
    const struct {
        mode_t before, after;
    } rows[] = {{0, 022}, {002, 022}, {020, 022}, {022, 022}, {027, 027}, {077, 077}, {007, 027}, {0777, 0777}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.before);
        umask(r.before);
        EXPECT_EQ(os_umask_add(022), r.before);
        // Reads the result and clears it in one call. The masks combine by OR: 007 with 022 gives
        // 027, while 077 already holds both bits and stays.
        EXPECT_EQ(umask(0), r.after);
    }
    umask(start);
}

TEST(OsUtilWrap, BigEndianBytes)
{
    const uint8_t b[9] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09};
    const uint8_t ff[8] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    struct row {
        const uint8_t *bytes;
        size_t len;
        uint64_t want;
    };
    // The first byte weighs most: six bytes 01 to 06 give 0x010203040506. Lengths 6, 7 and 8 are
    // read; 5, 9, 0 and a null pointer give 0, which is also the value of all-zero bytes, so 0
    // alone does not prove a refusal.
    const row rows[] = {
        {b, 6, 0x010203040506ULL},
        {b, 7, 0x01020304050607ULL},
        {b, 8, 0x0102030405060708ULL},
        {ff, 6, 0xffffffffffffULL},   // a hardware address stays below 2^48
        {ff, 8, UINT64_MAX},
        {b, 5, 0},
        {b, 9, 0},
        {b, 0, 0},
        {nullptr, 6, 0},
    };
    for (const row &r : rows) EXPECT_EQ(os_bytes_be_to_u64(r.bytes, r.len), r.want) << r.len;
}

}  // namespace
