// Devices opened with a sector cipher, end to end through the qvdd binary:
// a copy into an encrypted device and back out, checked byte for byte and
// against OpenSSL's XTS; the refusal of unaligned offsets and lengths with
// the device's message; and the key never reaching standard error, even
// with every debug line on.
#include "crypt_oracle.h"
#include "eng_run.h"

using namespace eng;

namespace {

const std::string KEY_HEX = "8d2c1f0e3a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9081726354ab";

bytes key_bytes()
{
    bytes k;
    for (size_t i = 0; i < KEY_HEX.size(); i += 2) k += static_cast<char>(std::stoi(KEY_HEX.substr(i, 2), nullptr, 16));
    return k;
}

std::string with_cipher(const std::string &path, const std::string &key = KEY_HEX)
{
    return path + "?alg=aes&key=" + key;
}

// No piece of the key: neither the text nor any 8 characters of it.
void expect_key_hidden(const std::string &text, const std::string &key)
{
    for (size_t i = 0; i + 8 <= key.size(); i += 4)
        EXPECT_EQ(text.find(key.substr(i, 8)), std::string::npos) << "key piece at " << i << " shown in:\n" << text;
}

}  // namespace

using CryptDevice = scratch;

// Whatever the step size (one sector, the calling thread's largest share,
// the pool, one read of everything), the device holds the XTS ciphertext of
// each sector at its own position and gives the input back.
TEST_F(CryptDevice, CopyThroughTheCipherAndBack)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in"), enc = path("enc"), back = path("back");
    const bytes data = random_bytes((3 << 20) + 7 * 512, 41);
    ASSERT_TRUE(write_file(in, data));
    bytes first;
    for (const char *bs : {"512", "65536", "1048576", "8388608"}) {
        SCOPED_TRACE(bs);
        run_result r = qvdd({"if=" + in, "of=" + with_cipher(enc), std::string("bs=") + bs});
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes ct = read_file(enc);
        ASSERT_EQ(ct.size(), data.size());
        EXPECT_NE(ct.substr(0, 4096), data.substr(0, 4096));
        EXPECT_TRUE(crypt_oracle::decrypt(key_bytes(), ct, 0, 512) == data) << "not XTS-AES-256 by sector";
        if (first.empty()) first = ct;
        EXPECT_TRUE(ct == first) << "the ciphertext depends on the step size";

        r = qvdd({"if=" + with_cipher(enc), "of=" + back, "bs=131072"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(back) == data);
    }
}

// The units are numbered by the absolute position on the device: a copy
// placed with seek starts at unit seek x bs / 512, and reading it back with
// skip gives the input.
TEST_F(CryptDevice, PositionNumbersTheUnits)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in"), enc = path("enc"), back = path("back");
    const bytes data = random_bytes(40 * 1024, 42);
    ASSERT_TRUE(write_file(in, data));
    run_result r = qvdd({"if=" + in, "of=" + with_cipher(enc), "bs=4096", "seek=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    const bytes ct = read_file(enc);
    ASSERT_EQ(ct.size(), data.size() + 3 * 4096);
    EXPECT_TRUE(crypt_oracle::decrypt(key_bytes(), ct.substr(3 * 4096), 3 * 4096, 512) == data);
    EXPECT_FALSE(crypt_oracle::decrypt(key_bytes(), ct.substr(3 * 4096), 0, 512) == data);

    r = qvdd({"if=" + with_cipher(enc), "of=" + back, "bs=4096", "skip=3"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(back) == data);
}

// A pipe cannot be positioned, so the gap before seek is written as zeros
// through the cipher, each block at its own offset: the whole stream
// deciphers to the zeros and then the data, as a file written so would.
TEST_F(CryptDevice, SeekGapIntoAPipeIsCipheredAtItsOffsets)
{
    CRYPT_NEED_ORACLE();
    const std::string in = path("in");
    const bytes data = random_bytes(8192, 43);
    ASSERT_TRUE(write_file(in, data));
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    job j;
    // 3 MiB of gap: more than one block of the gap writer's zeros.
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=" + in, "of=" + with_cipher("/dev/stdout"), "bs=512", "seek=6144"},
                      {.stdout_fd = p[1]}));
    close(p[1]);
    bytes ct;
    char buf[65536];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) ct.append(buf, static_cast<size_t>(n));
    close(p[0]);
    ASSERT_TRUE(j.wait());
    ASSERT_EQ(j.status, 0) << j.err_text();
    ASSERT_EQ(ct.size(), (3u << 20) + data.size());
    EXPECT_TRUE(crypt_oracle::decrypt(key_bytes(), ct, 0, 512) == bytes(3u << 20, '\0') + data);
}

// Offsets and lengths that are not multiples of 512 are refused with the
// device's message, and nothing unencrypted reaches the device.
TEST_F(CryptDevice, UnalignedCallsAreRefused)
{
    const std::string in = path("in"), enc = path("enc"), out = path("out");
    const bytes data = random_bytes(1 << 16, 43);
    ASSERT_TRUE(write_file(in, data));
    ASSERT_EQ(qvdd({"if=" + in, "of=" + with_cipher(enc), "bs=4096"}).status, 0);
    const bytes ct = read_file(enc);
    struct row {
        std::vector<std::string> args;
        const char *msg;
        int status;
    } rows[] = {
        {{"if=" + in, "of=" + with_cipher(out), "bs=1000"}, "len=1000 crypt must 512 alignment", 1},
        {{"if=" + in, "of=" + with_cipher(out), "bs=512", "seek=100", "oflag=seek_bytes"},
         "offset=100 crypt must 512 alignment", 1},
        {{"if=" + with_cipher(enc), "of=" + out, "bs=1000"}, "len=1000 crypt must 512 alignment", 3},
        {{"if=" + with_cipher(enc), "of=" + out, "bs=512", "skip=100", "iflag=skip_bytes"},
         "offset=100 crypt must 512 alignment", 3},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.msg);
        std::remove(out.c_str());
        run_result res = qvdd(r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.err.find(r.msg), std::string::npos) << res.err;
        // At most the zeros before a seek position: no data was written.
        EXPECT_EQ(read_file(out).find_first_not_of('\0'), std::string::npos) << "nothing may be written";
    }
    EXPECT_TRUE(read_file(enc) == ct);

    // An input that ends inside a sector: the whole sectors before it are
    // written encrypted, the last piece is refused by its length.
    ASSERT_TRUE(write_file(in, data.substr(0, 10000)));
    std::remove(out.c_str());
    run_result res = qvdd({"if=" + in, "of=" + with_cipher(out), "bs=4096"});
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("len=1808 crypt must 512 alignment"), std::string::npos) << res.err;
    EXPECT_EQ(file_size(out), 8192);
    ASSERT_EQ(qvdd({"if=" + with_cipher(out), "of=" + path("back"), "bs=4096"}).status, 0);
    EXPECT_TRUE(read_file(path("back")) == data.substr(0, 8192));
}

// With the console at debug level every open, setting and error line is
// shown: the key appears in none of them, whether the open succeeds or the
// key is refused; a refused key or name opens nothing.
TEST_F(CryptDevice, KeyIsNeverShown)
{
    const std::string in = path("in"), out = path("out");
    ASSERT_TRUE(write_file(in, random_bytes(8192, 44)));
    run_opts dbg{.env = {{"QV_SH_DBG", "1"}}};
    run_result r = qvdd({"if=" + in, "of=" + with_cipher(out), "bs=4096"}, dbg);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("alg=aes"), std::string::npos) << "the debug lines show the device";
    expect_key_hidden(r.err + r.out, KEY_HEX);

    struct row {
        std::string key;
        const char *alg;
        const char *msg;
    } rows[] = {
        {KEY_HEX.substr(0, 63), "aes", "invalid encryption key: "},
        {KEY_HEX + "00", "aes", "invalid encryption key: "},
        {KEY_HEX.substr(0, 62) + "zz", "aes", "invalid encryption key: "},
        {"", "aes", "invalid encryption key: "},
        {KEY_HEX, "des", "Unsupported encryption algorithm: des"},
    };
    for (const row &w : rows) {
        SCOPED_TRACE(w.msg + w.key);
        std::remove(out.c_str());
        r = qvdd({"if=" + in, "of=" + out + "?alg=" + w.alg + "&key=" + w.key, "bs=4096"}, dbg);
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(w.msg), std::string::npos) << r.err;
        expect_key_hidden(r.err + r.out, w.key);
        EXPECT_FALSE(file_exists(out));
    }
}

// A clear job writes its fill byte through the cipher chunk after chunk:
// every sector must decrypt to the fill byte, none to the fill encrypted
// twice or more (the device encrypts the caller's buffer in place).
TEST_F(CryptDevice, ClearWritesTheFillThroughTheCipher)
{
    CRYPT_NEED_ORACLE();
    const std::string out = path("out");
    for (const char *bs : {"4096", "65536", "1048576"}) {
        SCOPED_TRACE(bs);
        ASSERT_TRUE(write_file(out, bytes(2 << 20, '\0')));
        run_result r = qvdd({"of=" + with_cipher(out), "clear_mode=aa", std::string("bs=") + bs});
        ASSERT_EQ(r.status, 0) << r.err;
        const bytes ct = read_file(out);
        ASSERT_EQ(ct.size(), size_t(2) << 20);
        EXPECT_NE(ct.substr(0, 512), bytes(512, '\xaa'));
        EXPECT_TRUE(crypt_oracle::decrypt(key_bytes(), ct, 0, 512) == bytes(2 << 20, '\xaa'));
        r = qvdd({"if=" + with_cipher(out), "of=" + path("back"), "bs=65536"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(path("back")) == bytes(2 << 20, '\xaa'));
    }
}
