// The block codec layer: choosing a codec by name or id, the bound, the
// "none" codec's room checks, and lz4 blocks that other lz4 readers and
// writers (python3-lz4, the lz4 tool) agree on.
#include <cstring>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "cmd_output.h"
#include "qv_tmpdir.h"
#include "qvz_test_util.h"
#include "zcomp.h"

namespace {

std::string random_text(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (auto &c : s) c = static_cast<char>(g());
    return s;
}

// Compressible bytes: words of a small vocabulary.
std::string wordy(size_t n)
{
    static const char *const words[] = {"block ", "image ", "sector ", "qvdd ", "index ", "trailer\n"};
    std::string s;
    std::mt19937 g(7);
    while (s.size() < n) s += words[g() % 6];
    s.resize(n);
    return s;
}

struct ctx_guard {
    zcomp_ctx c{};
    ~ctx_guard() { zcomp_close(&c); }
};

}  // namespace

TEST(Zcomp, ContextsTable)
{
    struct row {
        const char *name;
        int32_t id;
        int open;
        int32_t id_after;  // when the open succeeds
    } rows[] = {
        {"lz4", 0, 0, ZCOMP_LZ4},  {"", 1, 0, ZCOMP_LZ4},  {"none", 1, 0, ZCOMP_NONE}, {"", 0, 0, ZCOMP_NONE},
        {"LZ4", 1, -1, 0},         {"", 2, -1, 0},         {"lz", 1, -1, 0},           {"lz4 ", 0, -1, 0},
        {"", -1, -1, 0},
    };
    const std::string src = wordy(4096);
    for (const row &r : rows) {
        SCOPED_TRACE(std::string("name=[") + r.name + "] id=" + std::to_string(r.id));
        ctx_guard g;
        strncpy(g.c.name, r.name, sizeof(g.c.name) - 1);
        g.c.id = r.id;
        ASSERT_EQ(zcomp_open_ex(&g.c), r.open);
        char dst[8192];
        int64_t n = zcomp_pack(&g.c, src.data(), static_cast<int64_t>(src.size()), dst, sizeof dst);
        if (r.open != 0) {
            EXPECT_EQ(g.c.inst, nullptr);
            EXPECT_EQ(n, -1);
            EXPECT_EQ(zcomp_unpack(&g.c, dst, 10, dst, sizeof dst), -1);
            continue;
        }
        EXPECT_EQ(g.c.id, r.id_after);
        ASSERT_GT(n, 0);
        if (r.id_after == ZCOMP_NONE) {
            EXPECT_EQ(n, 4096);
        }
        char back[4096];
        EXPECT_EQ(zcomp_unpack(&g.c, dst, n, back, sizeof back), 4096);
        EXPECT_EQ(memcmp(back, src.data(), 4096), 0);
    }
}

// A second open replaces the codec; the first instance is destroyed
// (LeakSanitizer finds it otherwise), and a closed context packs nothing.
TEST(Zcomp, ReopenAndClose)
{
    zcomp_ctx c{};
    EXPECT_EQ(zcomp_close(&c), 0);
    c.id = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&c), 0);
    zcomp_inst *first = c.inst;
    ASSERT_NE(first, nullptr);
    strcpy(c.name, "none");
    ASSERT_EQ(zcomp_open_ex(&c), 0);
    EXPECT_EQ(c.id, ZCOMP_NONE);
    strcpy(c.name, "bogus");
    EXPECT_EQ(zcomp_open_ex(&c), -1);
    EXPECT_EQ(c.inst, nullptr);
    char b[16] = "abc";
    EXPECT_EQ(zcomp_pack(&c, b, 3, b + 8, 8), -1);
    EXPECT_EQ(zcomp_close(&c), 0);
    EXPECT_EQ(zcomp_close(&c), 0);
    EXPECT_EQ(zcomp_init(), 0);
}

TEST(Zcomp, BoundTable)
{
    const struct {
        uint64_t n;
        uint32_t bound;
    } rows[] = {
        {0, 16}, {4096, 4128}, {1000000, 1003937}, {0x7E000000u, 2122219150u}, {0x7E000001u, 0}, {1ull << 40, 0},
    };
    for (const auto &r : rows) EXPECT_EQ(zcomp_bound(r.n), r.bound) << r.n;
}

// "none" copies only into room enough for the source, and never past it.
TEST(Zcomp, NoneRefusesShortRoom)
{
    ctx_guard g;
    g.c.id = ZCOMP_NONE;
    ASSERT_EQ(zcomp_open_ex(&g.c), 0);
    const std::string src = random_text(4096, 3);
    std::string dst(4096 + 64, 'G');
    EXPECT_EQ(zcomp_pack(&g.c, src.data(), 4096, dst.data(), 4096), 4096);
    EXPECT_EQ(dst.substr(0, 4096), src);
    EXPECT_EQ(dst.substr(4096), std::string(64, 'G'));
    dst.assign(4096 + 64, 'G');
    EXPECT_EQ(zcomp_pack(&g.c, src.data(), 4096, dst.data(), 4095), -1);
    EXPECT_EQ(zcomp_unpack(&g.c, src.data(), 4096, dst.data(), 4000), -1);
    EXPECT_EQ(dst, std::string(4096 + 64, 'G'));
    EXPECT_EQ(zcomp_pack(&g.c, src.data(), -1, dst.data(), 4096), -1);
}

// lz4 blocks are the standard block format: random data grows (64 KiB to
// 65,794 bytes, 10 bytes to 11), room too small gives 0 for a pack and a
// negative answer for an unpack, and damaged data fails to unpack.
TEST(Zcomp, Lz4Edges)
{
    ctx_guard g;
    g.c.id = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&g.c), 0);
    const std::string rnd = random_text(65536, 11);
    std::string dst(zcomp_bound(65536), '\0');
    int64_t z = zcomp_pack(&g.c, rnd.data(), 65536, dst.data(), static_cast<int64_t>(dst.size()));
    EXPECT_EQ(z, 65794);
    EXPECT_EQ(zcomp_pack(&g.c, rnd.data(), 10, dst.data(), 64), 11);
    EXPECT_EQ(zcomp_pack(&g.c, rnd.data(), 65536, dst.data(), 65536), 0);

    const std::string text = wordy(100000);
    std::string packed(zcomp_bound(text.size()), '\0');
    z = zcomp_pack(&g.c, text.data(), 100000, packed.data(), static_cast<int64_t>(packed.size()));
    ASSERT_GT(z, 0);
    ASSERT_LT(z, 100000);
    std::string back(100000, '\0');
    EXPECT_LT(zcomp_unpack(&g.c, packed.data(), z, back.data(), 99999), 0);
    std::string bad = packed.substr(0, static_cast<size_t>(z));
    bad[0] = static_cast<char>(0xFF);
    bad[1] = static_cast<char>(0xFF);
    EXPECT_LT(zcomp_unpack(&g.c, bad.data(), z, back.data(), 100000), 0);
    EXPECT_LT(zcomp_unpack(&g.c, packed.data(), z / 2, back.data(), 100000), 0);
    EXPECT_EQ(zcomp_unpack(&g.c, packed.data(), z, back.data(), 100000), 100000);
    EXPECT_EQ(back, text);
}

// Blocks this layer packs decode with python3-lz4 and with the lz4 tool
// (as a legacy frame), and blocks python3-lz4 packs (fast and high
// compression) unpack here.
TEST(Zcomp, Lz4AgreesWithOtherReaders)
{
    QVZ_NEED_ORACLE();
    QV_NEED_TOOL("lz4", "lz4");
    qv_tmpdir tmp("qv_zcomp");
    ASSERT_TRUE(tmp.ok());
    const std::string data = wordy(300000) + random_text(50000, 5) + std::string(70000, '\0');
    ASSERT_TRUE(tmp.put("data", data));
    ctx_guard g;
    g.c.id = ZCOMP_LZ4;
    ASSERT_EQ(zcomp_open_ex(&g.c), 0);
    std::string packed(zcomp_bound(data.size()), '\0');
    int64_t z = zcomp_pack(&g.c, data.data(), static_cast<int64_t>(data.size()), packed.data(),
                           static_cast<int64_t>(packed.size()));
    ASSERT_GT(z, 0);
    packed.resize(static_cast<size_t>(z));
    ASSERT_TRUE(tmp.put("ours.lz4b", packed));
    auto r = qvz_oracle({"unpack", tmp.path("ours.lz4b"), tmp.path("py.out"), std::to_string(data.size())});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(tmp.get("py.out") == data);

    // Legacy frame: magic 02 21 4C 18, the block's length (32-bit LE), the block.
    std::string frame("\x02\x21\x4C\x18", 4);
    for (int i = 0; i < 4; i++) frame += static_cast<char>(static_cast<uint32_t>(z) >> (8 * i));
    ASSERT_TRUE(tmp.put("ours.lz4", frame + packed));
    std::string cli = cmd_output("lz4 -d -q -c " + qvz_quote(tmp.path("ours.lz4")) + " | sha256sum");
    std::string want = cmd_output("sha256sum < " + qvz_quote(tmp.path("data")));
    EXPECT_EQ(cli, want);

    for (const char *mode : {"", "--hc"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> a{"pack", tmp.path("data"), tmp.path("py.lz4b")};
        if (*mode) a.push_back(mode);
        r = qvz_oracle(a);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string theirs = tmp.get("py.lz4b");
        std::string back(data.size(), '\0');
        EXPECT_EQ(zcomp_unpack(&g.c, theirs.data(), static_cast<int64_t>(theirs.size()), back.data(),
                               static_cast<int64_t>(back.size())),
                  static_cast<int64_t>(data.size()));
        EXPECT_TRUE(back == data);
    }
}
