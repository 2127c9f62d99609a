// Golden frames: byte literals laid out by hand from the frame and field
// layout, never produced by the code under test. Requests are built with
// the builder, sent through the memory transport and compared byte for
// byte; golden replies are fed back, received and checked.
#include <gtest/gtest.h>

#include <functional>

#include "sd_test_util.h"

namespace {

// Pins the bytes a client puts on the wire and what it takes from a reply, against frames counted
// out by hand. The environment here calls pl_init before the first test runs. Request tests add
// fields to the client's request buffer, send it over the memory transport and read the bytes
// back. Reply tests load a frame first, then run a whole call and look at the fields the reply
// table picked out. The table tests make a new client for each case, so no bytes, errno or
// protocol byte carry over to the next.
class pl_env : public ::testing::Environment {
public:
    void SetUp() override { pl_init(); }
};
// Registration has to happen before the tests start, so it hangs on this variable's initialiser;
// the pointer is not used again. googletest owns the object and deletes it.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new pl_env);

// The reply header fields errno 0 and errno_str "".
const char *const ERRNO_0 = "86 00 00 10 00 05 'errno' 00 00 00 00 00";
// Length 0x11 is 17: 4 of header, 12 for name length, name and NUL (2 + 9 + 1), and 1 for the
// string's own NUL. The three padding bytes are not counted, so the field occupies 20.
const char *const ERRSTR_EMPTY = "84 00 00 11 00 09 'errno_str' 00 00 00 00 00";

TEST(SdGolden, NamedInt64FieldIsTwentyBytes)
{
    blobmsg_buf b{};
    ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_u64(&b, "fd", 3), 0);
    // Skips the root's 4-byte header. The field is 4 of header, the name part 2 + 2 + 1 padded to
    // 8, and 8 of value: 20, or 0x14.
    EXPECT_EQ(to_hex(std::string((char *)b.buf + 4, 20)),
              to_hex(hexb("85 00 00 14 00 02 66 64 00 00 00 00 00 00 00 00 00 00 00 03")));
    // The root's length counts its own header as well: 4 + 20 = 24, or 0x18.
    EXPECT_EQ(to_hex(std::string((char *)b.buf, 4)), "02 00 00 18");
    blobmsg_buf_free(&b);
    EXPECT_EQ(b.buflen, 0);
}

struct request_case {
    const char *what;
    int cmd;
    std::function<void(blobmsg_buf *)> fields;
    const char *frame;  // the whole frame, or (tail_only) its last bytes
    bool tail_only;
};

TEST(SdGolden, RequestsAreSentByteForByte)
{
    const request_case cases[] = {
        {"quit", QVSD_CMD_QUIT, [](blobmsg_buf *) {}, "51 56 01 02 02 00 00 04", false},
        {"info", QVSD_CMD_INFO, [](blobmsg_buf *b) { blobmsg_add_string(b, "param", ""); },
         "51 56 01 04 02 00 00 14 84 00 00 0d 00 05 70 61 72 61 6d 00 00 00 00 00", false},
        {"login probe", QVSD_CMD_LOGIN,
         [](blobmsg_buf *b) {
             blobmsg_add_string(b, "user", ":");
             blobmsg_add_string(b, "passwd", "");
         },
         "51 56 01 01 02 00 00 28 84 00 00 0e 00 04 75 73 65 72 00 00 3a 00 00 00 84 00 00 11 00 06 70 61 73 73 77"
         " 64 00 00 00 00 00 00 00 00",
         false},
        {"positioned read", QVSD_CMD_PREAD,
         [](blobmsg_buf *b) {
             blobmsg_add_u64(b, "fd", 3);
             blobmsg_add_u32(b, "len", 65536);
             // The three fields take 20, 16 and 24 bytes; with the root's 4 that makes 64, the
             // 0x40 in the frame.
             blobmsg_add_u64(b, "offset", 4096);
         },
         "51 56 01 1d 02 00 00 40 85 00 00 14 00 02 66 64 00 00 00 00 00 00 00 00 00 00 00 03 86 00 00 10 00 03 6c"
         " 65 6e 00 00 00 00 01 00 00 85 00 00 18 00 06 6f 66 66 73 65 74 00 00 00 00 00 00 00 00 00 00 10 00",
         false},
        {"ping", QVSD_CMD_FILE_IOCTL,
         [](blobmsg_buf *b) {
             blobmsg_add_u64(b, "fd", 0);
             blobmsg_add_u32(b, "cmd", QVSD_IOCTL_PING);
             blobmsg_add_u32(b, "len", 0);
             blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", nullptr, 0);
         },
         "83 00 00 0c 00 04 64 61 74 61 00 00", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_cli m;
        ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
        c.fields(&m.cli.req);
        // The lambdas drop the return values of the add calls, so a failed add has to be noticed
        // here.
        EXPECT_EQ(m.cli.req.err, 0);
        EXPECT_EQ(qvsd_send_request(&m.cli, c.cmd, m.cli.req.buf, blobmsg_buf_len(&m.cli.req)), 0);
        std::string sent = m.sent();
        std::string want = hexb(c.frame);
        if (c.tail_only) {
            // Without this a short send would make the subtraction below wrap, and substr would
            // throw.
            ASSERT_GE(sent.size(), want.size());
            sent = sent.substr(sent.size() - want.size());
        }
        EXPECT_EQ(to_hex(sent), to_hex(want));
    }
}

// The ping's whole frame, to pin the fields before its data too.
TEST(SdGolden, PingFrame)
{
    mem_cli m;
    ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
    blobmsg_add_u64(&m.cli.req, "fd", 0);
    blobmsg_add_u32(&m.cli.req, "cmd", QVSD_IOCTL_PING);
    blobmsg_add_u32(&m.cli.req, "len", 0);
    blobmsg_add_field(&m.cli.req, BLOBMSG_TYPE_BINARY, "data", nullptr, 0);
    qvsd_send_request(&m.cli, QVSD_CMD_FILE_IOCTL, m.cli.req.buf, blobmsg_buf_len(&m.cli.req));
    // Root length 0x44 is 4 + 20 + 16 + 16 + 12 = 68. The empty data field still costs 12 bytes: 4
    // of header and 8 for its name part.
    EXPECT_EQ(to_hex(m.sent()), to_hex(hexb("51 56 01 14 02 00 00 44"
                                            " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 00"
                                            " 86 00 00 10 00 03 'cmd' 00 00 00 00 00 27 12"
                                            " 86 00 00 10 00 03 'len' 00 00 00 00 00 00 00"
                                            " 83 00 00 0c 00 04 'data' 00 00")));
}

struct reply_case {
    const char *what;
    const char *frame;
    const qvsd_reply_table *tab;
    int status;  // of qvsd_cli_call
    // Gets the fields in the order of the reply table, not of the frame: errno at 0, errno_str at
    // 1, the table's further fields from 2 on.
    std::function<void(qvsd_cli *, blobmsg_field **)> check;
};

TEST(SdGolden, RepliesAreReceivedAndChecked)
{
    // These two fields take 16 + 20 = 36 bytes, so a reply with nothing else has root length 40,
    // or 0x28.
    const std::string head0 = std::string(ERRNO_0) + " " + ERRSTR_EMPTY;
    const std::string none = "51 56 02 14 02 00 00 28 " + head0;
    const std::string open = "51 56 02 0a 02 00 00 3c " + head0 +
                             " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 03";
    // The data field's length is 15 (12 + 3) but it fills 16 bytes, and the root counts the padded
    // size: 4 + 36 + 16 + 16 + 16 = 88, or 0x58.
    const std::string read = "51 56 02 1d 02 00 00 58 " + head0 +
                             " 86 00 00 10 00 03 'len' 00 00 00 00 00 00 03"
                             " 86 00 00 10 00 05 'flags' 00 00 00 00 00"
                             " 83 00 00 0f 00 04 'data' 00 00 'abc' 00";
    // Extra fields, another order: the table's fields are found by name.
    const std::string seek = "51 56 02 0f 02 00 00 50"
                             " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 01 00 00"
                             " 84 00 00 0e 00 04 'junk' 00 00 'x' 00 00 00 " +
                             head0;
    // The errno bytes ff ff ff fe are -2 as a signed 32-bit number. The text has 18 characters and
    // a NUL, so its field is 16 + 19 = 35 (0x23), padded to 36.
    const std::string error = "51 56 02 0a 02 00 00 38"
                              " 86 00 00 10 00 05 'errno' 00 ff ff ff fe"
                              " 84 00 00 23 00 09 'errno_str' 00 'Invalid parameter.' 00 00";
    const reply_case cases[] = {
        {"errno 0 alone", none.c_str(), &qvsd_reply_none, QVSD_OK,
         [](qvsd_cli *c, blobmsg_field **r) {
             EXPECT_EQ(blobmsg_get_u32(r[0]), 0u);
             EXPECT_STREQ(blobmsg_get_string(r[1]), "");
             EXPECT_EQ(c->srv_errno, 0);
         }},
        {"open reply", open.c_str(), &qvsd_reply_open, QVSD_OK,
         [](qvsd_cli *, blobmsg_field **r) { EXPECT_EQ(blobmsg_get_u64(r[2]), 3u); }},
        {"read reply", read.c_str(), &qvsd_reply_read, QVSD_OK,
         [](qvsd_cli *, blobmsg_field **r) {
             EXPECT_EQ(blobmsg_get_u32(r[2]), 3u);
             EXPECT_EQ(blobmsg_get_u32(r[3]), 0u);
             ASSERT_EQ(blobmsg_data_len(r[4]), 3);
             EXPECT_EQ(memcmp(blobmsg_field_data(r[4]), "abc", 3), 0);
         }},
        {"seek reply in another order", seek.c_str(), &qvsd_reply_seek, QVSD_OK,
         [](qvsd_cli *, blobmsg_field **r) { EXPECT_EQ(blobmsg_get_u64(r[2]), 0x10000u); }},
        {"error reply without the further fields", error.c_str(), &qvsd_reply_open, QVSD_SRV_ERR,
         [](qvsd_cli *c, blobmsg_field **r) {
             // An absent field leaves a null entry, so with a non-zero errno the entries from 2 on
             // must be tested before use.
             EXPECT_EQ(r[2], nullptr);
             EXPECT_EQ(c->srv_errno, -2);
             EXPECT_STREQ(c->srv_err_str, "Invalid parameter.");
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        mem_cli m;
        // A value no reply here carries, so the 0 checked after a good reply must have been stored
        // by the call.
        m.cli.srv_errno = 99;
        ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
        m.reply(hexb(c.frame));
        blobmsg_field *r[QVSD_RULES_MAX];
        // The same command is sent for every case while the frames carry different command bytes,
        // so a reply's command byte is not matched against the request. The assertion also guards
        // r, which is uninitialised until the call fills it.
        ASSERT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_OPEN, c.tab, r), c.status);
        EXPECT_EQ(m.cli.srv_proto, 2);
        c.check(&m.cli, r);
    }
}

}  // namespace
