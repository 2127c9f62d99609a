// Shared helpers of the cipher tests: hex, seeded random bytes, the object
// as a unique_ptr, a guard that runs a block with the table-driven cipher
// forced and puts the switch back, and OpenSSL's AES and XTS as the
// independent oracle.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "crypt.h"
#include "need_tool.h"

#ifdef QV_TEST_HAVE_OPENSSL
#include <openssl/evp.h>
#endif

namespace crypt_test {

using bytes = std::vector<uint8_t>;

inline bytes from_hex(const std::string &h)
{
    bytes out(h.size() / 2);
    for (size_t i = 0; i < out.size(); i++) out[i] = (uint8_t)std::stoul(h.substr(2 * i, 2), nullptr, 16);
    return out;
}

inline std::string to_hex(const uint8_t *p, size_t n)
{
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) s += d[p[i] >> 4], s += d[p[i] & 15];
    return s;
}

inline bytes random_bytes(std::mt19937_64 &rng, size_t n)
{
    bytes b(n);
    for (auto &x : b) x = (uint8_t)rng();
    return b;
}

struct bs_deleter {
    void operator()(crypt_bs *p) const { cipher_bs_close(p); }
};
using bs_ptr = std::unique_ptr<crypt_bs, bs_deleter>;

inline bs_ptr open_aes(const bytes &key, int32_t nthreads = 0)
{
    bs_ptr obj(cipher_bs_open2("aes", nthreads));
    if (obj) {
        EXPECT_EQ(cipher_setkey(obj.get(), key.data()), 0);
    }
    return obj;
}

// The ways the cipher can run: the 256-bit AES instructions for whole
// units and the 128-bit ones for the rest (when present), the 128-bit ones
// alone (when present), and the table-driven code.
struct cipher_path {
    const char *name;
    bool table;
    bool narrow = false;  // the 256-bit form switched off
};
inline std::vector<cipher_path> cipher_paths()
{
    std::vector<cipher_path> v;
    if (cpu_has_vaes()) v.push_back(cipher_path{"aes-vaes-256", false, false});
    if (cpu_has_aes()) v.push_back(cipher_path{"aes-instructions", false, true});
    v.push_back(cipher_path{"table", true, true});
    return v;
}

// Forces a path for its lifetime. Key set-ups made inside pick it up.
class path_guard {
public:
    explicit path_guard(bool table)
    {
        cipher_hw_wide_force_off(false);
        cipher_hw_force_off(table);
    }
    explicit path_guard(const cipher_path &p)
    {
        cipher_hw_wide_force_off(p.narrow);
        cipher_hw_force_off(p.table);
    }
    ~path_guard()
    {
        cipher_hw_wide_force_off(false);
        cipher_hw_force_off(false);
    }
    path_guard(const path_guard &) = delete;
    path_guard &operator=(const path_guard &) = delete;
};

#ifdef QV_TEST_HAVE_OPENSSL
// OpenSSL AES-256-ECB of whole blocks, no padding.
inline bytes ossl_aes_ecb(bool enc, const bytes &key, const bytes &in)
{
    bytes out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    bool ok = c && EVP_CipherInit_ex(c, EVP_aes_256_ecb(), nullptr, key.data(), nullptr, enc ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(c, 0) == 1 &&
              EVP_CipherUpdate(c, out.data(), &n1, in.data(), (int)in.size()) == 1 &&
              EVP_CipherFinal_ex(c, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(c);
    EXPECT_TRUE(ok);
    out.resize((size_t)(n1 + n2));
    return out;
}

// OpenSSL AES-256-XTS of one data unit (or a piece of one starting at its
// first byte): key is key1 || key2 (64 bytes), the tweak the unit number
// as 16 little-endian bytes. OpenSSL refuses to encrypt with equal halves,
// so with the sector cipher's single key only decryption is available;
// `ok` tells whether OpenSSL accepted the call.
inline bytes ossl_xts(bool enc, const bytes &key64, uint64_t unit, const uint8_t *in, size_t len, bool *ok)
{
    uint8_t iv[16] = {};
    for (int i = 0; i < 8; i++) iv[i] = (uint8_t)(unit >> (8 * i));
    bytes out(len + 16);
    int n1 = 0;
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    *ok = c && EVP_CipherInit_ex(c, EVP_aes_256_xts(), nullptr, key64.data(), iv, enc ? 1 : 0) == 1 &&
          EVP_CipherUpdate(c, out.data(), &n1, in, (int)len) == 1;
    EVP_CIPHER_CTX_free(c);
    out.resize(*ok ? (size_t)n1 : 0);
    return out;
}

inline bytes doubled(const bytes &key32)
{
    bytes k = key32;
    k.insert(k.end(), key32.begin(), key32.end());
    return k;
}
#define QV_NEED_OPENSSL() (void)0
#else
#define QV_NEED_OPENSSL() QV_NEED(false, "OpenSSL's libcrypto (the oracle)", "libssl-dev")
#endif

}  // namespace crypt_test
