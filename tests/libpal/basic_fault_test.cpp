// Allocation failures in the containers, injected through the process
// allocator table: a failed call must leave its container as it was and
// leak nothing (the leak checker runs at exit).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

// Fails the allocation numbered n (from 0) while it lives; every other
// allocation goes to the saved allocator.
class alloc_fault {
public:
    // The real table has to be saved before the hooks are installed, because the hooks forward to
    // it. Guards must not nest: a second one would save fail_malloc as the real allocator, and it
    // would then call itself.
    explicit alloc_fault(int n)
    {
        saved() = g_os_alloc_ops;
        countdown() = n;
        fired() = false;
        g_os_alloc_ops.malloc = fail_malloc;
        g_os_alloc_ops.realloc = fail_realloc;
    }
    ~alloc_fault() { g_os_alloc_ops = saved(); }
    alloc_fault(const alloc_fault &) = delete;
    alloc_fault &operator=(const alloc_fault &) = delete;
    // The state is static because the hooks are plain function pointers with no object to reach.
    // The flag outlasts the guard and is reset by the next one.
    static bool &fired()
    {
        static bool f;
        return f;
    }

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
    // malloc and realloc share one countdown. With n = 2 the first two calls pass, the third
    // fails, and the counter then goes negative so that later calls pass again. The counter is not
    // atomic, so allocations under a guard belong to one thread.
    static bool fail_now()
    {
        if (countdown()-- != 0) return false;
        fired() = true;
        return true;
    }
    static void *fail_malloc(size_t size) { return fail_now() ? NULL : saved().malloc(size); }
    // Returning NULL without calling the real realloc leaves the old block valid and unchanged, as
    // a real failure would.
    static void *fail_realloc(void *p, size_t size) { return fail_now() ? NULL : saved().realloc(p, size); }
};

void *P(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

const void *K(uintptr_t n)
{
    return reinterpret_cast<const void *>(n);
}

} // namespace

TEST(BasicFault, VectorPushThatCannotGrowLeavesTheVectorAlone)
{
    ptr_vector *v = ptr_vector_new(8);
    ASSERT_NE(v, nullptr);
    for (uintptr_t i = 1; i <= 8; i++) ASSERT_EQ(ptr_vector_push_back(v, P(i)), 0);
    // The array address is kept to show that the failed growth neither moved nor replaced the
    // storage.
    void **items = v->items;
    {
        alloc_fault f(0);
        // All 8 slots are taken, so this push has to allocate and meets the fault at once.
        EXPECT_EQ(ptr_vector_push_back(v, P(9)), -1);
        EXPECT_TRUE(alloc_fault::fired());
    }
    EXPECT_EQ(v->count, 8u);
    EXPECT_EQ(v->capacity, 8u);
    EXPECT_EQ(v->items, items);
    for (uintptr_t i = 1; i <= 8; i++) EXPECT_EQ(v->items[i - 1], P(i));
    EXPECT_EQ(ptr_vector_push_back(v, P(9)), 0);
    ptr_vector_free(v);

    // Creation makes two allocations; failing either one must give NULL and release whatever was
    // already obtained.
    for (int n = 0; n < 2; n++) {
        alloc_fault f(n);
        EXPECT_EQ(ptr_vector_new(4), nullptr) << n;
    }
}

TEST(BasicFault, QueueInitAndPushFailCleanly)
{
    // Fails the first allocation, then the second and so on. The loop ends at the first n that
    // creation does not reach, so the number of allocations need not be known here.
    for (int n = 0;; n++) {
        alloc_fault f(n);
        pl_queue *q = queue_init(NULL);
        if (!alloc_fault::fired()) {
            ASSERT_NE(q, nullptr);
            queue_close(q);
            break;
        }
        EXPECT_EQ(q, nullptr) << n;
        // Bounds the loop, so that a creation that keeps allocating fails the test instead of
        // running forever.
        ASSERT_LT(n, 50);
    }

    pl_queue *q = queue_init(NULL);
    ASSERT_NE(q, nullptr);
    ASSERT_EQ(queue_push_wait(q, P(1), 0), 0);
    {
        // The default queue is not intrusive, so each push needs a link node from the allocator.
        alloc_fault f(0);
        EXPECT_EQ(queue_push_wait(q, P(2), 0), -1); // no link node
    }
    EXPECT_EQ(queue_count(q), 1);
    EXPECT_EQ(queue_pop(q), P(1));
    EXPECT_EQ(queue_pop(q), nullptr);
    queue_close(q);
}

TEST(BasicFault, DictionarySetWithFailedCopyChangesNothing)
{
    pl_map_opt opt{};
    opt.flags = 0x1 | 0x100;
    pl_dict *d = dict_new(&opt);
    ASSERT_NE(d, nullptr);
    // The cast only drops const to fit the parameter type; the text is copied, so the literal is
    // never written to or freed.
    ASSERT_EQ(dict_set(d, "old", (void *)"one"), 0);

    for (int n = 0; n < 2; n++) { // the value copy, then the key copy
        alloc_fault f(n);
        EXPECT_EQ(dict_set(d, "new", (void *)"two"), -1) << n;
    }
    EXPECT_EQ(dict_get(d, "new", P(1)), P(1));
    EXPECT_EQ(d->live, 1u);
    // used is checked beside live because a half-finished insert could take up a slot without
    // counting as an entry.
    EXPECT_EQ(d->used, 1u);
    {
        alloc_fault f(0);
        // The new copy must be made before the old one is released; otherwise this failure would
        // lose the text checked below.
        EXPECT_EQ(dict_set(d, "old", (void *)"three"), -1);
    }
    EXPECT_STREQ(static_cast<const char *>(dict_get(d, "old", NULL)), "one");
    dict_exit(d);

    for (int n = 0; n < 2; n++) {
        alloc_fault f(n);
        EXPECT_EQ(dict_new(NULL), nullptr);
    }
}

TEST(BasicFault, DictionaryGrowthFailureKeepsTheNewEntry)
{
    pl_dict *d = dict_new(NULL);
    ASSERT_NE(d, nullptr);
    for (uintptr_t k = 1; k <= 5; k++) ASSERT_EQ(dict_set(d, K(k), P(k)), 0);
    {
        alloc_fault f(0);
        // The entry is stored before the table tries to grow, so -1 here reports the failed
        // growth. Key 6 is present in the loop below, and a caller must not take -1 to mean that
        // it was not stored.
        EXPECT_EQ(dict_set(d, K(6), P(6)), -1); // the 6th insert must grow
    }
    EXPECT_EQ(d->capacity, 8u);
    for (uintptr_t k = 1; k <= 6; k++) EXPECT_EQ(dict_get(d, K(k), NULL), P(k));
    // The table is still over its load limit, so the next insert tries to grow again: 4 * 7 = 28
    // leads to 32 slots.
    ASSERT_EQ(dict_set(d, K(7), P(7)), 0); // grows now
    EXPECT_EQ(d->capacity, 32u);
    for (uintptr_t k = 1; k <= 7; k++) EXPECT_EQ(dict_get(d, K(k), NULL), P(k));
    dict_exit(d);
}

TEST(BasicFault, TreeCreationFailuresLogTheirChecks)
{
    pl_map_opt opt{};
    opt.type = 2;
    std::string seen;
    for (int n = 0;; n++) {
        // Created before the fault, so its own set-up cannot use up the countdown, and it is
        // destroyed after the allocator is restored.
        log_capture cap;
        alloc_fault f(n);
        pl_avl *t = avl_new(&opt);
        if (!alloc_fault::fired()) {
            ASSERT_NE(t, nullptr);
            avl_free(t);
            break;
        }
        EXPECT_EQ(t, nullptr) << n;
        seen += cap.text();
        ASSERT_LT(n, 50);
    }
    // Each failing stage logs its own check, so the text gathered over all passes must contain all
    // three.
    EXPECT_NE(seen.find("expr[avl != NULL]: chk_assert failed\n"), std::string::npos);
    EXPECT_NE(seen.find("expr[avl->hslab != NULL]: chk_assert failed\n"), std::string::npos);
    EXPECT_NE(seen.find("expr[avl->hpool != NULL]: chk_assert failed\n"), std::string::npos);

    for (int32_t type : {1, 2}) {
        opt.type = type;
        // Asking for a lock brings its creation into the sequence of steps that can fail, for the
        // dictionary and for the tree.
        opt.locked = 1;
        for (int n = 0;; n++) {
            alloc_fault f(n);
            pl_map *m = pl_map_new(&opt);
            if (!alloc_fault::fired()) {
                ASSERT_NE(m, nullptr);
                pl_map_free(m);
                break;
            }
            EXPECT_EQ(m, nullptr) << n;
            ASSERT_LT(n, 50);
        }
    }
}

TEST(BasicFault, TreeInsertFailuresLeaveTheTreeAsItWas)
{
    pl_map_opt opt{};
    opt.type = 2;
    opt.flags = 0x1 | 0x100;
    pl_avl *t = avl_new(&opt);
    ASSERT_NE(t, nullptr);
    std::string seen;
    int failures = 0;
    for (int i = 0; i < 200; i++) {
        std::string key = "key" + std::to_string(i);
        // Fail each allocation step of an insert in turn, then let it through.
        for (int n = 0;; n++) {
            log_capture cap;
            alloc_fault f(n);
            // An insert that allocates nothing passes at n = 0 without firing; otherwise n rises
            // until each of its allocations has failed once. The key is retried after each
            // failure, so leftovers from an earlier attempt would show.
            bool added = avl_set(t, key.c_str(), (void *)"v");
            if (!alloc_fault::fired()) {
                ASSERT_TRUE(added);
                break;
            }
            seen += cap.text();
            failures++;
            ASSERT_FALSE(added);
            ASSERT_EQ(avl_get(t, key.c_str()), nullptr);
            // i keys were inserted before this one, so a failed attempt must leave the count at
            // exactly i.
            ASSERT_EQ(t->count, static_cast<uint64_t>(i));
            ASSERT_LT(n, 10);
        }
    }
    // Makes sure that the fault fired at least once, since without failures the checks in the loop
    // would never run.
    EXPECT_GT(failures, 0);
    EXPECT_NE(seen.find("expr[node != NULL]: chk_assert failed\n"), std::string::npos);
    avl_free(t);
}
