// File requests on a connection, checked in the server's request log:
// chunked positioned reads, the seek of servers before 1.6.4, writes,
// truncation, a Windows server's time-outs, the version gates of the open
// flags, and the checks of packed replies.
#include <random>

#include "cli_test_util.h"

namespace {

constexpr int64_t MiB = 1 << 20;

std::string random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = (char)(gen() & 0xff);
    return s;
}

// A connection and one open file of it.
struct open_file {
    cli_conn conn;
    qvsd_cli_file *f = nullptr;
    open_file(const qvsd_server &s, const std::string &path, int32_t flags, const std::string &query = "")
        : conn(qvp_url(s, "/") + query)
    {
        if (conn.cli) f = qvsd_cli_open(conn.cli, path.c_str(), flags);
    }
};

constexpr int32_t RD = OS_FILE_RDONLY;
constexpr int32_t RW_NEW = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;

}  // namespace

// 5 MiB from offset 0 in three positioned reads of the 2 MiB chunk size;
// a short second chunk ends the read without a third request.
TEST(CliFile, ChunkedPositionedReads)
{
    srv_fixture f;
    const std::string data = random_bytes(5 * MiB, 1);
    ASSERT_TRUE(f.tmp.put("srv/in.img", data));
    ASSERT_TRUE(f.tmp.put("srv/short.img", data.substr(0, 3 * MiB)));
    // The chunk size a near server gets (the round trip itself is
    // measured in the next test and in the connect's tests).
    {
        open_file o(*f.srv, "/in.img", RD);
        ASSERT_TRUE(o.f) << o.conn.msg();
        o.conn.cli->chunk_size = 2 * MiB;
        std::string buf(5 * MiB, '\0');
        ASSERT_EQ(qvsd_cli_pread(o.f, buf.data(), 5 * MiB, 0), 5 * MiB);
        EXPECT_TRUE(buf == data);
        EXPECT_EQ(o.f->pos, 5 * MiB);
    }
    auto reads = lines_of_cmd(f.log_lines(), QVSD_CMD_PREAD);
    ASSERT_EQ(reads.size(), 3u);
    const char *offs[] = {"0", "2097152", "4194304"};
    const char *lens[] = {"2097152", "2097152", "1048576"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(log_field(reads[i], "offset"), offs[i]);
        EXPECT_EQ(log_field(reads[i], "len"), lens[i]);
    }
    EXPECT_EQ(count_cmd(f.log_lines(), QVSD_CMD_READ), 0u);

    srv_fixture g;
    ASSERT_TRUE(g.tmp.put("srv/short.img", data.substr(0, 3 * MiB)));
    open_file o(*g.srv, "/short.img", RD);
    ASSERT_TRUE(o.f) << o.conn.msg();
    o.conn.cli->chunk_size = 2 * MiB;
    std::string buf(5 * MiB, '\0');
    ASSERT_EQ(qvsd_cli_pread(o.f, buf.data(), 5 * MiB, 0), 3 * MiB);
    EXPECT_TRUE(buf.substr(0, 3 * MiB) == data.substr(0, 3 * MiB));
    EXPECT_EQ(count_cmd(g.log_lines(), QVSD_CMD_PREAD), 2u);
}

// The chunk size the round trip gave cuts the reads: 2 MiB, 64 KiB or
// 16 KiB (ping delays 0, 5 and 120 ms) make 3, 80 and 320 requests of a
// 5 MiB read. Under a loaded machine the fast case may measure slower, so
// the count follows the chunk size the connection took.
TEST(CliFile, RequestCountFollowsTheChunkSize)
{
    for (int delay : {0, 5, 120}) {
        SCOPED_TRACE(delay);
        srv_fixture f({"--ping-delay-ms", std::to_string(delay)});
        ASSERT_TRUE(f.tmp.put("srv/in.img", random_bytes(5 * MiB, 2)));
        open_file o(*f.srv, "/in.img", RD);
        ASSERT_TRUE(o.f) << o.conn.msg();
        int64_t chunk = o.conn.cli->chunk_size;
        if (delay == 5) {
            EXPECT_EQ(chunk, 64 * 1024);
        }
        if (delay == 120) {
            EXPECT_EQ(chunk, 16 * 1024);
        }
        std::string buf(5 * MiB, '\0');
        ASSERT_EQ(qvsd_cli_pread(o.f, buf.data(), 5 * MiB, 0), 5 * MiB);
        EXPECT_EQ((int64_t)count_cmd(f.log_lines(), QVSD_CMD_PREAD), (5 * MiB + chunk - 1) / chunk);
    }
}

// Before 1.6.4 a read at an offset is a seek from the start and plain
// reads; a write likewise. From 1.6.4 no seek is sent.
TEST(CliFile, OldServersSeekFirst)
{
    srv_fixture f({"--ver", "1.6.3"});
    const std::string data = random_bytes(100000, 3);
    ASSERT_TRUE(f.tmp.put("srv/in.img", data));
    {
        open_file o(*f.srv, "/in.img", OS_FILE_RDWR);
        ASSERT_TRUE(o.f) << o.conn.msg();
        std::string buf(1000, '\0');
        ASSERT_EQ(qvsd_cli_pread(o.f, buf.data(), 1000, 4096), 1000);
        EXPECT_EQ(buf, data.substr(4096, 1000));
        ASSERT_EQ(qvsd_cli_pwrite(o.f, "abc", 3, 10), 3);
    }
    auto lines = f.log_lines();
    size_t open_at = 0;
    while (open_at < lines.size() && lines[open_at].find(" cmd=10 ") == std::string::npos) open_at++;
    ASSERT_LT(open_at + 4, lines.size());
    EXPECT_NE(lines[open_at + 1].find("cmd=15 fd=1 offset=4096 mode=0"), std::string::npos) << lines[open_at + 1];
    EXPECT_NE(lines[open_at + 2].find("cmd=12 fd=1 len=1000"), std::string::npos) << lines[open_at + 2];
    EXPECT_NE(lines[open_at + 3].find("cmd=15 fd=1 offset=10 mode=0"), std::string::npos) << lines[open_at + 3];
    EXPECT_NE(lines[open_at + 4].find("cmd=13 fd=1 flags=0 len=3"), std::string::npos) << lines[open_at + 4];
    EXPECT_EQ(count_cmd(lines, QVSD_CMD_PREAD) + count_cmd(lines, QVSD_CMD_PWRITE), 0u);
    EXPECT_EQ(f.file("in.img").substr(10, 3), "abc");
}

// Writes in chunks (a write of 0 bytes is one request of len 0), the
// truncate that reads the position back, flush, seek and size.
TEST(CliFile, WritesTruncateAndPosition)
{
    srv_fixture f;
    const std::string data = random_bytes(200000, 4);
    {
        open_file o(*f.srv, "/out.img", RW_NEW);
        ASSERT_TRUE(o.f) << o.conn.msg();
        o.conn.cli->chunk_size = 65536;
        EXPECT_EQ(qvsd_cli_pwrite(o.f, data.data(), 0, 0), 0);
        ASSERT_EQ(qvsd_cli_pwrite(o.f, data.data(), (int64_t)data.size(), 0), (int64_t)data.size());
        EXPECT_EQ(o.f->pos, (int64_t)data.size());
        EXPECT_EQ(qvsd_cli_get_size(o.f), (int64_t)data.size());
        EXPECT_EQ(qvsd_cli_fsync(o.f), 0);
        EXPECT_EQ(qvsd_cli_seek(o.f, 1000, 0), 1000);
        EXPECT_EQ(qvsd_cli_seek(o.f, 24, 1), 1024);
        EXPECT_EQ(qvsd_cli_get_offset(o.f), 1024);
        EXPECT_EQ(qvsd_cli_truncate(o.f, 0), 0);
        EXPECT_EQ(o.f->pos, 1024);  // the server's position after the cut
        EXPECT_EQ(qvsd_cli_get_size(o.f), 0);
    }
    auto writes = lines_of_cmd(f.log_lines(), QVSD_CMD_PWRITE);
    ASSERT_EQ(writes.size(), 1u + 4u);  // the empty write, then 200000 bytes in 64 KiB chunks
    EXPECT_EQ(log_field(writes[0], "len"), "0");
    EXPECT_EQ(log_field(writes[4], "offset"), "196608");
    EXPECT_EQ(log_field(writes[4], "len"), "3392");
    auto lines = f.log_lines();
    auto set_len = lines_of_cmd(lines, QVSD_CMD_SET_LEN);
    ASSERT_EQ(set_len.size(), 1u);
    EXPECT_EQ(log_field(set_len[0], "len"), "0");
    EXPECT_EQ(count_cmd(lines, QVSD_CMD_FLUSH), 1u);
    EXPECT_EQ(f.file("out.img"), "");
}

// A Windows server gets the file's time-outs once, before its first read
// (the read time-out less a second) and before its first write.
TEST(CliFile, WindowsTimeoutsOncePerFile)
{
    srv_fixture f({"--plat", "windows"});
    ASSERT_TRUE(f.tmp.put("srv/a.img", std::string(10000, 'a')));
    {
        open_file o(*f.srv, "/a.img", OS_FILE_RDWR);
        ASSERT_TRUE(o.f) << o.conn.msg();
        char buf[100];
        for (int i = 0; i < 2; i++) {
            ASSERT_EQ(qvsd_cli_pread(o.f, buf, 100, 100 * i), 100);
            ASSERT_EQ(qvsd_cli_pwrite(o.f, "xy", 2, 5000 + i), 2);
        }
        qvsd_cli_file *g = qvsd_cli_open(o.conn.cli, "/a.img", RD);
        ASSERT_TRUE(g);
        ASSERT_EQ(qvsd_cli_pread(g, buf, 100, 0), 100);
    }
    std::vector<std::string> seen;
    for (const auto &l : f.log_lines()) {
        if (l.find("cmd=10100") != std::string::npos) seen.push_back("rt=" + log_field(l, "text"));
        else if (l.find("cmd=10105") != std::string::npos) seen.push_back("wt=" + log_field(l, "text"));
        else if (l.find(" cmd=29 ") != std::string::npos) seen.push_back("read");
        else if (l.find(" cmd=30 ") != std::string::npos) seen.push_back("write");
    }
    std::vector<std::string> want = {"rt=14000", "read", "wt=8000", "write", "read", "write", "rt=14000", "read"};
    EXPECT_EQ(seen, want);
}

// The open flags with a version gate: shadow copy from 1.6.7, the variant
// flag from 1.8.2; too old a server gets no open request at all.
TEST(CliFile, OpenFlagGates)
{
    struct row {
        const char *ver;
        int32_t flag;
        bool sent;
    } rows[] = {
        {"1.6.6", QVSD_OPEN_VSS, false},
        {"1.6.7", QVSD_OPEN_VSS, true},
        {"1.8.1", QVSD_OPEN_VARIANT, false},
        {"1.8.2", QVSD_OPEN_VARIANT, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.ver);
        srv_fixture f({"--ver", r.ver});
        ASSERT_TRUE(f.tmp.put("srv/a.img", "x"));
        open_file o(*f.srv, "/a.img", RD | r.flag);
        auto opens = lines_of_cmd(f.log_lines(), QVSD_CMD_OPEN);
        if (!r.sent) {
            EXPECT_FALSE(o.f);
            EXPECT_EQ(o.conn.err.code, -12);
            EXPECT_EQ(o.conn.msg(), "not supported, please upgrade qvsd to the latest version");
            EXPECT_TRUE(opens.empty());
        } else {
            ASSERT_EQ(opens.size(), 1u);
            EXPECT_EQ(std::stoll(log_field(opens[0], "mode")) & r.flag, r.flag);
        }
    }
    // An empty double-NUL list is never sent.
    srv_fixture f;
    cli_conn c(qvp_url(*f.srv));
    ASSERT_TRUE(c.cli);
    EXPECT_FALSE(qvsd_cli_open(c.cli, "\0\0", RD | QVSD_OPEN_XATTR));
    EXPECT_EQ(c.msg(), "unkown error=9");
    EXPECT_EQ(count_cmd(f.log_lines(), QVSD_CMD_OPEN), 0u);
}

// Packed forms move one block of the session codec unchanged: a packed
// read hands the server's packed bytes on, and a packed write of them
// stores the data. A packed reply over twice the asked length fails with
// status 7; so does a plain read whose data does not unpack.
TEST(CliFile, PackedBlocksAndTheirChecks)
{
    srv_fixture f({"--fault", "cmd=29,nth=3,action=oversize-pack", "--fault", "cmd=29,nth=4,action=oversize-pack"});
    const std::string data = random_bytes(65536, 5) + std::string(65536, 'z');
    ASSERT_TRUE(f.tmp.put("srv/in.img", data));
    open_file o(*f.srv, "/in.img", RD);
    ASSERT_TRUE(o.f) << o.conn.msg();
    open_file w(*f.srv, "/out.img", RW_NEW);
    ASSERT_TRUE(w.f) << w.conn.msg();
    std::string buf(2 * 65536, '\0');
    for (int64_t off : {int64_t{0}, int64_t{65536}}) {
        int64_t plen = -1;
        ASSERT_EQ(qvsd_cli_preadz(o.f, buf.data(), 65536, &plen, off), 65536);
        EXPECT_GT(plen, 0);
        if (off == 65536) {
            EXPECT_LT(plen, 1000);  // a run of one byte packs small
        }
        EXPECT_EQ(qvsd_cli_pwritez(w.f, buf.data(), 65536, plen, off), 65536);
    }
    EXPECT_EQ(o.f->pos, 0);
    EXPECT_EQ(f.file("out.img"), data);
    int64_t plen = 0;
    EXPECT_EQ(qvsd_cli_preadz(o.f, buf.data(), 65536, &plen, 0), -1);
    EXPECT_EQ(o.conn.msg(), "unkown error=7");
    EXPECT_EQ(qvsd_cli_pread(o.f, buf.data(), 65536, 0), -1);
    EXPECT_EQ(o.conn.msg(), "unkown error=7");
    EXPECT_EQ(qvsd_cli_pread(o.f, buf.data(), 65536, 0), 65536);
    EXPECT_EQ(o.conn.err.code, 0);
}

// Closing: the handle leaves the connection's list; a server's refusal
// is told apart from a link already broken.
TEST(CliFile, CloseStatuses)
{
    srv_fixture f({"--fault", "cmd=11,nth=1,action=errno:-250:store failed", "--fault", "cmd=11,nth=2,action=close"});
    ASSERT_TRUE(f.tmp.put("srv/a.img", "x"));
    cli_conn c(qvp_url(*f.srv));
    ASSERT_TRUE(c.cli) << c.msg();
    qvsd_cli_file *a = qvsd_cli_open(c.cli, "/a.img", RD);
    qvsd_cli_file *b = qvsd_cli_open(c.cli, "/a.img", RD);
    qvsd_cli_file *k = qvsd_cli_open(c.cli, "/a.img", RD);
    ASSERT_TRUE(a && b && k);
    EXPECT_EQ(c.cli->files->count, 3u);
    EXPECT_EQ(qvsd_cli_close_status(a), QVSD_SRV_ERR);
    EXPECT_EQ(c.msg(), "store failed");
    EXPECT_EQ(c.cli->files->count, 2u);
    int st = qvsd_cli_close_status(b);
    EXPECT_NE(st, QVSD_OK);
    EXPECT_NE(st, QVSD_SRV_ERR);
    EXPECT_EQ(c.cli->files->count, 1u);
    // The exit closes what is left (here with the socket gone: no request).
}
