// The UDP sender, the poller's hooks, interface hardware addresses and
// memory figures against the kernel's own files, record locks against a
// second process, and regular expressions against grep.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "log_capture.h"
#include "need_tool.h"
#include "pal.h"
#include "qv_tmpdir.h"

namespace {

TEST(NetUdp, DatagramArrivesWholeAndABadNameIsLogged)
{
    int l = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(l, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one, and getsockname then
    // fetches it for the sender.
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(l, reinterpret_cast<sockaddr *>(&a), &len);

    os_socket u = os_udp_open("127.0.0.1", ntohs(a.sin_port));
    ASSERT_NE(u, 0u);
    // The literal has 17 characters, and the length 18 takes in its closing zero as well. A sender
    // that treated the message as a C string would stop at the zero after "qvdd: ".
    const std::string msg("<13>qvdd: \0\x01\xff end", 18);
    EXPECT_EQ(os_udp_send(u, msg.data(), msg.size()), (int)msg.size());
    struct pollfd p = {l, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[256];
    ssize_t n = recv(l, buf, sizeof buf, 0);
    // A failed receive gives -1, which would turn into a huge length; it is mapped to an empty
    // string, which then fails the comparison.
    EXPECT_EQ(std::string(buf, n > 0 ? (size_t)n : 0), msg);
    os_udp_close(u);
    close(l);

    log_capture log;
    // A name with an empty label cannot be resolved. The expected text ends before the reason,
    // whose wording belongs to the system.
    EXPECT_EQ(os_udp_open("a..b", 514), 0u);
    EXPECT_TRUE(log.contains("failed to resolve name a..b port 514 error: ")) << log.text();
}

// The hooks write their mark, 1 for kill and 2 for exit, into the next free slot. The test makes
// three calls in all, so four slots are enough.
int g_order[4];
int g_calls;
void on_kill(os_poller *) { g_order[g_calls++] = 1; }
void on_exit(os_poller *) { g_order[g_calls++] = 2; }

TEST(NetPoller, ExitKillsFirst)
{
    os_poller p{};
    g_calls = 0;
    os_poller_exit(&p);  // no callbacks: nothing happens
    os_poller_kill(&p);
    EXPECT_EQ(g_calls, 0);
    p.kill = on_kill;
    p.exit = on_exit;
    os_poller_kill(&p);
    ASSERT_EQ(g_calls, 1);
    // Exit runs the kill hook again although it has already run, which gives the sequence 1, 1, 2.
    // A kill hook must therefore cope with a second call.
    os_poller_exit(&p);
    ASSERT_EQ(g_calls, 3);
    EXPECT_EQ(g_order[1], 1);
    EXPECT_EQ(g_order[2], 2);
    log_capture log;
    os_poller_exit(nullptr);
    EXPECT_TRUE(log.contains("expr[poller]: chk_assert failed"));
}

// Hardware addresses the kernel lists, as 48-bit values, all-zero ones
// (and anything up to 0xFFFFFF) left out.
std::multiset<uint64_t> sysfs_macs()
{
    // A multiset, because two interfaces may share one hardware address and the comparison has to
    // count both.
    std::multiset<uint64_t> out;
    std::error_code ec;
    // With the error code passed in, a missing directory gives an empty list instead of an
    // exception.
    for (auto &d : std::filesystem::directory_iterator("/sys/class/net", ec)) {
        std::ifstream f(d.path() / "address");
        std::string t;
        if (!std::getline(f, t)) continue;
        unsigned b[6];
        // Six pairs of hex digits and five colons make 17 characters. Interfaces with addresses of
        // another length are left out.
        if (t.size() != 17 || sscanf(t.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
            continue;
        uint64_t v = 0;
        // The first byte ends up highest: 0x12 followed by 0x34 becomes 0x1234.
        for (unsigned x : b) v = v << 8 | x;
        if (v > 0xFFFFFF) out.insert(v);
    }
    return out;
}

TEST(NetSys, MacAddressesAreTheKernelsList)
{
    std::multiset<uint64_t> want = sysfs_macs();
    ptr_vector *v = os_mac_get_all();
    ASSERT_NE(v, nullptr);
    std::multiset<uint64_t> got;
    // The items are the 48-bit values themselves, kept in pointer slots. They point at nothing and
    // must not be dereferenced or freed one by one.
    for (uint64_t i = 0; i < v->count; i++) got.insert((uint64_t)(uintptr_t)v->items[i]);
    ptr_vector_free(v);
    EXPECT_EQ(got, want);
    if (want.empty()) {
        EXPECT_EQ(os_mac_get_one(1), 0u);
        EXPECT_EQ(os_mac_get_first(), 0u);
        return;
    }
    // The multiset is sorted, so selector 1 must give the smallest address and selector 2 the
    // largest. On a machine with one address both are the same.
    EXPECT_EQ(os_mac_get_one(1), *want.begin());
    EXPECT_EQ(os_mac_get_one(2), *want.rbegin());
    EXPECT_EQ(want.count(os_mac_get_first()), 1u);
}

// In a network namespace of its own a process sees only a loopback
// interface, whose hardware address is all zero.
TEST(NetSys, NoHardwareAddressGivesZero)
{
    // A change of namespace lasts for the life of the process, so it is made in a child. Its exit
    // code carries the verdict: 0 for success, 1 for a wrong answer, 77 for no permission.
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(77);
        ptr_vector *v = os_mac_get_all();
        bool empty = v && v->count == 0;
        ptr_vector_free(v);
        _exit(empty && os_mac_get_one(0) == 0 && os_mac_get_one(1) == 0 && os_mac_get_one(2) == 0 ? 0 : 1);
    }
    ASSERT_GT(pid, 0);
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "no privilege for a network namespace of its own";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// Reads the file as triples of name, number and unit, so it works just for names that come before
// the first line without a unit, as the two used here do. The result is in kB, and 0 means not
// found.
uint64_t meminfo_kb(const char *key)
{
    std::ifstream f("/proc/meminfo");
    std::string k;
    uint64_t v;
    std::string unit;
    while (f >> k >> v >> unit)
        if (k == std::string(key) + ":") return v;
    return 0;
}

TEST(NetSys, MemoryFiguresAreTheKernels)
{
    uint64_t total = os_mem_get_total();
    EXPECT_EQ(total, meminfo_kb("MemTotal") * 1024);
    EXPECT_EQ(total, (uint64_t)sysconf(_SC_PHYS_PAGES) * (uint64_t)sysconf(_SC_PAGESIZE));
    // MemAvailable moves while other programs run: it must lie between what
    // the kernel said just before and just after, give or take 256 MiB.
    uint64_t before = meminfo_kb("MemAvailable") * 1024;
    uint64_t got = os_mem_get_free();
    uint64_t after = meminfo_kb("MemAvailable") * 1024;
    ASSERT_GT(before, 0u);
    const uint64_t slack = 256ull << 20;
    // The slack is added to the measured value rather than taken from the lower bound, because the
    // numbers are unsigned and a small bound would wrap around.
    EXPECT_GE(got + slack, std::min(before, after));
    EXPECT_LE(got, std::max(before, after) + slack);
    EXPECT_LE(got, total);
}

// A second process holding a write lock on bytes 0..99 of path until it
// reads a line; it prints "held" once it holds it.
struct lock_holder {
    FILE *to = nullptr;
    FILE *from = nullptr;
    pid_t pid = -1;
    explicit lock_holder(const std::string &path)
    {
        int in[2], out[2];
        // On failure both streams stay null, line() then answers an empty string, and the test
        // ends at its first check of the holder.
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must drop its copy of the write end of its own input, or it would never
            // see that input end.
            close(in[1]);
            close(out[0]);
            // The script waits for a second line after it has unlocked. That keeps the process
            // alive, so the lock is seen to be freed by the unlock and not by the process ending.
            std::string code = "import fcntl, sys\nf = open(sys.argv[1], 'r+')\n"
                               "fcntl.lockf(f, fcntl.LOCK_EX, 100, 0)\nprint('held', flush=True)\n"
                               "sys.stdin.readline()\nfcntl.lockf(f, fcntl.LOCK_UN, 100, 0)\n"
                               "print('released', flush=True)\nsys.stdin.readline()\n";
            execl("/usr/bin/python3", "python3", "-c", code.c_str(), path.c_str(), (char *)nullptr);
            _exit(127);
        }
        // The parent drops the ends that the child uses. If python cannot be started, reading from
        // the child then meets the end of the stream instead of hanging.
        close(in[0]);
        close(out[1]);
        to = fdopen(in[1], "w");
        from = fdopen(out[0], "r");
    }
    std::string line()
    {
        char buf[64];
        return from && fgets(buf, sizeof buf, from) ? std::string(buf) : std::string();
    }
    void say()
    {
        fputs("go\n", to);
        // The stream to a pipe is buffered, so without the flush the holder would keep waiting for
        // its line.
        fflush(to);
    }
    ~lock_holder()
    {
        // Closing the holder's input comes first: its pending readline then returns and the
        // process can end. Waiting for the process before that could hang for good.
        if (to) fclose(to);
        if (from) fclose(from);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Record locks of one process do not conflict with each other, so the rival has to be a separate
// process. The file has 200 bytes, of which the holder locks the first 100.
TEST(NetSys, RecordLocksAgainstASecondProcess)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    qv_tmpdir tmp;
    ASSERT_TRUE(tmp.ok());
    ASSERT_TRUE(tmp.put("locked", std::string(200, 'x')));
    int fd = open(tmp.path("locked").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    lock_holder h(tmp.path("locked"));
    ASSERT_EQ(h.line(), "held\n");

    EXPECT_EQ(os_fd_lock(fd, OS_FD_LOCK_READ | OS_FD_LOCK_NOWAIT, 0, 10), -1) << "no wait: refused at once";
    // Bytes 50 to 59 lie inside the held range, while 100 to 109 in the next check begin right
    // behind its last byte, 99.
    EXPECT_EQ(os_fd_lock(fd, OS_FD_LOCK_WRITE | OS_FD_LOCK_NOWAIT, 50, 10), -1);
    EXPECT_EQ(os_fd_lock(fd, OS_FD_LOCK_WRITE | OS_FD_LOCK_NOWAIT, 100, 10), 0) << "outside the held range";

    // A waiting lock returns only once the holder has let go. A lock
    // granted too early shows as the thread done while the holder still
    // holds (checked after a pause; a slow machine can only hide a fault).
    std::atomic<int> rc{-2};
    // The value -2 is neither success nor failure, so as long as rc holds it the call has not
    // returned.
    std::thread t([&] { rc = os_fd_lock(fd, OS_FD_LOCK_WRITE, 0, 10); });
    os_msleep(300);
    EXPECT_EQ(rc.load(), -2) << "the lock did not wait for the holder";
    h.say();
    EXPECT_EQ(h.line(), "released\n");
    t.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(os_fd_unlock(fd, 0, 10), 0);
    // The second line lets the holder's last read return, so that it can end by itself.
    h.say();
    close(fd);
}

// grep -E's verdict on one text and pattern (the text on one line).
int grep_says(const std::string &text, const std::string &pattern, bool icase)
{
    // Text and pattern go through files, so their special characters need no quoting for the
    // shell.
    qv_tmpdir tmp;
    tmp.put("t", text + "\n");
    tmp.put("p", pattern + "\n");
    std::string cmd = std::string("grep -E -q ") + (icase ? "-i " : "") + "-f '" + tmp.path("p") + "' '" +
                      tmp.path("t") + "'";
    int st = system(cmd.c_str());
    // grep exits with 0 for a match and 1 for none. Any other outcome becomes -1, which the caller
    // treats as an error and not as a mismatch.
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? 1 : WIFEXITED(st) && WEXITSTATUS(st) == 1 ? 0 : -1;
}

TEST(NetSys, RegularExpressionsAgreeWithGrep)
{
    QV_NEED_TOOL("grep", "grep");
    struct row {
        const char *text, *pattern;
    };
    // Some rows differ from their pattern in case alone, such as "image.E01", so their verdict
    // changes between the two passes. The empty text reaches grep as one empty line, which "^$"
    // matches.
    const row rows[] = {
        {"sda1", "^sd[a-z][0-9]+$"},      {"nvme0n1p2", "^sd[a-z][0-9]+$"}, {"Disk /dev/SDB", "/dev/sd[a-z]"},
        {"image.E01", "\\.e0[1-9]$"},     {"image.e01", "\\.e0[1-9]$"},     {"abcabc", "(abc){2}"},
        {"ab", "a|x"},                    {"xyz", "^(a|b)"},                {"", "^$"},
        {"key=value", "=[[:alnum:]]+"},   {"a.b", "a\\.b"},                 {"axb", "a\\.b"},
    };
    for (const row &r : rows) {
        for (bool icase : {false, true}) {
            int want = grep_says(r.text, r.pattern, icase);
            ASSERT_NE(want, -1) << r.pattern;
            int got = icase ? regmatch_icase(r.text, r.pattern) : regmatch(r.text, r.pattern);
            EXPECT_EQ(got, want) << r.text << " ~ " << r.pattern << (icase ? " (icase)" : "");
        }
    }
    log_capture log;
    // The parenthesis is never closed, so the pattern does not compile. The answer is the same 0
    // as for no match, although text and pattern are equal, and just the log tells the difference.
    EXPECT_EQ(regmatch("a(b", "a(b"), 0);
    EXPECT_TRUE(log.contains("regcomp")) << log.text();
}

}  // namespace
