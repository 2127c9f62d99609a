// The offload requests of the client: the ioctl2 and fill-write frames
// byte for byte, the checks of what comes back (outputs cut to the room,
// texts without their end, digests of the wrong length, fill counts past
// the length), the version gates against the test server's request log,
// and the room of the set-up texts.
#include <functional>

#include "cli_test_util.h"

namespace {

class pl_env3 : public ::testing::Environment {
public:
    void SetUp() override { pl_init(); }
};
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new pl_env3);

const std::string HEAD0 = "86 00 00 10 00 05 'errno' 00 00 00 00 00 84 00 00 11 00 09 'errno_str' 00 00 00 00 00";

std::string be32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; i++) s[i] = (char)(v >> (24 - 8 * i));
    return s;
}

// An ioctl2 reply frame with errno 0 and this data, laid out here from the
// field layout: the named binary field "data" (payload at 12), padded.
std::string ioctl2_reply(const std::string &data)
{
    std::string field = be32(0x83000000u | (uint32_t)(12 + data.size())) + std::string("\0\4data\0\0", 8) + data;
    field.append((4 - field.size() % 4) % 4, '\0');
    std::string body = hexb(HEAD0) + field;
    return std::string("QV\x02\x08", 4) + be32(0x02000000u | (uint32_t)(4 + body.size())) + body;
}

std::string error_reply(int32_t eno, const std::string &text)
{
    std::string s = be32(0x86000010u) + std::string("\0\5errno\0", 8) + be32((uint32_t)eno);
    // "errno_str" (9 letters) puts the payload at 16.
    std::string t = be32(0x84000000u | (uint32_t)(16 + text.size() + 1)) + std::string("\0\11errno_str\0", 12) +
                    text + std::string(1, '\0');
    t.append((4 - t.size() % 4) % 4, '\0');
    std::string body = s + t;
    return std::string("QV\x02\x08", 4) + be32(0x02000000u | (uint32_t)(4 + body.size())) + body;
}

// A file handle over the memory transport, at a server version.
struct mem_file {
    mem_cli m;
    pl_err err{};
    qvsd_cli_file f{};
    explicit mem_file(const char *ver = "1.8.2")
    {
        m.cli.err = &err;
        std::string info = std::string("ver=[") + ver + "]\nplat=[linux]\n";
        qvsd_cli_set_server_info(&m.cli, info.c_str());
        EXPECT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
        f.kind = QVSD_KIND_FILE;
        f.cli = &m.cli;
        f.fd = 1;
    }
};

}  // namespace

// fd, cmd, data and olen in that order; command 50 with fd, mode, len and
// offset. An output longer than the room is cut to it.
TEST(CliOffload, FramesByteForByte)
{
    mem_cli m;
    pl_err err{};
    m.cli.err = &err;
    ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
    m.reply(ioctl2_reply(std::string("abcdef\0", 7)));
    std::string out(8, 'Z');
    int32_t n = -1;
    ASSERT_EQ(cli_ioctl2(&m.cli, 3, QVSD_IOCTL2_HASH_CAL, "0\t512", 6, out.data(), 4, &n), QVSD_OK);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(out, "abcdZZZZ");
    EXPECT_EQ(to_hex(m.sent()), to_hex(hexb("51 56 01 08 02 00 00 4c"
                                            " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 03"
                                            " 86 00 00 10 00 03 'cmd' 00 00 00 00 00 27 78"
                                            " 83 00 00 12 00 04 'data' 00 00 '0' 09 '512' 00 00 00"
                                            " 86 00 00 10 00 04 'olen' 00 00 00 00 00 04")));

    m.reply(hexb("51 56 02 32 02 00 00 38 " + HEAD0 + " 86 00 00 10 00 03 'len' 00 00 00 00 10 00 00"));
    int32_t count = -1;
    ASSERT_EQ(cli_pwritex(&m.cli, 3, 0x41, 1 << 20, 4096, &count), QVSD_OK);
    EXPECT_EQ(count, 1 << 20);
    EXPECT_EQ(to_hex(m.sent()), to_hex(hexb("51 56 01 32 02 00 00 50"
                                            " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 03"
                                            " 86 00 00 10 00 04 'mode' 00 00 00 00 00 41"
                                            " 86 00 00 10 00 03 'len' 00 00 00 00 10 00 00"
                                            " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 00 10 00")));
}

// What the server sends back is checked before use: a text the client
// ends itself, a text that fills the room without its end, digests of the
// wrong length, fill counts past the length, a refusal with its reason.
TEST(CliOffload, RepliesAreChecked)
{
    struct row {
        const char *what;
        std::string reply;
        std::function<int(qvsd_cli_file *)> call;
        int rc;
        int32_t code;
        std::function<void()> check;
    };
    uint64_t algo = 0;
    char text[8];
    uint8_t digest[20];
    const std::string f16(16, '\xab');
    const row rows[] = {
        {"modes text without its NUL", ioctl2_reply("fff"),
         [&](qvsd_cli_file *f) { return qvsd_cli_get_hash_algo(f, &algo); }, 0, 0, [&] { EXPECT_EQ(algo, 4095u); }},
        {"modes text", ioctl2_reply(std::string("7ff\0", 4)),
         [&](qvsd_cli_file *f) { return qvsd_cli_get_hash_algo(f, &algo); }, 0, 0, [&] { EXPECT_EQ(algo, 2047u); }},
        {"range text that fills the room", ioctl2_reply("12345678"),
         [&](qvsd_cli_file *f) {
             strcpy(text, "saved");
             return qvsd_cli_hash_cal(f, 0, 512, text, sizeof text);
         },
         -1, -466, [&] { EXPECT_STREQ(text, "saved"); }},  // the running text a retry resumes from
        {"range text cut by the room", ioctl2_reply("123456789"),
         [&](qvsd_cli_file *f) { return qvsd_cli_bcount_cal(f, 0, 512, text, sizeof text); }, -1, -466, nullptr},
        {"range text inside the room", ioctl2_reply(std::string("1234567\0", 8)),
         [&](qvsd_cli_file *f) { return qvsd_cli_hash_cal(f, 0, 512, text, sizeof text); }, 0, 0,
         [&] { EXPECT_STREQ(text, "1234567"); }},
        {"short md5 digest", ioctl2_reply(f16.substr(0, 15)),
         [&](qvsd_cli_file *f) { return qvsd_cli_hash_get(f, FILE_HASH_MD5, digest, sizeof digest); }, -1, -466,
         nullptr},
        {"md5 digest", ioctl2_reply(f16),
         [&](qvsd_cli_file *f) { return qvsd_cli_hash_get(f, FILE_HASH_MD5, digest, sizeof digest); }, 0, 0,
         [&] { EXPECT_EQ(std::string((char *)digest, 16), f16); }},
        {"fill count past the length", ioctl2_reply(std::string("2000\0", 5)),
         [&](qvsd_cli_file *f) { return (int)qvsd_cli_pwritex(f, 0, 1000, 0); }, -1, -466, nullptr},
        {"fill count", ioctl2_reply(std::string("1000\0", 5)),
         [&](qvsd_cli_file *f) { return (int)qvsd_cli_pwritex(f, 0, 1000, 0); }, 1000, 0, nullptr},
        {"a refusal", error_reply(-152, "disk full"),
         [&](qvsd_cli_file *f) { return (int)qvsd_cli_pwritex(f, 0, 1000, 0); }, -1, -152, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        mem_file mf;
        mf.m.reply(r.reply);
        EXPECT_EQ(r.call(&mf.f), r.rc) << pl_err_msg(&mf.err);
        EXPECT_EQ(mf.err.code, r.code) << pl_err_msg(&mf.err);
        if (r.code == -152) {
            EXPECT_STREQ(pl_err_msg(&mf.err), "disk full");
        }
        if (r.check) r.check();
    }
}

// The version gates: below its gate a request is never sent (the log has
// no line of it) and fails with -12 and the upgrade message, except the
// two that answer without asking.
TEST(CliOffload, VersionGates)
{
    const std::string t = "\\x09";  // a TAB as the request log shows it
    struct row {
        const char *ver;
        const char *what;
        std::function<int64_t(qvsd_cli_file *)> call;
        int64_t rc;
        int32_t code;
        const char *log_cmd;   // " cmd=8 " line's code, or "50", or nullptr: nothing sent
        std::string log_text;  // what the line holds
    };
    uint64_t algo = 0;
    auto modes_offered = [&](qvsd_cli_file *f) { return qvsd_cli_get_hash_algo(f, &algo) == 0 ? (int64_t)algo : -1; };
    char buf[64];
    const row rows[] = {
        {"1.5.8", "hash set-up", [](qvsd_cli_file *f) { return qvsd_cli_hash_init(f, FILE_HASH_MD5, 512, 0, ""); },
         -1, -12, nullptr, ""},
        {"1.5.9", "hash set-up", [](qvsd_cli_file *f) { return qvsd_cli_hash_init(f, FILE_HASH_MD5, 512, 0, ""); }, 0,
         0, "10103", "text=1" + t + "1" + t + "512" + t + "0" + t + "\n"},
        {"1.6.2", "xxh3 set-up",
         [](qvsd_cli_file *f) { return qvsd_cli_hash_init(f, FILE_HASH_XXH3, 4096, 1, ""); }, -1, -12, nullptr, ""},
        {"1.6.3", "xxh3 set-up",
         [](qvsd_cli_file *f) { return qvsd_cli_hash_init(f, FILE_HASH_XXH3, 4096, 1, ""); }, 0, 0, "10103",
         "text=1" + t + "1024" + t + "4096" + t + "1" + t + "\n"},
        {"1.6.2", "hash modes offered", modes_offered, 1023, 0, nullptr, ""},
        {"1.6.3", "hash modes offered", modes_offered, 4095, 0, "10110", "olen=256 text=\n"},
        {"1.6.7", "block digests, no buffer", [](qvsd_cli_file *f) { return qvsd_cli_hash_get2(f, nullptr, 0); }, -1,
         -12, nullptr, ""},
        {"1.6.7", "block digests", [&](qvsd_cli_file *f) { return qvsd_cli_hash_get2(f, buf, sizeof buf); }, -1, -12,
         nullptr, ""},
        {"1.6.8", "block digests, no buffer", [](qvsd_cli_file *f) { return qvsd_cli_hash_get2(f, nullptr, 0); }, 0, 0,
         nullptr, ""},
        {"1.6.2", "fill write",
         [](qvsd_cli_file *f) {
             return qvsd_cli_pwritex_init(f, 0, 65536) == 0 ? qvsd_cli_pwritex(f, 0, 1 << 20, 4096) : -2;
         },
         1 << 20, 0, "10108", "olen=512 text=4096" + t + "1048576\n"},
        {"1.6.1", "fill write", [](qvsd_cli_file *f) { return qvsd_cli_pwritex(f, 0x41, 1 << 20, 4096); }, 1 << 20, 0,
         "50", "fd=1 mode=65 len=1048576 offset=4096\n"},
        {"1.5.1", "fill write", [](qvsd_cli_file *f) { return qvsd_cli_pwritex(f, 0x41, 1 << 20, 4096); }, -1, -12,
         nullptr, ""},
        {"1.6.1", "fill set-up", [](qvsd_cli_file *f) { return qvsd_cli_pwritex_init(f, 0, 65536); }, 0, 0, nullptr,
         ""},
        {"1.6.2", "fill set-up", [](qvsd_cli_file *f) { return qvsd_cli_pwritex_init(f, 7, 65536); }, 0, 0, "10109",
         "text=1" + t + "7" + t + "65536\n"},
        {"1.6.1", "count set-up", [](qvsd_cli_file *f) { return qvsd_cli_bcount_init(f, 1, 65536, 1, ""); }, -1, -12,
         nullptr, ""},
        {"1.6.2", "count set-up", [](qvsd_cli_file *f) { return qvsd_cli_bcount_init(f, 1, 65536, 1, ""); }, 0, 0,
         "10106", "text=1" + t + "1" + t + "65536" + t + "1" + t + "\n"},
        {"1.8.2", "chain support", [](qvsd_cli_file *f) { return qvsd_cli_chain_supported(f); }, 1, 0, nullptr, ""},
        {"1.8.1", "chain support", [](qvsd_cli_file *f) { return qvsd_cli_chain_supported(f); }, 0, 0, nullptr, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.ver) + " " + r.what);
        srv_fixture f({"--ver", r.ver});
        ASSERT_TRUE(f.tmp.put("srv/a.img", std::string(8192, 'a')));
        {
            cli_conn conn(qvp_url(*f.srv));
            ASSERT_TRUE(conn.cli) << conn.msg();
            qvsd_cli_file *file = qvsd_cli_open(conn.cli, "/a.img", OS_FILE_RDWR);
            ASSERT_TRUE(file) << conn.msg();
            EXPECT_EQ(r.call(file), r.rc) << conn.msg();
            EXPECT_EQ(conn.err.code, r.code) << conn.msg();
            if (r.code == -12) {
                EXPECT_EQ(conn.msg(), QVSD_UPGRADE_MSG);
            }
        }
        auto ioctl2s = lines_of_cmd(f.log_lines(), QVSD_CMD_IOCTL2);
        auto fills = lines_of_cmd(f.log_lines(), QVSD_CMD_FILL_WRITE);
        if (!r.log_cmd) {
            EXPECT_TRUE(ioctl2s.empty() && fills.empty()) << f.log_text();
            continue;
        }
        std::string want = r.log_cmd;
        const std::string &line = want == "50" ? (fills.empty() ? "" : fills.back()) : ioctl2s.back();
        EXPECT_NE((line + "\n").find(r.log_text), std::string::npos) << f.log_text();
        if (want != "50") {
            EXPECT_NE(line.find(" cmd=8 fd=1 cmd=" + want + " "), std::string::npos) << line;
        }
    }
}

// A set-up text over 4096 bytes still goes whole (the room holds the
// engine's whole running text); one that does not fit its room fails here
// with a clear error and nothing is sent, never the empty text.
TEST(CliOffload, SetupTextRoom)
{
    srv_fixture f;
    ASSERT_TRUE(f.tmp.put("srv/a.img", std::string(8192, 'a')));
    cli_conn conn(qvp_url(*f.srv));
    ASSERT_TRUE(conn.cli) << conn.msg();
    qvsd_cli_file *file = qvsd_cli_open(conn.cli, "/a.img", OS_FILE_RDONLY);
    ASSERT_TRUE(file) << conn.msg();
    // The server refuses a saved text of letters; what counts is what went.
    const std::string long_text(5000, 'x');
    qvsd_cli_hash_init(file, FILE_HASH_MD5, 512, 0, long_text.c_str());
    auto sent = lines_of_cmd(f.log_lines(), QVSD_CMD_IOCTL2);
    ASSERT_EQ(sent.size(), 1u);
    // "1\t1\t512\t0\t" and the text with its NUL.
    EXPECT_EQ(log_field(sent[0], "data"), "<" + std::to_string(10 + 5000 + 1) + ">");

    for (auto init : {qvsd_cli_hash_init, qvsd_cli_bcount_init}) {
        const std::string too_long(QVSD_SETUP_TEXT_SIZE, 'x');
        EXPECT_EQ(init(file, FILE_HASH_MD5, 512, 0, too_long.c_str()), -1);
        EXPECT_EQ(conn.err.code, -2);
        EXPECT_NE(conn.msg().find("does not fit"), std::string::npos) << conn.msg();
    }
    EXPECT_EQ(lines_of_cmd(f.log_lines(), QVSD_CMD_IOCTL2).size(), 1u);
}

// On a Windows server the first fill write of a file sets the server's
// write time-out first, as the first write does.
TEST(CliOffload, WindowsServerGetsItsWriteTimeoutBeforeTheFirstFill)
{
    srv_fixture f({"--plat", "windows"});
    ASSERT_TRUE(f.tmp.put("srv/a.img", std::string(8192, 'a')));
    {
        cli_conn conn(qvp_url(*f.srv, "/", "") + "?write_timeout=9");
        ASSERT_TRUE(conn.cli) << conn.msg();
        qvsd_cli_file *file = qvsd_cli_open(conn.cli, "/a.img", OS_FILE_RDWR);
        ASSERT_TRUE(file) << conn.msg();
        ASSERT_EQ(qvsd_cli_pwritex_init(file, 0, 4096), 0) << conn.msg();
        EXPECT_EQ(qvsd_cli_pwritex(file, 0, 4096, 0), 4096) << conn.msg();
        EXPECT_EQ(qvsd_cli_pwritex(file, 0, 4096, 4096), 4096) << conn.msg();
    }
    std::vector<std::string> seen;
    for (const std::string &l : f.log_lines()) {
        if (l.find(" cmd=20 fd=1 cmd=10105 ") != std::string::npos) seen.push_back("timeout " + log_field(l, "text"));
        if (l.find(" cmd=8 fd=1 cmd=10108 ") != std::string::npos) seen.push_back("fill");
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"timeout 9000", "fill", "fill"})) << f.log_text();
    EXPECT_EQ(f.file("a.img"), std::string(8192, '\0'));
}
