// The file driver: the finishing cut and when it is left out, size
// tracking across writes and truncation, chain requests, and the position
// record.
#include <string>

#include "bd_test_util.h"

using BdFile = bd_test;

namespace {

constexpr uint32_t OUT_TRUNC = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;     // a plain copy
constexpr uint32_t OUT_NOTRUNC = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND;  // notrunc, resume

int finish(bd_dev *d)
{
    return static_cast<int>(bd_ioctl(d, BLOCK_FINISH, nullptr, 0));
}

}  // namespace

// Who may be cut at the highest end written by the finishing call.
TEST_F(BdFile, FinishCutsOnlyFilesThisOpenCreatedOrTruncated)
{
    struct row {
        const char *name;
        bool exists;
        uint32_t flags;
        int64_t after_finish;
        int64_t after_close;
    } rows[] = {
        {"truncated", true, OUT_TRUNC, 5000, 5000},
        {"created", false, OUT_TRUNC, 5000, 5000},
        {"created notrunc", false, OUT_NOTRUNC, 5000, 5000},
        {"existing notrunc", true, OUT_NOTRUNC, 20000, 20000},
        {"existing rw", true, OS_FILE_RDWR, 20000, 20000},
    };
    const bytes old = bd_pattern(20000, 1);
    const bytes w = bd_pattern(5000, 2);
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = std::string(r.name) + ".bin";
        if (r.exists) {
            ASSERT_TRUE(tmp.put(name, old));
        }
        auto dev = bd_test_open(tmp.path(name), r.flags);
        ASSERT_TRUE(dev);
        ASSERT_EQ(bd_pwrite(dev.get(), const_cast<uint8_t *>(w.data()), 5000, 0), 5000);
        EXPECT_EQ(finish(dev.get()), 0);
        EXPECT_EQ(tmp.size(name), r.after_finish);
        dev.reset();
        EXPECT_EQ(tmp.size(name), r.after_close);
        bytes want = w;
        if (r.after_close > 5000) want.insert(want.end(), old.begin() + 5000, old.end());
        EXPECT_EQ(tmp.get(name), want);
    }
}

// Size tracking follows every write, sequential ones too, and every
// truncation, so the cut lands where the data ends.
TEST_F(BdFile, HighestEndFollowsWritesAndTruncation)
{
    {
        auto dev = bd_test_open(tmp.path("seq.bin"), OUT_TRUNC);
        ASSERT_TRUE(dev);
        bytes a = bd_pattern(3000, 1);
        ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 3000, -1), 3000);
        ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 3000, -1), 3000);
        EXPECT_EQ(bd_size(dev.get()), 6000);
        EXPECT_EQ(finish(dev.get()), 0);
        EXPECT_EQ(tmp.size("seq.bin"), 6000);
    }
    EXPECT_EQ(tmp.size("seq.bin"), 6000);
    {
        auto dev = bd_test_open(tmp.path("cut.bin"), OUT_TRUNC);
        ASSERT_TRUE(dev);
        bytes a = bd_pattern(8192, 3);
        ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 8192, 0), 8192);
        ASSERT_EQ(bd_truncate(dev.get(), 2048), 0);
        EXPECT_EQ(finish(dev.get()), 0);
        EXPECT_EQ(tmp.size("cut.bin"), 2048);
        // Truncating upwards (a seek past the end) is kept by the cut.
        ASSERT_EQ(bd_truncate(dev.get(), 10000), 0);
        ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 100, 0), 100);
        EXPECT_EQ(finish(dev.get()), 0);
        EXPECT_EQ(tmp.size("cut.bin"), 10000);
    }
    EXPECT_EQ(tmp.size("cut.bin"), 10000);
}

// All-zero chunks of a fresh file are skipped, but the size still counts them.
TEST_F(BdFile, TrailingZerosOfAFreshFileKeepItsSize)
{
    bytes data = bd_pattern(4096, 4);
    data.resize(4096 + 200000, 0);
    {
        auto dev = bd_test_open(tmp.path("z.bin"), OUT_TRUNC);
        ASSERT_TRUE(dev);
        ASSERT_EQ(bd_pwrite(dev.get(), data.data(), static_cast<int64_t>(data.size()), 0),
                  static_cast<int64_t>(data.size()));
        EXPECT_EQ(bd_size(dev.get()), static_cast<int64_t>(data.size()));
        EXPECT_EQ(finish(dev.get()), 0);
    }
    EXPECT_EQ(tmp.get("z.bin"), data);
    // On an existing file opened without truncation, zeros overwrite data.
    ASSERT_TRUE(tmp.put("o.bin", bd_pattern(300000, 5)));
    {
        auto dev = bd_test_open(tmp.path("o.bin"), OUT_NOTRUNC);
        ASSERT_TRUE(dev);
        ASSERT_EQ(bd_pwrite(dev.get(), data.data(), static_cast<int64_t>(data.size()), 0),
                  static_cast<int64_t>(data.size()));
    }
    bytes got = tmp.get("o.bin");
    ASSERT_EQ(got.size(), 300000u);
    EXPECT_EQ(bytes(got.begin(), got.begin() + static_cast<long>(data.size())), data);
}

TEST_F(BdFile, TruncateCountsFromTheWindowStart)
{
    ASSERT_TRUE(tmp.put("t.bin", bd_pattern(65536)));
    auto dev = bd_test_open(tmp.path("t.bin") + "?sector_off=8", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_truncate(dev.get(), 1000), 0);
    EXPECT_EQ(tmp.size("t.bin"), 4096 + 1000);
    // Never past the window's end.
    ASSERT_EQ(bd_truncate(dev.get(), 1 << 20), 0);
    EXPECT_EQ(tmp.size("t.bin"), 65536);
    EXPECT_EQ(bd_truncate(dev.get(), -1), -1);
}

TEST_F(BdFile, PositionRecord)
{
    ASSERT_TRUE(tmp.put("i.bin", bd_pattern(10000)));
    auto dev = bd_test_open(tmp.path("i.bin"), OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_set_offset(dev.get(), 777), 0);
    bd_pos_info pos;
    ASSERT_EQ(bd_get_pos_info(dev.get(), &pos), 0);
    EXPECT_EQ(pos.type, OS_FILE_TYPE_FILE);
    EXPECT_EQ(pos.len, 10000);
    EXPECT_EQ(pos.offset, 777);
    EXPECT_EQ(pos.sector_bytes, 512);
    EXPECT_EQ(bd_sync(dev.get()), 0);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0);
}

TEST_F(BdFile, ReadOnlyFileRefusesWritesWithTheSystemReason)
{
    ASSERT_TRUE(tmp.put("r.bin", bd_pattern(4096)));
    auto dev = bd_test_open(tmp.path("r.bin"), OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    bytes w(512, 1);
    EXPECT_EQ(bd_pwrite(dev.get(), w.data(), 512, 0), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), os_verr_get(EBADF));
    EXPECT_STRNE(bd_get_errstr(dev.get()), "Success.");
    EXPECT_EQ(tmp.pread_at("r.bin", 0, 4096), bd_pattern(4096));
}

namespace {

void put_le(bytes &b, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

int32_t get_le32(const uint8_t *p)
{
    return static_cast<int32_t>(p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

TEST_F(BdFile, ChainRequestsAddTheWindowStart)
{
    const bytes data = bd_pattern(1 << 16);
    ASSERT_TRUE(tmp.put("c.bin", data));
    struct row {
        const char *query;
        int64_t start;
    } rows[] = {{"", 0}, {"?sector_off=16", 8192}};
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        auto dev = bd_test_open(tmp.path("c.bin") + r.query, OS_FILE_RDWR);
        ASSERT_TRUE(dev);
        // base 1000; entries (+0, 100) and (+5000, 300)
        bytes req;
        put_le(req, 1000, 8);
        put_le(req, 0, 4), put_le(req, 100, 4);
        put_le(req, 5000, 4), put_le(req, 300, 4);
        const bytes sent = req;
        bytes reply(4096);
        int64_t n = bd_chain_pread(dev.get(), req.data(), static_cast<int64_t>(req.size()), reply.data(),
                                   static_cast<int64_t>(reply.size()));
        ASSERT_EQ(n, 4 + 100 + 4 + 300) << bd_get_errstr(dev.get());
        EXPECT_EQ(req, sent);  // the caller's request is left as it was
        EXPECT_EQ(get_le32(reply.data()), 100);
        EXPECT_EQ(bytes(reply.begin() + 4, reply.begin() + 104), tmp.pread_at("c.bin", r.start + 1000, 100));
        EXPECT_EQ(get_le32(reply.data() + 104), 300);
        EXPECT_EQ(bytes(reply.begin() + 108, reply.begin() + 408), tmp.pread_at("c.bin", r.start + 6000, 300));

        bytes wreq;
        put_le(wreq, 2000, 8);
        put_le(wreq, 10, 4), put_le(wreq, 50, 4);
        bytes payload(50, 0xC3);
        wreq.insert(wreq.end(), payload.begin(), payload.end());
        n = bd_chain_pwrite(dev.get(), wreq.data(), static_cast<int64_t>(wreq.size()), reply.data(),
                            static_cast<int64_t>(reply.size()));
        ASSERT_EQ(n, 4) << bd_get_errstr(dev.get());
        EXPECT_EQ(get_le32(reply.data()), 50);
        EXPECT_EQ(tmp.pread_at("c.bin", r.start + 2010, 50), payload);
    }
}

TEST_F(BdFile, ChainRequestsStayInsideTheWindow)
{
    ASSERT_TRUE(tmp.put("c.bin", bd_pattern(1 << 16)));
    auto dev = bd_test_open(tmp.path("c.bin") + "?sector_off=64", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    const int64_t vsize = (1 << 16) - 64 * 512;
    bytes req;
    put_le(req, static_cast<uint64_t>(vsize - 50), 8);
    put_le(req, 0, 4), put_le(req, 100, 4);
    bytes reply(4096);
    EXPECT_EQ(bd_chain_pread(dev.get(), req.data(), static_cast<int64_t>(req.size()), reply.data(), 4096), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -2);
    bytes wreq;
    put_le(wreq, 0, 8);
    put_le(wreq, static_cast<uint64_t>(-10), 4), put_le(wreq, 20, 4);
    wreq.resize(wreq.size() + 20, 0xFF);
    EXPECT_EQ(bd_chain_pwrite(dev.get(), wreq.data(), static_cast<int64_t>(wreq.size()), reply.data(), 4096), -1);
    const bytes orig = bd_pattern(1 << 16);
    EXPECT_EQ(tmp.pread_at("c.bin", 64 * 512 - 10, 20), bytes(orig.begin() + 64 * 512 - 10, orig.begin() + 64 * 512 + 10));
}

TEST_F(BdFile, ChainRequestsAreRefusedOnOtherDrivers)
{
    auto dev = bd_test_open("dev://umem_disk?size=1M", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    bytes req;
    put_le(req, 0, 8);
    put_le(req, 0, 4), put_le(req, 10, 4);
    bytes reply(64);
    EXPECT_EQ(bd_chain_pread(dev.get(), req.data(), static_cast<int64_t>(req.size()), reply.data(), 64), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -37);
}
