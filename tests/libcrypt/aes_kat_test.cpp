// AES-256: the FIPS-197 example vectors on both forms, agreement of both
// forms with OpenSSL's AES on random keys and blocks, the schedule layout,
// the round-count word, and the dispatch by cipher id.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "crypt_test_util.h"

using namespace crypt_test;

namespace {

// Each test builds the encryption and decryption schedules from one 32-byte key and runs blocks
// through them. The AesKat tests call the single-block functions directly, and the AesDispatch
// tests go through the calls that take a cipher id. aes_encrypt and aes_decrypt take separate
// input and output pointers and return a status, while the aes_hw_cpu_* calls work in place, so a
// block is copied before they get it. A schedule must exist before any block call, and a
// path_guard must be alive before the key set-up it is meant to steer.
const char *kFipsKey = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const char *kFipsPlain = "00112233445566778899aabbccddeeff";
// Must stay lower case: to_hex emits lower-case digits and the tests compare strings.
const char *kFipsCipher = "8ea2b7ca516745bfeafc49904b496089";

// Same layout as the area cipher_key_init fills: the encryption schedule first, the decryption
// schedule AES_SCHEDULE_SIZE bytes later.
struct schedules {
    uint8_t area[CIPHER_KEY_AREA_SIZE];
    const uint8_t *enc() const { return area; }
    const uint8_t *dec() const { return area + AES_SCHEDULE_SIZE; }
};

// Uses EXPECT because gtest's ASSERT macros need a function returning void; a failed set-up is
// reported, yet the caller still gets the area.
schedules make_schedules(const bytes &key)
{
    schedules s;
    // A non-zero fill exposes bytes the set-up forgets to write; the upper three bytes of the
    // round-count word, for example, would read 0xee instead of 0.
    memset(s.area, 0xee, sizeof s.area);
    EXPECT_EQ(aes_key_schedule_enc(key.data(), s.area), 0);
    EXPECT_EQ(aes_key_schedule_dec(key.data(), s.area + AES_SCHEDULE_SIZE), 0);
    return s;
}

}  // namespace

TEST(AesKat, Fips197ExampleOnBothForms)
{
    const bytes key = from_hex(kFipsKey), pt = from_hex(kFipsPlain);
    const schedules s = make_schedules(key);
    uint8_t b[16];

    ASSERT_EQ(aes_encrypt(pt.data(), b, s.enc()), 0);
    EXPECT_EQ(to_hex(b, 16), kFipsCipher);
    // Decrypts in place, so input and output are the same buffer here.
    ASSERT_EQ(aes_decrypt(b, b, s.dec()), 0);
    EXPECT_EQ(to_hex(b, 16), kFipsPlain);

    // GTEST_SKIP returns from the test, so the table form has to be checked before this line.
    if (!cpu_has_aes()) GTEST_SKIP() << "no AES instructions on this processor; table form checked";
    memcpy(b, pt.data(), 16);
    aes_hw_cpu_encrypt(s.enc(), b);
    EXPECT_EQ(to_hex(b, 16), kFipsCipher);
    aes_hw_cpu_decrypt(s.dec(), b);
    EXPECT_EQ(to_hex(b, 16), kFipsPlain);
}

// FIPS-197 appendix A.3: the first expanded words after the key and the
// last round key; the schedule keeps the bytes in the standard's order.
TEST(AesKat, KeyExpansionMatchesFips197)
{
    const bytes key = from_hex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
    const schedules s = make_schedules(key);
    EXPECT_EQ(to_hex(s.enc(), 32), to_hex(key.data(), 32));
    // Bytes 32 to 47 are words 8 to 11, the first ones derived rather than copied from the 32-byte
    // key.
    EXPECT_EQ(to_hex(s.enc() + 32, 16), "9ba354118e6925afa51a8b5f2067fcde");
    // Round key 14 starts at 14 x 16 = 224 and ends at byte 240, the end of the 60 words.
    EXPECT_EQ(to_hex(s.enc() + 224, 16), "fe4890d1e6188d0b046df344706c631e");
    // The round-count word: 16 x 14, after the 60 key words, in both.
    const uint8_t rounds[4] = {224, 0, 0, 0};
    EXPECT_EQ(memcmp(s.enc() + AES_SCHEDULE_ROUNDS_OFF, rounds, 4), 0);
    EXPECT_EQ(memcmp(s.dec() + AES_SCHEDULE_ROUNDS_OFF, rounds, 4), 0);
    // Equivalent inverse cipher: first and last keys are unmixed copies.
    EXPECT_EQ(memcmp(s.dec(), s.enc() + 224, 16), 0);
    // The decryption schedule runs backwards, so its last key is round key 0, the first 16 bytes
    // of the cipher key. The 13 keys between go through InvMixColumns and are not plain copies.
    EXPECT_EQ(memcmp(s.dec() + 224, s.enc(), 16), 0);
}

TEST(AesKat, RandomKeysAndBlocksAgreeWithOpenSsl)
{
    QV_NEED_OPENSSL();
#ifdef QV_TEST_HAVE_OPENSSL
    // The fixed seed repeats the same keys and blocks on every run, so the key and block numbers
    // in a failure message are enough to reproduce it.
    std::mt19937_64 rng(0x5eed0001);
    const bool hw = cpu_has_aes();
    for (int k = 0; k < 200; k++) {
        const bytes key = random_bytes(rng, 32), pt = random_bytes(rng, 16 * 8);
        const schedules s = make_schedules(key);
        const bytes ref = ossl_aes_ecb(true, key, pt);
        ASSERT_EQ(ref.size(), pt.size());
        for (size_t i = 0; i < pt.size(); i += 16) {
            uint8_t t[16], h[16];
            ASSERT_EQ(aes_encrypt(pt.data() + i, t, s.enc()), 0);
            ASSERT_EQ(memcmp(t, ref.data() + i, 16), 0) << "table form, key " << k << " block " << i / 16;
            ASSERT_EQ(aes_decrypt(t, t, s.dec()), 0);
            ASSERT_EQ(memcmp(t, pt.data() + i, 16), 0);
            if (!hw) continue;
            memcpy(h, pt.data() + i, 16);
            aes_hw_cpu_encrypt(s.enc(), h);
            ASSERT_EQ(memcmp(h, ref.data() + i, 16), 0) << "instructions, key " << k << " block " << i / 16;
            // One decryption schedule serves both forms.
            aes_hw_cpu_decrypt(s.dec(), h);
            ASSERT_EQ(memcmp(h, pt.data() + i, 16), 0);
        }
    }
#endif
}

TEST(AesKat, SameBufferForInputAndOutput)
{
    std::mt19937_64 rng(7);
    const bytes key = random_bytes(rng, 32), pt = random_bytes(rng, 16);
    const schedules s = make_schedules(key);
    // The separate output is the reference; a cipher that wrote output bytes before it had read
    // the whole input would differ in the in-place buffer.
    uint8_t sep[16], inplace[16];
    memcpy(inplace, pt.data(), 16);
    ASSERT_EQ(aes_encrypt(pt.data(), sep, s.enc()), 0);
    ASSERT_EQ(aes_encrypt(inplace, inplace, s.enc()), 0);
    EXPECT_EQ(memcmp(sep, inplace, 16), 0);
    ASSERT_EQ(aes_decrypt(inplace, inplace, s.dec()), 0);
    EXPECT_EQ(memcmp(inplace, pt.data(), 16), 0);
}

// Only 10, 12 and 14 rounds (words 160, 192, 224 in the low byte) are known;
// anything else returns -1 and leaves the output as it was.
TEST(AesKat, UnknownRoundCountWritesNothing)
{
    const bytes key = from_hex(kFipsKey), pt = from_hex(kFipsPlain);
    schedules s = make_schedules(key);
    // 176 and 208 would be 11 and 13 rounds, and 225 and 255 are no multiple of 16. The last row,
    // 0x1e0, is accepted because its low byte is still 224. For accepted words only the return
    // value is checked.
    struct row {
        uint32_t word;
        int want;
    } rows[] = {{0, -1}, {16, -1}, {176, -1}, {208, -1}, {225, -1}, {255, -1},
                {160, 0}, {192, 0}, {224, 0}, {0x100 | 224, 0}};
    for (const row &r : rows) {
        memcpy(s.area + AES_SCHEDULE_ROUNDS_OFF, &r.word, 4);
        // Each schedule carries its own round-count word, so both are patched.
        memcpy(s.area + AES_SCHEDULE_SIZE + AES_SCHEDULE_ROUNDS_OFF, &r.word, 4);
        uint8_t out[16];
        memset(out, 0xa5, 16);
        EXPECT_EQ(aes_encrypt(pt.data(), out, s.enc()), r.want) << r.word;
        if (r.want < 0) {
            EXPECT_EQ(to_hex(out, 16), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
        }
        // Refilled because an accepted row has just overwritten the pattern.
        memset(out, 0xa5, 16);
        EXPECT_EQ(aes_decrypt(pt.data(), out, s.dec()), r.want) << r.word;
        if (r.want < 0) {
            EXPECT_EQ(to_hex(out, 16), "a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5");
        }
    }
}

// cipher_blocks_* take the 32-block routine for multiples of 32 with the
// instructions on, one block at a time otherwise; all must give the bytes
// of single-block encryption.
TEST(AesDispatch, BatchAndSingleBlocksGiveTheSameBytes)
{
    std::mt19937_64 rng(11);
    const bytes key = random_bytes(rng, 32);
    for (const cipher_path &path : cipher_paths()) {
        // Has to come before cipher_key_init, which picks up the forced path; the destructor
        // clears the switches before the next path.
        path_guard g(path);
        uint8_t area[CIPHER_KEY_AREA_SIZE];
        ASSERT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), area), 0);
        // Holds for the narrow path too: switching off the 256-bit form leaves the batch routine
        // in use.
        EXPECT_EQ(cipher_use_hw_batch(CIPHER_ID_AES), !path.table);
        // 32, 64 and 96 qualify for the 32-block routine; 1, 31 and 33 sit off its multiples.
        for (size_t n : {1u, 31u, 32u, 33u, 64u, 96u}) {
            const bytes pt = random_bytes(rng, 16 * n);
            bytes batch = pt, single = pt;
            cipher_blocks_encrypt(CIPHER_ID_AES, batch.data(), area, n);
            for (size_t i = 0; i < n; i++) {
                uint8_t *b = single.data() + 16 * i;
                // The area serves directly as the encryption schedule, since that one lies at its
                // start, whichever path set it up.
                ASSERT_EQ(aes_encrypt(b, b, area), 0);
            }
            EXPECT_EQ(batch, single) << path.name << " n=" << n;
            cipher_blocks_decrypt(CIPHER_ID_AES, batch.data(), area, n);
            EXPECT_EQ(batch, pt) << path.name << " n=" << n;
            if (cpu_has_aes() && n % 32 == 0) {
                bytes raw = pt;
                // Calls the batch routine without the dispatch. The index counts blocks, so n = 96
                // gives i = 0, 32, 64 and byte offsets 0, 512, 1024.
                for (size_t i = 0; i < n; i += 32) aes_hw_cpu_encrypt_32_blocks(area, raw.data() + 16 * i);
                EXPECT_EQ(raw, single);
                for (size_t i = 0; i < n; i += 32)
                    aes_hw_cpu_decrypt_32_blocks(area + AES_SCHEDULE_SIZE, raw.data() + 16 * i);
                EXPECT_EQ(raw, pt);
            }
        }
    }
}

TEST(AesDispatch, UnknownCipherIdLeavesDataAlone)
{
    std::mt19937_64 rng(12);
    const bytes key = random_bytes(rng, 32), pt = random_bytes(rng, 16 * 64);
    uint8_t area[CIPHER_KEY_AREA_SIZE];
    // The area holds valid AES schedules, so only the unknown id can keep the calls below from
    // changing the data.
    ASSERT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), area), 0);
    for (int id : {0, 2, -1, 255}) {
        uint8_t other[CIPHER_KEY_AREA_SIZE];
        memset(other, 0x3c, sizeof other);
        EXPECT_EQ(cipher_key_init(id, key.data(), other), -1);
        EXPECT_FALSE(cipher_use_hw_batch(id));
        bytes b = pt;
        cipher_block_encrypt(id, b.data(), area);
        // Works on the second block, so that it could not undo the encryption of the first and
        // hide a change.
        cipher_block_decrypt(id, b.data() + 16, area);
        cipher_blocks_encrypt(id, b.data(), area, 64);
        // Covers only half of the 64 blocks; had both calls acted, the second half would stay
        // encrypted and the comparison would fail.
        cipher_blocks_decrypt(id, b.data(), area, 32);
        xts_encrypt(b.data(), (int64_t)b.size(), 3, id, area);
        xts_decrypt(b.data(), (int64_t)b.size(), 3, id, area);
        EXPECT_EQ(b, pt) << "id " << id;
    }
}

TEST(AesDispatch, KeySetUpFollowsTheForcedPath)
{
    std::mt19937_64 rng(13);
    const bytes key = random_bytes(rng, 32);
    uint8_t area[CIPHER_KEY_AREA_SIZE];
    {
        path_guard g(true);
        ASSERT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), area), 0);
        EXPECT_FALSE(cipher_use_hw_batch(CIPHER_ID_AES));
    }
    // The guard's scope has ended, so this set-up runs unforced and the expected answer depends on
    // the processor alone.
    ASSERT_EQ(cipher_key_init(CIPHER_ID_AES, key.data(), area), 0);
    EXPECT_EQ(cipher_use_hw_batch(CIPHER_ID_AES), cpu_has_aes());
}
