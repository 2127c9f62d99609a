// Each of the test server's knobs, shown once: version gates, server
// information, sector size, ping, the session codec (packed data checked
// with python3-lz4), open flags, the request log, the fault actions and
// their windows, read errors, refused connections and the frame limit.
#include <gtest/gtest.h>

#include "cmd_output.h"
#include "need_tool.h"
#include "srv_test_util.h"

namespace {

// Starts a separate server for each setting under test and observes it through a client's status,
// errno and reply fields, and through the files on disk. Most tests build on the opened fixture,
// which has already spent one login and one open, so logs and fault counts start from there. The
// client keeps only the latest reply, so results must be read before the next call. These mode
// bits are combined and sent as they are in open requests.
constexpr uint64_t RD = 1, WR = 2, RDWR = 4, CREATE = 8, APPEND = 0x10, TRUNC = 0x20, VSS = 0x10000,
                   TRACK = 0x20000, VARIANT = 0x100000;

const std::string CONTENT = "hello world!";

// A server with a.bin and a logged-in client that opened it (fd 1).
struct opened {
    // Declared before the client so that it is destroyed after it: the connection closes while the
    // server still exists.
    srv_fixture f;
    std::unique_ptr<srv_client> c;
    int64_t fd = -1;
    // The timeout applies to the client's side of the connection; args go to the server.
    explicit opened(std::vector<std::string> args, int32_t timeout_ms = 10000, uint64_t mode = RD) : f(args)
    {
        // These checks are EXPECT because googletest's ASSERT macros cannot be used in a
        // constructor; a test goes on even if the setup failed.
        EXPECT_TRUE(f.tmp.put("srv/a.bin", CONTENT));
        c = std::make_unique<srv_client>(*f.srv, timeout_ms);
        EXPECT_EQ(c->login(), QVSD_OK);
        fd = c->open("/a.bin", mode);
        // File numbers start at 1 on each connection, so a second client's first open also gives
        // 1.
        EXPECT_EQ(fd, 1);
    }
};

// The reply's text is field 2, after errno and errno_str.
int info(srv_client &c)
{
    return c.call(QVSD_CMD_INFO, [](blobmsg_buf *b) { blobmsg_add_string(b, "param", ""); });
}

TEST(SrvKnob, VersionGates)
{
    const struct {
        const char *ver;
        bool positioned, vss, variant;
    } cases[] = {
        {"1.6.3", false, false, false}, {"1.6.3.9", false, false, false}, {"1.6.4", true, false, false},
        {"1.6.6", true, false, false},  {"1.6.7", true, true, false},      {"1.8.1", true, true, false},
        {"1.8.2", true, true, true},    {"2.0", true, true, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.ver);
        opened o({"--ver", k.ver}, 10000, RDWR);
        auto want = [](bool ok) { return ok ? QVSD_OK : QVSD_SRV_ERR; };
        EXPECT_EQ(o.c->pread(o.fd, 5, 0), want(k.positioned));
        if (!k.positioned) {
            // Belongs to the pread above; the pwrite below overwrites it.
            EXPECT_EQ(o.c->eno(), -37);
        }
        EXPECT_EQ(o.c->pwrite(o.fd, 1, 0, "H"), want(k.positioned));
        // open() gives -1 on refusal, so a positive number means the flag was accepted.
        EXPECT_EQ(o.c->open("/a.bin", RD | VSS) > 0, k.vss);
        EXPECT_EQ(o.c->open("/a.bin", RD | VARIANT) > 0, k.variant);
        if (!k.variant) {
            EXPECT_EQ(o.c->eno(), -37);
        }
        // The plain forms work against every version.
        EXPECT_EQ(o.c->call(QVSD_CMD_READ,
                            [&](blobmsg_buf *b) {
                                blobmsg_add_u64(b, "fd", (uint64_t)o.fd);
                                blobmsg_add_u32(b, "len", 5);
                            }),
                  QVSD_OK);
    }
}

TEST(SrvKnob, InformationSectorAndPing)
{
    {
        opened o({"--ver", "2.0.1", "--plat", "windows", "--sector", "4096"});
        ASSERT_EQ(info(*o.c), QVSD_OK);
        EXPECT_EQ(o.c->str(2), "ver=[2.0.1]\nplat=[windows]\n");
        // The earlier login's fields were overwritten by later replies, so a second login fetches
        // os_type again. It does not drop the open file: fd 1 still answers below.
        EXPECT_EQ(o.c->login(), QVSD_OK);
        EXPECT_EQ(o.c->u32(2), 1);  // os_type of a windows server
        ASSERT_EQ(o.c->call(QVSD_CMD_BLOCK_INFO, [&](blobmsg_buf *b) { blobmsg_add_u64(b, "fd", 1); }), QVSD_OK);
        EXPECT_EQ(o.c->u32(5), 4096);
        EXPECT_EQ(o.c->u64(3), (int64_t)CONTENT.size());
    }
    {
        // Only the version line goes; the platform line keeps its default.
        opened o({"--no-ver"});
        ASSERT_EQ(info(*o.c), QVSD_OK);
        EXPECT_EQ(o.c->str(2), "plat=[linux]\n");
    }
    const struct {
        std::vector<std::string> args;
        int status;
        int32_t eno;
        const char *text;
    } pings[] = {
        {{"--ping", "ok", "--ping-delay-ms", "20"}, QVSD_OK, 0, ""},
        {{"--ping", "unsupported"}, QVSD_SRV_ERR, -37, "ping unsupported"},
        {{"--ping", "fail"}, QVSD_SRV_ERR, -1, "ping failed"},
    };
    for (const auto &p : pings) {
        SCOPED_TRACE(p.args[1]);
        opened o(p.args);
        EXPECT_EQ(o.c->ioctl(0, QVSD_IOCTL_PING, ""), p.status);
        EXPECT_EQ(o.c->eno(), p.eno);
        // Skipped for success, where the expected text is empty and would be found in any string.
        if (p.status) {
            EXPECT_NE(o.c->err_str().find(p.text), std::string::npos);
        }
    }
}

// lz4 block bytes through python3-lz4 (files in the fixture's folder).
std::string py_lz4(const srv_fixture &f, const std::string &op, const std::string &in, size_t size = 0)
{
    f.tmp.put("py.in", in);
    // By default python3-lz4 puts the unpacked size in front of the block. The wire carries the
    // bare block, so packing leaves the size out and unpacking has to be told it.
    std::string call = op == "pack" ? "lz4.block.compress(d, store_size=False)"
                                    : "lz4.block.decompress(d, uncompressed_size=" + std::to_string(size) + ")";
    return cmd_output("/usr/bin/python3 -c 'import lz4.block,sys; d=open(sys.argv[1],\"rb\").read(); "
                      "sys.stdout.buffer.write(" +
                      call + ")' " + f.tmp.path("py.in"));
}

TEST(SrvKnob, SessionCodec)
{
    QV_NEED_PY("lz4", "python3-lz4");
    opened o({}, 10000, RDWR);
    // The name must match exactly, in case and with its closing NUL. The accepted name comes last,
    // which leaves the session on lz4 for the reads and writes that follow.
    const struct {
        std::string name;  // sent as data (with a NUL unless noted)
        int status;
    } names[] = {
        {std::string("zstd\0", 5), QVSD_SRV_ERR},
        {std::string("LZ4\0", 4), QVSD_SRV_ERR},
        {"lz4", QVSD_SRV_ERR},  // no NUL
        {std::string("lz4\0", 4), QVSD_OK},
    };
    for (const auto &n : names) EXPECT_EQ(o.c->ioctl(0, QVSD_IOCTL_SET_PACK, n.name), n.status) << n.name;

    // Read data is packed: len counts the file's bytes.
    std::string big;
    // Each piece is 9 bytes, 45000 in all, so the read of 30000 at offset 100 stays inside the
    // file, and the repetition makes it pack well.
    for (int i = 0; i < 5000; i++) big += "block " + std::to_string(i % 7) + "; ";
    ASSERT_TRUE(o.f.tmp.put("srv/big.bin", big));
    int64_t bfd = o.c->open("/big.bin", RDWR);
    ASSERT_GT(bfd, 0);
    ASSERT_EQ(o.c->pread(bfd, 30000, 100), QVSD_OK);
    int32_t n = o.c->u32(2);
    EXPECT_EQ(n, 30000);
    std::string packed = o.c->data(4);
    EXPECT_LT(packed.size(), 30000u);
    EXPECT_EQ(py_lz4(o.f, "unpack", packed, (size_t)n), big.substr(100, 30000));

    // Write data arrives packed and is unpacked to len bytes.
    std::string text(20000, 'q');
    ASSERT_EQ(o.c->pwrite(bfd, (int32_t)text.size(), 10, py_lz4(o.f, "pack", text)), QVSD_OK);
    EXPECT_EQ(o.c->u32(2), 20000);
    EXPECT_EQ(o.f.file("big.bin").substr(10, 20000), text);
    // An unpacked size other than len, or bytes that are no lz4 block.
    EXPECT_EQ(o.c->pwrite(bfd, 19999, 0, py_lz4(o.f, "pack", text)), QVSD_SRV_ERR);
    EXPECT_EQ(o.c->eno(), -2);
    EXPECT_EQ(o.c->pwrite(bfd, 4, 0, "\xff\xff\xff\xff"), QVSD_SRV_ERR);
    EXPECT_EQ(o.c->eno(), -2);

    // "none": the bytes as they are, and their count must be len.
    ASSERT_EQ(o.c->set_pack("none"), QVSD_OK);
    ASSERT_EQ(o.c->pread(o.fd, 5, 6), QVSD_OK);
    EXPECT_EQ(o.c->data(4), "world");
    // Three bytes are sent with a len of 4; the file must stay as it was.
    EXPECT_EQ(o.c->pwrite(o.fd, 4, 0, "abc"), QVSD_SRV_ERR);
    EXPECT_EQ(o.c->eno(), -2);
    EXPECT_EQ(o.f.file("a.bin"), CONTENT);
}

TEST(SrvKnob, OpenFlags)
{
    opened o({});
    ASSERT_TRUE(o.f.tmp.put("srv/ap.bin", "12345"));
    ASSERT_TRUE(o.f.tmp.put("srv/t.bin", "abcdef"));
    // Append: plain writes go to the end, positioned writes to their offset.
    int64_t ap = o.c->open("/ap.bin", WR | APPEND);
    ASSERT_GT(ap, 0);
    ASSERT_EQ(o.c->write(ap, "ab"), QVSD_OK);
    // On Linux a pwrite on a descriptor opened with O_APPEND ignores its offset and appends, so
    // this write tells whether the server handles appending itself. The file goes "12345",
    // "12345ab", "Z2345ab", "Z2345abcd".
    ASSERT_EQ(o.c->pwrite(ap, 1, 0, "Z"), QVSD_OK);
    ASSERT_EQ(o.c->write(ap, "cd"), QVSD_OK);
    EXPECT_EQ(o.f.file("ap.bin"), "Z2345abcd");
    // Truncate; read-only wins over the others.
    EXPECT_GT(o.c->open("/t.bin", RD | WR | TRUNC), 0);
    EXPECT_EQ(o.f.file("t.bin"), "abcdef");
    EXPECT_GT(o.c->open("/t.bin", WR | TRUNC), 0);
    EXPECT_EQ(o.f.file("t.bin"), "");
    // Size tracking is accepted and every byte, zeros too, is written.
    int64_t z = o.c->open("/z/z.bin", WR | CREATE | TRACK);
    ASSERT_GT(z, 0);
    ASSERT_EQ(o.c->pwrite(z, 8, 0, std::string(8, '\0')), QVSD_OK);
    EXPECT_EQ(o.f.tmp.size("srv/z/z.bin"), 8);
    // A read-only file takes no write.
    EXPECT_EQ(o.c->pwrite(o.fd, 1, 0, "x"), QVSD_SRV_ERR);
    EXPECT_EQ(o.f.file("a.bin"), CONTENT);
}

TEST(SrvKnob, RequestLog)
{
    {
        opened o({}, 10000, RDWR);
        ASSERT_EQ(o.c->pwrite(o.fd, 3, 2, "abc"), QVSD_OK);
        // The explicit size keeps the closing NUL, hence len=6 in the log for five digits.
        ASSERT_EQ(o.c->ioctl(o.fd, QVSD_IOCTL_SET_READ_TIMEOUT, std::string("14000\0", 6)), QVSD_OK);
        ASSERT_EQ(o.c->ioctl(o.fd, QVSD_IOCTL_SET_WRITE_TIMEOUT, std::string("8000\0", 5)), QVSD_OK);
        srv_client second(*o.f.srv);
        ASSERT_EQ(second.login("me", "a b"), QVSD_OK);
        auto lines = o.f.log_lines();
        // Compared as a whole, so an extra, missing or reordered record fails. Binary data is
        // logged by its size, and the space in the password is escaped so that it cannot be taken
        // for a field separator.
        const std::vector<std::string> want = {
            "conn=1 cmd=1 user=: passwd=",
            "conn=1 cmd=10 path=/a.bin mode=4",
            "conn=1 cmd=30 fd=1 flags=0 len=3 offset=2 data=<3>",
            "conn=1 cmd=20 fd=1 cmd=10100 len=6 data=<6> text=14000",
            "conn=1 cmd=20 fd=1 cmd=10105 len=5 data=<5> text=8000",
            "conn=2 cmd=1 user=me passwd=a\\x20b",
        };
        EXPECT_EQ(lines, want);
    }
}

struct fault_case {
    const char *fault;
    int32_t timeout_ms;
    int status;  // of a positioned read of 5 bytes at 6
    // Null where the status alone is checked.
    std::function<void(srv_client &)> check;
};

TEST(SrvKnob, FaultActions)
{
    // Each row gets its own server. The stall of 3000 ms outlasts its client's 300 ms timeout,
    // while the delay of 50 ms stays well within 10000.
    const fault_case cases[] = {
        {"close", 10000, QVSD_TIMEOUT_ERR, nullptr},  // the end of the stream before any byte
        {"close-mid:20", 10000, QVSD_DATA_LEN_ERR, nullptr},
        {"stall:3000", 300, QVSD_TIMEOUT_ERR, nullptr},
        {"delay:50", 10000, QVSD_OK, [](srv_client &c) { EXPECT_EQ(c.data(4), "world"); }},
        {"bad-magic", 10000, QVSD_NET_DATA_ERR, nullptr},
        {"short-head", 10000, QVSD_DATA_LEN_ERR, nullptr},
        {"root-len:3", 10000, QVSD_DATA_LEN_ERR, nullptr},
        {"drop-field:data", 10000, QVSD_NET_DATA_ERR, nullptr},
        {"bad-string:errno_str", 10000, QVSD_NET_DATA_ERR, nullptr},
        {"dup-errno", 10000, QVSD_OK,
         [](srv_client &c) {
             EXPECT_EQ(c.eno(), 0);
             EXPECT_EQ(c.data(4), "world");
         }},
        {"errno:-254", 10000, QVSD_SRV_ERR,
         [](srv_client &c) {
             EXPECT_EQ(c.eno(), -254);
             EXPECT_EQ(c.err_str(), "Device i/o: CRC error.");
         }},
        {"errno:-5:a text of its own", 10000, QVSD_SRV_ERR,
         [](srv_client &c) {
             EXPECT_EQ(c.eno(), -5);
             EXPECT_EQ(c.err_str(), "a text of its own");
         }},
        {"oversize-pack", 10000, QVSD_OK,
         [](srv_client &c) {
             EXPECT_EQ(c.u32(2), 5);
             // Field 2 still says 5 while the data field holds more than twice that, so a client
             // must not size its buffer from len alone.
             EXPECT_GT(blobmsg_data_len(c.r[4]), 10);
         }},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.fault);
        // Command 29 is the positioned read, so the login and open in the fixture pass untouched
        // and the first pread meets the fault.
        opened o({"--fault", std::string("cmd=29,nth=1,action=") + k.fault}, k.timeout_ms);
        EXPECT_EQ(o.c->pread(o.fd, 5, 6), k.status);
        if (k.check) k.check(*o.c);
    }
}

TEST(SrvKnob, FaultWindowCountsOverConnections)
{
    // The second and third matching reads fail, whichever connection sends them. Below, the reads
    // alternate between o and b: 1 passes, 2 (b) and 3 (o) fail, 4 and 5 pass.
    opened o({"--fault", "cmd=29,nth=2,times=2,action=errno:-1"});
    srv_client b(*o.f.srv);
    ASSERT_EQ(b.login(), QVSD_OK);
    ASSERT_EQ(b.open("/a.bin", RD), 1);
    EXPECT_EQ(o.c->pread(o.fd, 5, 0), QVSD_OK);
    EXPECT_EQ(b.pread(1, 5, 0), QVSD_SRV_ERR);
    EXPECT_EQ(o.c->pread(o.fd, 5, 0), QVSD_SRV_ERR);
    EXPECT_EQ(b.pread(1, 5, 0), QVSD_OK);
    EXPECT_EQ(o.c->pread(o.fd, 5, 0), QVSD_OK);
}

TEST(SrvKnob, ReadErrors)
{
    // Offset, length, errno and an optional number of times. The first range covers bytes 4 and 5
    // and fails once; the second starts at 8 and keeps failing.
    opened o({"--read-error", "4:2:-254:1", "--read-error", "8:100:-258"});
    const struct {
        int64_t off;
        int32_t len;
        int32_t eno;
    } reads[] = {{0, 4, 0}, {3, 2, -254}, {3, 2, 0}, {6, 2, 0}, {7, 5, -258}, {9, 1, -258}};
    for (const auto &r : reads) {
        SCOPED_TRACE(r.off);
        o.c->pread(o.fd, r.len, r.off);
        EXPECT_EQ(o.c->eno(), r.eno);
    }
}

TEST(SrvKnob, RefuseFirstConnections)
{
    srv_fixture f({"--refuse-first", "2"});
    for (int i = 0; i < 2; i++) {
        // The constructor expects the connect itself to succeed, so a refusal shows only when the
        // login gets no good answer.
        srv_client c(*f.srv);
        EXPECT_NE(c.login(), QVSD_OK);
    }
    srv_client c(*f.srv);
    EXPECT_EQ(c.login(), QVSD_OK);
}

// A reply of 2^24 bytes or more is never sent: the read answers -440.
TEST(SrvKnob, FrameLimitOnReplies)
{
    opened o({}, 20000, RDWR);
    // Extends the file with zeros to 17 MiB, past 2^24, so that the end of the file does not
    // shorten the largest read.
    ASSERT_EQ(truncate(o.f.tmp.path("srv/a.bin").c_str(), 17 << 20), 0);
    // The largest root length that is a multiple of 4 and fits in 24 bits, less the root head (4),
    // errno (16), errno_str padded (20), len (16), flags (16) and the data field's head and name
    // (12): 16777128 bytes. One byte more needs padding and brings the root to 2^24.
    const int32_t fits = 0xFFFFFC - 4 - 16 - 20 - 16 - 16 - 12;
    ASSERT_EQ(o.c->pread(o.fd, fits, 0), QVSD_OK);
    EXPECT_EQ(blobmsg_data_len(o.c->r[4]), fits);
    // The root plus the 4 bytes in front of it.
    EXPECT_EQ(o.c->cli.rsp_cap, 0xFFFFFC + 4);
    // The last length is the largest int32_t, where adding the field heads in 32 bits would
    // overflow. It is refused although the file is far shorter, so the length asked for decides,
    // not the bytes available.
    for (int32_t len : {fits + 1, 0xFFFFFF, 0x1000000, 0x7FFFFFFF}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(o.c->pread(o.fd, len, 0), QVSD_SRV_ERR);
        EXPECT_EQ(o.c->eno(), BLOBMSG_TOO_LONG_CODE);
        EXPECT_EQ(o.c->err_str(), "Message too long.");
    }
    // With lz4 the room a block can take counts.
    ASSERT_EQ(o.c->set_pack("lz4"), QVSD_OK);
    // Incompressible input makes an lz4 block slightly larger than its source, so the same length
    // is refused even though these zeros would pack to very little. 8 MiB leaves ample room.
    EXPECT_EQ(o.c->pread(o.fd, fits, 0), QVSD_SRV_ERR);
    EXPECT_EQ(o.c->eno(), BLOBMSG_TOO_LONG_CODE);
    ASSERT_EQ(o.c->pread(o.fd, 8 << 20, 0), QVSD_OK);
    EXPECT_EQ(o.c->u32(2), 8 << 20);
}

}  // namespace
