// The remote storage driver against the test storage server: the open and
// what it sets in the device record, reads and writes through the layer,
// packed blocks between two remote devices, the control codes, the errors
// of failed opens and closes, and a stop during a stalled read.
#include <atomic>
#include <thread>

#include "bd_test_util.h"
#include "log_capture.h"
#include "qvsd_server.h"

namespace {

constexpr uint32_t RD = OS_FILE_RDONLY;
constexpr uint32_t RW_NEW = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;
const std::string KEY_HEX(64, 'a');

// A server over a fresh root (root/srv) with a request log.
struct remote : bd_tmpdir {
    std::unique_ptr<qvsd_server> srv;
    explicit remote(std::vector<std::string> args = {})
    {
        std::filesystem::create_directories(path("srv"));
        std::vector<std::string> all = {"--root", path("srv"), "--log", path("req.log")};
        all.insert(all.end(), args.begin(), args.end());
        srv = std::make_unique<qvsd_server>(all);
        EXPECT_TRUE(srv->ok()) << srv->error();
    }
    std::string url(const std::string &p, const std::string &query = "") const
    {
        return "qvp://127.0.0.1:" + std::to_string(srv->port()) + p + query;
    }
    std::string log() const { return qv_tmpdir::get("req.log"); }
    size_t requests(int cmd) const
    {
        std::string l = log(), key = " cmd=" + std::to_string(cmd) + " ";
        size_t n = 0;
        for (size_t at = 0; (at = l.find(key, at)) != std::string::npos; at++) n++;
        return n;
    }
};

struct dbg_level {
    dbg_level() { log2_set_level(nullptr, LOG2_DBG); }
};

}  // namespace

using BdQvsd = bd_test;

// The open takes size and sector size from the server's block information
// (a sector size the URL names wins), and the client keeps the position.
TEST_F(BdQvsd, OpenSetsSizeAndSector)
{
    remote r({"--sector", "4096"});
    ASSERT_TRUE(r.put("srv/a.img", bd_pattern(10000)));
    std::string msg;
    auto dev = bd_test_open(r.url("/a.img"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_EQ(dev->drv->id, BD_DRV_QVSD);
    EXPECT_STREQ(dev->drv->name, "qvsd");
    EXPECT_EQ(dev->sector, 4096u);
    EXPECT_EQ(dev->size, 10000);
    EXPECT_EQ(dev->keeps_position, 1);
    bd_dev_info info{};
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_FILE);
    EXPECT_EQ(info.size, 10000);
    EXPECT_STREQ(info.info, "qvsd_test_server file");
    auto named = bd_test_open(r.url("/a.img", "?sector_size=512"), RD, &msg);
    ASSERT_TRUE(named) << msg;
    EXPECT_EQ(named->sector, 512u);
    // The size tracking flag goes with every open request.
    EXPECT_NE(r.log().find("mode=" + std::to_string(RD | OS_FILE_TRACK)), std::string::npos) << r.log();
}

// A sector size other than 512, 1024, 2048 or 4096 fails the open.
TEST_F(BdQvsd, OddSectorSizeFailsTheOpen)
{
    for (const char *sector : {"0", "1000", "8192"}) {
        SCOPED_TRACE(sector);
        remote r({"--sector", sector});
        ASSERT_TRUE(r.put("srv/a.img", bd_pattern(1000)));
        std::string msg;
        EXPECT_FALSE(bd_test_open(r.url("/a.img"), RD, &msg));
        EXPECT_EQ(msg, std::string("the server's sector size ") + sector + " is not 512, 1024, 2048 or 4096");
    }
}

// Reads and writes at offsets and at the current position, against the
// bytes in the server's file.
TEST_F(BdQvsd, ReadsAndWrites)
{
    remote r;
    const bytes data = bd_pattern(300000, 2);
    ASSERT_TRUE(r.put("srv/in.img", data));
    std::string msg;
    auto in = bd_test_open(r.url("/in.img"), RD, &msg);
    ASSERT_TRUE(in) << msg;
    auto out = bd_test_open(r.url("/sub/out.img"), RW_NEW, &msg);
    ASSERT_TRUE(out) << msg;
    bytes got;
    ASSERT_EQ(bd_read_vec(in.get(), &got, 1000, 123456), 1000);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 123456));
    ASSERT_EQ(bd_read_vec(in.get(), &got, 1000, 299500), 500);
    ASSERT_EQ(bd_read_vec(in.get(), &got, 10, 300000), 0);
    ASSERT_EQ(bd_set_offset(in.get(), 7), 0);
    ASSERT_EQ(bd_read_vec(in.get(), &got, 5, -1), 5);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 7));
    bytes all = data;
    ASSERT_EQ(bd_pwrite(out.get(), all.data(), 200000, 0), 200000);
    ASSERT_EQ(bd_pwrite(out.get(), all.data() + 200000, 100000, 200000), 100000);
    EXPECT_EQ(bd_size(out.get()), 300000);
    ASSERT_EQ(bd_sync(out.get()), 0);
    EXPECT_EQ(r.get("srv/sub/out.img"), data);
}

// Two remote devices on lz4 agree on packed transport and move a block
// still packed; "none" on one side keeps it off.
TEST_F(BdQvsd, PackedBlocksBetweenTwoServers)
{
    remote r;
    bytes data = bd_pattern(65536, 3);
    data.resize(2 * 65536, 'q');
    ASSERT_TRUE(r.put("srv/in.img", data));
    std::string msg;
    auto in = bd_test_open(r.url("/in.img"), RD, &msg);
    auto out = bd_test_open(r.url("/out.img"), RW_NEW, &msg);
    ASSERT_TRUE(in && out) << msg;
    EXPECT_EQ(bd_get_pack_cap(in.get()), 1);
    bd_pack_agree agree{0, 512, 65536};
    ASSERT_EQ(bd_set_best_pack_mode(in.get(), out.get(), &agree), 0);
    ASSERT_EQ(agree.on, 1);
    bytes buf(2 * 65536);
    for (int64_t off : {int64_t{0}, int64_t{65536}}) {
        int64_t plen = 0;
        // The engine gives a packed read its whole staging buffer.
        ASSERT_EQ(bd_preadz(in.get(), buf.data(), (int64_t)buf.size(), &plen, off), 65536);
        ASSERT_GT(plen, 0);
        ASSERT_EQ(bd_pwritez(out.get(), buf.data(), 65536, plen, off), 65536);
    }
    EXPECT_EQ(r.get("srv/out.img"), data);
    EXPECT_NE(r.log().find("cmd=29 fd=1 len=65536 offset=65536"), std::string::npos) << r.log();

    auto plain = bd_test_open(r.url("/in.img", "?pack=none"), RD, &msg);
    ASSERT_TRUE(plain) << msg;
    EXPECT_EQ(bd_get_pack_cap(plain.get()), 0);
    ASSERT_EQ(bd_set_best_pack_mode(plain.get(), out.get(), &agree), 0);
    EXPECT_EQ(agree.on, 0);
}

// The control codes the driver serves, each checked where it shows (the
// request log, the server's file, the answer); every other code fails with
// -37 and the driver's line.
TEST_F(BdQvsd, ControlCodes)
{
    remote r({"--ver", "1.8.2"});
    ASSERT_TRUE(r.put("srv/a.img", bd_pattern(10000)));
    std::string msg;
    auto dev = bd_test_open(r.url("/a.img"), OS_FILE_RDWR, &msg);
    ASSERT_TRUE(dev) << msg;
    const bd_drv *drv = dev->drv;
    auto call = [&](int code, void *arg, int64_t len) { return drv->bdrv_ioctl(dev.get(), dev->handle, code, arg, len); };

    EXPECT_EQ(call(BLOCK_SYNC, nullptr, 0), 0);
    EXPECT_EQ(r.requests(14), 1u);
    int64_t off = 4000;
    EXPECT_EQ(call(BLOCK_SEEK, &off, sizeof off), 0);
    EXPECT_NE(r.log().find("cmd=15 fd=1 offset=4000 mode=0"), std::string::npos);
    int64_t len = 6000;
    EXPECT_EQ(call(BLOCK_TRUNCATE, &len, sizeof len), 0);
    EXPECT_EQ(r.size("srv/a.img"), 6000);
    EXPECT_EQ(call(BLOCK_FINISH, nullptr, 0), 0);
    int32_t v = -1;
    EXPECT_EQ(call(BLOCK_GET_PACK_CAP, &v, sizeof v), 0);
    EXPECT_EQ(v, 1);
    v = -1;
    EXPECT_EQ(call(BLOCK_IS_FILE, &v, sizeof v), 0);
    EXPECT_EQ(v, 1);
    bd_pos_info pos{};
    EXPECT_EQ(call(BLOCK_GET_POS_INFO, &pos, sizeof pos), 0);
    EXPECT_EQ(pos.type, BD_KIND_FILE);
    EXPECT_EQ(pos.len, 6000);
    EXPECT_EQ(pos.offset, 4000);
    EXPECT_STREQ(pos.info, "qvsd_test_server file");

    uint8_t arg[sizeof(bd_hash_param)] = {};
    const int unknown[] = {BLOCK_GET_OFFSET, BLOCK_GET_SECTOR_SIZE, BLOCK_GET_SIZE_TYPE, BLOCK_GET_PACK_PARAM,
                           BLOCK_SET_PACK_PARAM, BLOCK_GET_VOLUME, BLOCK_GET_INFO, BLOCK_GET_ERROR,
                           BLOCK_GET_URL, BLOCK_GET_CACHE_NAME, BLOCK_GET_CACHE_NAME + 1};
    for (int code : unknown) {
        SCOPED_TRACE(code);
        log_capture cap;
        dev->err = pl_err{};
        EXPECT_EQ(call(code, arg, sizeof arg), -1);
        EXPECT_EQ(dev->err.code, -37);
        EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.");
        EXPECT_TRUE(cap.contains("invliad cmd_code=" + std::to_string(code))) << cap.text();
    }
}

// The offload codes through the layer reach the server with the request
// texts of the hashing framework, and their answers come back: the digest
// equals that of a local device of the same bytes, the fill lands in the
// server's file, a chain read brings the bytes asked for.
TEST_F(BdQvsd, OffloadCodesReachTheServer)
{
    remote r({"--ver", "1.8.2"});
    const bytes data = bd_pattern(70000, 5);
    ASSERT_TRUE(r.put("srv/a.img", data));
    ASSERT_TRUE(r.put("local.img", data));
    std::string msg;
    auto dev = bd_test_open(r.url("/a.img"), OS_FILE_RDWR, &msg);
    auto local = bd_test_open(r.path("local.img"), RD, &msg);
    ASSERT_TRUE(dev && local) << msg;

    bd_hash_param hp{};
    hp.hash_mode = FILE_HASH_MD5 | FILE_HASH_PSHA1;
    hp.bs = 4096;
    hp.bs_count = 32;
    bd_hash_param lp = hp;
    ASSERT_EQ(bd_hash_init(dev.get(), &hp), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_hash_init(local.get(), &lp), 0) << bd_get_errstr(local.get());
    EXPECT_NE(r.log().find("cmd=10103 data=<12> olen=0 text=1\\x099\\x094096\\x090\\x09\n"), std::string::npos)
        << r.log();
    for (int64_t at = 0; at < 70000; at += 65536) {
        int64_t n = std::min<int64_t>(65536, 70000 - at);
        ASSERT_EQ(bd_hash_cal(dev.get(), at, n, hp.text, sizeof hp.text, nullptr), 0) << bd_get_errstr(dev.get());
        ASSERT_EQ(bd_hash_cal(local.get(), at, n, lp.text, sizeof lp.text, nullptr), 0);
        EXPECT_STREQ(hp.text, lp.text);
    }
    EXPECT_NE(r.log().find("text=65536\\x094464\n"), std::string::npos) << r.log();
    uint8_t got[16], want[16];
    ASSERT_EQ(bd_hash_get(dev.get(), FILE_HASH_MD5, got, sizeof got), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_hash_get(local.get(), FILE_HASH_MD5, want, sizeof want), 0);
    EXPECT_EQ(memcmp(got, want, 16), 0);
    char rec[4096], lrec[4096];
    ASSERT_EQ(bd_hash_bs_get(dev.get(), rec, sizeof rec), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_hash_bs_get(local.get(), lrec, sizeof lrec), 0);
    EXPECT_STREQ(rec, lrec);
    uint64_t algos = 0;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_HASH_ALGO, &algos, sizeof algos), 0);
    EXPECT_EQ(algos, 0xfffu);

    bd_count_param cp{};
    cp.bs = 65536;
    ASSERT_EQ(bd_count_init(dev.get(), &cp), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_count_cal(dev.get(), 0, 65536, cp.text, sizeof cp.text, nullptr), 0) << bd_get_errstr(dev.get());
    uint64_t counts[256];
    ASSERT_EQ(file_bcount_parse_ctx(cp.text, counts), 256);
    uint64_t want_counts[256] = {};
    for (size_t i = 0; i < 65536; i++) want_counts[data[i]]++;
    EXPECT_EQ(memcmp(counts, want_counts, sizeof counts), 0);

    ASSERT_EQ(bd_pwritex_init(dev.get(), 0x5a, 4096), 0) << bd_get_errstr(dev.get());
    EXPECT_EQ(bd_pwritex(dev.get(), 0x5a, 10000, 1000), 10000) << bd_get_errstr(dev.get());
    bytes after = r.get("srv/a.img");
    bytes expect = data;
    std::fill(expect.begin() + 1000, expect.begin() + 11000, 0x5a);
    EXPECT_EQ(after, expect);

    // One entry {offset 100 from base 20000, 50 bytes}.
    bytes req(16, 0);
    req[0] = 0x20, req[1] = 0x4e;  // 20000
    req[8] = 100;
    req[12] = 50;
    bytes reply(1024);
    ASSERT_EQ(bd_chain_pread(dev.get(), req.data(), (int64_t)req.size(), reply.data(), (int64_t)reply.size()), 54)
        << bd_get_errstr(dev.get());
    EXPECT_EQ(reply[0], 50);
    EXPECT_TRUE(std::equal(reply.begin() + 4, reply.begin() + 54, expect.begin() + 20100));
    EXPECT_NE(r.log().find("chain=20000:100+50"), std::string::npos) << r.log();
}

// Chain support is the server's version: 1.8.2 takes chain requests,
// 1.8.1 does not.
TEST_F(BdQvsd, ChainSupportFollowsTheVersion)
{
    for (auto [ver, want] : {std::pair<const char *, int>{"1.8.2", 1}, {"1.8.1", 0}}) {
        SCOPED_TRACE(ver);
        remote r({"--ver", ver});
        ASSERT_TRUE(r.put("srv/a.img", bd_pattern(1000)));
        std::string msg;
        auto dev = bd_test_open(r.url("/a.img"), RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(bd_is_file(dev.get()), want);
    }
}

// A fill through a window lands at the window's start: the layer adds the
// volume start to the offset the server gets, and the fill stops at the
// window's end (here a stand-in with the remote id records what its
// driver is handed). A fill at the end fails.
TEST_F(BdQvsd, FillOffsetsThroughAWindow)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_QVSD, "qvsd", "fakeq://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    std::string msg;
    auto dev = bd_test_open("fakeq://h/x?sector_off=2", OS_FILE_RDWR, &msg);
    ASSERT_TRUE(dev) << msg;
    ASSERT_EQ(dev->vol_start, 1024);
    int64_t size = dev->vol_size;
    ASSERT_GT(size, 4096);
    fake.fill_counts = true;
    EXPECT_EQ(bd_pwritex(dev.get(), 0, 4096, 0), 4096);
    EXPECT_EQ(fake.fill.offset, 1024);
    EXPECT_EQ(fake.fill.len, 4096);
    EXPECT_EQ(bd_pwritex(dev.get(), 0, 4096, size - 100), 100);
    EXPECT_EQ(fake.fill.offset, 1024 + size - 100);
    EXPECT_EQ(fake.fill.len, 100);
    EXPECT_EQ(bd_pwritex(dev.get(), 0, 4096, size), -1);
    EXPECT_EQ(fake.fills, 2);
}

// A remote device with a window or a cipher never takes chain requests,
// whatever its driver would answer (here a stand-in with the remote id).
TEST_F(BdQvsd, NoChainRequestsThroughAWindowOrACipher)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_QVSD, "qvsd", "fakeq://");
    ASSERT_EQ(bd_register(&fake.drv), 0);
    struct row {
        std::string query;
        int is_file;
    } rows[] = {{"", 1}, {"?sector_off=1", 0}, {"?alg=aes&key=" + KEY_HEX, 0}};
    for (const row &w : rows) {
        SCOPED_TRACE(w.query);
        std::string msg;
        auto dev = bd_test_open("fakeq://h/x" + w.query, RD, &msg);
        ASSERT_TRUE(dev) << msg;
        EXPECT_EQ(bd_is_file(dev.get()), w.is_file);
    }
}

// A failed open carries the server's reason, never "Success.": a missing
// file, a refused block information, a closed connection.
TEST_F(BdQvsd, FailedOpensKeepTheReason)
{
    remote r({"--fault", "cmd=19,nth=1,action=errno:-250:no block information"});
    ASSERT_TRUE(r.put("srv/a.img", bd_pattern(100)));
    std::string msg;
    int code = 0;
    EXPECT_FALSE(bd_test_open(r.url("/missing.img"), RD, &msg, &code));
    EXPECT_EQ(code, -102);
    EXPECT_NE(msg, "Success.");
    EXPECT_FALSE(msg.empty());
    EXPECT_FALSE(bd_test_open(r.url("/a.img"), RD, &msg, &code));
    EXPECT_EQ(code, -250);
    EXPECT_EQ(msg, "no block information");
    // The file was closed again, and the connection said goodbye.
    EXPECT_EQ(r.requests(11), 1u);
    auto ok = bd_test_open(r.url("/a.img"), RD, &msg);
    EXPECT_TRUE(ok) << msg;
}

// The position a server reports is its word: one before the window's
// start (here 0 where the window starts at 4096) is an error of the
// position query, and the process goes on.
TEST_F(BdQvsd, PositionBeforeTheWindowIsAnError)
{
    remote r({"--fault", "cmd=19,nth=2,times=100,action=pos:0"});
    bytes all = bd_pattern(10000);
    ASSERT_TRUE(r.put("srv/a.img", all));
    std::string msg;
    auto dev = bd_test_open(r.url("/a.img", "?sector_off=8"), RD, &msg);
    ASSERT_TRUE(dev) << msg;
    ASSERT_EQ(dev->vol_start, 4096);
    bd_dev_info info{};
    EXPECT_EQ(bd_info(dev.get(), &info), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -466);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "the server's position 0 lies before the window's start 4096");
    // Reads at offsets do not depend on it.
    bytes b(100);
    ASSERT_EQ(bd_pread(dev.get(), b.data(), 100, 0), 100);
    EXPECT_EQ(b, bytes(all.begin() + 4096, all.begin() + 4196));
}

// A server that refuses the close fails it (the writes may be lost); a
// link already broken closes with 0, since the retry writes again.
TEST_F(BdQvsd, CloseFailsOnlyWhenTheServerRefuses)
{
    remote r({"--fault", "cmd=11,nth=1,action=errno:-152:disk full"});
    pl_err err{};
    bd_dev *dev = bd_open2s(r.url("/a.img").c_str(), RW_NEW, nullptr, &err);
    ASSERT_TRUE(dev) << pl_err_msg(&err);
    bytes b = bd_pattern(100);
    ASSERT_EQ(bd_pwrite(dev, b.data(), 100, 0), 100);
    EXPECT_EQ(bd_close(dev), -1);

    dev = bd_open2s(r.url("/b.img", "?read_timeout=1").c_str(), RW_NEW, nullptr, &err);
    ASSERT_TRUE(dev) << pl_err_msg(&err);
    r.srv->kill_hard();
    EXPECT_EQ(bd_pwrite(dev, b.data(), 100, 0), -1);
    EXPECT_EQ(bd_close(dev), 0);
}

// A stop word set during a stalled read ends it as stopped, long before
// the read time-out.
TEST_F(BdQvsd, StopEndsAStalledRead)
{
    remote r({"--fault", "cmd=29,nth=1,action=stall:60000"});
    ASSERT_TRUE(r.put("srv/a.img", bd_pattern(100000)));
    net_abort_ops stop{};
    pl_err err{};
    bd_dev_ptr dev(bd_open2s(r.url("/a.img", "?read_timeout=60").c_str(), RD, &stop, &err));
    ASSERT_TRUE(dev) << pl_err_msg(&err);
    std::thread t([&] {
        os_msleep(300);
        stop.stop.store(1);
    });
    bytes got;
    EXPECT_EQ(bd_read_vec(dev.get(), &got, 1000, 0), -1);
    t.join();
    EXPECT_EQ(bd_get_errno(dev.get()), -14) << bd_get_errstr(dev.get());
}

// A remote device with a cipher hashes, counts and fills here, through its
// own reads and encrypting writes: no offload code reaches its driver, the
// fill reads back as the fill byte through the cipher, and every digest
// mode is offered (a stand-in with the remote id).
TEST_F(BdQvsd, CipheredDeviceWorksLocally)
{
    bd_registry_guard reg;
    fake_drv fake(BD_DRV_QVSD, "qvsd", "fakeq://");
    fake.size = 65536;
    ASSERT_EQ(bd_register(&fake.drv), 0);
    std::string msg;
    auto dev = bd_test_open("fakeq://h/x?alg=aes&key=" + KEY_HEX, OS_FILE_RDWR, &msg);
    ASSERT_TRUE(dev) << msg;
    fake.codes.clear();
    ASSERT_EQ(bd_pwritex_init(dev.get(), 0x3c, 4096), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_pwritex(dev.get(), 0x3c, 65536, 0), 65536) << bd_get_errstr(dev.get());
    EXPECT_EQ(fake.fills, 0);
    EXPECT_FALSE(fake.write_offs.empty());
    EXPECT_NE(fake.data[4096], 0x3c);  // stored as ciphertext
    bytes back;
    ASSERT_EQ(bd_read_vec(dev.get(), &back, 65536, 0), 65536);
    EXPECT_EQ(back, bytes(65536, 0x3c));

    bd_hash_param hp{};
    hp.hash_mode = FILE_HASH_SHA256;
    hp.bs = 4096;
    hp.bs_count = 16;
    ASSERT_EQ(bd_hash_init(dev.get(), &hp), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_hash_cal(dev.get(), 0, 65536, hp.text, sizeof hp.text, nullptr), 0) << bd_get_errstr(dev.get());
    uint8_t d[32];
    ASSERT_EQ(bd_hash_get(dev.get(), FILE_HASH_SHA256, d, sizeof d), 0) << bd_get_errstr(dev.get());
    bd_count_param cp{};
    cp.bs = 65536;
    ASSERT_EQ(bd_count_init(dev.get(), &cp), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_count_cal(dev.get(), 0, 65536, cp.text, sizeof cp.text, nullptr), 0) << bd_get_errstr(dev.get());
    uint64_t counts[256];
    ASSERT_EQ(file_bcount_parse_ctx(cp.text, counts), 256);
    EXPECT_EQ(counts[0x3c], 65536u);
    uint64_t algos = 0;
    ASSERT_EQ(bd_ioctl(dev.get(), BLOCK_GET_HASH_ALGO, &algos, sizeof algos), 0);
    EXPECT_EQ(algos, BD_HASH_ALGO_ALL);
    EXPECT_EQ(bd_is_file(dev.get()), 0);
    for (int code : fake.codes) EXPECT_TRUE(code == BLOCK_GET_POS_INFO || code == BLOCK_SEEK) << code;
}
