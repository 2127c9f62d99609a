// The test server speaks the frames byte for byte: golden requests, laid
// out by hand, go over a plain socket one command after the other, and
// the replies are compared with golden replies (or their fields checked
// where the bytes depend on the machine).
#include <gtest/gtest.h>

#include "srv_test_util.h"

namespace {

// Runs one server through a single session in which each step depends on the state left by earlier
// ones: login, codec choice, open files, file position. A table of exchanges feeds one loop that
// sends the request, then either compares the whole reply or parses its fields and hands them to a
// check function. The environment class prepares the library once before the test starts. At the
// end the two files on disk are compared, so a command that answers correctly but writes wrongly
// still fails.
class pl_env2 : public ::testing::Environment {
public:
    void SetUp() override { pl_init(); }
};
// Registered during static initialisation, so pl_init() has run before the test body; googletest
// takes ownership of the object and deletes it.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new pl_env2);

// The two fields that open the golden replies. A field length counts its own 4-byte head but not
// the tail padding: errno is 4 + 8 (name length, name, NUL) + 4 = 0x10, while errno_str with empty
// text is 4 + 12 + 1 = 0x11 and takes 20 bytes on the wire. Together they take 36 bytes.
const std::string HEAD0 = "86 00 00 10 00 05 'errno' 00 00 00 00 00 84 00 00 11 00 09 'errno_str' 00 00 00 00 00";
const std::string FD0 = " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 00";
const std::string FD1 = " 85 00 00 14 00 02 'fd' 00 00 00 00 00 00 00 00 00 00 00 01";
const std::string LEN5 = " 86 00 00 10 00 03 'len' 00 00 00 00 00 00 05";
const std::string LEN3 = " 86 00 00 10 00 03 'len' 00 00 00 00 00 00 03";
const std::string FLAGS0 = " 86 00 00 10 00 05 'flags' 00 00 00 00 00";
// The root length counts its own 4 bytes: 4 + 36 = 0x28.
const std::string NONE_REPLY = "02 00 00 28 " + HEAD0;  // the command byte goes in front

struct exchange {
    const char *what;
    std::string request;
    std::string reply;  // the whole reply after "51 56 02"; "" to check fields instead
    // Needed only when reply is empty: supplies the rules that place the parsed fields in the
    // order check() indexes them.
    const qvsd_reply_table *tab;
    std::function<void(blobmsg_field **)> check;
};

TEST(SrvConform, EveryCommandByteForByte)
{
    srv_fixture f;
    ASSERT_TRUE(f.tmp.put("srv/a.bin", "hello world!"));
    int fd = lb_connect(f.srv->port());
    ASSERT_GE(fd, 0);

    // The order of the steps matters. Codec "none" comes before the first read so that data is
    // plain. The positioned read at 6 must leave the position at 0, or the next read would not
    // give "hello"; that read moves it to 5, which the seek by 0 reports. Closing fd 1 frees the
    // number, so the second open gets 1 again.
    const exchange steps[] = {
        {"login probe",
         "51 56 01 01 02 00 00 28 84 00 00 0e 00 04 75 73 65 72 00 00 3a 00 00 00 84 00 00 11 00 06 70 61 73 73 77"
         " 64 00 00 00 00 00 00 00 00",
         "01 02 00 00 3c " + HEAD0 + " 86 00 00 14 00 07 'os_type' 00 00 00 00 00 00 02", nullptr, nullptr},
        {"server information",
         "51 56 01 04 02 00 00 14 84 00 00 0d 00 05 70 61 72 61 6d 00 00 00 00 00",
         "04 02 00 00 50 " + HEAD0 + " 84 00 00 26 00 04 'info' 00 00 'ver=[1.8.2]' 0a 'plat=[linux]' 0a 00 00 00",
         nullptr, nullptr},
        {"session codec none",
         "51 56 01 14 02 00 00 4c" + FD0 + " 86 00 00 10 00 03 'cmd' 00 00 00 00 00 27 11" + LEN5 +
             " 83 00 00 11 00 04 'data' 00 00 'none' 00 00 00 00",
         "14 " + NONE_REPLY, nullptr, nullptr},
        {"open", "51 56 01 0a 02 00 00 2c 84 00 00 13 00 04 'path' 00 00 '/a.bin' 00 00"
                 " 85 00 00 14 00 04 'mode' 00 00 00 00 00 00 00 00 00 01",
         "0a 02 00 00 3c " + HEAD0 + FD1, nullptr, nullptr},
        {"positioned read", "51 56 01 1d 02 00 00 40" + FD1 + LEN5 +
                                " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 00 00 06",
         "1d 02 00 00 5c " + HEAD0 + LEN5 + FLAGS0 + " 83 00 00 11 00 04 'data' 00 00 'world' 00 00 00", nullptr,
         nullptr},
        {"read", "51 56 01 0c 02 00 00 28" + FD1 + LEN5,
         "0c 02 00 00 5c " + HEAD0 + LEN5 + FLAGS0 + " 83 00 00 11 00 04 'data' 00 00 'hello' 00 00 00", nullptr,
         nullptr},
        {"seek from the position", "51 56 01 0f 02 00 00 44" + FD1 +
                                       " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 00 00 00"
                                       " 85 00 00 14 00 04 'mode' 00 00 00 00 00 00 00 00 00 01",
         "0f 02 00 00 40 " + HEAD0 + " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 00 00 05", nullptr,
         nullptr},
        {"block information", "51 56 01 13 02 00 00 18" + FD1, "", &qvsd_reply_block_info,
         [](blobmsg_field **r) {
             // Indexes 0 and 1 are errno and errno_str, so a command's own fields start at 2.
             EXPECT_EQ(blobmsg_get_u32(r[2]), 2u);
             EXPECT_EQ(blobmsg_get_u64(r[3]), 12u);
             // Equals the position left by the 5-byte read and confirmed by the seek.
             EXPECT_EQ(blobmsg_get_u64(r[4]), 5u);
             EXPECT_EQ(blobmsg_get_u32(r[5]), 512u);
             // Differs between machines, which is why this step has no golden reply.
             EXPECT_STRNE(blobmsg_get_string(r[6]), "");
         }},
        {"close", "51 56 01 0b 02 00 00 18" + FD1, "0b " + NONE_REPLY, nullptr, nullptr},
        {"open to create, with a new folder",
         "51 56 01 0a 02 00 00 30 84 00 00 17 00 04 'path' 00 00 '/new/b.bin' 00 00"
         " 85 00 00 14 00 04 'mode' 00 00 00 00 00 00 00 00 00 0c",
         "0a 02 00 00 3c " + HEAD0 + FD1, nullptr, nullptr},
        {"write", "51 56 01 0d 02 00 00 48" + FD1 + FLAGS0 + LEN3 + " 83 00 00 0f 00 04 'data' 00 00 'xyz' 00",
         "0d 02 00 00 38 " + HEAD0 + LEN3, nullptr, nullptr},
        {"positioned write",
         "51 56 01 1e 02 00 00 60" + FD1 + FLAGS0 + LEN3 +
             " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 00 00 0a 83 00 00 0f 00 04 'data' 00 00 'abc' 00",
         "1e 02 00 00 38 " + HEAD0 + LEN3, nullptr, nullptr},
        {"set length", "51 56 01 10 02 00 00 2c" + FD1 + " 85 00 00 14 00 03 'len' 00 00 00 00 00 00 00 00 00 00 14",
         "10 " + NONE_REPLY, nullptr, nullptr},
        {"flush", "51 56 01 0e 02 00 00 18" + FD1, "0e " + NONE_REPLY, nullptr, nullptr},
        {"ping", "51 56 01 14 02 00 00 44" + FD0 + " 86 00 00 10 00 03 'cmd' 00 00 00 00 00 27 12" +
                     " 86 00 00 10 00 03 'len' 00 00 00 00 00 00 00 83 00 00 0c 00 04 'data' 00 00",
         "14 " + NONE_REPLY, nullptr, nullptr},
        {"fill write", "51 56 01 32 02 00 00 50" + FD1 + " 86 00 00 10 00 04 'mode' 00 00 00 00 00 41" + LEN3 +
                           " 85 00 00 18 00 06 'offset' 00 00 00 00 00 00 00 00 00 00 00 0e",
         "32 02 00 00 38 " + HEAD0 + LEN3, nullptr, nullptr},
        {"ioctl2: the hash modes offered",
         "51 56 01 08 02 00 00 44" + FD0 + " 86 00 00 10 00 03 'cmd' 00 00 00 00 00 27 7e" +
             " 83 00 00 0c 00 04 'data' 00 00 86 00 00 10 00 04 'olen' 00 00 00 00 01 00",
         "08 02 00 00 38 " + HEAD0 + " 83 00 00 10 00 04 'data' 00 00 'fff' 00", nullptr, nullptr},
        {"ioctl2 without its fields", "51 56 01 08 02 00 00 04", "", &qvsd_reply_ioctl2,
         [](blobmsg_field **r) { EXPECT_EQ((int32_t)blobmsg_get_u32(r[0]), -2); }},
    };
    for (const auto &s : steps) {
        SCOPED_TRACE(s.what);
        std::string got = raw_exchange(fd, hexb(s.request));
        // A closed connection yields fewer than 8 bytes, and the parse below starts at offset 8,
        // past the 4 leading bytes and the root's head.
        ASSERT_GE(got.size(), 8u);
        if (!s.reply.empty()) {
            // Compared as hex so that a mismatch prints readable bytes.
            EXPECT_EQ(to_hex(got), to_hex(hexb("51 56 02 " + s.reply)));
            continue;
        }
        blobmsg_field *r[QVSD_RULES_MAX];
        // A failed parse must end the test here, since r has no initial values and check() would
        // read it.
        ASSERT_EQ(cli_blobmsg_parse(s.tab->rules, s.tab->count, r, got.data() + 8, (int)got.size() - 8), 0);
        s.check(r);
    }
    // Quit has no reply: the server ends the connection.
    ASSERT_TRUE(lb_send_all(fd, hexb("51 56 01 02 02 00 00 04")));
    EXPECT_EQ(lb_recv_n(fd, 1), "");
    close(fd);
    // 20 bytes in all: "xyz" at 0, a gap of zeros at 3 to 9, "abc" at 10 to 12, a zero at 13, the
    // fill byte 0x41 at 14 to 16, and zeros up to the length 0x14 that was set before the fill.
    EXPECT_EQ(f.file("new/b.bin"), std::string("xyz\0\0\0\0\0\0\0abc\0AAA\0\0\0", 20));
    EXPECT_EQ(f.file("a.bin"), "hello world!");
}

}  // namespace
