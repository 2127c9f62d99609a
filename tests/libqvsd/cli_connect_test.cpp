// Connecting: ports, time-outs from the query items, socket buffers, the
// abort hooks, codec agreement, server information with its version gates,
// the chunk size from the round trip, and the status-to-error table.
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "cli_test_util.h"
#include "log_capture.h"

namespace {

int rmem_max()
{
    std::ifstream f("/proc/sys/net/core/rmem_max");
    int v = 0;
    f >> v;
    return v;
}

}  // namespace

// Without a port in the URL the connect goes to 6688 for qvp and 6686 for
// qvps, the scheme read in any case. The connects fail (nothing is served
// there by the tests); the verb line names the port tried.
TEST(CliConnect, DefaultPortsByScheme)
{
    struct row {
        const char *url;
        const char *port;
    } rows[] = {
        {"qvp://127.0.0.1/x?connect_timeout=1", "port=6688"},
        {"QVP://127.0.0.1/x?connect_timeout=1", "port=6688"},
        {"qvps://127.0.0.1/x?connect_timeout=1", "port=6686"},
        {"QvPs://127.0.0.1/x?connect_timeout=1", "port=6686"},
    };
    log2_set_level(NULL, LOG2_VERB);
    for (const row &r : rows) {
        SCOPED_TRACE(r.url);
        log_capture cap;
        cli_conn c(r.url);
        EXPECT_FALSE(c.cli);
        EXPECT_TRUE(cap.contains(std::string("ip=127.0.0.1 ") + r.port)) << cap.text();
    }
}

// The port goes into the URL the transport opens, and the connect answers
// a logged-in connection with its settings.
TEST(CliConnect, TimeoutsAreCheckedAndKept)
{
    srv_fixture f;
    struct row {
        const char *query;
        int conn_ms, read_ms, write_ms;
        const char *warning;  // "" for none
    } rows[] = {
        {"", 6000, 15000, 8000, ""},
        {"?read_timeout=0", 6000, 15000, 8000, "[read_timeout]=0 < min=1 fix=15"},
        {"?read_timeout=900", 6000, 15000, 8000, "[read_timeout]=900 > max=600 fix=15"},
        {"?connect_timeout=0&read_timeout=1&write_timeout=600", 6000, 1000, 600000, "[conn_timeout]=0 < min=1 fix=6"},
        {"?write_timeout=601", 6000, 15000, 8000, "[write_timeout]=601 > max=600 fix=8"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        log_capture cap;
        cli_conn c(qvp_url(*f.srv, "/", "") + r.query);
        ASSERT_TRUE(c.cli) << c.msg();
        EXPECT_EQ(c.cli->read_timeout_ms, r.read_ms);
        EXPECT_EQ(c.cli->write_timeout_ms, r.write_ms);
        EXPECT_EQ(c.cli->net.timeout_ms, r.read_ms);
        EXPECT_EQ(c.cli->port, f.srv->port());
        EXPECT_NE(std::string(c.cli->url).find(":" + std::to_string(f.srv->port()) + "/"), std::string::npos);
        if (*r.warning) {
            EXPECT_TRUE(cap.contains(r.warning)) << cap.text();
        } else {
            EXPECT_FALSE(cap.contains("fix=")) << cap.text();
        }
    }
}

// The transport is asked for 2 MiB buffers each way (the system caps them
// at its own maximum and doubles what it keeps).
TEST(CliConnect, SocketBuffersOf2MiB)
{
    srv_fixture f;
    cli_conn c(qvp_url(*f.srv));
    ASSERT_TRUE(c.cli) << c.msg();
    int fd = c.cli->net.sock - 1;
    int rcv = 0, snd = 0;
    socklen_t l = sizeof rcv;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, &l), 0);
    l = sizeof snd;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &snd, &l), 0);
    int cap = rmem_max();
    if (cap > 0) {
        EXPECT_EQ(rcv, 2 * std::min(0x200000, cap));
    }
    EXPECT_GT(snd, 0x10000);
}

// A stop word already set ends the connect at once, nothing logged in.
TEST(CliConnect, AbortHooksReachTheTransport)
{
    srv_fixture f;
    net_abort_ops stop{};
    stop.stop.store(1);
    cli_conn c(qvp_url(*f.srv), &stop);
    EXPECT_FALSE(c.cli);
    EXPECT_EQ(c.err.code, -14);
    EXPECT_EQ(c.msg(), "connection aborted");
    EXPECT_EQ(count_cmd(f.log_lines(), QVSD_CMD_LOGIN), 0u);
    // The hooks stay with the connection for every later wait.
    net_abort_ops later{};
    cli_conn d(qvp_url(*f.srv), &later);
    ASSERT_TRUE(d.cli) << d.msg();
    EXPECT_EQ(d.cli->net.abort, &later);
}

// The session codec is agreed by name: lz4 by default, none on request; a
// name the server refuses fails the connect with the server's text.
TEST(CliConnect, CodecAgreement)
{
    srv_fixture f;
    struct row {
        const char *query;
        bool ok;
        int id;
        const char *sent;
    } rows[] = {
        {"", true, ZCOMP_LZ4, "lz4"},
        {"?pack=lz4", true, ZCOMP_LZ4, "lz4"},
        {"?pack=none", true, ZCOMP_NONE, "none"},
        {"?pack=zstd", false, -1, "zstd"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        cli_conn c(qvp_url(*f.srv, "/") + r.query);
        if (!r.ok) {
            EXPECT_FALSE(c.cli);
            EXPECT_EQ(c.err.code, -37);
            EXPECT_EQ(c.msg(), "unknown codec");
            continue;
        }
        ASSERT_TRUE(c.cli) << c.msg();
        EXPECT_EQ(c.cli->codec.id, r.id);
        EXPECT_STREQ(c.cli->codec.name, r.sent);
    }
    // Each connect told the server its name with the NUL.
    auto ioctls = lines_of_cmd(f.log_lines(), QVSD_CMD_FILE_IOCTL);
    int set_pack = 0;
    for (const auto &l : ioctls)
        if (l.find("cmd=10001 len=") != std::string::npos) set_pack++;
    EXPECT_EQ(set_pack, 4);
}

// Version and platform set the gates: positioned I/O from 1.6.4, chain
// requests from 1.8.2, the Windows flag for "windows"; no version line is
// older than every gate.
TEST(CliConnect, ServerInformationSetsTheGates)
{
    struct row {
        std::vector<std::string> args;
        const char *ver;
        bool pio, chain, windows;
    } rows[] = {
        {{"--ver", "1.6.4"}, "1.6.4", true, false, false},
        {{"--ver", "1.6.3.9"}, "1.6.3.9", false, false, false},
        {{"--ver", "1.8.2.0"}, "1.8.2.0", true, true, false},
        {{"--ver", "1.8.2", "--plat", "windows"}, "1.8.2", true, true, true},
        {{"--ver", "1.8.2", "--plat", "Windows"}, "1.8.2", true, true, false},
        {{"--no-ver"}, "", false, false, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ver);
        srv_fixture f(r.args);
        cli_conn c(qvp_url(*f.srv));
        ASSERT_TRUE(c.cli) << c.msg();
        EXPECT_STREQ(c.cli->version, r.ver);
        EXPECT_EQ(c.cli->pio != 0, r.pio);
        EXPECT_EQ(c.cli->chain != 0, r.chain);
        EXPECT_EQ(c.cli->windows != 0, r.windows);
    }
    // Texts too long for their fields are no values.
    qvsd_cli cli{};
    qvsd_cli_set_server_info(&cli, ("ver=[1." + std::string(40, '1') + "]\nplat=[windows]\n").c_str());
    EXPECT_STREQ(cli.version, "");
    EXPECT_FALSE(cli.pio);
    EXPECT_TRUE(cli.windows);
}

// The mean of three pings picks the chunk size: a mean under 2 ms 2 MiB,
// over 100 ms 16 KiB, else 64 KiB.
TEST(CliConnect, ChunkSizeByRoundTrip)
{
    const struct {
        double mean;
        int chunk;
    } means[] = {{0, 2097152}, {1.99, 2097152}, {2, 65536}, {50, 65536}, {100, 65536}, {100.01, 16384}};
    for (const auto &m : means) EXPECT_EQ(net_rtt_chunk_size(m.mean), m.chunk) << m.mean;

    for (const auto &[delay, chunk] : std::vector<std::pair<int, int>>{{5, 65536}, {120, 16384}}) {
        SCOPED_TRACE(delay);
        srv_fixture f({"--ping-delay-ms", std::to_string(delay)});
        log_capture cap;
        log2_set_level(NULL, LOG2_DBG);
        cli_conn c(qvp_url(*f.srv));
        ASSERT_TRUE(c.cli) << c.msg();
        EXPECT_EQ(c.cli->chunk_size, chunk);
        EXPECT_TRUE(cap.contains("net_measure_rtt_bs=" + std::to_string(chunk) + " rtt_ms=")) << cap.text();
        EXPECT_EQ(count_cmd(f.log_lines(), QVSD_CMD_FILE_IOCTL), 4u);  // the codec and three pings
    }
}

// A ping the server does not know still connects; another failure of it
// fails the connect with its text.
TEST(CliConnect, PingAnswers)
{
    srv_fixture unsupported({"--ping", "unsupported"});
    cli_conn a(qvp_url(*unsupported.srv));
    ASSERT_TRUE(a.cli) << a.msg();
    EXPECT_EQ(a.err.code, 0);
    srv_fixture fails({"--ping", "fail"});
    cli_conn b(qvp_url(*fails.srv));
    EXPECT_FALSE(b.cli);
    EXPECT_EQ(b.msg(), "ping failed");
}

// Every client status becomes a code and a message in the parcel.
TEST(CliConnect, StatusToErrorParcel)
{
    pl_err err{};
    qvsd_cli cli{};
    cli.err = &err;
    cli.srv_errno = -254;
    strcpy(cli.srv_err_str, "Device i/o: CRC error.");
    char text[256];
    struct row {
        int status;
        int eno;
        int code;
        std::string msg;
    } rows[] = {
        {QVSD_NET_ERR, ECONNRESET, os_verr_get(ECONNRESET), os_errno_str_r(ECONNRESET, text, sizeof text)},
        {QVSD_NET_ERR, 0, -400, "read data net error"},
        {QVSD_NET_DATA_ERR, 0, -466, "read data content error"},
        {QVSD_DATA_LEN_ERR, 0, -466, "read data content error"},
        {QVSD_TIMEOUT_ERR, 0, -40, "read data timeout"},
        {QVSD_SRV_ERR, 0, -254, "Device i/o: CRC error."},
        {QVSD_MEM_ERR, 0, -8, "memory allocation failed"},
        {QVSD_USER_STOP_ERR, 0, -1, "unkown error=6"},
        {QVSD_UNPACK_ERR, 0, -1, "unkown error=7"},
        {9, 0, -1, "unkown error=9"},
        {-1, 0, -1, "unkown error=-1"},
        {QVSD_MSG_TOO_LONG, 0, -440, "Message too long."},
        {QVSD_OK, 0, 0, "Success."},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.status);
        errno = r.eno;
        qvsd_cli_set_last_error(&cli, r.status);
        EXPECT_EQ(err.code, r.code);
        EXPECT_EQ(std::string(pl_err_msg(&err)), r.msg);
    }
    // A file handle reports its connection's text; an unknown kind is no handle.
    qvsd_cli_set_last_error(&cli, QVSD_TIMEOUT_ERR);
    qvsd_cli_file file{};
    file.kind = QVSD_KIND_FILE;
    file.cli = &cli;
    EXPECT_STREQ(qvsd_cli_get_error_str(&file), "read data timeout");
    EXPECT_STREQ(qvsd_cli_get_error_str(&cli), "read data timeout");
    uint32_t odd[8] = {5};
    EXPECT_STREQ(qvsd_cli_get_error_str(odd), "invalid handle");
    EXPECT_STREQ(qvsd_cli_get_error_str(nullptr), "invalid handle");
}
