// Device descriptions and the small process wrappers.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

#include "app_test_util.h"
#include "pal.h"

namespace {

// A scratch directory removed with everything in it.
struct temp_dir {
    std::string path;
    temp_dir()
    {
        char tmpl[] = "/tmp/qv_app_XXXXXX";
        // mkdtemp replaces the X's in tmpl itself, so the array holds the real name afterwards. On
        // failure path stays empty, and the destructor then removes nothing.
        path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~temp_dir()
    {
        std::error_code ec;
        // The form with an error code is used because an exception thrown from a destructor would
        // end the test process.
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    std::string put(const std::string &rel, const std::string &text) const
    {
        std::filesystem::path full = std::filesystem::path(path) / rel;
        std::filesystem::create_directories(full.parent_path());
        // The stream is a temporary, closed at the end of this statement, so the text is in the
        // file before the path is returned.
        std::ofstream(full) << text;
        return full.string();
    }
};

// The buffer starts full of 'x', so a call that leaves it untouched cannot pass for an empty
// description. The return value is 0 even where nothing is found; "no disk" shows only as an empty
// text.
std::string dev_info(const char *path, size_t size = 128)
{
    std::string buf(size, 'x');
    EXPECT_EQ(os_get_dev_info(-1, buf.data(), size, path), 0);
    return buf.c_str();
}

}  // namespace

TEST(AppDevInfo, MemoryDevicesAndPathsWithoutADisk)
{
    temp_dir tmp;
    // The quote and the blanks would break a path that was pasted unquoted into a shell command.
    std::string plain = tmp.put("it's a file", "data");
    // The memory names must match as a whole: "/dev/memx" begins like "/dev/mem" and still gives
    // nothing.
    static const struct {
        const char *path;
        const char *want;
    } cases[] = {
        {"/dev/mem", "PhysicalMemory"},
        {"/dev/pmem", "PhysicalMemory"},
        {"/dev/ram", "PhysicalMemory"},
        {"/dev/memx", ""},
        {"/dev/qv-no-such-device", ""},
        {"/dev/null", ""},  // a device, but no block device
        {"", ""},
    };
    for (const auto &c : cases) EXPECT_EQ(dev_info(c.path), c.want) << c.path;
    EXPECT_EQ(dev_info(plain.c_str()), "");
    EXPECT_EQ(dev_info(NULL), "");
    // Five bytes hold four characters and the closing zero, so the text is cut but still ended.
    EXPECT_EQ(dev_info("/dev/mem", 5), "Phys");
}

TEST(AppDevInfo, VendorAndModelFromTheBlockClass)
{
    temp_dir tmp;
    // A small copy of the sysfs layout: the class directory holds relative links into the device
    // tree, and a partition's directory lies inside its disk's. The function takes the class
    // directory as an argument, so no real disk is needed.
    const std::string cls = tmp.path + "/class";
    tmp.put("devices/sdz/device/vendor", "ATA     \n");
    tmp.put("devices/sdz/device/model", "  QV Disk 1    \n");
    tmp.put("devices/sdz/sdz1/partition", "1\n");
    tmp.put("devices/nvq0n1/device/model", "QV NVMe 2\n");
    tmp.put("devices/vdz/device/vendor", "0x1af4\n");
    tmp.put("devices/bare/size", "8\n");
    tmp.put("devices/empty/device/model", "   \n");
    std::filesystem::create_directories(cls);
    for (const char *link : {"sdz", "nvq0n1", "vdz", "bare", "empty"})
        symlink(("../devices/" + std::string(link)).c_str(), (cls + "/" + link).c_str());
    symlink("../devices/sdz/sdz1", (cls + "/sdz1").c_str());

    // Blanks around each part are dropped and one space joins vendor and model; if one is missing,
    // the other stands alone. "../class/sdz" does lead to an existing entry, yet a name with a
    // path in it must give nothing.
    static const struct {
        const char *name;
        const char *want;
    } cases[] = {
        {"sdz", "ATA QV Disk 1"},
        {"sdz1", "ATA QV Disk 1"},  // a partition reports its disk
        {"nvq0n1", "QV NVMe 2"},
        {"vdz", "0x1af4"},
        {"bare", ""},
        {"empty", ""},
        {"missing", ""},
        {"..", ""},
        {"../class/sdz", ""},
        {"", ""},
    };
    for (const auto &c : cases) {
        // The old text must be overwritten even when there is nothing to report.
        char out[128] = "stale";
        EXPECT_EQ(os_dev_info_sys(cls.c_str(), c.name, out, sizeof out), 0);
        EXPECT_STREQ(out, c.want) << c.name;
    }
    // Six bytes hold five characters of "ATA QV Disk 1" and the closing zero.
    char small[6];
    os_dev_info_sys(cls.c_str(), "sdz", small, sizeof small);
    EXPECT_STREQ(small, "ATA Q");
}

TEST(AppDevInfo, NodeNameDoesNotMatterOnlyTheDevice)
{
    // Any block device of this machine: a link to its node, and a node of
    // another name with the same numbers, describe the same device.
    std::string node;
    // The first entry with a matching block node under /dev is enough. A container may show the
    // class entries without any nodes, and then the test is skipped.
    if (DIR *d = opendir("/sys/class/block")) {
        while (dirent *e = readdir(d)) {
            struct stat st;
            std::string p = std::string("/dev/") + e->d_name;
            if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                node = p;
                break;
            }
        }
        closedir(d);
    }
    if (node.empty()) GTEST_SKIP() << "no block device node";
    temp_dir tmp;
    std::string link = tmp.path + "/disk-link";
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);
    // The description itself depends on the machine and may be empty, so the test only compares
    // the three ways of naming the device.
    std::string want = dev_info(node.c_str());
    EXPECT_EQ(dev_info(link.c_str()), want);
    struct stat st;
    ASSERT_EQ(stat(node.c_str(), &st), 0);
    std::string other = tmp.path + "/other-name";
    // st_rdev carries the device numbers to the new node. Making a device node needs privilege, so
    // this part runs only where mknod succeeds.
    if (mknod(other.c_str(), S_IFBLK | 0600, st.st_rdev) == 0) {
        EXPECT_EQ(dev_info(other.c_str()), want);
    }
}

TEST(AppWrappers, ProcessFactsStreamsAndPipeIo)
{
    EXPECT_EQ(os_system_getpid(), (int)getpid());
    EXPECT_EQ(os_hibernate_disable(), 0);
    EXPECT_EQ(os_hibernate_restore(), 0);

    char cwd[4096], want[4096];
    ASSERT_EQ(os_getcwd(cwd, sizeof cwd), cwd);
    ASSERT_NE(getcwd(want, sizeof want), nullptr);
    EXPECT_STREQ(cwd, want);
    // One byte cannot hold even "/" with its closing zero, so the call has to fail on any machine.
    char tiny[1];
    errno = 0;
    EXPECT_EQ(os_getcwd(tiny, sizeof tiny), nullptr);
    EXPECT_EQ(errno, ERANGE);

    temp_dir tmp;
    std::string path = tmp.path + "/f.bin";
    FILE *f = os_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // Started commands must not inherit the stream.
    EXPECT_TRUE(fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    fputs("abc", f);
    fclose(f);
    // Append mode keeps the "abc" written before, which is why the file reads "abcd" at the end.
    f = os_fopen(path.c_str(), "ab+");
    ASSERT_NE(f, nullptr);
    fputs("d", f);
    fclose(f);
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "abcd");
    EXPECT_EQ(os_fopen((tmp.path + "/missing/x").c_str(), "rb"), nullptr);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // Zeroed, and larger than the four bytes read, so the text is ended for the string comparison.
    char buf[8] = {};
    EXPECT_EQ(os_name_pipe_srv_check(fds[0]), 0);
    // One pipe serves both roles: the server and client calls write to the same end and read from
    // the other.
    EXPECT_EQ(os_name_pipe_srv_write(fds[1], "ping", 4), 4);
    EXPECT_EQ(os_name_pipe_cli_read(fds[0], buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "ping");
    EXPECT_EQ(os_name_pipe_cli_write(fds[1], "pong", 4), 4);
    EXPECT_EQ(os_name_pipe_srv_read(fds[0], buf, sizeof buf), 4);
    close(fds[0]);
    close(fds[1]);
    // The descriptor is closed by now, so the failure must come back as -1 and not as an empty
    // read.
    EXPECT_EQ(os_name_pipe_srv_read(fds[0], buf, sizeof buf), -1);
}

namespace {

// Atomic because the hook that counts runs on the signal thread while the daemon's main thread
// polls the value.
std::atomic<int> g_daemon_hook_calls;

// Where the daemon of the test process with this id reports.
std::string daemon_report_path(pid_t test_pid)
{
    // The test process builds this from its own id and the re-run from its parent's id, so both
    // arrive at the same path without passing it along.
    return "/tmp/qv_app_daemon_" + std::to_string(test_pid);
}

// Runs in a fresh process (a re-run of this test binary, started by the
// test process). That process leaves inside os_daemon with status 0; the
// grandchild reports what it finds.
void become_daemon(bool routed)
{
    if (routed) {
        // The hook counts SIGUSR1 and returns 0 for it; other signals get -1.
        g_app.sig_proc = [](int signo) { return signo == SIGUSR1 ? (g_daemon_hook_calls++, 0) : -1; };
        if (os_panic_init() != 0) _exit(4);
    }
    // The parent's id and the session are read before os_daemon, because the process that
    // continues after it has a different parent and should be in a new session.
    std::string path = daemon_report_path(getppid());
    pid_t test_sid = getsid(0);
    // The exit codes 3 and 4 tell a failed os_daemon from a failed os_panic_init; either one
    // breaks the expected status 0.
    if (os_daemon() != 0) _exit(3);
    std::string report;
    char link[64] = {};
    // readlink adds no closing zero; the zeroed array and the size less one provide it.
    readlink("/proc/self/fd/0", link, sizeof link - 1);
    struct sigaction sa;
    sigaction(SIGHUP, NULL, &sa);
    report += getsid(0) != test_sid ? "session " : "same-session ";
    // A process that does not lead its session cannot gain a controlling terminal by opening one.
    report += getsid(0) != getpid() ? "no-leader " : "leader ";
    report += std::string(link) == "/dev/null" ? "null-stdin " : "stdin ";
    report += sa.sa_handler == SIG_IGN ? "hup-ignored" : "hup";
    if (routed) {
        // The signal thread stayed behind in the first process; the
        // daemon must take its signals with one of its own.
        kill(getpid(), SIGUSR1);
        // The signal is handled on another thread, so the count is waited for, not read at once.
        report += app_wait_for([] { return g_daemon_hook_calls.load() == 1; }) ? " routed" : " unrouted";
    }
    // The report is written under another name and then renamed, so the waiting test never sees
    // the file before its text is complete.
    std::string part = path + ".part";
    std::ofstream(part) << report;
    rename(part.c_str(), path.c_str());
    _exit(0);
}

std::string daemon_report(bool routed)
{
    std::string path = daemon_report_path(getpid());
    // A report left by an earlier process with the same id would otherwise be taken for this
    // one's.
    unlink(path.c_str());
    // This style runs the test binary afresh for the child, so it does not start as a copy of a
    // process that already has threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(become_daemon(routed), testing::ExitedWithCode(0), "");
    // EXPECT_EXIT waits only for the first process, which leaves while the daemon is still
    // working, so the report has to be polled for.
    if (!app_wait_for([&] { return access(path.c_str(), F_OK) == 0; }, 60000)) return "no report";
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path.c_str());
    return text;
}

}  // namespace

TEST(AppWrappersDeathTest, DaemonDetachesIntoANewSession)
{
    EXPECT_EQ(daemon_report(false), "session no-leader null-stdin hup-ignored");
}

TEST(AppWrappersDeathTest, DaemonKeepsItsSignalRouting)
{
#if defined(__SANITIZE_THREAD__)
    // The thread sanitizer ends a child of a threaded process that starts a
    // thread, which is just what the daemon must do here.
    GTEST_SKIP() << "threads after fork are refused under the thread sanitizer";
#endif
    EXPECT_EQ(daemon_report(true), "session no-leader null-stdin hup-ignored routed");
}
