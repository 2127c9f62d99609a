// The log sinks of a real run: a copy of qvdd in a folder of its own,
// configured by the "qvdd.ini" beside it (the file is found next to the
// executable itself, so a link would not do), writes its log where the
// section "log" says.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <regex.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bsv_oracle.h"
#include "cli_run.h"
#include "need_tool.h"
#include "pal.h"
#include "qv_tmpdir.h"

namespace {

// POSIX extended expressions: whole-text match, or a match anywhere.
bool re_test(const std::string &text, const char *re, bool whole)
{
    // A pattern that does not compile counts as no match. The compiled pattern is freed before the
    // return on the path where regcomp succeeded.
    regex_t rx;
    if (regcomp(&rx, re, REG_EXTENDED) != 0) return false;
    regmatch_t m;
    // A whole match needs the match regexec reports to start at 0 and end at the text's size. The
    // search runs over a C string and stops at the first NUL, so text holding a NUL can never
    // match whole.
    bool ok = regexec(&rx, text.c_str(), 1, &m, 0) == 0 && (!whole || (m.rm_so == 0 && (size_t)m.rm_eo == text.size()));
    regfree(&rx);
    return ok;
}

// Opens a datagram socket on loopback; the caller closes it. Port 0 lets the kernel choose a free
// port, so parallel runs do not collide. The port is written only after a successful bind, and -1
// reports a failed one.
int udp_listener(int *port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, (sockaddr *)&a, sizeof a) != 0) return -1;
    socklen_t len = sizeof a;
    // Only after the bind is the chosen port known; it is read back here in network byte order.
    getsockname(fd, (sockaddr *)&a, &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Everything that arrives until the sender has been quiet for a while.
std::vector<std::string> udp_drain(int fd, int quiet_ms = 500)
{
    // The socket is bound before the run starts, so datagrams wait in its queue and can be
    // collected after the process has ended. The quiet period starts anew with each one.
    std::vector<std::string> got;
    char buf[9000];
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, quiet_ms) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0) break;
        // One string per datagram, built with its length so that NUL bytes inside binary packets
        // survive.
        got.emplace_back(buf, (size_t)n);
    }
    return got;
}

// The non-zero hardware addresses of the interfaces, as 48-bit numbers.
std::set<uint64_t> interface_macs()
{
    std::set<uint64_t> macs;
    for (auto &e : std::filesystem::directory_iterator("/sys/class/net")) {
        std::ifstream in(e.path() / "address");
        std::string text;
        std::getline(in, text);
        unsigned b[6];
        // Interfaces whose address is not six hex bytes are passed over.
        if (sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
        uint64_t v = 0;
        // The first byte ends up highest: 00:11:22:33:44:55 becomes 0x001122334455. An all-zero
        // address, as loopback has, gives 0 and is left out below.
        for (unsigned x : b) v = v << 8 | x;
        if (v) macs.insert(v);
    }
    return macs;
}

// Empty lines in the middle are kept, but a final newline adds no empty line at the end.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A folder with a copy of qvdd, its ini file and a small input.
class LogSinkRun : public ::testing::Test {
protected:
    qv_tmpdir tmp{"qvdd_logsink"};
    std::string bin;

    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        bin = tmp.path("qvdd");
        std::error_code ec;
        // The error_code overload reports a failed copy through ec instead of throwing, so the
        // assertion can show the reason.
        std::filesystem::copy_file(QVDD_BIN, bin, ec);
        ASSERT_FALSE(ec) << ec.message();
        chmod(bin.c_str(), 0755);
        ASSERT_TRUE(tmp.put("in.bin", std::string(300000, 'i')));
    }
    void ini(const std::string &body) { ASSERT_TRUE(tmp.put("qvdd.ini", "[log]\n" + body)); }
    cli_result copy(std::map<std::string, const char *> env = {})
    {
        return cli_run_bin(bin, {"if=" + tmp.path("in.bin"), "of=" + tmp.path("out.bin")}, std::move(env));
    }
};

TEST_F(LogSinkRun, TextLogUnderTheExecutableWithTheNewestKept)
{
    ini("file=qvdd_${proc_start_time}.log\nfile_dir=logs\nmax_num_file=5\nfile_size=4M\n");
    // six logs of earlier runs; with this run's the five that sort last stay
    ASSERT_EQ(mkdir(tmp.path("logs").c_str(), 0755), 0);
    // The names run from qvdd_20000101120000.log to qvdd_20000106120000.log, so sorting by name is
    // sorting by time.
    for (int d = 1; d <= 6; d++) ASSERT_TRUE(tmp.put("logs/qvdd_2000010" + std::to_string(d) + "120000.log", "old\n"));
    ASSERT_TRUE(tmp.put("logs/notes.txt", "kept\n"));
    cli_result r = copy();
    ASSERT_EQ(r.status, 0) << r.err;

    std::set<std::string> names;
    std::string fresh;
    for (auto &e : std::filesystem::directory_iterator(tmp.path("logs"))) {
        std::string n = e.path().filename().string();
        names.insert(n);
        // A "2" and 13 more digits make the 14-digit start time. Excluding the 2000 prefix tells
        // this run's log from the planted ones.
        if (re_test(n, "qvdd_2[0-9]{13}\\.log", true) && n.compare(0, 9, "qvdd_2000") != 0) fresh = n;
    }
    ASSERT_FALSE(fresh.empty()) << "no log of this run";
    // Six old logs and the new one make seven; keeping five drops those of 1 and 2 January. The
    // notes file does not fit the log's name pattern, so it is neither counted nor removed.
    EXPECT_EQ(names, (std::set<std::string>{"qvdd_20000103120000.log", "qvdd_20000104120000.log",
                                            "qvdd_20000105120000.log", "qvdd_20000106120000.log", fresh,
                                            "notes.txt"}));
    std::vector<std::string> lines = split_lines(tmp.get("logs/" + fresh));
    ASSERT_GT(lines.size(), 5u);
    // Level names are padded to five characters, hence the blanks in the alternatives.
    const char *line_re = (
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} (CRIT |ERROR|WARN |NOTI |INFO |DEBUG|VERB ) "
        "[0-9]+ --- \\[[^]]+\\] [a-z0-9_]+ .*");
    bool engine = false, front = false;
    for (const std::string &l : lines) {
        EXPECT_TRUE(re_test(l, line_re, true)) << l;
        engine = engine || re_test(l, "\\[dd_work_[0-9a-f]{4}_[0-9]+\\] dd_a dd_work", false);
        front = front || l.find("tag main(): cmd=[") != std::string::npos;
    }
    EXPECT_TRUE(engine) << tmp.get("logs/" + fresh);
    EXPECT_TRUE(front);
}

TEST_F(LogSinkRun, PcapLogHoldsTheRunsRecords)
{
    QV_NEED_TOOL("capinfos", "tshark");
    QV_NEED_TOOL("tshark", "tshark");
    QV_NEED_BSV_ORACLE();
    ini("file=/" + tmp.dir().substr(1) + "/run.pcap\n");
    cli_result r = copy();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string info = cmd_output("capinfos " + tmp.path("run.pcap"));
    // capinfos shows this for the first of the pcap link types reserved for private use.
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    auto recs = bsv_decode("pcap " + tmp.path("run.pcap"));
    ASSERT_GT(recs.size(), 5u);
    bool cmd = false, bsv_only = false;
    for (auto &f : recs) {
        cmd = cmd || f["msg"].rfind("cmd=[", 0) == 0;
        // the engine's telemetry-only line is recorded too
        bsv_only = bsv_only || (f["tag"] == "dd_a" && f["msg"].rfind("in=[", 0) == 0);
    }
    EXPECT_TRUE(cmd);
    EXPECT_TRUE(bsv_only);
    // no text line reached it
    EXPECT_EQ(tmp.get("run.pcap").find(" --- ["), std::string::npos);
}

TEST_F(LogSinkRun, TelemetryPacketsOfTheRun)
{
    QV_NEED_BSV_ORACLE();
    const char key[] = "8899aabbccddeeff0011223344556677";
    for (bool udps : {false, true}) {
        SCOPED_TRACE(udps);
        int port = 0;
        int srv = udp_listener(&port);
        ASSERT_GE(srv, 0);
        std::string url = std::string(udps ? "udps" : "udp") + "://127.0.0.1:" + std::to_string(port);
        if (udps) url += std::string("/?key=") + key;
        ini("bsvlog=" + url + "\n");
        time_t before = time(NULL);
        // a secret query item on the input: the engine's line shows its display form
        cli_result r = cli_run_bin(bin, {"if=" + tmp.path("in.bin") + "?password=hunter2", "of=" + tmp.path("out.bin")},
                                   {{"QV_LOG_DBG", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(key), std::string::npos);
        auto got = udp_drain(srv);
        close(srv);
        ASSERT_GE(got.size(), 1u);
        // The packet is binary, so it travels to the decoder as hex; only the udps pass adds the
        // key.
        auto d = bsv_decode("packet " + bsv_hex(got[0].data(), got[0].size()) + (udps ? std::string(" ") + key : ""));
        ASSERT_EQ(d.size(), 1u);
        bsv_fields &f = d[0];
        // The keyed transport differs from the plain one by the bit of value 4: 2 | 4 is 6.
        EXPECT_EQ(f["flags"], udps ? "6" : "2");
        EXPECT_EQ(f["crc_ok"], "1");
        EXPECT_EQ(f["pkt_type"], "5");
        EXPECT_EQ(f["type_id"], "1");
        EXPECT_EQ(f["app_id"], "11");
        EXPECT_EQ(f["ver_id"], "0x01070700");
        EXPECT_EQ(f["os_id"], "3");
        EXPECT_EQ(f["arch_id"], "1");
        EXPECT_LE(std::abs((long long)std::stoll(f["stime"]) - (long long)before), 2);
        EXPECT_GT(std::stoll(f["bid"]), 0);
        // the machine id is the first interface's hardware address
        std::set<uint64_t> macs = interface_macs();
        uint64_t sid = std::stoull(f["sid"]);
        // A machine with only loopback, such as an isolated container, has no usable address, and
        // the id must then be 0.
        if (macs.empty()) {
            EXPECT_EQ(sid, 0u);
        } else {
            EXPECT_EQ(sid, os_mac_get_first());
            // The addresses read from sysfs check the id independently of the library function
            // above.
            EXPECT_EQ(macs.count(sid), 1u) << sid;
        }
        EXPECT_EQ(f["rec_tag"], "dd_a");
        // The query item keeps its name but loses its value. This is a prefix test, so later
        // fields may follow; 2097152 is 2 MiB.
        EXPECT_EQ(f["rec_msg"].rfind("in=[" + tmp.path("in.bin") + "?password=] out=[" + tmp.path("out.bin") +
                                     "] bsize=[2097152] is_contiue=[0]", 0), 0u)
            << f["rec_msg"];
        for (const std::string &g : got) EXPECT_EQ(g.find("hunter2"), std::string::npos);
    }
}

TEST_F(LogSinkRun, SyslogMessagesOfTheRun)
{
    int port = 0;
    int srv = udp_listener(&port);
    ASSERT_GE(srv, 0);
    ini("syslog=udp://127.0.0.1:" + std::to_string(port) + "\n");
    cli_result r = copy();
    ASSERT_EQ(r.status, 0) << r.err;
    auto got = udp_drain(srv);
    close(srv);
    ASSERT_GT(got.size(), 3u);
    bool cmd = false;
    // The syslog priority is facility * 8 + severity, so 10 to 15 are facility 1 with severities 2
    // to 7; <14> is 8 + 6. A one-digit day is padded with a blank.
    const char *msg_re = "<1[0-5]>[A-Z][a-z]{2} [ 1-3][0-9] [0-9:]{8} [^ ]+ [a-z0-9_]+\\[[0-9]+\\]: [^\n]*\n";
    for (const std::string &m : got) {
        ASSERT_EQ(m.back(), '\0');
        // The NUL that ends each datagram is cut off first: it counts in the string's size but the
        // matcher stops before it, so the whole match would fail.
        EXPECT_TRUE(re_test(m.substr(0, m.size() - 1), msg_re, true)) << m;
        cmd = cmd || (m.find("tag[") != std::string::npos && m.find("main(): cmd=[") != std::string::npos);
    }
    EXPECT_TRUE(cmd);
}

} // namespace
