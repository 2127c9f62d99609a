// Sockets, the readiness wait and name resolution, checked against what
// the system itself reports (fcntl, getsockopt, Python's getaddrinfo) over
// loopback peers made with plain system calls.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cmd_output.h"
#include "log_capture.h"
#include "loopback.h"
#include "need_tool.h"
#include "pal.h"

namespace {

// A handle is the descriptor plus one, so handle 6 stands for descriptor 5 and 0 is left free to
// mean "no socket". The tests go through this to ask the system about a socket without the code
// under test in between.
int fd_of(os_socket s)
{
    return (int)(s - 1);
}

// Reads an option of type int straight from the system. v starts at -1 so that a failed call
// leaves a value the tests do not expect, and the failure is recorded without ending the test.
int sockopt(os_socket s, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd_of(s), level, name, &v, &len), 0);
    return v;
}

os_ipaddr loopback_addr(uint16_t port)
{
    os_ipaddr a{};
    const uint8_t lo[4] = {127, 0, 0, 1};
    os_ipaddr_ipv4_set(&a, lo);
    os_ipaddr_port_set(&a, port);
    return a;
}

// A connected pair: our socket (connected through the code under test)
// and the accepted peer descriptor.
struct tcp_pair {
    // Declared first and so destroyed last: the destructor body closes both ends of the connection
    // before the listener goes.
    lb_listener l;
    os_socket s = 0;
    int peer = -1;
    // A failure at any step leaves peer at -1, which ok() reports. A constructor cannot use the
    // ASSERT macros, so a test must check ok() before it uses the pair.
    tcp_pair()
    {
        if (!l.ok()) return;
        s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
        os_ipaddr a = loopback_addr(l.port);
        int rc = os_socket_connect(s, &a);
        // The socket does not block, so connect answers 0 while the handshake is under way. Once
        // the socket is writable a second call fetches the outcome, and 1 means connected.
        if (rc == 0 && os_socket_wait(s, OS_SOCKET_WRITABLE, 5000) == OS_SOCKET_WRITABLE) rc = os_socket_connect(s, &a);
        if (rc == 1) peer = l.accept_one();
    }
    // A test that closes the peer itself must set it to -1. Otherwise the number would be closed a
    // second time here, and by then it may belong to another descriptor.
    ~tcp_pair()
    {
        if (s) os_socket_exit(s);
        if (peer >= 0) close(peer);
    }
    bool ok() const { return s && peer >= 0; }
};

// The type code packs two numbers: the high byte picks the kind of socket and the low byte the
// protocol. 257 is 0x101, a stream with TCP, and 514 is 0x202, a datagram with UDP.
TEST(NetSocket, InitByTypeAndFamilyCode)
{
    struct row {
        int type, family;
        int kind, af, proto;
    };
    // Family 9 names nothing known and falls back to IPv4. Under family 3 the low byte has no
    // effect: 257 and 513 both end in 1, yet the protocol the system reports is 0.
    const row rows[] = {
        {257, 1, SOCK_STREAM, AF_INET, IPPROTO_TCP},
        {257, 2, SOCK_STREAM, AF_INET6, IPPROTO_TCP},
        {257, 9, SOCK_STREAM, AF_INET, IPPROTO_TCP},
        {514, 1, SOCK_DGRAM, AF_INET, IPPROTO_UDP},
        {514, 2, SOCK_DGRAM, AF_INET6, IPPROTO_UDP},
        {257, 3, SOCK_STREAM, AF_UNIX, 0},
        {513, 3, SOCK_DGRAM, AF_UNIX, 0},
    };
    for (const row &r : rows) {
        os_socket s = os_socket_init(r.type, r.family);
        ASSERT_NE(s, 0u) << r.type << "/" << r.family;
        // A new socket must already be non-blocking and closed on exec. tcp_pair counts on the
        // first when it reads 0 from connect as "not yet".
        int fl = fcntl(fd_of(s), F_GETFL);
        EXPECT_TRUE(fl & O_NONBLOCK) << r.type;
        EXPECT_TRUE(fcntl(fd_of(s), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_TYPE), r.kind);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_DOMAIN), r.af);
        EXPECT_EQ(sockopt(s, SOL_SOCKET, SO_PROTOCOL), r.proto);
        EXPECT_TRUE(os_socket_exit(s));
    }
    // The kind comes from the high byte alone: 767 is 0x2FF and gives 2, 1023 is 0x3FF and gives
    // 3. The neighbours 255 (high byte 0) and 1024 (high byte 4) lie just outside the range.
    EXPECT_EQ(os_socket_type(256), 1);
    EXPECT_EQ(os_socket_type(767), 2);
    EXPECT_EQ(os_socket_type(1023), 3);
    EXPECT_EQ(os_socket_type(1024), -1);
    EXPECT_EQ(os_socket_type(255), -1);

    log_capture log;
    EXPECT_EQ(os_socket_init(0, 1), 0u);
    EXPECT_TRUE(log.contains("expr[type]: chk_assert failed"));
    log.clear();
    // 1024 is not zero, so it passes the check that stopped type 0. Its high byte 4 names no kind,
    // and the refusal shows in two further checks. The log is cleared between cases so that a
    // message cannot come from an earlier call.
    EXPECT_EQ(os_socket_init(1024, 1), 0u);
    EXPECT_TRUE(log.contains("expr[t >= 0 && p >= 0]: chk_assert failed"));
    EXPECT_TRUE(log.contains("expr[fd >= 0]: chk_assert failed"));
    log.clear();
    EXPECT_EQ(os_socket_init(260, 1), 0u) << "low byte 4 names no protocol";
    EXPECT_TRUE(log.contains("expr[t >= 0 && p >= 0]: chk_assert failed"));
}

TEST(NetSocket, ControlsReadBackAsTheSystemReports)
{
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    ASSERT_NE(s, 0u);
    // 9 is neither answer a flag can give, so the check for 0 below also proves that the call
    // wrote to it.
    uint8_t flag = 9;
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &flag));
    EXPECT_EQ(flag, 0);
    // A SET code takes its value packed into the pointer argument, while a GET code takes the
    // address to write to. The width differs by code: a flag is a uint8_t, a buffer size an
    // int64_t.
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, OS_SOCKET_ARG(1)));
    EXPECT_FALSE(fcntl(fd_of(s), F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_BLOCK, OS_SOCKET_ARG(0)));
    EXPECT_TRUE(fcntl(fd_of(s), F_GETFL) & O_NONBLOCK);

    // Linux doubles a buffer size that is set; the control reports what
    // the system reports, not what was asked.
    struct buf_row {
        unsigned long set, get;
        int opt;
    };
    const buf_row bufs[] = {{OS_SOCKET_CTRL_SET_RECV_BUFF_SIZE, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, SO_RCVBUF},
                            {OS_SOCKET_CTRL_SET_SEND_BUFF_SIZE, OS_SOCKET_CTRL_GET_SEND_BUFF_SIZE, SO_SNDBUF}};
    for (const buf_row &b : bufs) {
        // The size before the call is kept to prove that setting had an effect. 96 * 1024 is
        // 98304, which Linux reports as 196608 unless its own limit caps the request.
        int before = sockopt(s, SOL_SOCKET, b.opt);
        EXPECT_TRUE(os_socket_ctrl(s, b.set, OS_SOCKET_ARG(96 * 1024)));
        int after = sockopt(s, SOL_SOCKET, b.opt);
        EXPECT_NE(after, before);
        int64_t got = -1;
        EXPECT_TRUE(os_socket_ctrl(s, b.get, &got));
        EXPECT_EQ(got, after);
    }

    struct opt_row {
        unsigned long code;
        int value, level, opt;
    };
    // The values 17 and 5 differ from the usual Linux defaults of 75 seconds and 9 probes, so a
    // call that did nothing would be noticed.
    const opt_row opts[] = {
        {OS_SOCKET_CTRL_SET_TCP_NODELAY, 1, IPPROTO_TCP, TCP_NODELAY},
        {OS_SOCKET_CTRL_SET_TCP_KEEPINTVL, 17, IPPROTO_TCP, TCP_KEEPINTVL},
        {OS_SOCKET_CTRL_SET_KEEPALIVE, 1, SOL_SOCKET, SO_KEEPALIVE},
        {OS_SOCKET_CTRL_SET_TCP_KEEPCNT, 5, IPPROTO_TCP, TCP_KEEPCNT},
    };
    for (const opt_row &o : opts) {
        EXPECT_TRUE(os_socket_ctrl(s, o.code, OS_SOCKET_ARG(o.value))) << o.code;
        EXPECT_EQ(sockopt(s, o.level, o.opt), o.value) << o.code;
    }
    // The flag reads 1 because the table above has just switched the option on, so this part must
    // stay after that loop.
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag));
    EXPECT_EQ(flag, 1);
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_TCP_NODELAY, OS_SOCKET_ARG(0)));
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, &flag));
    EXPECT_EQ(flag, 0);
    // Linux has no socket option of this kind to read back, so the test can check no more than
    // that the request is accepted.
    EXPECT_TRUE(os_socket_ctrl(s, OS_SOCKET_CTRL_SET_NOSIGPIPE, OS_SOCKET_ARG(1)));

    log_capture log;
    // A malformed or missing group address is an ordinary failure: the call answers false and
    // writes nothing to the log, unlike the unknown codes below.
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, (void *)"224.0.0.x"));
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_ADD_MEMBERSHIP, nullptr));
    EXPECT_EQ(log.count(), 0u) << log.text();
    // The line break in the expected text closes the number, so a message about a longer code such
    // as 110 could not pass for 11.
    for (unsigned long code : {11ul, 14ul, 99ul}) {
        EXPECT_FALSE(os_socket_ctrl(s, code, nullptr));
        EXPECT_TRUE(log.contains("unknown socket ctrl: " + std::to_string(code) + "\n")) << code;
    }
    log.clear();
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_BLOCK, nullptr));
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_RECV_BUFF_SIZE, nullptr));
    EXPECT_FALSE(os_socket_ctrl(s, OS_SOCKET_CTRL_GET_TCP_NODELAY, nullptr));
    EXPECT_FALSE(os_socket_ctrl(0, OS_SOCKET_CTRL_SET_TCP_NODELAY, OS_SOCKET_ARG(1)));
    // The messages are looked up after all four calls. Each call trips a check on a different
    // expression, so every one of them must have left its own line.
    for (const char *e : {"pis_block", "pbuff_size", "penable", "sock"})
        EXPECT_TRUE(log.contains(std::string("expr[") + e + "]: chk_assert failed")) << e;
    EXPECT_TRUE(os_socket_exit(s));
}

// With SIGPIPE at its default action a send to a peer that closed must
// answer -1 with EPIPE and leave the process alive.
void send_to_closed_peer()
{
    // An ignored signal is inherited from the parent process, and then the test would pass without
    // proving anything. The default action makes a raised SIGPIPE fatal.
    signal(SIGPIPE, SIG_DFL);
    tcp_pair p;
    // The exit code tells the failures apart: 2 for no connection, 3 for an unexpected errno, 4
    // for a send that never failed.
    if (!p.ok()) _exit(2);
    close(p.peer);
    p.peer = -1;
    char buf[4096] = {};
    // The first send after the close can still succeed, because the peer's reset comes only in
    // answer to it. The loop therefore goes on, for at most 1000 blocks of 4096 bytes.
    for (int i = 0; i < 1000; i++) {
        int n = os_socket_send(p.s, buf, sizeof buf);
        // Depending on timing the reset itself may be reported before the broken pipe, so both
        // errors count as success.
        if (n < 0) _exit(errno == EPIPE || errno == ECONNRESET ? 0 : 3);
        // 0 means that the send buffer is full. The short wait gives the reset time to arrive
        // instead of using up the rounds.
        if (n == 0) os_socket_wait(p.s, OS_SOCKET_WRITABLE, 100);
    }
    _exit(4);
}

// EXPECT_EXIT runs the function in a child process, so the signal setting and _exit do not reach
// the test program. A child killed by SIGPIPE has no exit code and fails the match.
TEST(NetSocket, SendToAClosedPeerFailsWithoutTheSignal)
{
    EXPECT_EXIT(send_to_closed_peer(), testing::ExitedWithCode(0), "");
}

// Both cases answer 0, and errno is what separates them: EAGAIN when there is nothing to read yet,
// untouched after a close. A caller has to clear errno before the call to tell them apart.
TEST(NetSocket, ReceiveAnswersZeroForWouldBlockAndForClose)
{
    tcp_pair p;
    ASSERT_TRUE(p.ok());
    char buf[16];
    errno = 0;
    EXPECT_EQ(os_socket_recv(p.s, buf, sizeof buf), 0);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(os_socket_recv(p.s, buf, 0), 0);
    ASSERT_TRUE(lb_send_all(p.peer, "abc", 3));
    ASSERT_EQ(os_socket_wait(p.s, OS_SOCKET_READABLE, 5000), OS_SOCKET_READABLE);
    EXPECT_EQ(os_socket_recv(p.s, buf, sizeof buf), 3);
    EXPECT_EQ(os_socket_send(p.s, "xyz", 3), 3);
    EXPECT_EQ(lb_recv_n(p.peer, 3), "xyz");
    EXPECT_EQ(os_socket_send(p.s, "xyz", 0), 0);
    // The peer has read the three bytes sent to it, so its close is an orderly one. With unread
    // data Linux would send a reset instead, and the receive below would fail rather than answer
    // 0.
    close(p.peer);
    p.peer = -1;
    ASSERT_EQ(os_socket_wait(p.s, OS_SOCKET_READABLE, 5000), OS_SOCKET_READABLE);
    errno = 0;
    EXPECT_EQ(os_socket_recv(p.s, buf, sizeof buf), 0);
    EXPECT_EQ(errno, 0) << "an orderly close leaves errno alone";
    // This does not give up the handle: the destructor of p still passes it to os_socket_exit.
    EXPECT_TRUE(os_socket_kill(p.s, 1));

    log_capture log;
    EXPECT_EQ(os_socket_recv(p.s, nullptr, 4), -1);
    EXPECT_EQ(os_socket_send(0, buf, 4), -1);
    EXPECT_TRUE(log.contains("expr[sock && data]: chk_assert failed"));
}

TEST(NetSocket, RefusedConnectIsReportedByTheWait)
{
    uint16_t port = lb_free_port();
    os_ipaddr a = loopback_addr(port);
    struct row {
        int events, ms;
    };
    // The rows vary what is asked and for how long: 3 asks for both bits and -1 sets no time
    // limit. A failed connect must be reported even to a caller who asks about reading alone or
    // does not wait at all.
    const row rows[] = {{OS_SOCKET_WRITABLE, 5000}, {OS_SOCKET_WRITABLE, 0}, {OS_SOCKET_READABLE, 0}, {3, -1}};
    for (const row &r : rows) {
        os_socket s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
        ASSERT_NE(s, 0u);
        // Over loopback the refusal may arrive within the call or after it, so both -1 at once and
        // 0 followed by a failing wait are accepted.
        int rc = os_socket_connect(s, &a);
        if (rc == 0) {
            // give the refusal time to arrive, then ask in the row's way
            struct pollfd pf = {fd_of(s), POLLOUT, 0};
            // poll reports the error condition without using up the socket's pending error, so the
            // wait under test can still find ECONNREFUSED.
            poll(&pf, 1, 5000);
            errno = 0;
            EXPECT_EQ(os_socket_wait(s, r.events, r.ms), -1) << r.events << "/" << r.ms;
            EXPECT_EQ(errno, ECONNREFUSED);
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, ECONNREFUSED);
        }
        os_socket_exit(s);
    }

    log_capture log;
    os_ipaddr empty{};
    os_socket s = os_socket_init(OS_SOCKET_TCP, OS_SOCKET_AF_INET);
    EXPECT_EQ(os_socket_connect(s, &empty), -1);
    EXPECT_TRUE(log.contains("expr[!os_ipaddr_is_empty(addr)]: chk_assert failed"));
    EXPECT_EQ(os_socket_connect(0, &a), -1);
    EXPECT_TRUE(log.contains("expr[sock && addr]: chk_assert failed"));
    EXPECT_EQ(os_socket_wait(0, 1, 0), -1);
    EXPECT_TRUE(log.contains("expr[sock]: chk_assert failed"));
    os_socket_exit(s);
}

TEST(NetSocket, WaitBitsAndADescriptorAbove1023)
{
    tcp_pair p;
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(os_socket_wait(p.s, OS_SOCKET_READABLE, 0), 0);
    EXPECT_EQ(os_socket_wait(p.s, OS_SOCKET_WRITABLE, 0), OS_SOCKET_WRITABLE);
    // Without a time limit and with nothing to read, the wait must still return at once, because
    // one ready bit of those asked is enough.
    EXPECT_EQ(os_socket_wait(p.s, 3, -1), OS_SOCKET_WRITABLE);
    // The byte is left unread here. It keeps the socket readable until the duplicate descriptor
    // below takes it.
    ASSERT_TRUE(lb_send_all(p.peer, "q", 1));
    EXPECT_EQ(os_socket_wait(p.s, 3, -1), 3);
    EXPECT_EQ(os_socket_wait(p.s, OS_SOCKET_READABLE, 1), OS_SOCKET_READABLE);

    // A select set overflows on descriptor 1024; the wait must not care.
    struct rlimit rl;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    struct rlimit raised = rl;
    // A process may raise its soft limit up to the hard one without privilege. The old value stays
    // in rl and is put back at the end.
    raised.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    if (raised.rlim_cur < 1600) {
        setrlimit(RLIMIT_NOFILE, &rl);
        GTEST_SKIP() << "the hard open-file limit is below 1600";
    }
    // This gives the lowest free descriptor from 1500 upwards, for the same socket. The handle is
    // then built by hand as descriptor plus one, the reverse of fd_of.
    int high = fcntl(fd_of(p.s), F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1024);
    os_socket hs = (os_socket)high + 1;
    EXPECT_EQ(os_socket_wait(hs, OS_SOCKET_READABLE, 1000), OS_SOCKET_READABLE);
    char c;
    EXPECT_EQ(os_socket_recv(hs, &c, 1), 1);
    EXPECT_EQ(os_socket_wait(hs, OS_SOCKET_READABLE, 0), 0);

    int pfd[2];
    ASSERT_EQ(pipe(pfd), 0);
    // The serial calls take plain descriptors, not handles, so there is no plus one here.
    int rd = fcntl(pfd[0], F_DUPFD_CLOEXEC, 1600);
    ASSERT_GE(rd, 1024);
    char buf[8];
    EXPECT_EQ(os_serial_read(rd, buf, sizeof buf, 0), 0) << "nothing to read: the time-out";
    EXPECT_EQ(os_serial_write(pfd[1], "serial", 6), 6);
    // With the last write end closed the reader meets the end of the data after 6 bytes, and need
    // not wait for the 2 that would fill its buffer.
    close(pfd[1]);
    EXPECT_EQ(os_serial_read(rd, buf, sizeof buf, 1000), 6) << "reads until the data ends";
    EXPECT_EQ(std::string(buf, 6), "serial");
    close(pfd[0]);
    close(rd);
    // This closes the duplicate alone; the original descriptor is closed by the destructor of p.
    os_socket_exit(hs);
    setrlimit(RLIMIT_NOFILE, &rl);
}

TEST(NetSocket, ResolverGivesWhatGetaddrinfoGivesFirst)
{
    QV_NEED_TOOL("/usr/bin/python3", "python3");
    // the same hints: any family, stream sockets
    std::string want = cmd_output(
        "/usr/bin/python3 -c 'import socket; print(socket.getaddrinfo(\"localhost\", None, 0, "
        "socket.SOCK_STREAM)[0][4][0])'");
    ASSERT_FALSE(want.empty());
    want.pop_back();
    os_ipaddr a{};
    ASSERT_TRUE(os_addrinfo_addr("localhost", &a));
    char ip[OS_IPV6_CSTR_MAXN];
    ASSERT_NE(os_ipaddr_ip_cstr(&a, ip, sizeof ip), nullptr);
    os_ipaddr w{};
    // A colon occurs in IPv6 text but not in IPv4 text. The two parsers receive just the address
    // bytes, so the family has to be written into the record separately.
    if (want.find(':') != std::string::npos) {
        ASSERT_TRUE(os_ipv6_cstr_set(&w.addr.ipv6, want.c_str()));
        w.family = 0x82;
    } else {
        ASSERT_TRUE(os_ipv4_cstr_set(w.addr.ipv4, want.c_str()));
        w.family = 0x81;
    }
    char wip[OS_IPV6_CSTR_MAXN];
    // Both sides are printed by the same function, so two spellings of one IPv6 address cannot
    // cause a mismatch.
    EXPECT_STREQ(ip, os_ipaddr_ip_cstr(&w, wip, sizeof wip));
    EXPECT_EQ(a.port, 0);

    // the record's family and port are the hints
    os_ipaddr v4{};
    os_ipaddr_family_set(&v4, OS_IPADDR_IPV4);
    v4.port = 6688;
    ASSERT_TRUE(os_addrinfo_addr("localhost", &v4));
    char text[OS_IPADDR_CSTR_MAXN];
    EXPECT_STREQ(os_ipaddr_cstr(&v4, text, sizeof text), "127.0.0.1:6688");
    os_ipaddr lit{};
    ASSERT_TRUE(os_addrinfo_addr("::1", &lit));
    EXPECT_EQ(os_ipaddr_family(&lit), OS_IPADDR_IPV6);

    // names the resolver refuses without asking anybody
    os_ipaddr bad{};
    EXPECT_FALSE(os_addrinfo_addr("a..b", &bad));
    EXPECT_TRUE(os_ipaddr_is_empty(&bad));
    os_ipaddr_family_set(&bad, OS_IPADDR_IPV4);
    EXPECT_FALSE(os_addrinfo_addr("::1", &bad)) << "an IPv6 literal under an IPv4 hint";
}

}  // namespace
