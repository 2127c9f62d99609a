// Digests against published vectors and against independent tools
// (OpenSSL for MD5, SHA-1, SHA-256, SHA-512 and SM3, xxhsum for XXH3-128)
// on random data of many lengths, one-shot and streamed in odd pieces, with
// the processor's extensions and with the portable code.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "digest_algos.h"

namespace {

const std::string msg448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string msg896 =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const std::string million_a(1000000, 'a');

struct kat_row {
    const char *algo;
    const std::string *msg;  // NULL: the empty message
    const char *text;        // the message when msg is NULL
    const char *hex;
};

// From the published vectors; checked with openssl dgst and xxhsum -H2.
const kat_row kats[] = {
    {"md5", NULL, "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"md5", NULL, "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"md5", &msg448, NULL, "8215ef0796a20bcaaae116d3876c664a"},
    {"md5", &msg896, NULL, "03dd8807a93175fb062dfb55dc7d359c"},
    {"md5", &million_a, NULL, "7707d6ae4e027c70eea2a935c2296f21"},
    {"sha1", NULL, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"sha1", NULL, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"sha1", &msg448, NULL, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"sha1", &msg896, NULL, "a49b2446a02c645bf419f995b67091253a04a259"},
    {"sha1", &million_a, NULL, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"sha256", NULL, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"sha256", NULL, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"sha256", &msg448, NULL, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"sha256", &msg896, NULL, "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    {"sha256", &million_a, NULL, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {"sha512", NULL, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
     "38327af927da3e"},
    {"sha512", NULL, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f"},
    {"sha512", &msg448, NULL,
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354"
     "ec631238ca3445"},
    {"sha512", &msg896, NULL,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
     "5e96e55b874be909"},
    {"sha512", &million_a, NULL,
     "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e"
     "4eadb217ad8cc09b"},
    {"sm3", NULL, "", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    {"sm3", NULL, "abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
    {"sm3", &msg448, NULL, "639b6cc5e64d9e37a390b192df4fa1ea0720ab747ff692b9f38c4e66ad7b8c05"},
    {"sm3", &msg896, NULL, "78bcfb586acd983d7fae8e6930157f1562019e2caf68f1c98a855f1a95bb89bb"},
    {"sm3", &million_a, NULL, "c8aaf89429554029e231941a2acc0ad61ff2a5acd8fadd25847a3a732b3b02c3"},
    {"xxh3", NULL, "", "99aa06d3014798d86001c324468d497f"},
    {"xxh3", NULL, "abc", "06b05ab6733a618578af5f94892f3950"},
    {"xxh3", &msg448, NULL, "3d62d22a5169b016c0d894fd4828a1a7"},
    {"xxh3", &msg896, NULL, "97d535cb0c62bf199c12d0b7e499edb8"},
    {"xxh3", &million_a, NULL, "a545df8e384a9579b1fd6fae5285c4eb"},
};

const digest_algo &algo(const std::string &name)
{
    for (const auto &a : digest_algos())
        if (name == a.name) return a;
    abort();
}

// Every code path the processor offers: portable code, the vector message
// schedules, and the SHA instructions on top (each skipped on processors
// that lack it).
class DigestPath : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override
    {
        const int got = pl_hash_hw_allow(GetParam());
        if (GetParam() == PL_HASH_HW_ALL ? got == 0 : got != GetParam())
            GTEST_SKIP() << "extensions not on this processor";
    }
    digest_hw_guard guard_;
};

INSTANTIATE_TEST_SUITE_P(Digest, DigestPath,
                         ::testing::Values(0, PL_HASH_HW_AVX, PL_HASH_HW_AVX2, PL_HASH_HW_AVX512, PL_HASH_HW_ALL),
                         [](const auto &info) {
                             return info.param == 0                   ? "portable"
                                    : info.param == PL_HASH_HW_AVX    ? "avx"
                                    : info.param == PL_HASH_HW_AVX2   ? "avx2"
                                    : info.param == PL_HASH_HW_AVX512 ? "avx512"
                                                                      : "all";
                         });

}  // namespace

TEST_P(DigestPath, KnownAnswers)
{
    for (const auto &k : kats) {
        const digest_algo &a = algo(k.algo);
        std::string msg = k.msg ? *k.msg : std::string(k.text);
        SCOPED_TRACE(std::string(k.algo) + " len " + std::to_string(msg.size()));
        auto p = (const uint8_t *)msg.data();
        EXPECT_EQ(digest_calc_hex(a, p, msg.size()), k.hex);
        // Byte by byte for the short ones, 1000-byte pieces for the million.
        std::vector<size_t> cuts(msg.size() > 1000 ? 999 : msg.size(), msg.size() > 1000 ? 1000 : 1);
        EXPECT_EQ(digest_stream_hex(a, p, msg.size(), cuts), k.hex);
        EXPECT_EQ(digest_stream_hex(a, p, msg.size(), {0, 0, 7, 0, 121}), k.hex) << "empty updates change nothing";
    }
}

TEST(DigestHw, SwitchAnswersWhatIsInUse)
{
    digest_hw_guard guard;
    EXPECT_EQ(pl_hash_hw_allow(0), 0);
    EXPECT_EQ(pl_hash_hw_active(), 0);
    const int all = pl_hash_hw_allow(PL_HASH_HW_ALL);
    EXPECT_EQ(pl_hash_hw_active(), all);
    EXPECT_EQ(all & ~PL_HASH_HW_ALL, 0);
    EXPECT_EQ(pl_hash_hw_allow(PL_HASH_HW_AVX), all & PL_HASH_HW_AVX);
    EXPECT_EQ(pl_hash_hw_allow(-1), all);
}

namespace {

// Runs an oracle over files and answers name -> hex digest.
std::map<std::string, std::string> run_oracle(const std::string &cmd, const std::string &dir,
                                              const std::vector<std::string> &names)
{
    std::map<std::string, std::string> res;
    std::string line = "cd " + dir + " && " + cmd;
    for (const auto &n : names) line += " " + n;
    line += " 2>/dev/null";  // xxhsum writes progress lines to stderr
    FILE *f = popen(line.c_str(), "r");
    if (f == NULL) return res;
    char buf[512];
    while (fgets(buf, sizeof buf, f) != NULL) {
        std::istringstream is(buf);
        std::string hex, name;
        is >> hex >> name;
        if (!name.empty() && name[0] == '*') name.erase(0, 1);  // openssl -r marks binary input
        res[name] = hex;
    }
    pclose(f);
    return res;
}

bool have_tool(const char *name)
{
    std::string cmd = std::string("command -v ") + name + " >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

struct sample {
    std::string name;
    size_t off;  // into the random pool: varies the alignment of the data
    size_t len;
};

}  // namespace

// Every length 0..1000, the lengths around block multiples up to 64 KiB,
// and a few MiB; the same data one-shot, streamed in random pieces, and by
// the tools.
TEST_P(DigestPath, RandomDataAgainstTools)
{
    for (const char *tool : {"openssl", "xxhsum"}) ASSERT_TRUE(have_tool(tool)) << tool << " is needed as the oracle";

    std::mt19937_64 rng(0x5eed1234);
    std::vector<uint8_t> pool((5u << 20) + 4096);
    for (auto &b : pool) b = (uint8_t)rng();

    std::vector<sample> samples;
    auto add = [&](size_t len) {
        samples.push_back({"s" + std::to_string(samples.size()), (size_t)(rng() % 4096), len});
    };
    for (size_t len = 0; len <= 1000; len++) add(len);
    for (size_t b : {1024, 2048, 4096, 8192, 16384, 65536})
        for (int d = -3; d <= 3; d++) add(b + d);
    add((3u << 20) + 17);
    add(5u << 20);

    const char *tmp = getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/qv_digest_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string dir = tmpl;
    std::vector<std::string> names;
    for (const auto &s : samples) {
        std::ofstream(dir + "/" + s.name, std::ios::binary).write((const char *)pool.data() + s.off, (std::streamsize)s.len);
        names.push_back(s.name);
    }

    for (const auto &a : digest_algos()) {
        SCOPED_TRACE(a.name);
        auto want = run_oracle(a.oracle_cmd, dir, names);
        ASSERT_EQ(want.size(), samples.size()) << a.oracle_cmd;
        int bad = 0;
        for (const auto &s : samples) {
            const uint8_t *p = pool.data() + s.off;
            std::vector<size_t> cuts;
            for (size_t left = s.len; left > 0;) {
                size_t n = rng() % (rng() % 4 == 0 ? 3000 : 140);
                cuts.push_back(n);
                left -= std::min(n, left);
            }
            const std::string &w = want[s.name];
            std::string one = digest_calc_hex(a, p, s.len), streamed = digest_stream_hex(a, p, s.len, cuts);
            if (one != w || streamed != w) {
                ADD_FAILURE() << a.name << " len " << s.len << " off " << s.off << ": tool " << w << " one-shot " << one
                              << " streamed " << streamed;
                if (++bad > 5) break;
            }
        }
    }

    for (const auto &n : names) unlink((dir + "/" + n).c_str());
    rmdir(dir.c_str());
}

// The extension paths and the portable paths agree on every length and
// alignment, streamed through a running context.
TEST(DigestHw, ExtensionsMatchPortableCode)
{
    digest_hw_guard guard;
    const int all = pl_hash_hw_allow(PL_HASH_HW_ALL);
    if (all == 0) GTEST_SKIP() << "no usable extensions";
    std::mt19937_64 rng(77);
    std::vector<uint8_t> buf(20000);
    for (auto &b : buf) b = (uint8_t)rng();
    for (const char *name : {"sha1", "sha256", "sha512", "xxh3"}) {
        const digest_algo &a = algo(name);
        for (size_t len = 0; len < buf.size(); len += 1 + len / 7) {
            size_t off = rng() % 64;
            size_t n = std::min(len, buf.size() - off);
            std::vector<size_t> cuts{rng() % 300, rng() % 300};
            pl_hash_hw_allow(0);
            const std::string c1 = digest_calc_hex(a, buf.data() + off, n);
            ASSERT_EQ(digest_stream_hex(a, buf.data() + off, n, cuts), c1) << name << " len " << n;
            for (int mask : {PL_HASH_HW_AVX, PL_HASH_HW_AVX2, PL_HASH_HW_AVX512, PL_HASH_HW_ALL}) {
                if (pl_hash_hw_allow(mask) == 0) continue;
                ASSERT_EQ(digest_calc_hex(a, buf.data() + off, n), c1) << name << " len " << n << " mask " << mask;
                ASSERT_EQ(digest_stream_hex(a, buf.data() + off, n, cuts), c1) << name << " len " << n << " mask " << mask;
            }
        }
    }
}

// The XXH3 widths work on the library's own state: a stream begun with one
// width and finished with another (a saved text restored on another
// processor) gives the one-shot digest.
TEST(DigestHw, XxhWidthsShareTheState)
{
    digest_hw_guard guard;
    std::mt19937_64 rng(3);
    std::vector<uint8_t> buf(70000);
    for (auto &b : buf) b = (uint8_t)rng();
    pl_hash_hw_allow(0);
    const digest_algo &a = algo("xxh3");
    const std::string want = digest_calc_hex(a, buf.data(), buf.size());
    const int widths[] = {0, PL_HASH_HW_AVX2, PL_HASH_HW_AVX512};
    for (int first : widths)
        for (int second : widths)
            for (size_t cut : {(size_t)100, (size_t)1025, (size_t)33333}) {
                if (pl_hash_hw_allow(first) != first || pl_hash_hw_allow(second) != second) continue;
                pl_hash_hw_allow(first);
                void *c = a.make();
                a.update(c, buf.data(), cut);
                pl_hash_hw_allow(second);
                a.update(c, buf.data() + cut, buf.size() - cut);
                uint8_t out[64];
                a.final(c, out);
                a.drop(c);
                EXPECT_EQ(digest_hex(out, a.len), want) << first << " then " << second << " at " << cut;
            }
}

// The four-block SHA-512 kernel works in groups of four blocks and stages
// the schedule of the next group during the rounds of the current one:
// updates of every whole-block count from 1 to 13 (full groups, a short
// last group, a lone block) carried through one context, each piece in a
// buffer of exactly its size so a read past it shows under the sanitizer.
// Against the portable code, and against OpenSSL through a fixed digest.
TEST(DigestHw, Sha512GroupsOfEveryBlockCount)
{
    digest_hw_guard guard;
    std::mt19937_64 rng(512);
    std::vector<std::vector<uint8_t>> pieces;
    for (size_t blocks = 1; blocks <= 13; blocks++) {
        std::vector<uint8_t> p(128 * blocks);
        for (auto &b : p) b = (uint8_t)rng();
        pieces.push_back(std::move(p));
    }
    auto digest = [&](int mask) {
        pl_hash_hw_allow(mask);
        pl_sha512_ctx c;
        pl_sha512_init(&c);
        for (const auto &p : pieces) {
            auto copy = std::make_unique<uint8_t[]>(p.size());
            memcpy(copy.get(), p.data(), p.size());
            pl_sha512_update(&c, copy.get(), p.size());
        }
        uint8_t out[PL_SHA512_LEN];
        pl_sha512_final(&c, out);
        return digest_hex(out, sizeof out);
    };
    // openssl dgst -sha512 of the 91 blocks above, written out in order.
    const char *want =
        "f038e2b0175471967a3dd23d904f7ae7b1b6fbc744d0888894092ea817c9b5e9462a5df37c311b30f7962857007e8405f0ca00504294bf0c"
        "076218e5299aa80a";
    const std::string portable = digest(0);
    EXPECT_EQ(portable, want);
    for (int mask : {PL_HASH_HW_AVX, PL_HASH_HW_AVX512, PL_HASH_HW_ALL}) {
        if (pl_hash_hw_allow(mask) == 0) continue;
        EXPECT_EQ(digest(mask), portable) << "mask " << mask;
    }
    // One update of all 91 blocks: groups straight through, no carried state.
    std::vector<uint8_t> all;
    for (const auto &p : pieces) all.insert(all.end(), p.begin(), p.end());
    for (int mask : {0, PL_HASH_HW_AVX512}) {
        if (pl_hash_hw_allow(mask) != mask) continue;
        EXPECT_EQ(digest_calc_hex(algo("sha512"), all.data(), all.size()), want) << "mask " << mask;
    }
}

// One-shot calls keep everything on the caller's stack: many threads at
// once give the same digests as one.
TEST(DigestCalc, OneShotOnManyThreads)
{
    std::vector<uint8_t> buf(100000);
    std::mt19937 rng(5);
    for (auto &b : buf) b = (uint8_t)rng();
    std::vector<std::string> want;
    for (const auto &a : digest_algos()) want.push_back(digest_calc_hex(a, buf.data(), buf.size()));
    std::vector<std::thread> th;
    std::atomic<int> bad{0};
    for (int t = 0; t < 8; t++)
        th.emplace_back([&] {
            for (int r = 0; r < 4; r++)
                for (size_t i = 0; i < digest_algos().size(); i++)
                    if (digest_calc_hex(digest_algos()[i], buf.data(), buf.size()) != want[i]) bad++;
        });
    for (auto &t : th) t.join();
    EXPECT_EQ(bad.load(), 0);
}
