// The engine's stream cipher (QV_CRYPT_NAME, QV_CRYPT_KEY, QV_CRYPT_ENC),
// end to end: a copy encrypts what it reads, numbered by the input offset,
// and QV_CRYPT_ENC=0 decrypts it again; the ciphertext is OpenSSL's XTS
// under the first 32 bytes of the key text; one processor or all, large or
// small steps give the same bytes; set-up errors open nothing.
#include <sched.h>

#include "crypt_oracle.h"
#include "eng_run.h"

using namespace eng;

namespace {

const std::string KEY_TEXT = "correct horse battery staple";  // 28 bytes: zero-filled to 32

// The key the cipher uses: the text's first 32 bytes, zeros after its end.
bytes key_of(const std::string &text)
{
    bytes k = text.substr(0, 32);
    k.resize(32, '\0');
    return k;
}

run_opts crypt_env(const std::string &key, const char *enc = nullptr)
{
    run_opts o{.env = {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", key}}};
    if (enc) o.env["QV_CRYPT_ENC"] = enc;
    return o;
}

// Runs the test's children on the first processor only while it lives
// (a spawned process inherits the spawning thread's affinity).
class one_cpu {
public:
    one_cpu()
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; c++)
            if (CPU_ISSET(c, &saved_)) {
                CPU_SET(c, &one);
                break;
            }
        ok_ = sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~one_cpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
    bool ok() const { return ok_; }

private:
    cpu_set_t saved_;
    bool ok_ = false;
};

}  // namespace

using CryptStream = scratch;

// Step sizes aligned or not, inputs ending inside a unit or a block, small
// and pool-sized buffers: the ciphertext is XTS of each step from the unit
// its input offset falls into, and decrypting with the same step gives the
// input back.
TEST_F(CryptStream, EncryptsAndDecryptsACopy)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in"), enc = path("enc"), back = path("back");
    struct row {
        size_t size;
        int64_t bs;
    } rows[] = {
        {1 << 20, 512}, {(3 << 20) + 7 * 512 + 100, 65536}, {100000, 1000}, {(4 << 20) + 3, 4 << 20}, {5000, 4096},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(testing::Message() << "size " << w.size << " bs " << w.bs);
        const bytes data = random_bytes(w.size, static_cast<uint32_t>(w.size));
        ASSERT_TRUE(write_file(in, data));
        run_result r = qvdd({"if=" + in, "of=" + enc, "bs=" + std::to_string(w.bs)}, crypt_env(KEY_TEXT));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("QV_CRYPT_NAME=aes\n"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("QV_CRYPT_ENC=1\n"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(KEY_TEXT.substr(0, 8)), std::string::npos);
        const bytes ct = read_file(enc);
        ASSERT_EQ(ct.size(), data.size());
        EXPECT_NE(ct.substr(0, 512), data.substr(0, 512));
        EXPECT_TRUE(crypt_oracle::decrypt(key_of(KEY_TEXT), ct, 0, w.bs) == data);
        // No ciphertext stealing: a last piece under 16 bytes stays plain.
        const size_t tail = static_cast<size_t>(w.size % static_cast<size_t>(w.bs) % 512 % 16);
        EXPECT_EQ(ct.substr(ct.size() - tail), data.substr(data.size() - tail));

        r = qvdd({"if=" + enc, "of=" + back, "bs=" + std::to_string(w.bs)}, crypt_env(KEY_TEXT, "0"));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("QV_CRYPT_ENC=0\n"), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(back) == data);
    }
}

// The data units are numbered by the input offset, not the output's.
TEST_F(CryptStream, InputOffsetNumbersTheUnits)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in"), enc = path("enc"), back = path("back");
    const bytes data = random_bytes(64 * 1024, 51);
    ASSERT_TRUE(write_file(in, data));
    run_result r = qvdd({"if=" + in, "of=" + enc, "bs=4096", "skip=5"}, crypt_env(KEY_TEXT));
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes ct = read_file(enc);
    ASSERT_EQ(ct.size(), data.size() - 5 * 4096);
    EXPECT_TRUE(crypt_oracle::decrypt(key_of(KEY_TEXT), ct, 5 * 4096, 4096) == data.substr(5 * 4096));

    // Decrypting needs the same positions: put the ciphertext back where
    // it was read from.
    ASSERT_TRUE(write_file(back, data.substr(0, 5 * 4096) + ct));
    r = qvdd({"if=" + back, "of=" + path("plain"), "bs=4096", "skip=5"}, crypt_env(KEY_TEXT, "0"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("plain")) == data.substr(5 * 4096));
}

// Only the first 32 bytes of the key text count; any difference in them
// changes the ciphertext.
TEST_F(CryptStream, KeyIsTheTextsFirst32Bytes)
{
    const std::string in = path("in");
    ASSERT_TRUE(write_file(in, random_bytes(8192, 52)));
    const std::string k32 = "0123456789abcdefghijklmnopqrstuv";
    auto encrypt = [&](const std::string &key) {
        run_result r = qvdd({"if=" + in, "of=" + path("e"), "bs=4096"}, crypt_env(key));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find(key.substr(0, 8)), std::string::npos);
        return read_file(path("e"));
    };
    const bytes a = encrypt(k32 + "first tail");
    EXPECT_TRUE(a == encrypt(k32 + "another tail, longer"));
    EXPECT_TRUE(a == encrypt(k32));
    EXPECT_FALSE(a == encrypt("1" + k32.substr(1)));
    EXPECT_FALSE(a == encrypt(k32.substr(0, 31)));
}

// One step of 1 MiB on one processor, on all of them, and 2048 steps of
// 512 bytes give the same bytes: the pool's split never shows.
TEST_F(CryptStream, OneCpuAndAllCpusAgree)
{
    const std::string in = path("in");
    const bytes data = random_bytes(4 << 20, 53);
    ASSERT_TRUE(write_file(in, data));
    auto encrypt = [&](const char *bs, const char *name) {
        run_result r = qvdd({"if=" + in, "of=" + path(name), std::string("bs=") + bs}, crypt_env(KEY_TEXT));
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(path(name));
    };
    const bytes small = encrypt("512", "small");
    const bytes all = encrypt("1048576", "all");
    bytes one;
    {
        one_cpu pin;
        ASSERT_TRUE(pin.ok());
        one = encrypt("1048576", "one");
    }
    ASSERT_EQ(small.size(), data.size());
    EXPECT_TRUE(all == small);
    EXPECT_TRUE(one == small);
}

// A cipher name the program does not know, or no key: the job stops at
// set-up with status 1 and opens nothing.
TEST_F(CryptStream, SetupErrorsOpenNothing)
{
    const std::string in = path("in"), out = path("out");
    ASSERT_TRUE(write_file(in, random_bytes(4096, 54)));
    struct row {
        std::map<std::string, std::string> env;
        const char *msg;
    } rows[] = {
        {{{"QV_CRYPT_NAME", "des"}, {"QV_CRYPT_KEY", KEY_TEXT}}, "cipher_bs_open [des] failed"},
        {{{"QV_CRYPT_NAME", "AES"}, {"QV_CRYPT_KEY", KEY_TEXT}}, "cipher_bs_open [AES] failed"},
        {{{"QV_CRYPT_NAME", "aes"}}, "QV_CRYPT_KEY"},
        {{{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", ""}}, "QV_CRYPT_KEY"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.msg);
        run_result r = qvdd({"if=" + in, "of=" + out, "bs=4096"}, run_opts{.env = w.env});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(w.msg), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(KEY_TEXT.substr(0, 8)), std::string::npos);
        EXPECT_FALSE(file_exists(out));
    }
}
