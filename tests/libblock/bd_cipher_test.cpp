// Devices with a sector cipher: key checks before anything is opened,
// sector encryption at absolute offsets (checked against an XTS pass of
// its own), alignment errors, and fill writes through the cipher.
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "crypt.h"

using BdCipher = bd_test;

namespace {

const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

bytes key_bytes()
{
    bytes k(32);
    for (int i = 0; i < 32; i++) k[i] = static_cast<uint8_t>(i);
    return k;
}

// The ciphertext of plain placed at byte offset abs of the device.
bytes xts_of(const bytes &plain, int64_t abs)
{
    alignas(16) uint8_t area[CIPHER_KEY_AREA_SIZE];
    bytes k = key_bytes();
    EXPECT_EQ(cipher_key_init(CIPHER_ID_AES, k.data(), area), 0);
    bytes out = plain;
    xts_encrypt(out.data(), static_cast<int64_t>(out.size()), static_cast<uint64_t>(abs) / 512, CIPHER_ID_AES, area);
    return out;
}

}  // namespace

// A bad key fails the open before the driver runs: the file is not even
// truncated, and the message never shows the key.
TEST_F(BdCipher, BadKeysFailTheOpenAndWriteNothing)
{
    const bytes old = bd_pattern(8192);
    struct row {
        std::string query;
        const char *msg_head;
        std::string secret;
    } rows[] = {
        {"alg=aes", "invalid encryption key: ", ""},
        {"alg=aes&key=", "invalid encryption key: ", ""},
        {"alg=aes&key=0123456789", "invalid encryption key: ", "0123456789"},
        {"alg=aes&key=" + KEY_HEX.substr(0, 63), "invalid encryption key: ", KEY_HEX.substr(0, 63)},
        {"alg=aes&key=" + KEY_HEX + "0", "invalid encryption key: ", KEY_HEX + "0"},
        {"alg=aes&key=" + KEY_HEX + KEY_HEX, "invalid encryption key: ", KEY_HEX + KEY_HEX},
        {"alg=aes&key=" + std::string(62, 'a') + "zz", "invalid encryption key: ", std::string(62, 'a') + "zz"},
        {"alg=des&key=" + KEY_HEX, "Unsupported encryption algorithm: des", KEY_HEX},
        {"alg=AES&key=" + KEY_HEX, "Unsupported encryption algorithm: AES", KEY_HEX},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.query);
        ASSERT_TRUE(tmp.put("k.bin", old));
        std::string msg;
        int code = 0;
        EXPECT_FALSE(bd_test_open(tmp.path("k.bin") + "?" + r.query, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC,
                                  &msg, &code));
        EXPECT_EQ(code, -2);
        EXPECT_EQ(msg.rfind(r.msg_head, 0), 0u) << msg;
        if (!r.secret.empty()) {
            EXPECT_EQ(msg.find(r.secret), std::string::npos) << msg;
        }
        if (r.secret.size() > 8) {
            EXPECT_EQ(msg.find(r.secret.substr(0, 8)), std::string::npos) << msg;
        }
        EXPECT_EQ(tmp.get("k.bin"), old);
    }
}

TEST_F(BdCipher, SectorsAreEncryptedAtTheirAbsoluteOffset)
{
    ASSERT_TRUE(tmp.put("c.bin", bytes(1 << 20, 0)));
    const std::string text = tmp.path("c.bin") + "?sector_off=2&alg=aes&key=" + KEY_HEX;
    const bytes plain = bd_pattern(8192, 3);
    {
        auto dev = bd_test_open(text, OS_FILE_RDWR);
        ASSERT_TRUE(dev);
        EXPECT_EQ(bd_is_file(dev.get()), 0);
        bytes w = plain;
        ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 8192, 4096), 8192);
        bytes got;
        ASSERT_EQ(bd_read_vec(dev.get(), &got, 8192, 4096), 8192);
        EXPECT_EQ(got, plain);
        // Larger than one pool hand-out: spread over the cipher's threads.
        bytes big = bd_pattern(40000 * 2 + 512 * 100, 8);
        big.resize(big.size() / 512 * 512);
        bytes bw = big;
        ASSERT_EQ(bd_pwrite(dev.get(), bw.data(), static_cast<int64_t>(bw.size()), 16384),
                  static_cast<int64_t>(big.size()));
        ASSERT_EQ(bd_read_vec(dev.get(), &got, static_cast<int64_t>(big.size()), 16384),
                  static_cast<int64_t>(big.size()));
        EXPECT_EQ(got, big);
        EXPECT_EQ(tmp.pread_at("c.bin", 1024 + 16384, big.size()), xts_of(big, 1024 + 16384));
    }
    // The data units are numbered from the file's start, not the window's.
    EXPECT_EQ(tmp.pread_at("c.bin", 1024 + 4096, 8192), xts_of(plain, 1024 + 4096));
    EXPECT_NE(tmp.pread_at("c.bin", 1024 + 4096, 8192), xts_of(plain, 4096));
}

TEST_F(BdCipher, MisalignedCallsFailBeforeTouchingData)
{
    ASSERT_TRUE(tmp.put("m.bin", bytes(8192, 0)));
    auto dev = bd_test_open(tmp.path("m.bin") + "?alg=aes&key=" + KEY_HEX, OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    struct row {
        int64_t len, off;
        const char *msg;
    } rows[] = {
        {1000, 0, "len=1000 crypt must 512 alignment"},
        {512, 100, "offset=100 crypt must 512 alignment"},
        {512, -1, "offset=-1 crypt must 512 alignment"},
    };
    for (const row &r : rows) {
        bytes got;
        EXPECT_EQ(bd_read_vec(dev.get(), &got, r.len, r.off), -1);
        EXPECT_STREQ(bd_get_errstr(dev.get()), r.msg);
        EXPECT_EQ(bd_get_errno(dev.get()), -2);
        bytes w = bd_pattern(static_cast<size_t>(r.len), 4);
        const bytes keep = w;
        EXPECT_EQ(bd_pwrite(dev.get(), w.data(), r.len, r.off), -1);
        EXPECT_STREQ(bd_get_errstr(dev.get()), r.msg);
        EXPECT_EQ(w, keep);
    }
    EXPECT_EQ(tmp.get("m.bin"), bytes(8192, 0));
    EXPECT_EQ(bd_crypt_check(dev.get(), 4096, 8192), 0);
}

// A device that ends inside a data unit still decrypts its whole blocks.
TEST_F(BdCipher, ShortReadAtAnUnalignedEnd)
{
    const std::string text = tmp.path("s.bin") + "?alg=aes&key=" + KEY_HEX;
    const bytes plain = bd_pattern(1024, 6);
    {
        auto dev = bd_test_open(text, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC);
        ASSERT_TRUE(dev);
        bytes w = plain;
        ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 1024, 0), 1024);
    }
    ASSERT_EQ(truncate(tmp.path("s.bin").c_str(), 1000), 0);
    auto dev = bd_test_open(text, OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 1024, 0), 1000);
    EXPECT_EQ(bytes(got.begin(), got.begin() + 992), bytes(plain.begin(), plain.begin() + 992));
}

// The fill pattern must land as the pattern, not as the pattern encrypted
// again and again through a buffer the cipher changed in place.
TEST_F(BdCipher, FillWritesThroughTheCipher)
{
    ASSERT_TRUE(tmp.put("f.bin", bytes(65536, 0)));
    auto dev = bd_test_open(tmp.path("f.bin") + "?alg=aes&key=" + KEY_HEX, OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    ASSERT_EQ(bd_pwritex_init(dev.get(), 0xAA, 4096), 0) << bd_get_errstr(dev.get());
    ASSERT_EQ(bd_pwritex(dev.get(), 0xAA, 16384, 8192), 16384) << bd_get_errstr(dev.get());
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 16384, 8192), 16384);
    EXPECT_EQ(got, bytes(16384, 0xAA));
    EXPECT_EQ(tmp.pread_at("f.bin", 8192, 16384), xts_of(bytes(16384, 0xAA), 8192));
}

namespace {
std::vector<uint8_t> g_area_at_close;
int g_closes = 0;
void on_close(const uint8_t *area, size_t len)
{
    g_area_at_close.assign(area, area + len);
    g_closes++;
}
}  // namespace

// Closing the device frees its cipher with both key schedules wiped first.
TEST_F(BdCipher, CloseWipesTheKeySchedules)
{
    ASSERT_TRUE(tmp.put("w.bin", bytes(4096, 0)));
    auto dev = bd_test_open(tmp.path("w.bin") + "?alg=aes&key=" + KEY_HEX, OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    bytes w = bd_pattern(4096, 9);
    ASSERT_EQ(bd_pwrite(dev.get(), w.data(), 4096, 0), 4096);
    g_closes = 0;
    g_area_at_close.clear();
    cipher_bs_set_close_hook(on_close);
    dev.reset();
    cipher_bs_set_close_hook(nullptr);
    ASSERT_EQ(g_closes, 1);
    EXPECT_EQ(g_area_at_close, std::vector<uint8_t>(CIPHER_KEY_AREA_SIZE, 0));
}
