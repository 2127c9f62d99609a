// The AVL tree against std::map, and the map facade over both backends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// Packs an integer into a key pointer that is never dereferenced; without a text flag or compare
// function the tree orders such keys by their numeric value.
const void *K(uintptr_t n)
{
    return reinterpret_cast<const void *>(n);
}

void *V(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Closes a tree when its avl_ptr goes out of scope. unique_ptr skips the call for a null pointer,
// so a failed avl_new never reaches avl_free.
struct avl_deleter {
    void operator()(pl_avl *t) const { avl_free(t); }
};
using avl_ptr = std::unique_ptr<pl_avl, avl_deleter>;

// The zeroed option block leaves every unset field at 0 or NULL. It is a local that dies on
// return, so the tree has to take what it needs inside avl_new.
avl_ptr make_avl(int32_t flags = 0, pl_free_fn free_fn = NULL, void *user = NULL, pl_cmp_fn cmp = NULL)
{
    pl_map_opt opt{};
    opt.type = 2;
    opt.flags = flags;
    opt.free_fn = free_fn;
    opt.user = user;
    opt.cmp_fn = cmp;
    return avl_ptr(avl_new(&opt));
}

// Height of the subtree; checks the stored balance and the AVL bound on the way.
int checked_height(const pl_avl_node *n, uint64_t *count, bool *ok)
{
    // An empty subtree has height 0, which gives a leaf height 1 and balance 0.
    if (!n) return 0;
    (*count)++;
    int l = checked_height(n->left, count, ok);
    int r = checked_height(n->right, count, ok);
    // Balance is right height minus left height: left 2 and right 1 must be stored as -1. ok is
    // only ever cleared, and the recursion goes on after a bad node so that count still covers the
    // whole tree.
    if (n->balance != r - l || r - l < -1 || r - l > 1) *ok = false;
    return 1 + std::max(l, r);
}

// Recounts the nodes from the root and compares with the stored count, so a lost or doubly linked
// subtree shows up as well as a wrong balance.
void expect_balanced(const pl_avl *t)
{
    uint64_t count = 0;
    bool ok = true;
    int h = checked_height(t->root, &count, &ok);
    EXPECT_TRUE(ok) << "balance field wrong or out of -1..1";
    EXPECT_EQ(count, t->count);
    if (count) {
        // An AVL tree of n nodes is at most about 1.44 * log2(n + 2) high. For 100000 nodes the
        // limit here is about 24.08, so height 24 passes and 25 fails.
        EXPECT_LE(h, 1.45 * std::log2(static_cast<double>(count) + 2));
    }
}

// Collects the keys in iterator order: dir 0 goes up, dir 1 goes down. The loop stops on a null
// node, so an empty tree gives an empty vector.
std::vector<uintptr_t> walk(pl_avl *t, int dir)
{
    std::vector<uintptr_t> keys;
    pl_avl_iter it;
    avl_iter_init(&it, t, dir);
    while (pl_avl_node *n = avl_iter_next(&it)) keys.push_back(reinterpret_cast<uintptr_t>(n->key));
    return keys;
}

} // namespace

TEST(BasicAvl, RandomInsertAndDeleteMatchStdMap)
{
    // The fixed seed repeats the same operation sequence on each run, so a failure can be
    // reproduced.
    std::mt19937 rng(4242);
    avl_ptr t = make_avl();
    ASSERT_TRUE(t);
    std::map<uintptr_t, uintptr_t> oracle;
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 500; i++) {
            // Keys run from 1 to 3000 while the test makes 20000 operations, so replacements,
            // deletions of present keys and deletions of absent keys all come up.
            uintptr_t k = rng() % 3000 + 1;
            // Remainders 0 to 2 insert and 3 to 4 delete, so about 60 percent of the operations
            // are inserts.
            if (rng() % 5 < 3) {
                uintptr_t v = rng();
                bool added = avl_set(t.get(), K(k), V(v));
                // avl_set answers true only for a new key. The oracle must be asked before it is
                // updated below, or the key would always be found.
                ASSERT_EQ(added, oracle.find(k) == oracle.end());
                oracle[k] = v;
            } else {
                ASSERT_EQ(avl_del(t.get(), K(k)), oracle.erase(k) == 1);
            }
        }
        expect_balanced(t.get());
        ASSERT_EQ(t->count, oracle.size());

        std::vector<uintptr_t> want;
        for (auto &kv : oracle) want.push_back(kv.first);
        ASSERT_EQ(walk(t.get(), 0), want);
        // The descending walk must be the exact mirror of the ascending one, so the same list is
        // reversed instead of rebuilt.
        std::reverse(want.begin(), want.end());
        ASSERT_EQ(walk(t.get(), 1), want);
        for (auto &kv : oracle) ASSERT_EQ(avl_get(t.get(), K(kv.first)), V(kv.second));
    }
    // Empty it completely; every step stays balanced.
    while (!oracle.empty()) {
        auto it = oracle.begin();
        std::advance(it, rng() % oracle.size());
        // The key is read through the iterator before erase invalidates it. Picking a random
        // position makes the deletions hit inner nodes as well as leaves.
        ASSERT_TRUE(avl_del(t.get(), K(it->first)));
        oracle.erase(it);
        // The full check visits each node, so it runs only when the size is a multiple of 97; 0 is
        // one too, so the empty tree is checked last.
        if (oracle.size() % 97 == 0) expect_balanced(t.get());
    }
    EXPECT_EQ(t->root, nullptr);
    EXPECT_TRUE(walk(t.get(), 0).empty());
}

TEST(BasicAvl, SequentialKeysStayShallow)
{
    avl_ptr t = make_avl();
    ASSERT_TRUE(t);
    const uintptr_t n = 100000;
    // Rising keys would turn an unbalanced tree into a list 100000 nodes deep, so this order
    // depends on rebalancing.
    for (uintptr_t k = 1; k <= n; k++) ASSERT_TRUE(avl_set(t.get(), K(k), V(k)));
    expect_balanced(t.get());
    auto keys = walk(t.get(), 1);
    ASSERT_EQ(keys.size(), n);
    EXPECT_EQ(keys.front(), n);
    EXPECT_EQ(keys.back(), 1u);
    // Removing each odd key leaves the 50000 even ones, which is why 2 is still found below and 3
    // is not.
    for (uintptr_t k = 1; k <= n; k += 2) ASSERT_TRUE(avl_del(t.get(), K(k)));
    expect_balanced(t.get());
    EXPECT_EQ(avl_get(t.get(), K(2)), V(2));
    EXPECT_EQ(avl_get(t.get(), K(3)), nullptr);
}

TEST(BasicAvl, CopiedTextKeysAndPoolValues)
{
    // With these flags the tree takes text keys and values by copy, which lets the loop below
    // reuse the same two buffers for each entry.
    avl_ptr t = make_avl(0x1 | 0x100);
    ASSERT_TRUE(t);
    char key[32], val[32];
    std::map<std::string, std::string> oracle;
    for (int i = 0; i < 200; i++) {
        // 37 and 200 share no factor, so the 200 keys are distinct but arrive scattered: k000,
        // k037, k074 and so on. Three padded digits make text order equal numeric order.
        snprintf(key, sizeof(key), "k%03d", (i * 37) % 200);
        snprintf(val, sizeof(val), "v%d", i);
        avl_set(t.get(), key, val);
        oracle[key] = val;
    }
    strcpy(key, "k005");
    strcpy(val, "new");
    // k005 was stored at i = 65, since 65 * 37 = 2405 leaves 5 modulo 200; its value v65 now gives
    // way to the new text.
    EXPECT_FALSE(avl_set(t.get(), key, val)); // replaced, not added
    oracle[key] = val;
    key[0] = 'X'; // the tree holds its own copy

    for (auto &kv : oracle) {
        auto *got = static_cast<const char *>(avl_get(t.get(), kv.first.c_str()));
        ASSERT_NE(got, nullptr) << kv.first;
        EXPECT_EQ(std::string(got), kv.second);
    }
    EXPECT_TRUE(avl_del(t.get(), "k100"));
    EXPECT_FALSE(avl_del(t.get(), "k100"));
    EXPECT_EQ(avl_get(t.get(), "k100"), nullptr);

    std::vector<std::string> order;
    pl_avl_iter it;
    avl_iter_init(&it, t.get(), 0);
    while (pl_avl_node *n = avl_iter_next(&it)) order.push_back(static_cast<const char *>(n->key));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    // 200 distinct keys less the deleted k100; the replacement of k005 added no node.
    EXPECT_EQ(order.size(), 199u);
}

namespace {

// Records released values in call order, so a test can check the order as well as the number of
// releases.
struct release_log {
    std::vector<void *> freed;
};

// Only notes the value, because the test passes small integers cast to pointers that must not be
// freed. The user pointer has to be the release_log given at creation.
void log_free(void *user, void *value)
{
    static_cast<release_log *>(user)->freed.push_back(value);
}

int reverse_cmp(const void *a, const void *b)
{
    uintptr_t x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
    // Gives 1, 0 or -1 without subtracting unsigned values, which could wrap. For a = 5 and b = 9
    // it gives 1, so 5 sorts after 9.
    return (x < y) - (x > y);
}

} // namespace

TEST(BasicAvl, ValueReleaseFlags)
{
    // Declared outside the inner scope because avl_free still calls log_free on it when the tree
    // is closed.
    release_log log;
    {
        avl_ptr t = make_avl(0x400, log_free, &log);
        ASSERT_TRUE(t);
        EXPECT_TRUE(avl_set(t.get(), K(1), V(10)));
        EXPECT_TRUE(avl_set(t.get(), K(2), V(20)));
        EXPECT_TRUE(avl_set(t.get(), K(3), V(30)));
        EXPECT_FALSE(avl_set(t.get(), K(1), V(11)));
        // Replacing 10 with 11 releases the old value at once, not when the tree is freed.
        EXPECT_EQ(log.freed, std::vector<void *>{V(10)});
        EXPECT_FALSE(avl_set(t.get(), K(1), V(11))); // same value: kept
        EXPECT_EQ(log.freed.size(), 1u);
        EXPECT_TRUE(avl_del(t.get(), K(2)));
        EXPECT_EQ(log.freed, (std::vector<void *>{V(10), V(20)}));
    }
    // avl_free releases the rest in key order.
    EXPECT_EQ(log.freed, (std::vector<void *>{V(10), V(20), V(11), V(30)}));

    // 0x200: values are the caller's heap blocks, freed with os_free (the
    // leak checker sees any that are missed).
    avl_ptr t = make_avl(0x200);
    ASSERT_TRUE(t);
    // Each value is a separate heap block that the tree now owns. The replacement and the deletion
    // below release one block each, and the deleter releases the other 19.
    for (uintptr_t k = 1; k <= 20; k++) ASSERT_TRUE(avl_set(t.get(), K(k), os_strdup("payload")));
    ASSERT_FALSE(avl_set(t.get(), K(5), os_strdup("again")));
    ASSERT_TRUE(avl_del(t.get(), K(6)));
}

TEST(BasicAvl, GivenCompareFunctionOrdersTheWalk)
{
    avl_ptr t = make_avl(0, NULL, NULL, reverse_cmp);
    ASSERT_TRUE(t);
    // The mixed insertion order shows that the descending result comes from the compare function
    // and not from the order of arrival.
    for (uintptr_t k : {5, 1, 9, 3, 7}) ASSERT_TRUE(avl_set(t.get(), K(k), V(k)));
    EXPECT_EQ(walk(t.get(), 0), (std::vector<uintptr_t>{9, 7, 5, 3, 1}));
    EXPECT_EQ(avl_get(t.get(), K(7)), V(7));
}

TEST(BasicMap, TreeAnswersMinus1ForAnExistingKeyButTakesTheValue)
{
    pl_map_opt opt{};
    opt.type = 2;
    pl_map *m = pl_map_new(&opt);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(pl_map_set(m, K(7), V(1)), 0);
    // For a tree, -1 from pl_map_set does not mean that nothing was stored: the next line reads
    // the new value. Callers cannot treat it as a plain failure.
    EXPECT_EQ(pl_map_set(m, K(7), V(2)), -1);
    EXPECT_EQ(pl_map_get(m, K(7)), V(2));
    EXPECT_EQ(pl_map_del(m, K(7)), 0);
    EXPECT_EQ(pl_map_del(m, K(7)), -1);
    EXPECT_EQ(pl_map_get(m, K(7)), nullptr);
    pl_map_free(m);
}

TEST(BasicMap, DictionaryTypesAndBadType)
{
    for (int32_t type : {0, 1}) {
        pl_map_opt opt{};
        opt.type = type;
        pl_map *m = pl_map_new(&opt);
        ASSERT_NE(m, nullptr);
        // Types 0 and 1 both create a dictionary, and the map reports type 1 in either case.
        EXPECT_EQ(m->type, 1);
        EXPECT_EQ(pl_map_set(m, K(7), V(1)), 0);
        EXPECT_EQ(pl_map_set(m, K(7), V(2)), 0); // the dictionary replaces quietly
        EXPECT_EQ(pl_map_get(m, K(7)), V(2));
        // The locked getter also works on a map created without asking for a lock.
        EXPECT_EQ(pl_map_get_locked(m, K(7)), V(2));
        EXPECT_EQ(pl_map_del(m, K(8)), -1);
        pl_map_free(m);
    }
    pl_map_opt bad{};
    bad.type = 3;
    EXPECT_EQ(pl_map_new(&bad), nullptr);
}

TEST(BasicMap, LockedRegistryLikeMapUnderConcurrentWriters)
{
    // Integer keys with copied text values, as the thread-name registry uses it.
    pl_map_opt opt{};
    opt.type = 1;
    opt.flags = 0x104;
    opt.locked = 1;
    for (int32_t type : {1, 2}) {
        opt.type = type;
        if (type == 2) opt.flags = 0x100;
        pl_map *m = pl_map_new(&opt);
        ASSERT_NE(m, nullptr);
        ASSERT_NE(m->lock, nullptr);
        std::vector<std::thread> threads;
        // m and t are captured by value: t changes with each pass of the loop, so a reference
        // would let a thread see another thread's number.
        for (int t = 0; t < 4; t++) {
            threads.emplace_back([m, t] {
                char name[32];
                for (int i = 1; i <= 500; i++) {
                    // The key ranges do not overlap, for example 1 to 500 for thread 0 and 30001
                    // to 30500 for thread 3. Threads contend for the container but never for a
                    // key, so the final content is known.
                    uintptr_t k = static_cast<uintptr_t>(t) * 10000 + i;
                    snprintf(name, sizeof(name), "thr-%d-%d", t, i);
                    // The name buffer is overwritten on each pass, so the check after the join
                    // depends on the map holding copies.
                    pl_map_set(m, K(k), name);
                    if (i % 3 == 0) pl_map_del(m, K(k));
                }
            });
        }
        // All writers must be done before the reads below, which use the returned text after the
        // getter has come back.
        for (auto &th : threads) th.join();
        for (int t = 0; t < 4; t++) {
            for (int i = 1; i <= 500; i++) {
                uintptr_t k = static_cast<uintptr_t>(t) * 10000 + i;
                auto *v = static_cast<const char *>(pl_map_get_locked(m, K(k)));
                if (i % 3 == 0) {
                    ASSERT_EQ(v, nullptr);
                } else {
                    ASSERT_NE(v, nullptr);
                    EXPECT_EQ(std::string(v), "thr-" + std::to_string(t) + "-" + std::to_string(i));
                }
            }
        }
        pl_map_free(m);
    }
}
