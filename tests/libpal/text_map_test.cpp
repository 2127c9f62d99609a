// String map (item layouts, growth, set in place or by reallocation, sorted
// order and binary search against std::map), double-NUL lists and the
// in-memory read slot.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// Fails the allocation numbered n (from 0) while it lives.
class alloc_fault {
public:
    // The current hooks must be saved before they are replaced, because the failing versions
    // forward to the saved ones. The state is static since the hooks are plain functions with no
    // argument for an object. Only one instance may live at a time: a second would save the
    // failing hooks as the originals, and they would then call themselves.
    explicit alloc_fault(int n)
    {
        saved() = g_os_alloc_ops;
        countdown() = n;
        g_os_alloc_ops.malloc = fail_malloc;
        g_os_alloc_ops.realloc = fail_realloc;
    }
    ~alloc_fault() { g_os_alloc_ops = saved(); }
    // A copy would put the hooks back when it is destroyed, while the first object still counts on
    // them.
    alloc_fault(const alloc_fault &) = delete;
    alloc_fault &operator=(const alloc_fault &) = delete;

private:
    static os_alloc_ops &saved()
    {
        static os_alloc_ops ops;
        return ops;
    }
    static int &countdown()
    {
        static int c;
        return c;
    }
    // Both hooks share one countdown and fail only when it reads 0. With n = 1 the first call sees
    // 1 and passes, the second sees 0 and fails, and later ones see negative numbers and pass
    // again.
    static void *fail_malloc(size_t size) { return countdown()-- == 0 ? NULL : saved().malloc(size); }
    static void *fail_realloc(void *p, size_t size) { return countdown()-- == 0 ? NULL : saved().realloc(p, size); }
};

struct map_guard {
    str_map m{};
    explicit map_guard(uint32_t flags, uint64_t cap = 0)
    {
        // Must come before str_map_init, which keeps a preset cap as the size of the first slot
        // allocation; 0 leaves the choice to the map.
        m.cap = cap;
        str_map_init(&m, flags);
    }
    ~map_guard() { str_map_exit(&m); }
};

// The explicit length keeps NUL bytes in the string, so whole items can be compared byte by byte.
std::string item_bytes(const void *item, size_t n)
{
    return std::string(static_cast<const char *>(item), n);
}

} // namespace

TEST(TextMap, ItemLayoutsFollowTheFlags)
{
    static const char key[] = "alpha";
    static const char val[] = "one";
    int obj = 0;
    // pv and pk are variables because the expected item holds the bytes of the pointer, read from
    // their addresses. The fixed 8 makes the test one for 64-bit pointers.
    void *pv = &obj;
    const char *pk = key;

    struct layout_case {
        uint32_t flags;
        std::string bytes;  // expected item content
    };
    // The key part comes first and the value follows without padding. Texts are stored with their
    // NUL, 6 + 4 = 10 bytes in the first row. After a copied "alpha" the value pointer starts at
    // byte 6, so code that reads it cannot count on alignment.
    const layout_case cases[] = {
        {STR_MAP_KEY_COPY | STR_MAP_VAL_TEXT, std::string("alpha\0one\0", 10)},
        {STR_MAP_KEY_COPY, std::string("alpha\0", 6) + item_bytes(&pv, 8)},
        {STR_MAP_VAL_TEXT, item_bytes(&pk, 8) + std::string("one\0", 4)},
        {0, item_bytes(&pk, 8) + item_bytes(&pv, 8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.flags);
        map_guard g(c.flags);
        // With none of the low four flag bits set, str_map_init has to choose pointer keys by
        // itself.
        if ((c.flags & 0xf) == 0) {
            EXPECT_TRUE(g.m.flags & STR_MAP_KEY_PTR);
        }
        const void *value = (c.flags & STR_MAP_VAL_TEXT) ? static_cast<const void *>(val) : pv;
        ASSERT_EQ(str_map_add(&g.m, key, value), 0);
        ASSERT_EQ(g.m.count, 1u);
        EXPECT_EQ(item_bytes(g.m.items[0], c.bytes.size()), c.bytes);

        EXPECT_EQ(str_map_find(&g.m, "alpha"), 0);
        // A mere prefix of a stored key is not a hit.
        EXPECT_EQ(str_map_find(&g.m, "alph"), -1);
        EXPECT_STREQ(str_map_get_key(&g.m, 0), "alpha");
        // These compare addresses, not texts: a copied key must live somewhere else, a pointer key
        // must be the caller's own.
        if (c.flags & STR_MAP_KEY_COPY)
            EXPECT_NE(str_map_get_key(&g.m, 0), key);
        else
            EXPECT_EQ(str_map_get_key(&g.m, 0), key);
        if (c.flags & STR_MAP_VAL_TEXT)
            EXPECT_STREQ(static_cast<const char *>(str_map_get(&g.m, "alpha")), "one");
        else
            EXPECT_EQ(str_map_get(&g.m, "alpha"), pv);
        EXPECT_EQ(str_map_get(&g.m, "beta"), nullptr);
        // Index 1 equals the count, so it is the first one out of range and gives null.
        EXPECT_EQ(str_map_get_key(&g.m, 1), nullptr);
        EXPECT_EQ(str_map_get_val(&g.m, 1), nullptr);
    }
}

TEST(TextMap, SlotsGrowFourfoldThenTwofold)
{
    map_guard g(STR_MAP_KEY_PTR);
    EXPECT_EQ(g.m.items, nullptr);
    static const char k[] = "k";
    // Each pair is a number of adds and the slot count expected then. Growth waits until the array
    // is full, so 16 entries still fit in 16 slots and the 17th makes 64. The size goes fourfold
    // up to 65536 and doubles after that. The same key is added each time, as str_map_add does not
    // look for duplicates.
    const std::pair<uint64_t, uint64_t> steps[] = {
        {1, 16}, {16, 16}, {17, 64}, {65, 256}, {16385, 65536}, {65536, 65536}, {65537, 131072},
    };
    uint64_t n = 0;
    for (auto [count, cap] : steps) {
        while (n < count) {
            ASSERT_EQ(str_map_add(&g.m, k, NULL), 0);
            n++;
        }
        EXPECT_EQ(g.m.cap, cap) << "after " << count << " adds";
    }

    // A preset slot count is the first allocation.
    map_guard p(STR_MAP_KEY_PTR, 5);
    // The sixth add finds the five slots full and grows them fourfold to 20.
    for (int i = 0; i < 6; i++) ASSERT_EQ(str_map_add(&p.m, k, NULL), 0);
    EXPECT_EQ(p.m.cap, 20u);
}

TEST(TextMap, SetTextValueInPlaceOrByReallocation)
{
    for (uint32_t keyflag : {(uint32_t)STR_MAP_KEY_COPY, (uint32_t)STR_MAP_KEY_PTR}) {
        SCOPED_TRACE(keyflag);
        map_guard g(keyflag | STR_MAP_VAL_TEXT);
        static const char a[] = "a", b[] = "b";
        // Set on an absent key adds it, so the count below is 2.
        ASSERT_EQ(str_map_set(&g.m, a, "medium"), 0);
        ASSERT_EQ(str_map_set(&g.m, b, "x"), 0);
        ASSERT_EQ(g.m.count, 2u);

        // "short" needs one byte less than "medium", so the item may keep its address; that is
        // what the pointer comparison checks.
        void *item = g.m.items[0];
        ASSERT_EQ(str_map_set(&g.m, a, "short"), 0);
        EXPECT_EQ(g.m.items[0], item) << "a shorter text is written in place";
        EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "a")), "short");

        // This text does not fit the old item. The key lives in the same item, so it has to
        // survive the change: as a text when copied, as the very same address in pointer mode.
        ASSERT_EQ(str_map_set(&g.m, a, "a much longer text"), 0);
        EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "a")), "a much longer text");
        EXPECT_STREQ(str_map_get_key(&g.m, 0), "a");
        if (keyflag == STR_MAP_KEY_PTR) {
            EXPECT_EQ(str_map_get_key(&g.m, 0), a);
        }
        EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "b")), "x");
        EXPECT_EQ(g.m.count, 2u);

        // The value may come from the map itself.
        ASSERT_EQ(str_map_set(&g.m, b, str_map_get(&g.m, "b")), 0);
        EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "b")), "x");
        // For a text value NULL is stored as the empty text; the entry itself stays.
        ASSERT_EQ(str_map_set(&g.m, b, NULL), 0);
        EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "b")), "");
    }
}

TEST(TextMap, OwnedPointerValuesAreFreedOnReplaceClearAndExit)
{
    // The leak checker (and ASan's double-free check) is the oracle here.
    map_guard g(STR_MAP_KEY_COPY | STR_MAP_VAL_FREE);
    // With STR_MAP_VAL_FREE the map takes over the allocated value, so the caller must not free
    // it. The next set releases "1" when it stores "2".
    ASSERT_EQ(str_map_set(&g.m, "x", os_strdup("1")), 0);
    ASSERT_EQ(str_map_set(&g.m, "x", os_strdup("2")), 0);
    void *same = str_map_get(&g.m, "x");
    ASSERT_EQ(str_map_set(&g.m, "x", same), 0);  // same pointer: kept, not freed
    EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "x")), "2");
    ASSERT_EQ(str_map_add(&g.m, "y", os_strdup("3")), 0);
    // Clearing releases the values and resets the count but keeps the slot array for later adds.
    // The "4" added afterwards is left for the guard's exit to free.
    str_map_clear(&g.m);
    EXPECT_EQ(g.m.count, 0u);
    EXPECT_NE(g.m.items, nullptr);
    ASSERT_EQ(str_map_add(&g.m, "z", os_strdup("4")), 0);
    EXPECT_STREQ(static_cast<char *>(str_map_get_val(&g.m, 0)), "4");
}

TEST(TextMap, SortedMapAgreesWithStdMap)
{
    std::mt19937 rng(7);
    std::map<std::string, std::string> oracle;
    map_guard g(STR_MAP_KEY_COPY | STR_MAP_VAL_TEXT);
    // The keys are decimal texts and sort by characters, "10" before "9", as in the std::map. With
    // 500 possible keys, the 500 sets below both add and replace.
    auto key_of = [&] { return std::to_string(rng() % 500); };

    for (int i = 0; i < 100; i++) {
        std::string k = key_of(), v = "v" + std::to_string(i);
        oracle[k] = v;
        ASSERT_EQ(str_map_set(&g.m, k.c_str(), v.c_str()), 0);
    }
    // The first 100 sets ran on an unsorted map; from here on each new key has to be inserted at
    // its place.
    str_map_sort(&g.m);
    EXPECT_TRUE(g.m.flags & STR_MAP_SORTED);
    // Later sets and adds of new keys keep the order.
    for (int i = 0; i < 400; i++) {
        // Lengths from 0 to 11 make replacements shrink, grow and become empty.
        std::string k = key_of(), v(rng() % 12, 'a' + (char)(i % 26));
        oracle[k] = v;
        ASSERT_EQ(str_map_set(&g.m, k.c_str(), v.c_str()), 0);
    }
    // Neither key can exist yet, which matters because add does not replace. 'z' sorts after the
    // digits and '!' before them, so the inserts hit both ends of the array.
    ASSERT_EQ(str_map_add(&g.m, "zz-added", "q"), 0);
    oracle["zz-added"] = "q";
    ASSERT_EQ(str_map_add(&g.m, "!first", "f"), 0);
    oracle["!first"] = "f";

    ASSERT_EQ(g.m.count, oracle.size());
    uint64_t i = 0;
    // std::map runs in ascending key order, so its i-th entry must sit in slot i. Each key occurs
    // once, which makes the index found by the search unambiguous.
    for (const auto &[k, v] : oracle) {
        EXPECT_STREQ(str_map_get_key(&g.m, i), k.c_str());
        EXPECT_STREQ(static_cast<char *>(str_map_get_val(&g.m, i)), v.c_str());
        EXPECT_EQ(str_map_find(&g.m, k.c_str()), (int64_t)i);
        i++;
    }
    EXPECT_EQ(str_map_find(&g.m, "nope"), -1);
    EXPECT_EQ(str_map_find(&g.m, ""), -1);
}

TEST(TextMap, SortByKeyPointerModeAndCustomOrder)
{
    static const char *keys[] = {"delta", "alpha", "charlie", "bravo"};
    map_guard g(STR_MAP_KEY_PTR);
    // Each value is the key's original position plus one, so none is null and a lookup shows that
    // the value moved along with its key: "charlie" was third and must still give 3.
    for (uintptr_t i = 0; i < 4; i++) ASSERT_EQ(str_map_add(&g.m, keys[i], reinterpret_cast<void *>(i + 1)), 0);
    str_map_sort(&g.m);
    const char *want[] = {"alpha", "bravo", "charlie", "delta"};
    for (int i = 0; i < 4; i++) EXPECT_STREQ(str_map_get_key(&g.m, i), want[i]);
    EXPECT_EQ(str_map_get(&g.m, "charlie"), reinterpret_cast<void *>(3));
    // "echo" sorts after "delta", so the insert lands in slot 4, at the end.
    ASSERT_EQ(str_map_set(&g.m, "echo", reinterpret_cast<void *>(9)), 0);
    EXPECT_EQ(str_map_find(&g.m, "echo"), 4);

    // A descending sort is no longer the lookup order: find falls back to a scan.
    str_map_qsort(&g.m, NULL, 1);
    // The flag has to go, as a binary search for ascending keys would take the wrong half in this
    // order.
    EXPECT_FALSE(g.m.flags & STR_MAP_SORTED);
    EXPECT_STREQ(str_map_get_key(&g.m, 0), "echo");
    EXPECT_EQ(str_map_find(&g.m, "alpha"), 4);
    EXPECT_EQ(str_map_get(&g.m, "bravo"), reinterpret_cast<void *>(4));
}

TEST(TextMap, AllocationFailuresLeaveTheMapAsItWas)
{
    map_guard g(STR_MAP_KEY_COPY | STR_MAP_VAL_TEXT);
    ASSERT_EQ(str_map_set(&g.m, "k", "v"), 0);
    {
        log_capture cap;
        // Created after the capture, so that nothing the capture allocates while being set up can
        // use up the failure. The longer value needs new memory, and the old one may be given up
        // only once that has been obtained.
        alloc_fault f(0);
        EXPECT_EQ(str_map_set(&g.m, "k", "a longer value"), -1);
        EXPECT_TRUE(cap.contains("expr[nval]: chk_assert failed")) << cap.text();
    }
    EXPECT_STREQ(static_cast<char *>(str_map_get(&g.m, "k")), "v");
    {
        log_capture cap;
        alloc_fault f(0);
        EXPECT_EQ(str_map_add(&g.m, "k2", "v2"), -1);
        EXPECT_TRUE(cap.contains("expr[p]: chk_assert failed")) << cap.text();
    }
    {
        alloc_fault f(0);
        // An absent key takes the adding path, so its failure must leave the count at 1.
        EXPECT_EQ(str_map_set(&g.m, "k3", "v3"), -1);
    }
    EXPECT_EQ(g.m.count, 1u);

    // A full slot array that cannot grow: the item built for it is released.
    map_guard h(STR_MAP_KEY_PTR, 1);
    ASSERT_EQ(str_map_add(&h.m, "a", NULL), 0);
    {
        alloc_fault f(1);  // the item succeeds, the slot growth fails
        EXPECT_EQ(str_map_add(&h.m, "b", NULL), -1);
    }
    EXPECT_EQ(h.m.count, 1u);
    // The slot count may change only after the larger array exists; otherwise the next add would
    // write past the single slot.
    EXPECT_EQ(h.m.cap, 1u);
}

// ---- double-NUL lists ----------------------------------------------------------

TEST(TextZz, SplitCountsStringsAndTotalSize)
{
    struct zz_case {
        std::string list;
        int max;
        int count;
        size_t total;
    };
    // The total includes the final NUL: "a" takes 2 bytes plus 1, and an empty list is a single
    // NUL. In the last row counting stops at 5, ahead of the bytes behind the list. Exactly as
    // many strings as max allows is still accepted.
    const zz_case cases[] = {
        {std::string("\0", 1), 4, 0, 1},
        {std::string("a\0\0", 3), 4, 1, 3},
        {std::string("ab\0c\0def\0\0", 10), 3, 3, 10},
        {std::string("x\0y\0\0junk", 9), 2, 2, 5},
    };
    for (const auto &c : cases) {
        const char *arr[8] = {};
        size_t total = 0;
        EXPECT_EQ(str_split_zz(c.list.data(), arr, c.max, &total), c.count);
        EXPECT_EQ(total, c.total);
        // The entries must point into the list itself, each one just behind the NUL of the string
        // before.
        const char *p = c.list.data();
        for (int i = 0; i < c.count; i++) {
            EXPECT_EQ(arr[i], p);
            p += strlen(p) + 1;
        }
    }
}

TEST(TextZz, MoreStringsThanRoomIsAnError)
{
    // The literal ends in a written NUL and the one the compiler adds, which together close the
    // list. It holds three strings with room for two.
    const char list[] = "one\0two\0three\0";
    const char *arr[2] = {};
    log_capture cap;
    EXPECT_EQ(str_split_zz(list, arr, 2, NULL), -1);
    EXPECT_TRUE(cap.contains("[one] error: more '0' sep, max_sep=2")) << cap.text();
}

TEST(TextZzDeathTest, NullListOrArrayIsFatal)
{
    const char *arr[2];
    // The call ends the process, so it runs in a child process, and only the exit code is checked;
    // the empty pattern accepts whatever is printed.
    EXPECT_EXIT(str_split_zz(NULL, arr, 2, NULL), testing::ExitedWithCode(254), "");
    EXPECT_EXIT(str_split_zz("a\0", NULL, 2, NULL), testing::ExitedWithCode(254), "");
}

TEST(TextZz, EndFindsTheDoubleNulWithinTheLength)
{
    // The array has 8 bytes, with the literal's own NUL last. The pair occupies bytes 5 and 6, so
    // a length of 7 just covers it.
    const char list[] = "ab\0cd\0\0";  // double NUL at 5
    EXPECT_EQ(str_zz_end(list, sizeof list), 5);
    EXPECT_EQ(str_zz_end(list, 7), 5);
    EXPECT_EQ(str_zz_end(list, 6), -1);  // the second NUL lies outside
    EXPECT_EQ(str_zz_end(list, 0), 5);   // 0 means 65536
    EXPECT_EQ(str_zz_end("\0\0", 2), 0);
    EXPECT_EQ(str_zz_end(NULL, 8), -1);
    std::vector<char> big(70000, 'x');
    // The pair lies beyond the default of 65536 bytes, so it is found only when the real length is
    // passed.
    big[66000] = big[66001] = '\0';
    EXPECT_EQ(str_zz_end(big.data(), 0), -1);
    EXPECT_EQ(str_zz_end(big.data(), big.size()), 66000);
}

TEST(TextMemRead, CopiesWhatIsLeftAndAdvances)
{
    static const char text[] = "hello world";
    // Position 0 and size 11: the NUL of the literal is not part of the readable data.
    str_mem_rec m{text, 0, 11};
    char buf[8];
    EXPECT_EQ(str_mem_read(&m, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "hello");
    // Eight bytes are asked for but only six are left, so the return value, not the request, says
    // how much of buf is valid.
    EXPECT_EQ(str_mem_read(&m, buf, sizeof buf), 6);
    EXPECT_EQ(std::string(buf, 6), " world");
    EXPECT_EQ(m.pos, 11u);
    EXPECT_EQ(str_mem_read(&m, buf, sizeof buf), 0);
    m.pos = 20;  // past the end: nothing, no wrap-around
    EXPECT_EQ(str_mem_read(&m, buf, sizeof buf), 0);
}
