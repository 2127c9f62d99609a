// Receiving replies: a table of scripted replies played by the other end
// of a socket pair, the reply buffer's growth, the protocol byte and the
// log lines with their levels.
#include <gtest/gtest.h>

#include <functional>

#include "sd_test_util.h"

namespace {

// Plays the server on one end of a socket pair and checks how the client receives a reply: the
// status, the length handed back, the buffer kept in the client and the lines logged. The peer
// writes, and where needed closes, before the receive is called on the same thread, so whatever is
// sent must fit the socket's buffer. The growth and protocol tests keep one client over several
// replies, since capacity and protocol byte live in it.
const char *const HEAD0 =
    "86 00 00 10 00 05 'errno' 00 00 00 00 00"
    " 84 00 00 11 00 09 'errno_str' 00 00 00 00 00";

// A 44-byte frame: 4 bytes of magic, protocol and command, then a root of 0x28 = 40 that counts
// its own 4-byte header and the 36 bytes of HEAD0.
std::string good_reply(uint8_t proto = 2)
{
    std::string r = hexb("51 56 00 14 02 00 00 28") + hexb(HEAD0);
    r[2] = (char)proto;
    return r;
}

struct recv_case {
    const char *what;
    std::function<void(pair_cli &)> peer;
    int status;
    const char *log;  // a line the receive logs, or ""
    int level;
};

TEST(SdRecv, ScriptedReplies)
{
    const recv_case cases[] = {
        {"a good reply", [](pair_cli &p) { p.send(good_reply()); }, QVSD_OK, "", 0},
        {"bad magic", [](pair_cli &p) { p.send(hexb("51 58 02 14 02 00 00 28") + hexb(HEAD0)); }, QVSD_NET_DATA_ERR,
         "magic error 51 58", LOG2_VERB},
        {"one magic letter wrong", [](pair_cli &p) { p.send(hexb("52 56 02 14 02 00 00 28") + hexb(HEAD0)); },
         QVSD_NET_DATA_ERR, "magic error 52 56", LOG2_VERB},
        {"5 bytes, then the peer closes",
         [](pair_cli &p) {
             // Part of a head followed by the end of the stream is a length error, whereas no
             // bytes at all count as a timeout.
             p.send(hexb("51 56 02 14 02"));
             p.close_peer();
         },
         QVSD_DATA_LEN_ERR, "net_read head len=5 need=8", LOG2_VERB},
        {"nothing before the deadline", [](pair_cli &) {}, QVSD_TIMEOUT_ERR, "ret=3 error:[timeout error]", LOG2_VERB},
        {"root length 3", [](pair_cli &p) { p.send(hexb("51 56 02 14 02 00 00 03")); }, QVSD_DATA_LEN_ERR,
         "ret=8 error:[data len error]", LOG2_VERB},
        {"a short body, then the peer closes",
         [](pair_cli &p) {
             // Cuts the frame after the 8-byte head and 22 bytes of body; the body should have
             // been 40 - 4 = 36, hence the numbers in the log line.
             p.send(good_reply().substr(0, 30));
             p.close_peer();
         },
         QVSD_DATA_LEN_ERR, "net_read len=22 need=36", LOG2_DBG},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        level_capture logs;
        // A short deadline, because the silent peer's case waits it out in full.
        pair_cli p(300);
        c.peer(p);
        int len = -1;
        EXPECT_EQ(client_recv_response(&p.cli, &len), c.status);
        if (c.status == QVSD_OK) {
            EXPECT_EQ(len, 40);
        } else {
            // Each failure in this table also logs its status name at the verbose level, besides
            // the line named by the case.
            EXPECT_EQ(logs.level_of("error:[" + std::string(qvsd_status_str(c.status)) + "]"), LOG2_VERB);
        }
        // An empty text would match the first line captured, so it stands for no check.
        if (c.log[0]) {
            EXPECT_EQ(logs.level_of(c.log), c.level);
        }
    }
}

TEST(SdRecv, TransportErrorAfterThePeerClosed)
{
    pair_cli p(300);
    p.close_peer();
    int len = 0;
    // The first read sees the end of the stream (nothing came: 3); the
    // transport then refuses every read.
    EXPECT_EQ(client_recv_response(&p.cli, &len), QVSD_TIMEOUT_ERR);
    EXPECT_EQ(client_recv_response(&p.cli, &len), QVSD_NET_ERR);
}

TEST(SdRecv, ReplyBufferGrowsToTheLargestReply)
{
    pair_cli p;
    // errno 0, errno_str "", and a binary field of n bytes.
    auto reply = [](int n) {
        std::string data((size_t)n, 'd');
        std::string field = hexb("83 00 00 00 00 04 'data' 00 00") + data;
        // Counts 4 of header, 8 for the name part and the data, without padding. For n = 100000 it
        // is 100012, or 01 86 ac in the three length bytes, so the top byte is needed too.
        uint32_t flen = 12 + (uint32_t)n;
        field[2] = (char)(flen >> 8);
        field[3] = (char)flen;
        field[1] = (char)(flen >> 16);
        field.resize(blobmsg_pad(flen), '\0');
        uint32_t root = 4 + 36 + (uint32_t)field.size();
        std::string head = hexb("51 56 02 0c 02 00 00 00");
        head[5] = (char)(root >> 16);
        head[6] = (char)(root >> 8);
        head[7] = (char)root;
        return head + hexb(HEAD0) + field;
    };
    const struct {
        int data;
        int cap;
    } steps[] = {{10, 4 + 36 + 24 + 4}, {100000, 4 + 36 + 100012 + 4}, {5, 4 + 36 + 100012 + 4}};
    // Capacity is the root length plus 4. Ten bytes of data make a field of 22, padded to 24; the
    // last, smaller reply must leave the capacity of the second in place.
    for (const auto &s : steps) {
        SCOPED_TRACE(s.data);
        std::string r = reply(s.data);
        // Nothing reads until this returns, and the peer's end is a blocking socket, so a step too
        // big for the socket's buffer would hang here.
        p.send(r);
        int len = 0;
        ASSERT_EQ(client_recv_response(&p.cli, &len), QVSD_OK);
        EXPECT_EQ(len, (int)r.size() - 4);
        EXPECT_EQ(p.cli.rsp_cap, s.cap);
        blobmsg_field *res[QVSD_RULES_MAX];
        ASSERT_EQ(qvsd_cli_parse(&p.cli, &qvsd_reply_ioctl2, res), 0);
        EXPECT_EQ(blobmsg_data_len(res[2]), s.data);
    }
}

TEST(SdRecv, FirstReplyFixesTheProtocolByte)
{
    pair_cli p;
    int len = 0;
    // The first value, 1, sticks; the later ones are still received without error but change
    // nothing.
    for (uint8_t proto : {1, 2, 0, 7}) {
        p.send(good_reply(proto));
        ASSERT_EQ(client_recv_response(&p.cli, &len), QVSD_OK);
        EXPECT_EQ(p.cli.srv_proto, 1);
    }
    // A first reply with protocol byte 0 leaves it to the next one.
    pair_cli q;
    q.send(good_reply(0));
    ASSERT_EQ(client_recv_response(&q.cli, &len), QVSD_OK);
    EXPECT_EQ(q.cli.srv_proto, 0);
    q.send(good_reply(2));
    ASSERT_EQ(client_recv_response(&q.cli, &len), QVSD_OK);
    EXPECT_EQ(q.cli.srv_proto, 2);
}

TEST(SdRecv, SendLogsAndFailedAllocation)
{
    level_capture logs;
    mem_cli m;
    uint8_t root[4] = {2, 0, 0, 4};
    // A request shorter than the root's own header is dropped: the call still returns 0, and only
    // the log tells.
    EXPECT_EQ(qvsd_send_request(&m.cli, QVSD_CMD_QUIT, root, 2), 0);
    EXPECT_EQ(logs.level_of("reqest need len >= 4 [len=2]"), LOG2_DBG);
    EXPECT_EQ(m.sent(), "");

    // A write that fails is only logged: the peer has gone.
    {
        pair_cli gone;
        // Marks the transport as ended while the socket stays open, which makes the write fail
        // without depending on timing.
        gone.cli.net.eof = 1;
        EXPECT_EQ(qvsd_send_request(&gone.cli, QVSD_CMD_QUIT, root, 4), 0);
        EXPECT_EQ(logs.level_of("net_write head len=8 error"), LOG2_VERB);
    }

    // The reply buffer cannot grow: 5, logged at err, capacity 0.
    pair_cli p;
    p.send(good_reply());
    auto saved = g_os_alloc_ops;
    // Only the reply buffer's size (40 + 4) fails: the logger allocates too.
    g_os_alloc_ops.malloc = [](size_t n) -> void * { return n == 44 ? nullptr : malloc(n); };
    int len = 0;
    int ret = client_recv_response(&p.cli, &len);
    // The allocation hooks are global, so they go back before the checks and the clean-up run.
    g_os_alloc_ops = saved;
    EXPECT_EQ(ret, QVSD_MEM_ERR);
    EXPECT_EQ(logs.level_of("malloc [40] erorr"), LOG2_ERR);
    EXPECT_EQ(p.cli.rsp_cap, 0);
    EXPECT_EQ(p.cli.rsp, nullptr);
    // Unlike the failures in the scripted table, this one logs no line with its status name; -1
    // means no such line was captured.
    EXPECT_EQ(logs.level_of("error:[memory error]"), -1);
}

}  // namespace
