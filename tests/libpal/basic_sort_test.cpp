// Sorting, binary search and integer log2, checked against the standard
// library as an independent oracle.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pal.h"

namespace {

// The comparator orders by the first key_len bytes only, so records with
// equal keys but different payloads show lost or duplicated bytes.
size_t g_key_len;
// Incremented by cmp_key and not cleared there, so a test that reads it must zero it just before
// the sort it measures.
size_t g_cmp_calls;

// Needs g_key_len set before the sort and no larger than the element size, or memcmp would read
// into the next element.
int cmp_key(const void *a, const void *b)
{
    g_cmp_calls++;
    return memcmp(a, b, g_key_len);
}

// Cuts the buffer into whole records of size bytes; an incomplete one at the end is dropped, and
// an empty buffer gives an empty list. Strings are built with an explicit length, so zero bytes
// inside a record survive. size must not be 0, since the loop would then never advance.
std::vector<std::string> records(const std::vector<char> &buf, size_t size)
{
    std::vector<std::string> out;
    for (size_t i = 0; i + size <= buf.size(); i += size) out.emplace_back(&buf[i], size);
    return out;
}

enum class shape { random, few_values, sorted, reversed, all_equal, organ_pipe };

// Random bytes first fill the whole buffer, then the shape overwrites the leading one or two bytes
// of each record. The rest stays as random payload that tells records with equal keys apart.
std::vector<char> make_input(std::mt19937 &rng, size_t count, size_t size, shape sh)
{
    std::vector<char> buf(count * size);
    for (auto &c : buf) c = static_cast<char>(rng());
    size_t key_len = std::min<size_t>(size, 2);
    for (size_t i = 0; i < count; i++) {
        char *k = &buf[i * size];
        uint16_t v = 0;
        switch (sh) {
        case shape::random: v = static_cast<uint16_t>(rng()); break;
        case shape::few_values: v = static_cast<uint16_t>(rng() % 3); break;
        case shape::sorted: v = static_cast<uint16_t>(i); break;
        case shape::reversed: v = static_cast<uint16_t>(count - i); break;
        case shape::all_equal: v = 7; break;
        // Rises, then falls: count 8 gives 0, 1, 2, 3, 4, 3, 2, 1.
        case shape::organ_pipe: v = static_cast<uint16_t>(i < count / 2 ? i : count - i); break;
        }
        // Big-endian so that memcmp order is numeric order.
        unsigned char be[2] = {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
        // One-byte records take the low byte be[1]: v = 0x0102 stores 02. Their keys therefore
        // wrap every 256 records, so the sorted shape with 1000 of them is really a sawtooth.
        memcpy(k, be + (2 - key_len), key_len);
    }
    return buf;
}

} // namespace

TEST(BasicSort, MatchesStdSortAcrossSizesAndShapes)
{
    std::mt19937 rng(12345);
    const size_t counts[] = {0, 1, 2, 3, 8, 9, 10, 11, 12, 17, 31, 100, 257, 1000, 4099};
    const size_t sizes[] = {1, 2, 3, 4, 8, 13, 32};
    const shape shapes[] = {shape::random, shape::few_values, shape::sorted,
                            shape::reversed, shape::all_equal, shape::organ_pipe};
    for (size_t size : sizes) {
        // Must match the key length make_input uses, otherwise payload bytes would take part in
        // the order.
        g_key_len = std::min<size_t>(size, 2);
        for (size_t count : counts) {
            for (shape sh : shapes) {
                SCOPED_TRACE(testing::Message() << "size=" << size << " count=" << count
                                                << " shape=" << static_cast<int>(sh));
                std::vector<char> buf = make_input(rng, count, size, sh);
                auto want = records(buf, size);
                pl_qsort(buf.data(), count, size, cmp_key);
                auto got = records(buf, size);

                // Keys in order, equal to the oracle's key sequence.
                auto key_of = [&](const std::string &r) { return r.substr(0, g_key_len); };
                // Only keys are compared by position, since records with equal keys may come out
                // in either order.
                std::vector<std::string> want_keys, got_keys;
                for (auto &r : want) want_keys.push_back(key_of(r));
                for (auto &r : got) got_keys.push_back(key_of(r));
                std::sort(want_keys.begin(), want_keys.end());
                ASSERT_EQ(got_keys, want_keys);

                // Same records, none lost or duplicated.
                std::sort(want.begin(), want.end());
                std::sort(got.begin(), got.end());
                ASSERT_EQ(got, want);
            }
        }
    }
}

TEST(BasicSort, EqualElementsTakeOnePartitionRound)
{
    std::vector<uint32_t> v(1000, 42);
    g_key_len = sizeof(uint32_t);
    g_cmp_calls = 0;
    pl_qsort(v.data(), v.size(), sizeof(uint32_t), cmp_key);
    // One pass over the elements plus the median choice; a second round
    // or a quadratic fall-back would need far more.
    EXPECT_LT(g_cmp_calls, 1100u);
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](uint32_t x) { return x == 42; }));
}

TEST(BasicSort, NothingHappensForZeroOrOneElement)
{
    int one = 5;
    g_cmp_calls = 0;
    g_key_len = sizeof(int);
    pl_qsort(&one, 1, sizeof(int), cmp_key);
    pl_qsort(&one, 0, sizeof(int), cmp_key);
    pl_qsort(NULL, 0, sizeof(int), cmp_key);
    EXPECT_EQ(one, 5);
    EXPECT_EQ(g_cmp_calls, 0u);
}

namespace {

struct order_ctx {
    int sign;
    size_t calls;
};

int adapter(void *cmp, const void *a, const void *b)
{
    auto *ctx = static_cast<order_ctx *>(cmp);
    ctx->calls++;
    int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
    // Comparing instead of subtracting cannot overflow. With sign -1, x = 3 and y = 5 give -1 * (0
    // - 1) = 1, so 5 goes before 3.
    return ctx->sign * ((x > y) - (x < y));
}

// The key comes first and the element second; swapping them would invert the sign and send the
// search the wrong way.
int cmp_int_key(const void *key, const void *elem)
{
    int x = *static_cast<const int *>(key), y = *static_cast<const int *>(elem);
    return (x > y) - (x < y);
}

} // namespace

TEST(BasicSort, ReentrantFormPassesItsContext)
{
    std::mt19937 rng(7);
    std::vector<int> v(5000);
    for (auto &x : v) x = static_cast<int>(rng() % 100000) - 50000;
    auto want = v;
    std::sort(want.begin(), want.end(), std::greater<int>());
    order_ctx ctx{-1, 0};
    pl_qsort_r(v.data(), v.size(), sizeof(int), adapter, &ctx);
    EXPECT_EQ(v, want);
    EXPECT_GT(ctx.calls, 0u);
}

TEST(BasicSort, BinarySearchFindsEveryPresentKeyAndNoAbsentOne)
{
    for (size_t n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u}) {
        std::vector<int> v(n);
        for (size_t i = 0; i < n; i++) v[i] = static_cast<int>(i * 3); // gaps between keys
        // Runs past both ends: n = 2 holds 0 and 3 and is probed with -2 to 8, while n = 0 is
        // probed with absent keys only.
        for (int key = -2; key <= static_cast<int>(n * 3) + 2; key++) {
            int64_t at = pl_bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int_key);
            bool present = std::binary_search(v.begin(), v.end(), key);
            if (present) {
                ASSERT_GE(at, 0) << "n=" << n << " key=" << key;
                ASSERT_EQ(v[static_cast<size_t>(at)], key);
            } else {
                ASSERT_EQ(at, -1) << "n=" << n << " key=" << key;
            }
        }
    }
}

TEST(BasicSort, BinarySearchWithDuplicatesAnswersAnEqualElement)
{
    // Any matching position is accepted: 1 to 4 for key 2, and 6 or 7 for key 5.
    std::vector<int> v = {1, 2, 2, 2, 2, 3, 5, 5, 9};
    for (int key : {2, 5}) {
        int64_t at = pl_bsearch(&key, v.data(), v.size(), sizeof(int), cmp_int_key);
        ASSERT_GE(at, 0);
        EXPECT_EQ(v[static_cast<size_t>(at)], key);
    }
}

TEST(BasicSort, Ilog2)
{
    const struct {
        uint64_t v;
        int want;
    } cases[] = {
        {0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {511, 8}, {512, 9}, {1023, 9}, {1024, 10},
        {(1ull << 40) + 5, 40}, {UINT64_MAX, 63},
    };
    for (auto &c : cases) EXPECT_EQ(pl_ilog2(c.v), c.want) << c.v;

    std::mt19937_64 rng(99);
    for (int i = 0; i < 1000; i++) {
        // The random shift varies the bit length; unshifted values would hardly test small
        // results.
        uint64_t v = rng() >> (rng() % 64);
        // bit_width(8) is 4, giving 3. Zero needs the special case because its width 0 would give
        // -1, while pl_ilog2 answers 0.
        int want = v <= 1 ? 0 : static_cast<int>(std::bit_width(v)) - 1;
        ASSERT_EQ(pl_ilog2(v), want) << v;
    }
}
