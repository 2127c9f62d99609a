// OpenSSL's AES-256-XTS as the independent oracle of the cipher's
// end-to-end tests, loaded from libcrypto at run time (the test binary is
// not linked against it). OpenSSL refuses to encrypt with equal key halves,
// so the oracle decrypts: ciphertext written by qvdd must decrypt to the
// input under the key given twice, with the tweak the data unit's number
// as 16 little-endian bytes.
#pragma once

#include <dlfcn.h>

#include "need_tool.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

namespace crypt_oracle {

using bytes = std::string;

struct libcrypto {
    void *h = nullptr;
    void *(*ctx_new)() = nullptr;
    void (*ctx_free)(void *) = nullptr;
    const void *(*xts)() = nullptr;
    int (*init)(void *, const void *, void *, const unsigned char *, const unsigned char *, int) = nullptr;
    int (*update)(void *, unsigned char *, int *, const unsigned char *, int) = nullptr;

    libcrypto()
    {
        for (const char *name : {"libcrypto.so.3", "libcrypto.so"})
            if ((h = dlopen(name, RTLD_NOW | RTLD_LOCAL)) != nullptr) break;
        if (!h) return;
        ctx_new = reinterpret_cast<void *(*)()>(dlsym(h, "EVP_CIPHER_CTX_new"));
        ctx_free = reinterpret_cast<void (*)(void *)>(dlsym(h, "EVP_CIPHER_CTX_free"));
        xts = reinterpret_cast<const void *(*)()>(dlsym(h, "EVP_aes_256_xts"));
        init = reinterpret_cast<decltype(init)>(dlsym(h, "EVP_CipherInit_ex"));
        update = reinterpret_cast<decltype(update)>(dlsym(h, "EVP_CipherUpdate"));
    }
    bool ok() const { return h && ctx_new && ctx_free && xts && init && update; }
};

inline const libcrypto &lib()
{
    static libcrypto l;
    return l;
}

// Decrypts len bytes (a multiple of 16) of one data unit numbered `unit`
// in place; false when OpenSSL refused.
inline bool unit_decrypt(const bytes &key32, uint64_t unit, char *p, int len)
{
    const libcrypto &l = lib();
    unsigned char key[64], iv[16] = {};
    for (int i = 0; i < 32; i++) key[i] = key[i + 32] = static_cast<unsigned char>(key32[i]);
    for (int i = 0; i < 8; i++) iv[i] = static_cast<unsigned char>(unit >> (8 * i));
    void *c = l.ctx_new();
    unsigned char out[512];
    int n = 0;
    bool ok = c && l.init(c, l.xts(), nullptr, key, iv, 0) == 1 &&
              l.update(c, out, &n, reinterpret_cast<const unsigned char *>(p), len) == 1 && n == len;
    if (c) l.ctx_free(c);
    if (ok) memcpy(p, out, static_cast<size_t>(len));
    return ok;
}

// The plaintext of data that went through the cipher in pieces of `step`
// bytes (the last one shorter), the first at stream or device position
// `pos`: each piece starts data unit pos / 512 at its first byte, and the
// last piece of a unit shorter than 16 bytes was left plain. Device writes
// are the case step = a multiple of 512 and pos aligned.
inline bytes decrypt(const bytes &key32, const bytes &data, int64_t pos, int64_t step)
{
    bytes out = data;
    for (int64_t at = 0; at < static_cast<int64_t>(out.size()); at += step, pos += step) {
        int64_t piece = std::min<int64_t>(step, static_cast<int64_t>(out.size()) - at);
        uint64_t unit = static_cast<uint64_t>(pos) / 512;
        for (int64_t u = 0; u < piece; u += 512, unit++) {
            int len = static_cast<int>(std::min<int64_t>(512, piece - u)) / 16 * 16;
            if (len > 0 && !unit_decrypt(key32, unit, out.data() + at + u, len)) return bytes();
        }
    }
    return out;
}

}  // namespace crypt_oracle

#define CRYPT_NEED_ORACLE()                                                                      \
    do {                                                                                         \
        QV_NEED(crypt_oracle::lib().ok(), "libcrypto (the oracle)", "libssl-dev");             \
    } while (0)
