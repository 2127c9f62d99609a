// The request builder: name parts, growth of the buffer, reserved fields
// cut to their length, and lengths that no frame can carry.
#include <gtest/gtest.h>

#include "sd_test_util.h"

namespace {

TEST(SdBuild, NamePartPutsThePayloadAtItsOffset)
{
    const struct {
        const char *name;
        uint32_t offset;
        const char *field;  // a binary field with the payload "Z"
    } cases[] = {
        {"", 8, "83 00 00 09 00 00 00 00 'Z' 00 00 00"},
        {"a", 8, "83 00 00 09 00 01 'a' 00 'Z' 00 00 00"},
        {"ab", 12, "83 00 00 0d 00 02 'ab' 00 00 00 00 'Z' 00 00 00"},
        {"abc", 12, "83 00 00 0d 00 03 'abc' 00 00 00 'Z' 00 00 00"},
        {"abcde", 12, "83 00 00 0d 00 05 'abcde' 00 'Z' 00 00 00"},
        {"abcdef", 16, "83 00 00 11 00 06 'abcdef' 00 00 00 00 'Z' 00 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        blobmsg_buf b{};
        ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
        void *data = nullptr;
        blobmsg_field *f = blobmsg_new_field(&b, BLOBMSG_TYPE_BINARY, c.name, 1, &data);
        ASSERT_NE(f, nullptr);
        *(char *)data = 'Z';
        EXPECT_EQ((uint8_t *)data - (uint8_t *)f, (ptrdiff_t)c.offset);
        EXPECT_EQ(blobmsg_hdr_len((uint32_t)strlen(c.name)), c.offset);
        EXPECT_EQ(blobmsg_field_data(f), data);
        EXPECT_EQ(blobmsg_data_len(f), 1);
        std::string want = hexb(c.field);
        EXPECT_EQ(to_hex(std::string((char *)f, want.size())), to_hex(want));
        EXPECT_EQ(blobmsg_buf_len(&b), (int)(4 + want.size()));
        EXPECT_TRUE(blobmsg_check_field(f, c.name[0] != 0));
        blobmsg_buf_free(&b);
    }
    // A NULL name is the empty name.
    blobmsg_buf b{};
    ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, nullptr, "Z", 1), 0);
    EXPECT_EQ(to_hex(std::string((char *)b.buf + 4, 12)), to_hex(hexb("83 00 00 09 00 00 00 00 'Z' 00 00 00")));
    blobmsg_buf_free(&b);
}

TEST(SdBuild, GrowsInWholeBlocksPlusOne)
{
    blobmsg_buf b{};
    ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    EXPECT_EQ(b.buflen, 256);  // shortfall 4: 0 x 256 + 256
    // Payload sizes and the capacity after each add; a field ends at its
    // offset + 4 + name part (8 for "data") + payload.
    const struct {
        int payload;
        int cap;
    } steps[] = {
        {236, 256},    // 4 + 4 + 8 + 236 = 252 fits
        {1000, 1280},  // ends at 252 + 1012 = 1264: shortfall 1008 -> 3 x 256 + 256
        {4, 1280},     // 1280 exactly
        {1, 1536},     // shortfall 13 -> 256
        {600, 2048},   // ends at 1296 + 612 = 1908: shortfall 372 -> 256 + 256
    };
    int end = 4;
    for (const auto &s : steps) {
        SCOPED_TRACE(s.payload);
        std::string payload((size_t)s.payload, 'x');
        ASSERT_EQ(blobmsg_add_field(&b, BLOBMSG_TYPE_BINARY, "data", payload.data(), s.payload), 0);
        end += (int)blobmsg_pad((uint32_t)(12 + s.payload));
        EXPECT_EQ(blobmsg_buf_len(&b), end);
        EXPECT_EQ(b.buflen, s.cap);
    }
    blobmsg_buf_free(&b);
}

// Counts the allocator's calls while it lives.
struct alloc_counter {
    static inline int calls = 0;
    static inline bool fail = false;
    os_alloc_ops saved = g_os_alloc_ops;
    alloc_counter()
    {
        calls = 0;
        fail = false;
        g_os_alloc_ops.malloc = [](size_t n) -> void * {
            calls++;
            return fail ? nullptr : malloc(n);
        };
        g_os_alloc_ops.realloc = [](void *p, size_t n) -> void * {
            calls++;
            return fail ? nullptr : realloc(p, n);
        };
    }
    ~alloc_counter() { g_os_alloc_ops = saved; }
};

TEST(SdBuild, NoAllocationPerRequestOnceGrown)
{
    mem_cli m;
    auto request = [&](int len) {
        ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
        blobmsg_add_u64(&m.cli.req, "fd", 1);
        blobmsg_add_u32(&m.cli.req, "len", (uint32_t)len);
        void *data = nullptr;
        blobmsg_field *f = blobmsg_reserve_data(&m.cli.req, "data", len, &data);
        ASSERT_NE(f, nullptr);
        memset(data, 7, (size_t)len);
        ASSERT_EQ(blobmsg_set_field_len(&m.cli.req, f, len / 2), 0);
    };
    request(100000);
    int cap = m.cli.req.buflen;
    {
        alloc_counter count;
        for (int len : {100000, 50, 99000, 0}) request(len);
        EXPECT_EQ(count.calls, 0);
    }
    EXPECT_EQ(m.cli.req.buflen, cap);
}

TEST(SdBuild, ReservedFieldIsCutAndTheRootFollows)
{
    blobmsg_buf b{};
    ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_u32(&b, "len", 5), 0);
    void *data = nullptr;
    blobmsg_field *f = blobmsg_reserve_data(&b, "data", 100, &data);
    ASSERT_NE(f, nullptr);
    memset(data, 0xee, 100);
    EXPECT_EQ(blobmsg_buf_len(&b), 4 + 16 + 112);
    ASSERT_EQ(blobmsg_set_field_len(&b, f, 5), 0);
    // 12 + 5 = 17 bytes, padded to 20 with zeros where the payload was.
    EXPECT_EQ(to_hex(std::string((char *)f, 20)),
              to_hex(hexb("83 00 00 11 00 04 'data' 00 00 ee ee ee ee ee 00 00 00")));
    EXPECT_EQ(to_hex(std::string((char *)b.buf, 4)), "02 00 00 28");  // 4 + 16 + 20
    EXPECT_TRUE(blobmsg_check_field(f, true));
    // Cut to nothing, then refused: more than the field has, or a field
    // that is not the last one.
    ASSERT_EQ(blobmsg_set_field_len(&b, f, 0), 0);
    EXPECT_EQ(blobmsg_buf_len(&b), 4 + 16 + 12);
    EXPECT_EQ(blobmsg_set_field_len(&b, f, 1), -1);
    auto *first = (blobmsg_field *)(b.buf + 4);
    EXPECT_EQ(blobmsg_set_field_len(&b, first, 0), -1);
    EXPECT_EQ(blobmsg_buf_len(&b), 4 + 16 + 12);
    blobmsg_buf_free(&b);
}

TEST(SdBuild, GrowFailureIsAMemoryError)
{
    blobmsg_buf b{};
    ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
    ASSERT_EQ(blobmsg_add_u64(&b, "fd", 1), 0);
    {
        alloc_counter count;
        count.fail = true;
        void *data = nullptr;
        EXPECT_EQ(blobmsg_reserve_data(&b, "data", 4096, &data), nullptr);
    }
    EXPECT_EQ(b.err, -8);
    EXPECT_EQ(qvsd_build_status(&b), QVSD_MEM_ERR);
    EXPECT_EQ(blobmsg_buf_len(&b), 24);  // nothing added
    // A command over that buffer sends nothing and answers 5.
    mem_cli m;
    std::swap(m.cli.req, b);
    blobmsg_field *r[QVSD_RULES_MAX];
    EXPECT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_WRITE, &qvsd_reply_write, r), QVSD_MEM_ERR);
    EXPECT_EQ(m.sent(), "");
    blobmsg_buf_free(&b);
}

// A header word has 24 bits of length: a message of 2^24 bytes or more is
// never built and never sent.
TEST(SdBuild, FrameLimitIsNeverWrapped)
{
    const int fits = 0xFFFFF8 - 12;  // root 4 + padded (12 + payload) = 0xFFFFFC
    {
        blobmsg_buf b{};
        ASSERT_EQ(blobmsg_buf_init(&b, BLOBMSG_TYPE_TABLE), 0);
        void *data = nullptr;
        ASSERT_NE(blobmsg_reserve_data(&b, "data", fits, &data), nullptr);
        EXPECT_EQ(blobmsg_buf_len(&b), 0xFFFFFC);
        EXPECT_EQ(b.err, 0);
        // One more byte, in the same field or as another one, is refused.
        EXPECT_EQ(blobmsg_add_u32(&b, "x", 1), -1);
        EXPECT_EQ(b.err, BLOBMSG_TOO_LONG_CODE);
        EXPECT_EQ(blobmsg_buf_len(&b), 0xFFFFFC);
        blobmsg_buf_free(&b);
    }
    for (int payload : {fits + 1, 0x1000000, 0x7FFFFF00}) {
        SCOPED_TRACE(payload);
        mem_cli m;
        ASSERT_EQ(blobmsg_buf_init(&m.cli.req, BLOBMSG_TYPE_TABLE), 0);
        ASSERT_EQ(blobmsg_add_u64(&m.cli.req, "fd", 1), 0);
        void *data = nullptr;
        EXPECT_EQ(blobmsg_reserve_data(&m.cli.req, "data", payload, &data), nullptr);
        EXPECT_EQ(m.cli.req.err, BLOBMSG_TOO_LONG_CODE);
        EXPECT_EQ(qvsd_build_status(&m.cli.req), QVSD_MSG_TOO_LONG);
        EXPECT_STREQ(qvsd_status_str(QVSD_MSG_TOO_LONG), "message too long");
        EXPECT_STREQ(verr2str(m.cli.req.err), "Message too long.");
        EXPECT_EQ(blobmsg_buf_len(&m.cli.req), 24);
        EXPECT_LT(m.cli.req.buflen, 4096);  // nothing was allocated for it
        // The request without its data is not sent either.
        blobmsg_field *r[QVSD_RULES_MAX];
        EXPECT_EQ(qvsd_cli_call(&m.cli, QVSD_CMD_WRITE, &qvsd_reply_write, r), QVSD_MSG_TOO_LONG);
        EXPECT_EQ(m.sent(), "");
    }
    // A length no frame can carry is not sent, however it was made.
    mem_cli m;
    std::string big(0x1000000, '\0');
    big[0] = 0x02;
    EXPECT_EQ(qvsd_send_request(&m.cli, QVSD_CMD_WRITE, big.data(), (int)big.size()), -1);
    EXPECT_EQ(m.sent(), "");
    EXPECT_EQ(qvsd_send_request(&m.cli, QVSD_CMD_WRITE, big.data(), 3), 0);
    EXPECT_EQ(m.sent(), "");
}

}  // namespace
