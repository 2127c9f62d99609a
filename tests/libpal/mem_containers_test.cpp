// Item lists, allocation managers, slot tables, byte buffers and the
// in-place pointer vector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// Drives the containers through their C calls and checks both the answers and the public fields of
// the structs. In the list tests the callbacks get an lbuf_calls through the user pointer and
// record item addresses in call order, and walk gives the iterator's view for comparison. The
// manager tests look at the list behind each manager through its backend field. The slot table and
// pointer vector read their flags at init, so those are set before it. Threaded tests join their
// threads before they look at any count.
struct lbuf_calls {
    std::vector<void *> inits, frees;
};

// The user pointer must be the lbuf_calls given in the options. The vector has no lock, so these
// callbacks suit only the single-threaded test.
void count_init(void *item, void *user)
{
    static_cast<lbuf_calls *>(user)->inits.push_back(item);
}
void count_free(void *item, void *user)
{
    static_cast<lbuf_calls *>(user)->frees.push_back(item);
}

// Collects the items in list order; a null from the iterator marks the end. The list must not be
// changed by others meanwhile if the result is to be compared.
std::vector<void *> walk(lbuf *l)
{
    std::vector<void *> out;
    lbuf_iter it;
    lbuf_iter_init(l, &it);
    for (void *p; (p = lbuf_iter_next(&it));) out.push_back(p);
    return out;
}

}  // namespace

TEST(MemLbuf, CallbacksOrderAndCount)
{
    lbuf_calls calls;
    lbuf_opt opt{"recs", count_init, count_free, &calls, 24};
    lbuf *l = lbuf_new(&opt);
    ASSERT_NE(l, nullptr);
    ASSERT_STREQ(l->name, "recs");
    EXPECT_NE(l->name, opt.name) << "the name is copied";

    std::vector<void *> items;
    for (int i = 0; i < 5; i++) {
        auto *p = static_cast<uint8_t *>(lbuf_slab_malloc(l));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        // A slab item arrives zeroed over its full 24 bytes.
        for (int k = 0; k < 24; k++) ASSERT_EQ(p[k], 0);
        memset(p, i, 24);  // the payload is usable
        items.push_back(p);
    }
    // Takes its own size, free of the 24 bytes set for slab items, and joins the same list.
    void *big = lbuf_malloc(l, 1000);
    ASSERT_NE(big, nullptr);
    items.push_back(big);
    EXPECT_EQ(calls.inits, items);
    EXPECT_EQ(lbuf_item_count(l), 6u);
    EXPECT_EQ(walk(l), items);

    // Freeing from the middle keeps the others in order.
    lbuf_item_free(l, items[2]);
    // Freeing null is ignored: the check below finds just one recorded call.
    lbuf_item_free(l, nullptr);
    EXPECT_EQ(calls.frees, std::vector<void *>{items[2]});
    items.erase(items.begin() + 2);
    EXPECT_EQ(walk(l), items);
    EXPECT_EQ(lbuf_item_count(l), 5u);

    // The iterator runs ahead, so the item just handed out may be freed.
    lbuf_iter it;
    lbuf_iter_init(l, &it);
    // After the erase above items[4] is the 1000-byte block, so this frees the first and the last
    // item and tests both ends of the list.
    for (void *p; (p = lbuf_iter_next(&it));)
        if (p == items[0] || p == items[4]) lbuf_item_free(l, p);
    EXPECT_EQ(walk(l), (std::vector<void *>{items[1], items[2], items[3]}));

    // Emptied so that only the calls made by the clear are compared, in list order.
    calls.frees.clear();
    lbuf_clear(l);
    EXPECT_EQ(calls.frees, (std::vector<void *>{items[1], items[2], items[3]}));
    EXPECT_EQ(lbuf_item_count(l), 0u);
    EXPECT_TRUE(walk(l).empty());
    EXPECT_NE(lbuf_malloc(l, 8), nullptr) << "usable after clear";
    lbuf_free(l);
    // Three calls came from the clear; the fourth is the item added after it, which goes with the
    // list.
    EXPECT_EQ(calls.frees.size(), 4u);
}

TEST(MemLbuf, SlabWithoutItemSizeIsSoftCheck)
{
    log_capture cap;
    lbuf_opt opt{};
    lbuf *l = lbuf_new(&opt);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->name, nullptr);
    // With an item size of 0 the slab call has no length to use: it logs, answers null and adds
    // nothing to the list.
    EXPECT_EQ(lbuf_slab_malloc(l), nullptr);
    EXPECT_TRUE(cap.contains("expr[B->item_size != 0]: chk_assert failed\n"));
    EXPECT_EQ(lbuf_item_count(l), 0u);
    lbuf_free(l);
}

TEST(MemLbufDeathTest, NullIterator)
{
    lbuf_opt opt{};
    lbuf *l = lbuf_new(&opt);
    // The statement runs in a child process that ends with code 254, so the list here is untouched
    // and still has to be freed.
    EXPECT_EXIT(lbuf_iter_next(nullptr), testing::ExitedWithCode(254), "iter != NULL");
    lbuf_free(l);
}

TEST(MemLbuf, ConcurrentAppendsAndFrees)
{
    lbuf_opt opt{};
    opt.item_size = 32;
    lbuf *l = lbuf_new(&opt);
    ASSERT_NE(l, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([l] {
            std::vector<void *> mine;
            for (int i = 0; i < 2000; i++) mine.push_back(lbuf_slab_malloc(l));
            // Each thread frees every second one of its 2000 items and leaves 1000. Appends and
            // frees of different threads meet in one list, so an unguarded link or counter would
            // show in the count or the walk.
            for (size_t i = 0; i < mine.size(); i += 2) lbuf_item_free(l, mine[i]);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(lbuf_item_count(l), 4u * 1000);
    EXPECT_EQ(walk(l).size(), 4u * 1000);
    lbuf_free(l);
}

TEST(MemAllocMgr, SlabAndPool)
{
    mem_alloc_mgr *slab = mem_slab_mgr_init(0, nullptr, 40);
    ASSERT_NE(slab, nullptr);
    EXPECT_EQ(slab->item_size, 40u);
    void *a = mem_mgr_malloc(slab, 1);  // the slab ignores the size asked for
    void *b = mem_mgr_malloc(slab, 0);
    ASSERT_TRUE(a && b);
    memset(a, 1, 40);
    memset(b, 2, 40);
    EXPECT_EQ(lbuf_item_count(slab->backend), 2u);
    mem_mgr_item_free(slab, a);
    EXPECT_EQ(lbuf_item_count(slab->backend), 1u);
    mem_mgr_free(slab);  // b goes with the manager

    mem_alloc_mgr *pool = mem_pool_mgr_init(0, nullptr);
    ASSERT_NE(pool, nullptr);
    char *s = mem_pool_mgr_strdup(pool, "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    char *e = mem_pool_mgr_strdup(pool, "");
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e, "");
    void *big = mem_mgr_malloc(pool, 5000);
    ASSERT_NE(big, nullptr);
    memset(big, 3, 5000);
    // The two strings and the block make 3; the empty string takes an item of its own too.
    EXPECT_EQ(lbuf_item_count(pool->backend), 3u);
    mem_pool_mgr_item_free(pool, s);
    EXPECT_EQ(lbuf_item_count(pool->backend), 2u);
    mem_pool_mgr_free(pool);
}

TEST(MemAllocMgrDeathTest, NonZeroTypeAsserts)
{
    // The message is matched as a regular expression, hence the escaped brackets.
    EXPECT_EXIT(mem_slab_mgr_init(1, nullptr, 8), testing::ExitedWithCode(254), "expr\\[0\\]: assert failed");
    EXPECT_EXIT(mem_pool_mgr_init(2, nullptr), testing::ExitedWithCode(254), "expr\\[0\\]: assert failed");
}

TEST(MemSlotTable, GrowthAndReuse)
{
    for (uint32_t locked : {0u, 1u}) {
        SCOPED_TRACE(locked);
        slot_table t{};
        // Has to be set before init, which creates the lock only when this is non-zero.
        t.locked = locked;
        ASSERT_EQ(slot_table_init(&t), 0);
        EXPECT_EQ(t.capacity, 16u);
        EXPECT_EQ(t.used, 0u);
        EXPECT_EQ(t.lock != nullptr, locked != 0);

        // Only the addresses are stored and compared; the values are never read.
        int vals[20];
        for (int i = 0; i < 16; i++) {
            uint64_t idx = 99;
            ASSERT_EQ(slot_table_add(&t, &vals[i], &idx), 0);
            EXPECT_EQ(idx, static_cast<uint64_t>(i));
        }
        EXPECT_EQ(t.capacity, 16u);
        uint64_t idx = 0;
        // The 17th item finds all 16 slots taken, so the table doubles to 32 and the item gets
        // index 16.
        ASSERT_EQ(slot_table_add(&t, &vals[16], &idx), 0);
        EXPECT_EQ(idx, 16u);
        EXPECT_EQ(t.capacity, 32u);
        EXPECT_EQ(t.used, 17u);
        for (uint64_t i = 17; i < 32; i++) EXPECT_EQ(t.slots[i], nullptr) << "grown slots start empty";
        ASSERT_EQ(slot_table_add(&t, &vals[17], &idx), 0);
        EXPECT_EQ(idx, 17u);
        EXPECT_EQ(t.used, 18u);

        // A freed low slot is taken first; used stays the high-water mark.
        t.slots[3] = nullptr;
        ASSERT_EQ(slot_table_add_at(&t, &vals[18]), 0);
        EXPECT_EQ(t.slots[3], &vals[18]);
        EXPECT_EQ(t.used, 18u);

        // Growing must really enlarge: 32 equals the capacity and 8 is below it, so both fail. A
        // size of 40 is taken exactly, without doubling.
        EXPECT_EQ(slot_table_grow(&t, 32), -1);
        EXPECT_EQ(slot_table_grow(&t, 8), -1);
        EXPECT_EQ(slot_table_grow(&t, 40), 0);
        EXPECT_EQ(t.capacity, 40u);
        EXPECT_EQ(t.slots[17], &vals[17]);
        EXPECT_EQ(t.slots[39], nullptr);

        slot_table_exit(&t);
        EXPECT_EQ(t.used, 0u);
        EXPECT_EQ(t.slots, nullptr);
        EXPECT_EQ(t.lock, nullptr);
    }
}

TEST(MemBuf, ReserveAppendSetLen)
{
    mem_buf b;
    // The garbage shows that init sets the fields itself and does not need zeroed memory.
    memset(&b, 0x5A, sizeof(b));
    // A capacity of 0 allocates nothing; the first append makes the buffer.
    ASSERT_EQ(mem_buf_init(&b, 0), 0);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 0u);
    EXPECT_EQ(b.data, nullptr);

    ASSERT_EQ(mem_buf_append(&b, "abc", 3), 0);
    EXPECT_EQ(b.capacity, 4096u);
    EXPECT_EQ(b.len, 3u);
    EXPECT_STREQ(reinterpret_cast<char *>(b.data), "abc");

    // len + n + 1 past the capacity reserves twice that, rounded to 4096.
    std::string big(5000, 'x');
    ASSERT_EQ(mem_buf_append(&b, big.data(), big.size()), 0);
    EXPECT_EQ(b.len, 5003u);
    EXPECT_EQ(b.capacity, 12288u);  // 2 * 5004 = 10008 -> 12288
    EXPECT_EQ(b.data[5003], 0);
    EXPECT_EQ(memcmp(b.data, "abcxxx", 6), 0);

    // Exactly filling the capacity minus the NUL needs no growth.
    std::string fill(12288 - 5003 - 1, 'y');
    ASSERT_EQ(mem_buf_append(&b, fill.data(), fill.size()), 0);
    EXPECT_EQ(b.capacity, 12288u);
    EXPECT_EQ(b.data[b.len], 0);
    ASSERT_EQ(mem_buf_append(&b, "z", 1), 0);
    // The doubled need is 24578, two bytes more than six blocks of 4096, so seven are taken.
    EXPECT_EQ(b.capacity, 28672u);  // 2 * 12289 rounded up

    ASSERT_EQ(mem_buf_reserve(&b, 100), 0);
    EXPECT_EQ(b.capacity, 28672u) << "never shrinks";
    // Setting a length does not double: 40000 is only rounded up to ten blocks, 40960.
    ASSERT_EQ(mem_buf_set_len(&b, 40000), 0);
    EXPECT_EQ(b.len, 40000u);
    EXPECT_EQ(b.capacity, 40960u);
    ASSERT_EQ(mem_buf_set_len(&b, 10), 0);
    EXPECT_EQ(b.len, 10u);
    EXPECT_EQ(b.capacity, 40960u);
    mem_buf_exit(&b);
    EXPECT_EQ(b.data, nullptr);
    EXPECT_EQ(b.len, 0u);
    EXPECT_EQ(b.capacity, 0u);

    ASSERT_EQ(mem_buf_init(&b, 1), 0);
    EXPECT_EQ(b.capacity, 4096u);
    mem_buf_exit(&b);
}

TEST(MemPtrVector, InPlaceUniqueAndLocked)
{
    ptr_vector v{};
    // A capacity of 0 is replaced by the default of 16.
    ASSERT_EQ(ptr_vector_init_cap(&v, 0), 0);
    EXPECT_EQ(v.capacity, 16u);
    EXPECT_EQ(v.lock, nullptr);
    int x[40];
    int64_t idx = -7;
    ASSERT_EQ(ptr_vector_add_lock_at(&v, &x[0], &idx), 0);
    EXPECT_EQ(idx, 0);
    ASSERT_EQ(ptr_vector_add_lock_at(&v, &x[0], &idx), 0);
    EXPECT_EQ(idx, 1) << "duplicates are kept without the unique flag";
    // Removes one occurrence only: the pointer was in twice and the count falls to 1.
    EXPECT_EQ(ptr_vector_del_lock(&v, &x[0]), 0);
    EXPECT_EQ(v.count, 1u);
    EXPECT_EQ(ptr_vector_del_lock(&v, &x[5]), -1);
    ptr_vector_exit(&v);
    EXPECT_EQ(v.items, nullptr);
    EXPECT_EQ(v.count, 0u);

    v = ptr_vector{};
    // The flags go in before init, since the lock is made there.
    v.flags = PTR_VECTOR_UNIQUE | PTR_VECTOR_LOCKED;
    ASSERT_EQ(ptr_vector_init(&v), 0);
    ASSERT_NE(v.lock, nullptr);
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++)
        ts.emplace_back([&v, &x] {
            // All four threads add the same 40 addresses, 160 calls for 40 entries. The search for
            // a duplicate and the append must happen under one hold of the lock, or two threads
            // could both miss the item and add it twice.
            for (int i = 0; i < 40; i++) ASSERT_EQ(ptr_vector_add_lock(&v, &x[i]), 0);
        });
    for (auto &t : ts) t.join();
    EXPECT_EQ(v.count, 40u) << "each item once, growth past 16 under the lock";
    // The entry after the last item is kept null, so the array can also be read up to a null.
    EXPECT_EQ(v.items[v.count], nullptr);
    // Adding an item that is already there succeeds and gives the index of the existing entry.
    ASSERT_EQ(ptr_vector_add_lock_at(&v, &x[7], &idx), 0);
    EXPECT_EQ(v.items[idx], &x[7]);
    EXPECT_EQ(v.count, 40u);
    ptr_vector_exit(&v);
    EXPECT_EQ(v.lock, nullptr);
}
