// Saved-context texts: exact items for known states, stop-and-go at every
// split point giving the one-shot digest, the reading rules of the items,
// and the texts a restore refuses.
#define XXH_STATIC_LINKING_ONLY
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "digest_algos.h"
#include "log_capture.h"

namespace {

std::vector<std::string> split_items(const std::string &text)
{
    std::vector<std::string> v;
    size_t start = 0;
    for (;;) {
        size_t c = text.find(',', start);
        v.push_back(text.substr(start, c == std::string::npos ? std::string::npos : c - start));
        if (c == std::string::npos) return v;
        start = c + 1;
    }
}

std::string join_items(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); i++) s += (i ? "," : "") + v[i];
    return s;
}

std::string zeros_items(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) s += ",0";
    return s;
}

std::string get_text(const digest_algo &a, const void *ctx)
{
    char buf[4096];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(a.get(ctx, buf, sizeof buf), 0);
    return buf;
}

template <typename CTX>
std::string text_of(const CTX &c, int (*get)(const CTX *, char *, size_t))
{
    char buf[4096];
    EXPECT_EQ(get(&c, buf, sizeof buf), 0);
    return buf;
}

template <typename CTX>
CTX zeroed()
{
    CTX c;
    memset(&c, 0, sizeof c);
    return c;
}

// "%x" of some value: lower-case hex without leading zeros.
bool plain_hex(const std::string &s)
{
    if (s.empty() || s.size() > 16 || (s[0] == '0' && s.size() > 1)) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

std::vector<uint8_t> random_bytes(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> v(n);
    for (auto &b : v) b = (uint8_t)rng();
    return v;
}

}  // namespace

// For every algorithm and a table of lengths: stop after every prefix, save,
// restore into a context that hashed something else, finish, and compare
// with the one-shot digest; the restored context writes the same text.
TEST(DigestCtx, SaveAtEverySplitRestoreFinish)
{
    const size_t lengths[] = {0, 1, 3, 55, 56, 57, 63, 64, 65, 111, 112, 113, 127, 128, 129, 255, 256, 257, 300, 1100, 2100};
    auto data = random_bytes(2100, 1);
    auto other = random_bytes(77, 2);
    for (const auto &a : digest_algos()) {
        for (size_t len : lengths) {
            SCOPED_TRACE(std::string(a.name) + " len " + std::to_string(len));
            const std::string want = digest_calc_hex(a, data.data(), len);
            int bad = 0;
            for (size_t s = 0; s <= len && bad < 3; s++) {
                void *c1 = a.make();
                a.update(c1, data.data(), s);
                std::string t1 = get_text(a, c1);

                if (a.items > 1) {
                    auto items = split_items(t1);
                    ASSERT_EQ((int)items.size(), a.items);
                    for (const auto &it : items) ASSERT_TRUE(plain_hex(it)) << "[" << it << "]";
                } else {
                    ASSERT_EQ(t1.size(), 1152u);
                }

                void *c2 = a.make();
                a.update(c2, other.data(), other.size());
                ASSERT_EQ(a.set(c2, t1.c_str()), 0) << "split " << s;
                EXPECT_EQ(get_text(a, c2), t1) << "split " << s;
                a.update(c2, data.data() + s, len - s);
                uint8_t out[64];
                a.final(c2, out);
                if (digest_hex(out, a.len) != want) {
                    ADD_FAILURE() << "restored at split " << s;
                    bad++;
                }
                // Writing the text does not disturb the context.
                a.update(c1, data.data() + s, len - s);
                a.final(c1, out);
                EXPECT_EQ(digest_hex(out, a.len), want) << "saved at split " << s;
                a.drop(c1);
                a.drop(c2);
            }
        }
    }
}

// Hashing hops from context to context through the text after every piece.
TEST(DigestCtx, ChainOfRestores)
{
    auto data = random_bytes(50000, 3);
    std::mt19937 rng(4);
    for (const auto &a : digest_algos()) {
        SCOPED_TRACE(a.name);
        void *c = a.make();
        for (size_t pos = 0; pos < data.size();) {
            size_t n = std::min<size_t>(rng() % 3000, data.size() - pos);
            a.update(c, data.data() + pos, n);
            pos += n;
            std::string t = get_text(a, c);
            a.drop(c);
            c = a.make();
            ASSERT_EQ(a.set(c, t.c_str()), 0);
        }
        uint8_t out[64];
        a.final(c, out);
        a.drop(c);
        EXPECT_EQ(digest_hex(out, a.len), digest_calc_hex(a, data.data(), data.size()));
    }
}

TEST(DigestCtx, KnownTexts)
{
    // Zero-filled MD5 context after init.
    auto md5 = zeroed<pl_md5_ctx>();
    pl_md5_init(&md5);
    const std::string md5_init = "67452301,efcdab89,98badcfe,10325476" + zeros_items(66);
    EXPECT_EQ(text_of(md5, pl_md5_get_ctx), md5_init);
    pl_md5_ctx back;
    pl_md5_init(&back);
    pl_md5_update(&back, "xyz", 3);
    ASSERT_EQ(pl_md5_set_ctx(&back, md5_init.c_str()), 0);
    pl_md5_update(&back, "abc", 3);
    uint8_t out[64];
    pl_md5_final(&back, out);
    EXPECT_EQ(digest_hex(out, 16), "900150983cd24fb0d6963f7d28e17f72");

    // Zero-filled SHA-256 context after init, fed "abc".
    auto s256 = zeroed<pl_sha256_ctx>();
    pl_sha256_init(&s256);
    pl_sha256_update(&s256, "abc", 3);
    EXPECT_EQ(text_of(s256, pl_sha256_get_ctx),
              "18,6a09e667,bb67ae85,3c6ef372,a54ff53a,510e527f,9b05688c,1f83d9ab,5be0cd19,3,61,62,63" + zeros_items(61));

    // SHA-1: the count is in bits, low word first.
    auto s1 = zeroed<pl_sha1_ctx>();
    pl_sha1_init(&s1);
    pl_sha1_update(&s1, "\x0f", 1);
    EXPECT_EQ(text_of(s1, pl_sha1_get_ctx), "67452301,efcdab89,98badcfe,10325476,c3d2e1f0,8,0,f" + zeros_items(63));

    // SM3 fed 65 bytes in one update: one block hashed straight from the
    // input, only the 65th byte copied into the (zero) block.
    auto sm3 = zeroed<pl_sm3_ctx>();
    pl_sm3_init(&sm3);
    auto in65 = random_bytes(65, 9);
    in65[64] = 0xc7;
    pl_sm3_update(&sm3, in65.data(), 65);
    auto items = split_items(text_of(sm3, pl_sm3_get_ctx));
    ASSERT_EQ(items.size(), 74u);
    EXPECT_EQ(items[0], "41");
    EXPECT_EQ(items[1], "0");
    EXPECT_NE(items[2], "7380166f") << "state after one block";
    EXPECT_EQ(items[10], "c7");
    for (int i = 11; i < 74; i++) EXPECT_EQ(items[i], "0") << i;

    // SHA-512: 64-bit items.
    auto s512 = zeroed<pl_sha512_ctx>();
    pl_sha512_init(&s512);
    pl_sha512_update(&s512, "abc", 3);
    EXPECT_EQ(text_of(s512, pl_sha512_get_ctx),
              "6a09e667f3bcc908,bb67ae8584caa73b,3c6ef372fe94f82b,a54ff53a5f1d36f1,510e527fade682d1,"
              "9b05688c2b3e6c1f,1f83d9abfb41bd6b,5be0cd19137e2179,18,0,61,62,63" + zeros_items(125));
}

// What each final leaves behind is part of the behaviour (and of the text
// a caller might still write).
TEST(DigestCtx, StateAfterFinal)
{
    uint8_t out[64];
    auto md5 = zeroed<pl_md5_ctx>();
    pl_md5_init(&md5);
    pl_md5_update(&md5, "abc", 3);
    pl_md5_final(&md5, out);
    EXPECT_EQ(text_of(md5, pl_md5_get_ctx), "0" + zeros_items(69));

    auto s1 = zeroed<pl_sha1_ctx>();
    pl_sha1_init(&s1);
    pl_sha1_update(&s1, "abc", 3);
    pl_sha1_final(&s1, out);
    EXPECT_EQ(text_of(s1, pl_sha1_get_ctx), "0" + zeros_items(70));

    // SHA-256 keeps the padded state; a NULL out pads the same way.
    auto a = zeroed<pl_sha256_ctx>(), b = zeroed<pl_sha256_ctx>();
    pl_sha256_init(&a);
    pl_sha256_init(&b);
    pl_sha256_update(&a, "abc", 3);
    pl_sha256_update(&b, "abc", 3);
    pl_sha256_final(&a, out);
    pl_sha256_final(&b, NULL);
    std::string ta = text_of(a, pl_sha256_get_ctx);
    EXPECT_EQ(ta, text_of(b, pl_sha256_get_ctx));
    auto items = split_items(ta);
    EXPECT_EQ(items[0], "200") << "3 data bytes, 53 padding bytes and 8 count bytes fed through the update";
    EXPECT_EQ(items[1], "ba7816bf") << "the digest's first word";
    EXPECT_EQ(items[9], "0");
    EXPECT_EQ(items[10 + 63], "18") << "last byte of the length block";

    // SM3 also pads through its update: 64 bytes counted.
    auto sm3 = zeroed<pl_sm3_ctx>();
    pl_sm3_init(&sm3);
    pl_sm3_update(&sm3, "abc", 3);
    pl_sm3_final(&sm3, out);
    items = split_items(text_of(sm3, pl_sm3_get_ctx));
    EXPECT_EQ(items[0], "40");
    EXPECT_EQ(items[2], "66c7f0f4");

    // SHA-512: a NULL out does nothing; otherwise counts and state words are
    // left byte-swapped in place.
    auto s512 = zeroed<pl_sha512_ctx>();
    pl_sha512_init(&s512);
    pl_sha512_update(&s512, "abc", 3);
    std::string before = text_of(s512, pl_sha512_get_ctx);
    pl_sha512_final(&s512, NULL);
    EXPECT_EQ(text_of(s512, pl_sha512_get_ctx), before);
    pl_sha512_final(&s512, out);
    EXPECT_EQ(digest_hex(out, 64).substr(0, 16), "ddaf35a193617aba");
    items = split_items(text_of(s512, pl_sha512_get_ctx));
    EXPECT_EQ(items[0], "ba7a6193a135afdd");
    EXPECT_EQ(items[8], "1800000000000000");
    EXPECT_EQ(items[9], "0");
    EXPECT_EQ(items[10], "61");
    EXPECT_EQ(items[13], "80");
    EXPECT_EQ(items[10 + 127], "18");
    pl_sha512_init(NULL);  // ignored

    // xxh3 can go on after a final.
    pl_xxh3_128_state *x = pl_xxh3_128_new();
    ASSERT_NE(x, nullptr);
    pl_xxh3_128_update(x, "abc", 3);
    uint8_t o1[16], o2[16];
    pl_xxh3_128_final(x, o1);
    pl_xxh3_128_final(x, o2);
    EXPECT_EQ(digest_hex(o1, 16), "06b05ab6733a618578af5f94892f3950");
    EXPECT_EQ(digest_hex(o2, 16), digest_hex(o1, 16));
    pl_xxh3_128_update(x, "def", 3);
    pl_xxh3_128_final(x, o1);
    pl_xxh3_128_calc("abcdef", 6, o2);
    EXPECT_EQ(digest_hex(o1, 16), digest_hex(o2, 16));
    pl_xxh3_128_free(x);
}

// Counters carry from the low into the high word.
TEST(DigestCtx, CounterCarry)
{
    auto md5 = zeroed<pl_md5_ctx>();
    pl_md5_init(&md5);
    auto items = split_items(text_of(md5, pl_md5_get_ctx));
    items[4] = "fffffff8";
    ASSERT_EQ(pl_md5_set_ctx(&md5, join_items(items).c_str()), 0);
    pl_md5_update(&md5, "q", 1);
    items = split_items(text_of(md5, pl_md5_get_ctx));
    EXPECT_EQ(items[4], "0");
    EXPECT_EQ(items[5], "1");
    EXPECT_EQ(items[6 + 63], "71") << "fill point 63";

    auto s1 = zeroed<pl_sha1_ctx>();
    pl_sha1_init(&s1);
    items = split_items(text_of(s1, pl_sha1_get_ctx));
    items[5] = "fffffff0";
    ASSERT_EQ(pl_sha1_set_ctx(&s1, join_items(items).c_str()), 0);
    pl_sha1_update(&s1, "qq", 2);
    items = split_items(text_of(s1, pl_sha1_get_ctx));
    EXPECT_EQ(items[5], "0");
    EXPECT_EQ(items[6], "1");

    auto s512 = zeroed<pl_sha512_ctx>();
    pl_sha512_init(&s512);
    items = split_items(text_of(s512, pl_sha512_get_ctx));
    items[8] = "fffffffffffffff8";
    ASSERT_EQ(pl_sha512_set_ctx(&s512, join_items(items).c_str()), 0);
    pl_sha512_update(&s512, "q", 1);
    items = split_items(text_of(s512, pl_sha512_get_ctx));
    EXPECT_EQ(items[8], "0");
    EXPECT_EQ(items[9], "1");
    EXPECT_EQ(items[10 + 127], "71");

    auto sm3 = zeroed<pl_sm3_ctx>();
    pl_sm3_init(&sm3);
    items = split_items(text_of(sm3, pl_sm3_get_ctx));
    items[0] = "ffffffff";
    ASSERT_EQ(pl_sm3_set_ctx(&sm3, join_items(items).c_str()), 0);
    pl_sm3_update(&sm3, "q", 1);
    items = split_items(text_of(sm3, pl_sm3_get_ctx));
    EXPECT_EQ(items[0], "0");
    EXPECT_EQ(items[1], "1");
}

// Items are read with the checked hex readers: bad ones read as 0 or as
// their limit with a log line, and the restore still succeeds.
TEST(DigestCtx, ItemReadingRules)
{
    auto md5 = zeroed<pl_md5_ctx>();
    pl_md5_init(&md5);
    auto items = split_items(text_of(md5, pl_md5_get_ctx));
    items[0] = "";                // empty
    items[1] = "zz";              // not hex
    items[2] = "0000000000abc";   // leading zeros
    items[3] = "1234567890";      // longer than 32 bits
    items[6] = "AB";              // upper case
    items[7] = "1ff";             // longer than a byte
    items[8] = " 5 ";             // blanks around
    log_capture cap;
    ASSERT_EQ(pl_md5_set_ctx(&md5, join_items(items).c_str()), 0);
    EXPECT_TRUE(cap.contains("overlimit")) << cap.text();
    items = split_items(text_of(md5, pl_md5_get_ctx));
    EXPECT_EQ(items[0], "0");
    EXPECT_EQ(items[1], "0");
    EXPECT_EQ(items[2], "abc");
    EXPECT_EQ(items[3], "34567890");
    EXPECT_EQ(items[6], "ab");
    EXPECT_EQ(items[7], "ff");
    EXPECT_EQ(items[8], "5");
}

// A wrong number of items is refused and the context keeps its fields.
TEST(DigestCtx, WrongItemCountRefused)
{
    for (const auto &a : digest_algos()) {
        if (a.items == 1) continue;
        SCOPED_TRACE(a.name);
        void *c = a.make();
        a.update(c, "some data", 9);
        const std::string good = get_text(a, c);
        auto items = split_items(good);
        auto fewer = items;
        fewer.pop_back();
        auto more = items;
        more.push_back("1");
        const std::string bad[] = {join_items(fewer), join_items(more), good + ",", "," + good, "", "1,2,3"};
        void *d = a.make();
        a.update(d, "other", 5);
        const std::string d_text = get_text(a, d);
        for (const auto &t : bad) {
            EXPECT_EQ(a.set(d, t.c_str()), -1) << "[" << t << "]";
            EXPECT_EQ(get_text(a, d), d_text);
        }
        a.drop(c);
        a.drop(d);
    }
}

// The SHA-256 update takes "bytes used" as the fill point of its block, so
// a value of 64 or more is refused.
TEST(DigestCtx, Sha256UsedChecked)
{
    auto c = zeroed<pl_sha256_ctx>();
    pl_sha256_init(&c);
    pl_sha256_update(&c, "abc", 3);
    const std::string before = text_of(c, pl_sha256_get_ctx);
    auto items = split_items(before);
    log_capture cap;
    for (const char *used : {"40", "41", "ffffffff"}) {
        items[9] = used;
        EXPECT_EQ(pl_sha256_set_ctx(&c, join_items(items).c_str()), -1) << used;
        EXPECT_EQ(text_of(c, pl_sha256_get_ctx), before);
    }
    items[9] = "3f";
    EXPECT_EQ(pl_sha256_set_ctx(&c, join_items(items).c_str()), 0);
}

// Texts go through the bounded copy: a buffer one byte short gets an
// overflow line and an empty text.
TEST(DigestCtx, BufferTooSmall)
{
    for (const auto &a : digest_algos()) {
        SCOPED_TRACE(a.name);
        void *c = a.make();
        a.update(c, "abc", 3);
        const std::string full = get_text(a, c);
        std::vector<char> buf(full.size() + 1, 'x');
        EXPECT_EQ(a.get(c, buf.data(), buf.size()), 0);
        EXPECT_EQ(std::string(buf.data()), full);
        log_capture cap;
        std::fill(buf.begin(), buf.end(), 'x');
        EXPECT_EQ(a.get(c, buf.data(), full.size()), 0);
        EXPECT_EQ(buf[0], '\0');
        EXPECT_TRUE(cap.contains(a.items == 1 ? "str_bin_encode_hex failed" : "buf_size=")) << cap.text();
        a.drop(c);
    }
}

namespace {

// Overwrites the hex digits of one field of the xxh3 state image.
void patch(std::string &text, size_t off, size_t size, uint64_t v)
{
    static const char digits[] = "0123456789abcdef";
    for (size_t i = 0; i < size; i++) {
        uint8_t b = (uint8_t)(v >> (8 * i));
        text[2 * (off + i)] = digits[b >> 4];
        text[2 * (off + i) + 1] = digits[b & 15];
    }
}

#define XXH3_FIELD(f) offsetof(XXH3_state_t, f), sizeof(((XXH3_state_t *)0)->f)

}  // namespace

// The xxh3 text is the library state with its secret reference as zeros;
// a restore points it at the default secret whatever the text held there.
TEST(DigestCtx, Xxh3SecretReference)
{
    auto data = random_bytes(5000, 6);
    pl_xxh3_128_state *x = pl_xxh3_128_new();
    ASSERT_NE(x, nullptr);
    pl_xxh3_128_update(x, data.data(), 1500);
    char buf[1153];
    ASSERT_EQ(pl_xxh3_128_get_ctx(x, buf, sizeof buf), 0);
    std::string text = buf;
    ASSERT_EQ(text.size(), 1152u);
    EXPECT_EQ(text.substr(2 * offsetof(XXH3_state_t, extSecret)), std::string(16, '0'));

    patch(text, XXH3_FIELD(extSecret), 0xdeadbeefcafe0000ULL);
    pl_xxh3_128_state *y = pl_xxh3_128_new();
    ASSERT_EQ(pl_xxh3_128_set_ctx(y, text.c_str()), 0);
    pl_xxh3_128_update(y, data.data() + 1500, 3500);
    uint8_t o1[16], o2[16];
    pl_xxh3_128_final(y, o1);
    pl_xxh3_128_calc(data.data(), 5000, o2);
    EXPECT_EQ(digest_hex(o1, 16), digest_hex(o2, 16));

    // Upper-case digits decode too.
    for (auto &ch : text) ch = (char)toupper(ch);
    EXPECT_EQ(pl_xxh3_128_set_ctx(y, text.c_str()), 0);
    pl_xxh3_128_free(x);
    pl_xxh3_128_free(y);
}

// Texts a restore refuses: not a whole state image, or a state the library
// could not go on from. The state is left as it was.
TEST(DigestCtx, Xxh3RestoreRefused)
{
    pl_xxh3_128_state *x = pl_xxh3_128_new();
    ASSERT_NE(x, nullptr);
    auto data = random_bytes(2000, 8);
    pl_xxh3_128_update(x, data.data(), 1300);  // past one buffer and one block
    char buf[1153];
    ASSERT_EQ(pl_xxh3_128_get_ctx(x, buf, sizeof buf), 0);
    const std::string good = buf;

    pl_xxh3_128_state *y = pl_xxh3_128_new();
    pl_xxh3_128_update(y, "abc", 3);
    ASSERT_EQ(pl_xxh3_128_get_ctx(y, buf, sizeof buf), 0);
    const std::string y_text = buf;

    struct bad_text {
        std::string text;
        const char *log;
    };
    std::vector<bad_text> bad = {
        {good.substr(0, 1151), "str_hex_decode_bin failed"},
        {good + "00", "str_hex_decode_bin failed"},
        {good.substr(0, 600) + "g" + good.substr(601), "str_hex_decode_bin failed"},
        {good.substr(0, 1150), "hex digits"},
        {"", "hex digits"},
    };
    struct field_patch {
        size_t off, size;
        uint64_t v;
    };
    const field_patch patches[] = {
        {XXH3_FIELD(bufferedSize), 257},
        {XXH3_FIELD(bufferedSize), 0},
        {XXH3_FIELD(nbStripesSoFar), 16},
        {XXH3_FIELD(nbStripesPerBlock), 32},
        {XXH3_FIELD(secretLimit), 256},
        {XXH3_FIELD(useSeed), 1},
        {XXH3_FIELD(seed), 5},
        {XXH3_FIELD(totalLen), 100},
    };
    for (const auto &p : patches) {
        std::string t = good;
        patch(t, p.off, p.size, p.v);
        bad.push_back({t, "xxh3 ctx refused"});
    }
    // A short state must hold all its input in the buffer.
    std::string shortish = y_text;
    patch(shortish, XXH3_FIELD(bufferedSize), 2);
    bad.push_back({shortish, "xxh3 ctx refused"});

    for (const auto &b : bad) {
        SCOPED_TRACE(b.text.substr(0, 40) + "... len " + std::to_string(b.text.size()));
        log_capture cap;
        EXPECT_EQ(pl_xxh3_128_set_ctx(y, b.text.c_str()), -1);
        EXPECT_TRUE(cap.contains(b.log)) << cap.text();
        ASSERT_EQ(pl_xxh3_128_get_ctx(y, buf, sizeof buf), 0);
        EXPECT_EQ(std::string(buf), y_text) << "state unchanged";
    }

    // The unpatched text restores.
    EXPECT_EQ(pl_xxh3_128_set_ctx(y, good.c_str()), 0);
    pl_xxh3_128_free(x);
    pl_xxh3_128_free(y);
}
