// Checking replies against the reply tables: which field wins, which fail
// the whole parse, error replies, the status names, and hostile replies
// whose fields would lead a reader past their own bytes. The children are
// parsed from a heap block of exactly their size, so a read past them is
// caught under AddressSanitizer.
#include <gtest/gtest.h>

#include <memory>

#include "sd_test_util.h"

namespace {

const char *const ERRNO_0 = "86 00 00 10 00 05 'errno' 00 00 00 00 00";
const char *const ERRNO_M5 = "86 00 00 10 00 05 'errno' 00 ff ff ff fb";
const char *const ERRSTR_EMPTY = "84 00 00 11 00 09 'errno_str' 00 00 00 00 00";
const char *const ERRSTR_BAD = "84 00 00 14 00 09 'errno_str' 00 'oops' 00 00 00 00";

struct exact_block {
    std::unique_ptr<uint8_t[]> p;
    size_t n;
    explicit exact_block(const std::string &b) : p(new uint8_t[b.size() ? b.size() : 1]), n(b.size())
    {
        memcpy(p.get(), b.data(), b.size());
    }
};

struct parse_case {
    const char *what;
    const qvsd_reply_table *tab;
    std::string children;
    int ret;       // of cli_blobmsg_parse
    int32_t eno;   // errno found (when ret is 0)
};

std::string cat(std::initializer_list<std::string> parts)
{
    std::string s;
    for (auto &p : parts) s += hexb(p);
    return s;
}

TEST(SdParse, Table)
{
    const std::string info_ok = "84 00 00 0e 00 04 'info' 00 00 'x' 00 00 00";
    const std::string info_no_nul = "84 00 00 0e 00 04 'info' 00 00 'x' 'y' 00 00";
    const std::string cert_no_nul = "84 00 00 0e 00 04 'cert' 00 00 'x' 'y' 00 00";
    const std::string nam_no_nul = "84 00 00 0d 00 03 'nam' 00 00 00 'x' 00 00 00";
    const std::string len_ok = "86 00 00 10 00 03 'len' 00 00 00 00 00 00 05";
    const std::string len_8 = "86 00 00 14 00 03 'len' 00 00 00 00 00 00 00 00 00 00 05";
    const std::string abc_8 = "86 00 00 14 00 03 'abc' 00 00 00 00 00 00 00 00 00 00 05";
    const std::string abcd_8 = "86 00 00 14 00 04 'abcd' 00 00 00 00 00 00 00 00 00 05";
    const std::string errno_64 = "85 00 00 18 00 05 'errno' 00 00 00 00 00 00 00 00 00 00 00 00 07";
    const std::string flags = "86 00 00 10 00 05 'flags' 00 00 00 00 00";
    const std::string data = "83 00 00 0c 00 04 'data' 00 00";
    const parse_case cases[] = {
        {"root length 4: no children", &qvsd_reply_none, "", -1, 0},
        {"errno and errno_str alone", &qvsd_reply_none, cat({ERRNO_0, ERRSTR_EMPTY}), 0, 0},
        {"errno twice: the first wins", &qvsd_reply_none, cat({ERRNO_M5, ERRSTR_EMPTY, ERRNO_0}), 0, -5},
        {"errno twice, the other order", &qvsd_reply_none, cat({ERRNO_0, ERRNO_M5, ERRSTR_EMPTY}), 0, 0},
        {"errno of another type is ignored", &qvsd_reply_none, cat({errno_64, ERRNO_M5, ERRSTR_EMPTY}), 0, -5},
        {"only an errno of another type", &qvsd_reply_none, cat({errno_64, ERRSTR_EMPTY}), -1, 0},
        {"errno_str without its NUL", &qvsd_reply_none, cat({ERRNO_0, ERRSTR_BAD}), -1, 0},
        {"expected string without its NUL", &qvsd_reply_info, cat({ERRNO_0, ERRSTR_EMPTY, info_no_nul}), -1, 0},
        {"unexpected string of a rule's name length", &qvsd_reply_info,
         cat({ERRNO_0, ERRSTR_EMPTY, info_ok, cert_no_nul}), -1, 0},
        {"unexpected string of another name length", &qvsd_reply_info,
         cat({ERRNO_0, ERRSTR_EMPTY, info_ok, nam_no_nul}), 0, 0},
        {"int32 of 8 bytes under its own name", &qvsd_reply_write, cat({ERRNO_0, ERRSTR_EMPTY, len_8}), -1, 0},
        {"int32 of 8 bytes of a rule's name length", &qvsd_reply_write,
         cat({ERRNO_0, ERRSTR_EMPTY, len_ok, abc_8}), -1, 0},
        {"int32 of 8 bytes of another name length", &qvsd_reply_write,
         cat({ERRNO_0, ERRSTR_EMPTY, len_ok, abcd_8}), 0, 0},
        {"an expected field missing", &qvsd_reply_read, cat({ERRNO_0, ERRSTR_EMPTY, len_ok, flags}), -1, 0},
        {"all expected fields", &qvsd_reply_read, cat({ERRNO_0, ERRSTR_EMPTY, len_ok, flags, data}), 0, 0},
        {"non-zero errno without the further fields", &qvsd_reply_read, cat({ERRNO_M5, ERRSTR_EMPTY}), 0, -5},
        {"non-zero errno without errno_str", &qvsd_reply_read, cat({ERRNO_M5}), -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        exact_block b(c.children);
        blobmsg_field *r[QVSD_RULES_MAX];
        ASSERT_EQ(cli_blobmsg_parse(c.tab->rules, c.tab->count, r, b.p.get(), (int)b.n), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ((int32_t)blobmsg_get_u32(r[QVSD_RESULT_ERRNO]), c.eno);
        }
    }
}

// A rule of type 0 takes any type, so a malformed field of any type with
// its name length fails the parse.
TEST(SdParse, RuleOfAnyType)
{
    const blobmsg_rule rules[] = {{"any", BLOBMSG_TYPE_UNSPEC}};
    blobmsg_field *r[1];
    exact_block bad(hexb("84 00 00 0d 00 03 'xyz' 00 00 00 'q' 00 00 00"));
    EXPECT_EQ(blobmsg_parse(rules, 1, r, bad.p.get(), (int)bad.n), -1);
    exact_block good(hexb("87 00 00 0e 00 03 'any' 00 00 00 01 02 00 00"));
    ASSERT_EQ(blobmsg_parse(rules, 1, r, good.p.get(), (int)good.n), 0);
    ASSERT_NE(r[0], nullptr);
    EXPECT_EQ(blobmsg_type(r[0]), BLOBMSG_TYPE_INT16);
    // Types above 8 fail the check.
    exact_block t9(hexb("89 00 00 0c 00 03 'abc' 00 00 00"));
    EXPECT_FALSE(blobmsg_check_field((blobmsg_field *)t9.p.get(), true));
    EXPECT_EQ(blobmsg_parse(rules, 1, r, t9.p.get(), (int)t9.n), -1);
}

TEST(SdParse, ErrorReplyKeepsErrnoAndItsText)
{
    // errno -5 with a text of 5000 characters: kept up to 4095 of them.
    std::string text(5000, 't');
    uint32_t flen = 16 + 5001;
    std::string str = hexb("84 00 00 00 00 09 'errno_str' 00") + text + std::string(1, '\0');
    str[1] = (char)(flen >> 16);
    str[2] = (char)(flen >> 8);
    str[3] = (char)flen;
    str.resize(blobmsg_pad(flen), '\0');
    uint32_t root = 4 + 16 + (uint32_t)str.size();
    std::string frame = hexb("51 56 02 0d 02 00 00 00");
    frame[5] = (char)(root >> 16);
    frame[6] = (char)(root >> 8);
    frame[7] = (char)root;
    frame += hexb(ERRNO_M5) + str;

    mem_cli m;
    ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
    m.reply(frame);
    blobmsg_field *r[QVSD_RULES_MAX];
    EXPECT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_WRITE, &qvsd_reply_write, r), QVSD_SRV_ERR);
    EXPECT_EQ(m.cli.srv_errno, -5);
    EXPECT_EQ(std::string(m.cli.srv_err_str), text.substr(0, QVSD_ERR_STR_SIZE - 1));

    // The next good reply stores errno 0.
    m.reply(hexb("51 56 02 0d 02 00 00 38") + hexb(ERRNO_0) + hexb(ERRSTR_EMPTY) +
            hexb("86 00 00 10 00 03 'len' 00 00 00 00 00 00 05"));
    EXPECT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_WRITE, &qvsd_reply_write, r), QVSD_OK);
    EXPECT_EQ(m.cli.srv_errno, 0);
    EXPECT_EQ(blobmsg_get_u32(r[2]), 5u);
}

TEST(SdParse, EmptyReplyIsADataError)
{
    level_capture logs;
    mem_cli m;
    ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
    m.reply(hexb("51 56 02 0a 02 00 00 04"));
    blobmsg_field *r[QVSD_RULES_MAX];
    EXPECT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_OPEN, &qvsd_reply_open, r), QVSD_NET_DATA_ERR);
    EXPECT_EQ(logs.level_of("ba[0]=NULL error"), LOG2_VERB);
    // A missing further field is logged at err with its index.
    m.reply(hexb("51 56 02 0a 02 00 00 28") + hexb(ERRNO_0) + hexb(ERRSTR_EMPTY));
    EXPECT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_OPEN, &qvsd_reply_open, r), QVSD_NET_DATA_ERR);
    EXPECT_EQ(logs.level_of("ba[2]=NULL error"), LOG2_ERR);
}

TEST(SdParse, StatusNames)
{
    const struct {
        int status;
        const char *name;
    } names[] = {
        {0, "ok"},
        {1, "net error"},
        {2, "net data error"},
        {3, "timeout error"},
        {4, "qvsd srv error"},
        {5, "memory error"},
        {6, "user stop error"},
        {7, "unpack data error"},
        {8, "data len error"},
        {9, "unkown error"},
        {10, "message too long"},
        {11, "unkown error"},
        {-1, "unkown error"},
    };
    for (const auto &n : names) EXPECT_STREQ(qvsd_status_str(n.status), n.name) << n.status;
}

// Each of these is refused by the check (or ends the walk) and no byte
// outside the reply is read.
TEST(SdParse, HostileReplies)
{
    // errno, errno_str, len and flags of a read reply: the data field
    // decides.
    const std::string base = cat({ERRNO_0, ERRSTR_EMPTY, "86 00 00 10 00 03 'len' 00 00 00 00 00 00 05",
                                  "86 00 00 10 00 05 'flags' 00 00 00 00 00"});
    const std::string data = hexb("83 00 00 0c 00 04 'data' 00 00");
    const struct {
        const char *what;
        const qvsd_reply_table *tab;
        std::string children;
        int ret;
    } cases[] = {
        {"a good read reply", &qvsd_reply_read, base + data, 0},
        // Name length 4 = field length 10 - 6: the NUL falls in the padding
        // and the payload would start at 12, past the field's end.
        {"payload offset past the field's length", &qvsd_reply_read, base + hexb("83 00 00 0a 00 04 'data' 00 00"),
         -1},
        {"a name running past the field's length", &qvsd_reply_read, base + hexb("83 00 00 08 00 04 'da'"), -1},
        // Unnamed, so its payload starts at 4; its name fills the field and
        // the NUL after it would be the byte after the reply.
        {"an unnamed field whose name's NUL lies past the reply", &qvsd_reply_open,
         cat({ERRNO_0, ERRSTR_EMPTY, "05 00 00 08 00 02 'fd'"}), -1},
        {"an errno field of 4 bytes, last in the reply", &qvsd_reply_none, cat({ERRSTR_EMPTY, "86 00 00 04"}), -1},
        {"a string field of 5 bytes", &qvsd_reply_none, cat({ERRNO_0, "84 00 00 05 00 00 00 00"}), -1},
        {"a child longer than what remains ends the walk", &qvsd_reply_read,
         base + hexb("83 00 01 00 00 04 'data' 00 00") + data, -1},
        {"a first child longer than the reply", &qvsd_reply_none,
         cat({"86 00 10 00 00 05 'errno' 00 00 00 00 00", ERRSTR_EMPTY}), -1},
        {"three bytes left over", &qvsd_reply_none, cat({ERRNO_0, ERRSTR_EMPTY, "83 00 00"}), 0},
        {"a zero-length child ends the walk", &qvsd_reply_none, cat({"00 00 00 00", ERRNO_0, ERRSTR_EMPTY}), -1},
        {"a child past what remains, after the wanted fields", &qvsd_reply_none,
         cat({ERRNO_0, ERRSTR_EMPTY, "83 00 01 00 00 04 'data' 00 00"}), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        exact_block b(c.children);
        blobmsg_field *r[QVSD_RULES_MAX];
        EXPECT_EQ(cli_blobmsg_parse(c.tab->rules, c.tab->count, r, b.p.get(), (int)b.n), c.ret);
    }
    // The field of the second case, alone: the check refuses it.
    exact_block f(hexb("83 00 00 0a 00 04 'data' 00 00"));
    EXPECT_FALSE(blobmsg_check_field((blobmsg_field *)f.p.get(), true));
    EXPECT_EQ(blobmsg_data_len((blobmsg_field *)f.p.get()), -2);
}

}  // namespace
