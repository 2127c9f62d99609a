// The XTS pass against OpenSSL's AES-256-XTS, on both cipher forms:
// with the sector cipher's single key (both halves equal; OpenSSL only
// decrypts with such a key, which still checks our encryption, as XTS
// decryption under one key inverts exactly one encryption), and with the
// two different keys of the IEEE 1619 AES-256 vectors through the pass's
// two-key form. Then the trailing piece and the agreement of both forms
// without any oracle.
#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <random>

#include "aes_imp.h"
#include "crypt_test_util.h"

using namespace crypt_test;

namespace {

struct key_area {
    uint8_t b[CIPHER_KEY_AREA_SIZE];
};

key_area make_area(const bytes &key)
{
    key_area a;
    EXPECT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), a.b), 0);
    return a;
}

const uint64_t kUnits[] = {0, 1, 7, 255, 256, 0xffffffffull, 0x100000000ull, 0x7fffffffffffffffull,
                           0xfffffffffffffff8ull};

}  // namespace

TEST(XtsOracle, SingleKeyMatchesOpenSsl)
{
    QV_NEED_OPENSSL();
#ifdef QV_TEST_HAVE_OPENSSL
    std::mt19937_64 rng(0x5eed0002);
    for (const cipher_path &path : cipher_paths()) {
        path_guard g(path);
        for (int round = 0; round < 12; round++) {
            const bytes key = random_bytes(rng, 32), key64 = doubled(key);
            const key_area a = make_area(key);
            const uint64_t unit = round < (int)std::size(kUnits) ? kUnits[round] : rng();
            // 1 to 11 units, the last one often cut short at a block boundary.
            const size_t whole = 1 + rng() % 11, extra_blocks = rng() % 2 ? rng() % 32 : 0;
            const size_t len = whole * 512 + extra_blocks * 16;
            const bytes pt = random_bytes(rng, len);

            bytes ct = pt;
            xts_encrypt(ct.data(), (int64_t)len, unit, CIPHER_ID_AES, a.b);
            bytes rnd = random_bytes(rng, len), ours_dec = rnd;
            xts_decrypt(ours_dec.data(), (int64_t)len, unit, CIPHER_ID_AES, a.b);
            for (size_t off = 0, u = 0; off < len; off += 512, u++) {
                const size_t n = std::min<size_t>(512, len - off);
                bool ok = false;
                const bytes back = ossl_xts(false, key64, unit + u, ct.data() + off, n, &ok);
                ASSERT_TRUE(ok) << "OpenSSL refused to decrypt with equal key halves";
                ASSERT_EQ(0, memcmp(back.data(), pt.data() + off, n))
                    << path.name << " encrypt, unit " << unit + u << " of a " << len << "-byte pass";
                const bytes want = ossl_xts(false, key64, unit + u, rnd.data() + off, n, &ok);
                ASSERT_TRUE(ok);
                ASSERT_EQ(0, memcmp(want.data(), ours_dec.data() + off, n))
                    << path.name << " decrypt, unit " << unit + u << " of a " << len << "-byte pass";
            }
        }
    }
#endif
}

// IEEE 1619-2007 vectors 10 to 14 (XTS-AES-256, 512-byte units, data
// 0x00..0xff twice) use two different keys, which the sector cipher never
// does; the pass's two-key form runs them. OpenSSL gives the whole
// ciphertext, the standard's vector 10 anchors its first two blocks.
TEST(XtsOracle, Ieee1619Aes256Vectors)
{
    QV_NEED_OPENSSL();
#ifdef QV_TEST_HAVE_OPENSSL
    const bytes key1 = from_hex("2718281828459045235360287471352662497757247093699959574966967627");
    const bytes key2 = from_hex("3141592653589793238462643383279502884197169399375105820974944592");
    bytes key64 = key1;
    key64.insert(key64.end(), key2.begin(), key2.end());
    bytes pt(512);
    for (size_t i = 0; i < pt.size(); i++) pt[i] = (uint8_t)i;

    for (const cipher_path &path : cipher_paths()) {
        path_guard g(path);
        const key_area data = make_area(key1), tweak = make_area(key2);
        for (uint64_t unit : {0xffull, 0xffffull, 0xffffffull, 0xffffffffull, 0xffffffffffull}) {
            bool ok = false;
            const bytes want = ossl_xts(true, key64, unit, pt.data(), pt.size(), &ok);
            ASSERT_TRUE(ok);
            if (unit == 0xff) {
                ASSERT_EQ(to_hex(want.data(), 32), "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b");
            }
            bytes b = pt;
            xts_pass_imp(false, b.data(), 512, unit, CIPHER_ID_AES, tweak.b, data.b);
            EXPECT_EQ(b, want) << path.name << " unit " << std::hex << unit;
            xts_pass_imp(true, b.data(), 512, unit, CIPHER_ID_AES, tweak.b, data.b);
            EXPECT_EQ(b, pt) << path.name << " unit " << std::hex << unit;
        }
    }
#endif
}

// No ciphertext stealing: whole blocks are encrypted as usual and the last
// len % 16 bytes stay as they were; under 16 bytes nothing changes.
TEST(XtsPass, TrailingPieceStaysPlain)
{
    std::mt19937_64 rng(21);
    const bytes key = random_bytes(rng, 32), pt = random_bytes(rng, 1040);
    for (const cipher_path &path : cipher_paths()) {
        path_guard g(path);
        const key_area a = make_area(key);
        bytes full = pt;
        xts_encrypt(full.data(), (int64_t)full.size(), 9, CIPHER_ID_AES, a.b);
        for (size_t len : {0u, 1u, 15u, 16u, 100u, 527u, 1039u}) {
            bytes b = pt;
            xts_encrypt(b.data(), (int64_t)len, 9, CIPHER_ID_AES, a.b);
            const size_t whole = len / 16 * 16;
            EXPECT_EQ(0, memcmp(b.data(), full.data(), whole)) << path.name << " len " << len;
            EXPECT_EQ(0, memcmp(b.data() + whole, pt.data() + whole, pt.size() - whole)) << path.name << " len " << len;
            xts_decrypt(b.data(), (int64_t)len, 9, CIPHER_ID_AES, a.b);
            EXPECT_EQ(b, pt) << path.name << " len " << len;
        }
    }
}

// Without an oracle: both forms give the same bytes for any length and
// first unit, and encryption followed by decryption is the identity.
TEST(XtsPass, BothFormsAgree)
{
    if (!cpu_has_aes()) GTEST_SKIP() << "only the table form on this processor";
    std::mt19937_64 rng(22);
    for (int round = 0; round < 60; round++) {
        const bytes key = random_bytes(rng, 32);
        const size_t len = rng() % 9000;
        const uint64_t unit = round < (int)std::size(kUnits) ? kUnits[round] : rng();
        const bytes pt = random_bytes(rng, len);
        bytes hw = pt, table = pt;
        {
            const key_area a = make_area(key);
            xts_encrypt(hw.data(), (int64_t)len, unit, CIPHER_ID_AES, a.b);
        }
        {
            path_guard g(true);
            const key_area a = make_area(key);
            xts_encrypt(table.data(), (int64_t)len, unit, CIPHER_ID_AES, a.b);
            ASSERT_EQ(hw, table) << "len " << len << " unit " << unit;
            xts_decrypt(table.data(), (int64_t)len, unit, CIPHER_ID_AES, a.b);
            ASSERT_EQ(table, pt);
        }
        const key_area a = make_area(key);
        xts_decrypt(hw.data(), (int64_t)len, unit, CIPHER_ID_AES, a.b);
        ASSERT_EQ(hw, pt);
    }
}

TEST(XtsPass, PositionChangesTheCiphertext)
{
    std::mt19937_64 rng(23);
    const bytes key = random_bytes(rng, 32);
    const key_area a = make_area(key);
    bytes same(1024, 0x5a);  // two units of equal blocks
    xts_encrypt(same.data(), 1024, 0, CIPHER_ID_AES, a.b);
    // Equal blocks inside one unit, and equal units, all differ.
    for (size_t i = 16; i < 1024; i += 16) EXPECT_NE(0, memcmp(same.data(), same.data() + i, 16)) << i;
    EXPECT_NE(0, memcmp(same.data(), same.data() + 512, 512));
    bytes again(1024, 0x5a);
    xts_encrypt(again.data(), 1024, 0, CIPHER_ID_AES, a.b);
    EXPECT_EQ(again, same);
}
