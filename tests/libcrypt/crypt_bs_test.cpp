// The sector cipher object: names, keys, unaligned offsets and lengths,
// one call over the pool against 512-byte calls at their own
// offsets (one worker and one per processor, both cipher forms), the
// threshold between the calling thread and the pool, concurrent callers,
// and the wipe of the key schedules on close.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "crypt_test_util.h"
#include "log_capture.h"

using namespace crypt_test;

namespace {

uint32_t handed_out(crypt_bs *obj) { return obj->pool->counter.load(); }

}  // namespace

TEST(CryptBs, OnlyAesOpens)
{
    log_capture cap;
    for (const char *name : {"AES", "aes ", "", "aes256", "xts"}) EXPECT_EQ(cipher_bs_open(name), nullptr) << name;
    EXPECT_EQ(cipher_bs_open(nullptr), nullptr);
    EXPECT_EQ(cap.count(), 0u);  // refused without a message

    bs_ptr obj(cipher_bs_open("aes"));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(obj->cipher_id, CIPHER_ID_AES);
    EXPECT_EQ(obj->nthreads, std::max(os_cpu_count(), 1));
    EXPECT_EQ(obj->pool->nthreads, obj->nthreads);
    EXPECT_EQ(std::string(obj->pool->workq[0].name), "cipher_thread_pool_0");
    const uint8_t zero[CIPHER_KEY_AREA_SIZE] = {};
    EXPECT_EQ(memcmp(obj->keys, zero, sizeof zero), 0);  // no key yet
}

TEST(CryptBs, SetKeyFailsForAnotherCipher)
{
    bs_ptr obj(cipher_bs_open2("aes", 1));
    ASSERT_NE(obj, nullptr);
    const uint8_t key[32] = {1};
    obj->cipher_id = 2;
    EXPECT_EQ(cipher_setkey(obj.get(), key), -1);
    obj->cipher_id = CIPHER_ID_AES;
    EXPECT_EQ(cipher_setkey(obj.get(), key), 0);
}

// Offsets and lengths are not checked: the first unit is numbered
// offset / 512 and starts at the buffer's first byte, whole blocks are
// encrypted and a last piece under 16 bytes stays plain, on the calling
// thread and through the pool alike. The oracle is one XTS pass from the
// unit the offset falls into.
TEST(CryptBs, UnalignedPiecesFollowTheirUnitNumber)
{
    std::mt19937_64 rng(31);
    const bytes key = random_bytes(rng, 32);
    bs_ptr obj = open_aes(key, 3);
    ASSERT_NE(obj, nullptr);
    alignas(16) uint8_t area[CIPHER_KEY_AREA_SIZE];
    ASSERT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), area), 0);
    const bytes pt = random_bytes(rng, 200000);
    struct row {
        int64_t offset, len, plain_tail;
    } rows[] = {
        {0, 100, 4},          // 96 bytes encrypted, 4 left
        {0, 15, 15},          // under one block: nothing changes
        {0, 65537, 1},        // the pool, with its last byte plain
        {256, 512, 0},        // inside unit 0, counted from the buffer
        {1000, 66048, 0},     // unit 1 from the buffer's first byte, via the pool
        {513, 1000, 8},
        {512 * 7 + 3, 150001, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(testing::Message() << "offset " << r.offset << " len " << r.len);
        bytes want = pt;
        xts_encrypt(want.data(), r.len, (uint64_t)r.offset / 512, CIPHER_ID_AES, area);
        bytes b = pt;
        ASSERT_EQ(cipher_bs_encrypt(obj.get(), r.offset, b.data(), r.len), 0);
        EXPECT_EQ(b, want);
        EXPECT_TRUE(std::equal(b.begin() + (r.len - r.plain_tail), b.end(), pt.begin() + (r.len - r.plain_tail)));
        if (r.len - r.plain_tail >= 16) {
            EXPECT_NE(memcmp(b.data(), pt.data(), 16), 0);
        }
        ASSERT_EQ(cipher_bs_decrypt(obj.get(), r.offset, b.data(), r.len), 0);
        EXPECT_EQ(b, pt);
    }
    // Nothing to do, or a call no caller may make: the buffer stays.
    struct bad {
        int64_t offset, len, rc;
    } bads[] = {{4096, 0, 0}, {0, -512, -1}, {-1, 1024, -1}, {-512, 512, -1}};
    for (const bad &r : bads)
        for (int dec = 0; dec < 2; dec++) {
            bytes b = pt;
            const int rc = dec ? cipher_bs_decrypt(obj.get(), r.offset, b.data(), r.len)
                               : cipher_bs_encrypt(obj.get(), r.offset, b.data(), r.len);
            EXPECT_EQ(rc, r.rc) << r.offset << " " << r.len;
            EXPECT_EQ(b, pt);
        }
}

// The result of one large call equals 512-byte calls at their own offsets,
// whatever the worker count and cipher form; decryption undoes it.
TEST(CryptBs, OneCallEqualsUnitCalls)
{
    std::mt19937_64 rng(32);
    const bytes key = random_bytes(rng, 32);
    const size_t len = 1 << 20;
    const bytes pt = random_bytes(rng, len);
    bytes ref_hw;
    for (const cipher_path &path : cipher_paths()) {
        path_guard g(path);
        for (int32_t workers : {1, 0, 3}) {
            bs_ptr obj = open_aes(key, workers);
            ASSERT_NE(obj, nullptr);
            for (int64_t base : {(int64_t)0, (int64_t)512 * 1000003}) {
                bytes one = pt, units = pt;
                ASSERT_EQ(cipher_bs_encrypt(obj.get(), base, one.data(), (int64_t)len), 0);
                for (size_t off = 0; off < len; off += 512)
                    ASSERT_EQ(cipher_bs_encrypt(obj.get(), base + (int64_t)off, units.data() + off, 512), 0);
                ASSERT_EQ(one, units) << path.name << " workers " << obj->nthreads << " base " << base;
                if (base == 0) {
                    if (ref_hw.empty()) ref_hw = one;
                    EXPECT_EQ(one, ref_hw) << "forms disagree";
                }
                ASSERT_EQ(cipher_bs_decrypt(obj.get(), base, one.data(), (int64_t)len), 0);
                ASSERT_EQ(one, pt);
                for (size_t off = 0; off < len; off += 512)
                    ASSERT_EQ(cipher_bs_decrypt(obj.get(), base + (int64_t)off, units.data() + off, 512), 0);
                ASSERT_EQ(units, pt);
            }
        }
    }
}

TEST(CryptBs, EncryptThenDecryptIsIdentity)
{
    std::mt19937_64 rng(33);
    bs_ptr obj = open_aes(random_bytes(rng, 32), 4);
    ASSERT_NE(obj, nullptr);
    for (int64_t len : {512, 1024, 65024, 65536, 66048, 131072, 512 * 1001, 3 << 20}) {
        const int64_t offset = 512 * (int64_t)(rng() % 100000);
        const bytes pt = random_bytes(rng, (size_t)len);
        bytes b = pt;
        ASSERT_EQ(cipher_bs_encrypt(obj.get(), offset, b.data(), len), 0);
        EXPECT_NE(b, pt);
        ASSERT_EQ(cipher_bs_decrypt(obj.get(), offset, b.data(), len), 0);
        EXPECT_EQ(b, pt) << "len " << len << " offset " << offset;
    }
}

// Up to 64 KiB stays on the calling thread; anything larger is handed to
// every worker, even a buffer too short to give each one a whole unit.
TEST(CryptBs, PoolOnlyAbove64KiB)
{
    std::mt19937_64 rng(34);
    bs_ptr obj = open_aes(random_bytes(rng, 32), 4);
    ASSERT_NE(obj, nullptr);
    bytes b = random_bytes(rng, 1 << 20);
    uint32_t before = handed_out(obj.get());
    ASSERT_EQ(cipher_bs_encrypt(obj.get(), 0, b.data(), 65536), 0);
    EXPECT_EQ(handed_out(obj.get()), before);
    ASSERT_EQ(cipher_bs_encrypt(obj.get(), 0, b.data(), 65536 + 512), 0);
    EXPECT_EQ(handed_out(obj.get()), before + 4);
    before = handed_out(obj.get());
    ASSERT_EQ(cipher_bs_decrypt(obj.get(), 0, b.data(), 1 << 20), 0);
    EXPECT_EQ(handed_out(obj.get()), before + 4);
}

// cipher_bs itself takes any length: a 65537-byte buffer has its last
// byte left as it was, and the rest matches the aligned call.
TEST(CryptBs, SpreadingKeepsTheTrailingByte)
{
    std::mt19937_64 rng(35);
    bs_ptr obj = open_aes(random_bytes(rng, 32), 3);
    ASSERT_NE(obj, nullptr);
    const bytes pt = random_bytes(rng, 65537);
    bytes b = pt, ref = pt;
    ASSERT_EQ(cipher_bs(obj.get(), 1024, b.data(), 65537, cipher_bs_enc_task), 0);
    ASSERT_EQ(cipher_bs_encrypt(obj.get(), 1024, ref.data(), 65536), 0);
    EXPECT_EQ(b, ref);
    EXPECT_EQ(b[65536], pt[65536]);
}

TEST(CryptBs, KeysAndPositionsChangeTheOutput)
{
    std::mt19937_64 rng(36);
    const bytes k1 = random_bytes(rng, 32), k2 = random_bytes(rng, 32), pt = random_bytes(rng, 512);
    bs_ptr a = open_aes(k1, 1), b = open_aes(k1, 2);
    ASSERT_TRUE(a && b);
    bytes at0 = pt, at512 = pt, other = pt;
    ASSERT_EQ(cipher_bs_encrypt(a.get(), 0, at0.data(), 512), 0);
    ASSERT_EQ(cipher_bs_encrypt(a.get(), 512, at512.data(), 512), 0);
    ASSERT_EQ(cipher_bs_encrypt(b.get(), 0, other.data(), 512), 0);
    EXPECT_NE(at0, at512);
    EXPECT_EQ(at0, other);  // same key, same place, same bytes
    ASSERT_EQ(cipher_setkey(b.get(), k2.data()), 0);
    other = pt;
    ASSERT_EQ(cipher_bs_encrypt(b.get(), 0, other.data(), 512), 0);
    EXPECT_NE(at0, other);
    ASSERT_EQ(cipher_bs_decrypt(b.get(), 0, other.data(), 512), 0);
    EXPECT_EQ(other, pt);
}

// Several threads using one object (pool calls serialise) and separate
// objects at once all get the single-threaded bytes.
TEST(CryptBs, ConcurrentCallers)
{
    std::mt19937_64 rng(37);
    const bytes key = random_bytes(rng, 32);
    const size_t len = 256 << 10;
    std::vector<bytes> pts, want;
    {
        bs_ptr ref = open_aes(key, 1);
        for (int t = 0; t < 6; t++) {
            pts.push_back(random_bytes(rng, len));
            bytes w = pts.back();
            ASSERT_EQ(cipher_bs_encrypt(ref.get(), 512 * 64 * t, w.data(), (int64_t)len), 0);
            want.push_back(w);
        }
    }
    bs_ptr shared = open_aes(key, 3);
    std::vector<bs_ptr> own;
    for (int t = 0; t < 3; t++) own.push_back(open_aes(key, 2));
    std::vector<bytes> got(pts);
    std::vector<std::thread> th;
    for (int t = 0; t < 6; t++)
        th.emplace_back([&, t] {
            crypt_bs *obj = t < 3 ? shared.get() : own[t - 3].get();
            for (int i = 0; i < 5; i++) {
                bytes b = pts[t];
                EXPECT_EQ(cipher_bs_encrypt(obj, 512 * 64 * t, b.data(), (int64_t)len), 0);
                if (b != want[t]) ADD_FAILURE() << "thread " << t << " round " << i;
                EXPECT_EQ(cipher_bs_decrypt(obj, 512 * 64 * t, b.data(), (int64_t)len), 0);
                if (b != pts[t]) ADD_FAILURE() << "thread " << t << " round " << i << " decrypt";
            }
        });
    for (auto &x : th) x.join();
}

namespace {
std::vector<uint8_t> g_seen_at_close;
void record_close(const uint8_t *area, size_t len) { g_seen_at_close.assign(area, area + len); }
}  // namespace

TEST(CryptBs, CloseWipesTheKeySchedules)
{
    std::mt19937_64 rng(38);
    crypt_bs *obj = cipher_bs_open2("aes", 2);
    ASSERT_NE(obj, nullptr);
    ASSERT_EQ(cipher_setkey(obj, random_bytes(rng, 32).data()), 0);
    const uint8_t zero[CIPHER_KEY_AREA_SIZE] = {};
    ASSERT_NE(memcmp(obj->keys, zero, sizeof zero), 0);
    g_seen_at_close.clear();
    cipher_bs_set_close_hook(record_close);
    cipher_bs_close(obj);
    cipher_bs_set_close_hook(nullptr);
    ASSERT_EQ(g_seen_at_close.size(), (size_t)CIPHER_KEY_AREA_SIZE);
    EXPECT_EQ(memcmp(g_seen_at_close.data(), zero, sizeof zero), 0);
    cipher_bs_close(nullptr);
}
