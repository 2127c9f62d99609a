// Checksums and the table hash: published check values, vectors from an
// independent bitwise implementation, and zlib as an oracle for CRC-32 on
// random data.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "need_tool.h"
#include "pal.h"

namespace {

struct text_vec {
    std::string data;
    uint8_t crc8;
    uint16_t crc16;  // exchanged-byte form
    uint32_t crc32;
    uint32_t murmur2;
};

// crc8/crc16 from a bit-at-a-time implementation, crc32 from zlib,
// murmur2 from a separate implementation of the published algorithm.
const text_vec text_vecs[] = {
    {"123456789", 0xF4, 0xE8FE, 0xCBF43926, 0},
    {"abc", 0x5F, 0xDBCA, 0x352441C2, 0xADA9691C},
    {"a", 0x20, 0x4581, 0xE8B7BE43, 0x489C9307},
    {"ab", 0xC9, 0x49C7, 0x9E83486D, 0x2EA23509},
    {"abcd", 0xA1, 0xE758, 0xED82CD11, 0xC40EADAF},
    {"abcde", 0x52, 0x8D67, 0x8587D865, 0xA38EFAB0},
    {"\x80\x81\x82\x83\x84\x85\x86", 0xDB, 0x0AE7, 0x504FF191, 0x716BED53},
    {"The quick brown fox jumps over the lazy dog", 0xC1, 0xAE60, 0x414FA339, 0xA2147B8D},
};

}  // namespace

TEST(MemHash, KnownVectors)
{
    for (const auto &v : text_vecs) {
        SCOPED_TRACE(v.data);
        EXPECT_EQ(hash_crc8(v.data.data(), v.data.size(), 0), v.crc8);
        EXPECT_EQ(hash_crc16(v.data.data(), v.data.size(), 0), v.crc16);
        EXPECT_EQ(hash_crc32(v.data.data(), v.data.size(), 0), v.crc32);
        if (v.murmur2) {
            EXPECT_EQ(hash_murmur2(v.data.data(), v.data.size()), v.murmur2);
        }
    }
}

TEST(MemHash, InitialValues)
{
    const char *s = "123456789";
    // Initial values from the same bitwise implementation; crc16's initial
    // is given in the exchanged form too (0x1234 means a register of 0x3412).
    EXPECT_EQ(hash_crc8(s, 9, 0x5A), 0x58);
    EXPECT_EQ(hash_crc8(s, 9, 0x15A), 0x58) << "only the low byte of initial counts";
    EXPECT_EQ(hash_crc16(s, 9, 0x1234), 0x026D);
    EXPECT_EQ(hash_crc8(s, 0, 0x33), 0x33);
    EXPECT_EQ(hash_crc16(s, 0, 0xBEEF), 0xBEEF);
    EXPECT_EQ(hash_crc32(s, 0, 0xCBF43926), 0xCBF43926u);
}

TEST(MemHash, ContinuationEqualsOneShot)
{
    std::mt19937 rng(7);
    std::vector<uint8_t> buf(1000);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    for (size_t cut : {0, 1, 7, 8, 9, 500, 999, 1000}) {
        SCOPED_TRACE(cut);
        EXPECT_EQ(hash_crc8(buf.data() + cut, buf.size() - cut, hash_crc8(buf.data(), cut, 0)),
                  hash_crc8(buf.data(), buf.size(), 0));
        EXPECT_EQ(hash_crc16(buf.data() + cut, buf.size() - cut, hash_crc16(buf.data(), cut, 0)),
                  hash_crc16(buf.data(), buf.size(), 0));
        EXPECT_EQ(hash_crc32(buf.data() + cut, buf.size() - cut, hash_crc32(buf.data(), cut, 0)),
                  hash_crc32(buf.data(), buf.size(), 0));
    }
}

TEST(MemHash, Murmur2EmptyAndNull)
{
    EXPECT_EQ(hash_murmur2("", 0), 0u);
    EXPECT_EQ(hash_murmur2(nullptr, 5), 0u);
}

TEST(MemHash, Crc8NullDataIsSoftCheck)
{
    log_capture cap;
    EXPECT_EQ(hash_crc8(nullptr, 4, 0x12), 0);
    EXPECT_TRUE(cap.contains("expr[data]: chk_assert failed\n"));
}

// zlib's crc32 is the reference for the reflected IEEE CRC. It is loaded at
// run time so the suite does not need zlib to build.
TEST(MemHash, Crc32MatchesZlibOnRandomData)
{
    void *z = dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
    QV_NEED(z != nullptr, "zlib (the oracle)", "zlib1g");
    using zcrc_fn = unsigned long (*)(unsigned long, const unsigned char *, unsigned);
    auto zcrc = reinterpret_cast<zcrc_fn>(dlsym(z, "crc32"));
    ASSERT_NE(zcrc, nullptr);

    std::mt19937_64 rng(12345);
    std::vector<uint8_t> buf(3 << 20);
    for (auto &b : buf) b = static_cast<uint8_t>(rng());
    // Lengths and misalignments around the 8-byte stride, then big blocks.
    for (size_t off = 0; off < 9; off++)
        for (size_t len : {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4095, 4096, 4097}) {
            uint32_t want = static_cast<uint32_t>(zcrc(0, buf.data() + off, static_cast<unsigned>(len)));
            ASSERT_EQ(hash_crc32(buf.data() + off, len, 0), want) << "off=" << off << " len=" << len;
        }
    uint32_t run = 0;
    unsigned long zrun = 0;
    for (size_t pos = 0, step = 1; pos < buf.size(); pos += step, step = step * 3 + 1) {
        size_t n = std::min(step, buf.size() - pos);
        run = hash_crc32(buf.data() + pos, n, run);
        zrun = zcrc(zrun, buf.data() + pos, static_cast<unsigned>(n));
        ASSERT_EQ(run, static_cast<uint32_t>(zrun)) << "pos=" << pos;
    }
    EXPECT_EQ(hash_crc32(buf.data(), buf.size(), 0), static_cast<uint32_t>(zrun));
    dlclose(z);
}
