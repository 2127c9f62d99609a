// The open-addressing hash dictionary, checked against std::unordered_map.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "pal.h"

namespace {

// Makes a key pointer from an integer that is never dereferenced. With no key function or text
// flag, the dictionary tells such keys apart by the pointer value.
const void *K(uintptr_t n)
{
    return reinterpret_cast<const void *>(n);
}

void *V(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// dict_exit ends the process when given NULL; unique_ptr does not call its deleter for a null
// pointer, so a failed dict_new stays an ordinary test failure.
struct dict_deleter {
    void operator()(pl_dict *d) const { dict_exit(d); }
};
using dict_ptr = std::unique_ptr<pl_dict, dict_deleter>;

// Builds a dictionary directly, not through pl_map_new. Unset options stay zero, and the block is
// only valid during the dict_new call.
dict_ptr make_dict(int32_t flags = 0, pl_key_fn key_fn = NULL, pl_free_fn free_fn = NULL, void *user = NULL)
{
    pl_map_opt opt{};
    opt.type = 1;
    opt.flags = flags;
    opt.key_fn = key_fn;
    opt.free_fn = free_fn;
    opt.user = user;
    return dict_ptr(dict_new(&opt));
}

// Every key hashes alike, so all keys share one probe chain.
const void *same_bytes(const void *, size_t *len)
{
    // Static storage keeps the bytes valid after the return. Only the hash input is shared; the
    // keys themselves stay different, so lookups must still compare them.
    static const char bytes[] = "x";
    *len = 1;
    return bytes;
}

} // namespace

TEST(BasicDict, IntegerKeys)
{
    dict_ptr d = make_dict();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->capacity, 8u);
    for (uintptr_t k : {1, 2, 3}) ASSERT_EQ(dict_set(d.get(), K(k), V(k * 100)), 0);
    EXPECT_EQ(dict_get(d.get(), K(2), NULL), V(200));
    // The third argument is what a miss answers, so a caller can tell an absent key from a stored
    // NULL by passing a marker value.
    EXPECT_EQ(dict_get(d.get(), K(4), V(7)), V(7));

    // 0 is the empty-slot key: never found, never stored.
    EXPECT_EQ(dict_get(d.get(), K(0), V(9)), V(9));
    EXPECT_EQ(dict_set(d.get(), K(0), V(1)), -1);
    EXPECT_EQ(dict_del(d.get(), K(0)), -1);
    // A NULL dictionary reads as empty here, unlike in dict_exit, where it is fatal.
    EXPECT_EQ(dict_get(NULL, K(1), V(5)), V(5));

    // Replacing answers 0 and keeps one entry.
    EXPECT_EQ(dict_set(d.get(), K(2), V(222)), 0);
    EXPECT_EQ(dict_get(d.get(), K(2), NULL), V(222));
    EXPECT_EQ(d->live, 3u);

    EXPECT_EQ(dict_del(d.get(), K(2)), 0);
    EXPECT_EQ(dict_del(d.get(), K(2)), -1);
    // The marker V(1) comes back, which shows that the entry is gone and not merely holding NULL.
    EXPECT_EQ(dict_get(d.get(), K(2), V(1)), V(1));
    EXPECT_EQ(dict_get(d.get(), K(3), NULL), V(300));
    EXPECT_EQ(d->live, 2u);
}

TEST(BasicDict, CollidingHashesKeepKeysApart)
{
    dict_ptr d = make_dict(0, same_bytes);
    ASSERT_TRUE(d);
    // Forty keys force several growths, so the shared chain has to survive each rebuild as well as
    // plain insertion.
    for (uintptr_t k = 1; k <= 40; k++) ASSERT_EQ(dict_set(d.get(), K(k), V(k + 1000)), 0);
    for (uintptr_t k = 1; k <= 40; k++) ASSERT_EQ(dict_get(d.get(), K(k), NULL), V(k + 1000)) << k;
    EXPECT_EQ(dict_get(d.get(), K(41), NULL), nullptr);

    // Deleting from the middle of the shared chain keeps the rest reachable.
    for (uintptr_t k = 1; k <= 40; k += 3) ASSERT_EQ(dict_del(d.get(), K(k)), 0);
    // The deletions took 1, 4, 7 up to 40, which is 14 keys; the other 26 lie behind or between
    // the deletion marks. A probe that stopped at a mark would lose them.
    for (uintptr_t k = 1; k <= 40; k++)
        ASSERT_EQ(dict_get(d.get(), K(k), NULL), (k - 1) % 3 == 0 ? nullptr : V(k + 1000)) << k;
    // Re-inserting one of them finds its way back.
    ASSERT_EQ(dict_set(d.get(), K(4), V(4)), 0);
    EXPECT_EQ(dict_get(d.get(), K(4), NULL), V(4));
}

TEST(BasicDict, SixthInsertGrowsTo32)
{
    dict_ptr d = make_dict();
    ASSERT_TRUE(d);
    // Five entries still fit in 8 slots because used * 3 stays below capacity * 2: 15 is less than
    // 16.
    for (uintptr_t k = 1; k <= 5; k++) ASSERT_EQ(dict_set(d.get(), K(k), V(k)), 0);
    EXPECT_EQ(d->capacity, 8u);
    ASSERT_EQ(dict_set(d.get(), K(6), V(6)), 0);
    // The sixth entry gives 18 against 16, so the table grows. The new size is the first power of
    // two above 4 * 6 = 24, which is 32.
    EXPECT_EQ(d->capacity, 32u);
    EXPECT_EQ(d->live, 6u);
    EXPECT_EQ(d->used, 6u);
    for (uintptr_t k = 1; k <= 6; k++) EXPECT_EQ(dict_get(d.get(), K(k), NULL), V(k));
}

TEST(BasicDict, DeleteAndReinsertDoesNotGrowWithoutBound)
{
    dict_ptr d = make_dict();
    ASSERT_TRUE(d);
    // This entry stays in place throughout, so each rebuild has to carry it over.
    ASSERT_EQ(dict_set(d.get(), K(77), V(1)), 0);
    for (uintptr_t i = 0; i < 10000; i++) {
        // Alternate between one key and fresh keys so deletion marks pile up.
        uintptr_t k = i % 2 ? 1000 + i : 5;
        ASSERT_EQ(dict_set(d.get(), K(k), V(i + 1)), 0);
        ASSERT_EQ(dict_del(d.get(), K(k)), 0);
        // Two live keys at the moment of growth: more than 4 x 2 slots is 16.
        ASSERT_LE(d->capacity, 16u);
        // used counts deletion marks as well as live entries. Keeping it under two thirds leaves
        // empty slots that end a probe; at capacity 16 it can reach 10 but not 11.
        ASSERT_LT(d->used * 3, d->capacity * 2);
    }
    EXPECT_EQ(dict_get(d.get(), K(77), NULL), V(1));
    EXPECT_EQ(d->live, 1u);
}

TEST(BasicDict, RandomOperationsMatchUnorderedMap)
{
    std::mt19937 rng(2024);
    for (bool colliding : {false, true}) {
        dict_ptr d = make_dict(0, colliding ? same_bytes : NULL);
        ASSERT_TRUE(d);
        std::unordered_map<uintptr_t, uintptr_t> oracle;
        // With colliding keys each operation may walk the whole shared chain, so that pass uses
        // fewer operations and only 60 keys.
        int ops = colliding ? 3000 : 30000;
        uintptr_t range = colliding ? 60 : 2000;
        for (int i = 0; i < ops; i++) {
            uintptr_t k = rng() % range + 1;
            switch (rng() % 3) {
            case 0:
            case 1: {
                // Setting the low bit keeps the value from being 0, so a null result in the final
                // comparison can only mean a missing key.
                uintptr_t v = rng() | 1;
                ASSERT_EQ(dict_set(d.get(), K(k), V(v)), 0);
                oracle[k] = v;
                break;
            }
            default:
                // erase returns 1 or 0 for the number of removed entries, which maps to the
                // dictionary's 0 for success and -1 for an absent key.
                ASSERT_EQ(dict_del(d.get(), K(k)), oracle.erase(k) ? 0 : -1);
            }
            ASSERT_EQ(d->live, oracle.size());
            ASSERT_LT(d->used * 3, d->capacity * 2);
        }
        // Walks the whole key range and not just the oracle, so that a deleted key that is still
        // found is caught too.
        for (uintptr_t k = 1; k <= range; k++) {
            auto it = oracle.find(k);
            ASSERT_EQ(dict_get(d.get(), K(k), NULL), it == oracle.end() ? nullptr : V(it->second)) << k;
        }
    }
}

TEST(BasicDict, CopiedTextKeysAndValues)
{
    dict_ptr d = make_dict(0x1 | 0x100);
    ASSERT_TRUE(d);
    char key[32], val[32];
    for (int i = 0; i < 100; i++) {
        snprintf(key, sizeof(key), "key-%d", i);
        snprintf(val, sizeof(val), "value-%d", i);
        ASSERT_EQ(dict_set(d.get(), key, val), 0);
    }
    // The caller's buffers are reused; the dictionary kept its own copies.
    strcpy(key, "key-42");
    strcpy(val, "replaced");
    auto *got = static_cast<const char *>(dict_get(d.get(), "key-42", NULL));
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "value-42");
    // Equal text would not prove a copy, so the address is compared with the caller's buffer as
    // well.
    EXPECT_NE(got, val);

    // got points to the copy that this call frees, so it must not be used from here on; the next
    // line looks the value up again.
    ASSERT_EQ(dict_set(d.get(), key, val), 0); // replace: the old copy is freed
    EXPECT_STREQ(static_cast<const char *>(dict_get(d.get(), "key-42", NULL)), "replaced");
    ASSERT_EQ(dict_set(d.get(), "key-43", NULL), 0); // NULL stays NULL
    // The key exists with a NULL value, so the lookup answers NULL and not the marker V(1).
    EXPECT_EQ(dict_get(d.get(), "key-43", V(1)), nullptr);

    for (int i = 0; i < 100; i += 2) {
        snprintf(key, sizeof(key), "key-%d", i);
        ASSERT_EQ(dict_del(d.get(), key), 0);
    }
    EXPECT_EQ(dict_get(d.get(), "key-10", V(3)), V(3));
    EXPECT_STREQ(static_cast<const char *>(dict_get(d.get(), "key-11", NULL)), "value-11");
    // The 50 even keys are gone, and the two replacements added no entries.
    EXPECT_EQ(d->live, 50u);
    // dict_exit frees the remaining copies; the leak checker would see any left.
}

TEST(BasicDict, UncopiedTextKeysCompareByContent)
{
    dict_ptr d = make_dict(0x2);
    ASSERT_TRUE(d);
    // Static storage makes the key text outlive the dictionary, which matters when the key is not
    // copied.
    static const char stored[] = "same";
    ASSERT_EQ(dict_set(d.get(), stored, V(5)), 0);
    std::string other = "same";
    EXPECT_EQ(dict_get(d.get(), other.c_str(), NULL), V(5));
    // The same text at another address must hit the existing entry; comparing addresses would
    // leave two live entries.
    ASSERT_EQ(dict_set(d.get(), other.c_str(), V(6)), 0);
    EXPECT_EQ(d->live, 1u);
    EXPECT_EQ(dict_get(d.get(), stored, NULL), V(6));
}

namespace {

// Keeps the released values in call order; calls and the length of freed go up together.
struct free_count {
    int calls = 0;
    std::vector<void *> freed;
};

void counting_free(void *user, void *value)
{
    auto *fc = static_cast<free_count *>(user);
    fc->calls++;
    fc->freed.push_back(value);
}

} // namespace

TEST(BasicDict, HandedOverValuesGoToTheFreeFunction)
{
    // Must outlive the dictionary, because dict_exit still reports the last value to it at the end
    // of the inner scope.
    free_count fc;
    {
        dict_ptr d = make_dict(0x200, NULL, counting_free, &fc);
        ASSERT_TRUE(d);
        ASSERT_EQ(dict_set(d.get(), K(1), V(10)), 0);
        ASSERT_EQ(dict_set(d.get(), K(2), V(20)), 0);
        ASSERT_EQ(dict_set(d.get(), K(3), NULL), 0);
        ASSERT_EQ(dict_set(d.get(), K(1), V(11)), 0); // replace frees the old value
        EXPECT_EQ(fc.freed, std::vector<void *>{V(10)});
        ASSERT_EQ(dict_set(d.get(), K(1), V(11)), 0); // the same value again: nothing freed
        EXPECT_EQ(fc.calls, 1);
        ASSERT_EQ(dict_del(d.get(), K(2)), 0);
        ASSERT_EQ(dict_del(d.get(), K(3)), 0); // NULL value skipped
        EXPECT_EQ(fc.freed, (std::vector<void *>{V(10), V(20)}));
    }
    // Only key 1 was left, so closing the dictionary adds just V(11).
    EXPECT_EQ(fc.freed, (std::vector<void *>{V(10), V(20), V(11)}));
}

TEST(BasicDictDeathTest, ExitOfNullIsFatal)
{
    // The exit runs in a child process, and the pattern is matched against what that child writes
    // to stderr.
    EXPECT_EXIT(dict_exit(NULL), testing::ExitedWithCode(254), "d!=NULL");
}
