// Pointer vector, list links and the comparator tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "log_capture.h"
#include "pal.h"

namespace {

// Makes recognisable fake pointers; the vector stores them without following them. Use non-zero
// numbers, since P(0) would look like the null terminator.
void *P(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Every entry from count up to capacity must be NULL.
void expect_tail_null(const ptr_vector *v)
{
    // The bound is inclusive because items has one slot more than capacity: a full vector of 8
    // still has items[8] to check. ASSERT_EQ leaves only this helper on failure, so the calling
    // test goes on.
    for (uint64_t i = v->count; i <= v->capacity; i++) ASSERT_EQ(v->items[i], nullptr) << "entry " << i;
}

} // namespace

TEST(BasicVector, GrowsByDoublingAndKeepsTheNullAfterTheLastItem)
{
    ptr_vector *v = ptr_vector_new(8);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8u);
    for (uintptr_t i = 1; i <= 8; i++) ASSERT_EQ(ptr_vector_push_back(v, P(i)), 0);
    EXPECT_EQ(v->capacity, 8u);
    expect_tail_null(v);

    ASSERT_EQ(ptr_vector_push_back(v, P(9)), 0);
    EXPECT_EQ(v->capacity, 16u);
    EXPECT_EQ(v->count, 9u);
    EXPECT_EQ(v->items[9], nullptr);
    expect_tail_null(v);
    for (uintptr_t i = 1; i <= 9; i++) EXPECT_EQ(v->items[i - 1], P(i));

    // A long run keeps order, capacity doubling and the terminator.
    std::vector<void *> want(v->items, v->items + v->count);
    for (uintptr_t i = 10; i < 1000; i++) {
        ASSERT_EQ(ptr_vector_push_back(v, P(i)), 0);
        want.push_back(P(i));
        // Starting from 8, doubling can only give powers of two, so 999 items end at capacity
        // 1024.
        ASSERT_TRUE(std::has_single_bit(v->capacity)) << v->capacity;
    }
    EXPECT_EQ(std::vector<void *>(v->items, v->items + v->count), want);
    expect_tail_null(v);
    ptr_vector_free(v);
}

TEST(BasicVector, ZeroCapacityMeansEight)
{
    ptr_vector *v = ptr_vector_new(0);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->capacity, 8u);
    EXPECT_EQ(v->count, 0u);
    EXPECT_EQ(v->items[0], nullptr);
    ptr_vector_free(v);
    ptr_vector_free(NULL);
}

TEST(BasicVector, EraseRemovesTheFirstDuplicateAndKeepsOrder)
{
    ptr_vector *v = ptr_vector_new(4);
    ASSERT_NE(v, nullptr);
    for (uintptr_t x : {10, 20, 30, 20, 40}) ASSERT_EQ(ptr_vector_push_back(v, P(x)), 0);

    EXPECT_EQ(ptr_vector_find(v, P(20)), 1);
    EXPECT_EQ(ptr_vector_find(v, P(99)), -1);

    // The result is the index where the item was found. Later items move down one place, so 10 20
    // 30 20 40 becomes 10 30 20 40 and the second 20 stays.
    EXPECT_EQ(ptr_vector_erase(v, P(20)), 1);
    ASSERT_EQ(v->count, 4u);
    EXPECT_EQ(std::vector<void *>(v->items, v->items + 4), (std::vector<void *>{P(10), P(30), P(20), P(40)}));
    expect_tail_null(v);

    EXPECT_EQ(ptr_vector_erase(v, P(99)), -1);
    EXPECT_EQ(v->count, 4u);
    EXPECT_EQ(ptr_vector_erase(v, P(40)), 3); // the last one
    EXPECT_EQ(ptr_vector_erase(v, P(10)), 0); // the first one
    EXPECT_EQ(std::vector<void *>(v->items, v->items + 2), (std::vector<void *>{P(30), P(20)}));
    expect_tail_null(v);
    ptr_vector_free(v);
}

TEST(BasicVector, SortByPointedValues)
{
    std::mt19937_64 rng(3);
    std::vector<uint64_t> vals(300);
    for (auto &x : vals) x = rng();
    ptr_vector *v = ptr_vector_new(0);
    ASSERT_NE(v, nullptr);
    // The vector holds addresses into vals, which must not grow or go away while v is in use.
    for (auto &x : vals) ASSERT_EQ(ptr_vector_push_back(v, &x), 0);

    for (int desc : {0, 1}) {
        // Type 15 expects a pointer to a pointer, which is what the sort hands over for an array
        // of pointers. The second round starts from ascending data and has to reverse it.
        ptr_vector_sort(v, cmp_val_get_proc(15, desc));
        std::vector<uint64_t> got;
        for (uint64_t i = 0; i < v->count; i++) got.push_back(*static_cast<uint64_t *>(v->items[i]));
        std::vector<uint64_t> want = vals;
        if (desc)
            std::sort(want.begin(), want.end(), std::greater<uint64_t>());
        else
            std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want) << "desc=" << desc;
        expect_tail_null(v);
    }
    ptr_vector_free(v);
}

TEST(BasicList, AddTailDelAndHead)
{
    pl_list head, a, b, c;
    pl_list_init(&head);
    EXPECT_TRUE(pl_list_empty(&head));
    EXPECT_EQ(head.next, &head);
    EXPECT_EQ(head.prev, &head);

    pl_list_add_tail(&head, &a);
    pl_list_add_tail(&head, &b);
    pl_list_add_tail(&head, &c);
    // Walking both ways checks next and prev separately; a broken prev chain would not show in a
    // forward walk.
    std::vector<pl_list *> fwd, back;
    for (pl_list *l = head.next; l != &head; l = l->next) fwd.push_back(l);
    for (pl_list *l = head.prev; l != &head; l = l->prev) back.push_back(l);
    EXPECT_EQ(fwd, (std::vector<pl_list *>{&a, &b, &c}));
    EXPECT_EQ(back, (std::vector<pl_list *>{&c, &b, &a}));

    pl_list_del(&b);
    EXPECT_EQ(a.next, &c);
    EXPECT_EQ(c.prev, &a);
    EXPECT_EQ(b.next, &c); // the unlinked link keeps its pointers
    EXPECT_EQ(b.prev, &a);

    pl_list_del(&a);
    pl_list_del(&c);
    EXPECT_TRUE(pl_list_empty(&head));
}

namespace {

// Only the sign of a comparator's result matters, so it is reduced to -1, 0 or 1 before comparing.
template <class T>
int sign_of(pl_cmp_fn f, T a, T b)
{
    int r = f(&a, &b);
    return (r > 0) - (r < 0);
}

// Adds one level of indirection, giving the comparator the addresses of two pointers as it would
// get them from an array of pointers.
template <class T>
int psign_of(pl_cmp_fn f, T a, T b)
{
    T *pa = &a, *pb = &b;
    int r = f(&pa, &pb);
    return (r > 0) - (r < 0);
}

} // namespace

TEST(BasicCmp, ValueTypeTableAscendingAndDescending)
{
    for (int desc : {0, 1}) {
        // Expected signs are written for ascending order and multiplied by s, so descending must
        // be the exact mirror.
        int s = desc ? -1 : 1;
        auto f = [desc](int type) {
            pl_cmp_fn fn = cmp_val_get_proc(type, desc);
            EXPECT_NE(fn, nullptr) << type;
            return fn;
        };
        // Subtraction would fail here: 1 - UINT64_MAX wraps to 2 and looks positive.
        EXPECT_EQ(sign_of<uint64_t>(f(14), 1, UINT64_MAX), -s); // unsigned, no wrap
        EXPECT_EQ(sign_of<uint64_t>(f(14), 5, 5), 0);
        EXPECT_EQ(psign_of<uint64_t>(f(15), UINT64_MAX, 0), s);
        // Read as unsigned bytes, -128 would be 128 and sort after 127.
        EXPECT_EQ(sign_of<int8_t>(f(16), -128, 127), -s);       // signed
        EXPECT_EQ(psign_of<int8_t>(f(17), 3, -3), s);
        // The difference does not fit into 32 bits; wrapped, it would be 1 and reverse the order.
        EXPECT_EQ(sign_of<int32_t>(f(22), INT32_MIN, INT32_MAX), -s);
        EXPECT_EQ(psign_of<int32_t>(f(23), 0, -1), s);
        EXPECT_EQ(sign_of<uintptr_t>(f(24), UINTPTR_MAX, 1), s);
        EXPECT_EQ(psign_of<uintptr_t>(f(25), 2, 2), 0);

        char t1[8] = "abc", t2[8] = "abd", t3[8] = "\xff";
        int r = f(28)(t1, t2);
        EXPECT_EQ((r > 0) - (r < 0), -s);
        r = f(28)(t3, t1); // byte-wise: 0xff sorts after 'a'
        EXPECT_EQ((r > 0) - (r < 0), s);
        const char *p1 = "zeta", *p2 = "alpha";
        r = f(29)(&p1, &p2);
        EXPECT_EQ((r > 0) - (r < 0), s);
    }
}

TEST(BasicCmp, UnknownValueTypeLogsAndGivesNoComparator)
{
    log_capture cap;
    EXPECT_EQ(cmp_val_get_proc(7, 0), nullptr);
    EXPECT_TRUE(cap.contains("val_type=7 not support\n"));
    for (int t : {0, 13, 18, 26, 27, 30}) EXPECT_EQ(cmp_val_get_proc(t, 1), nullptr) << t;
}

namespace {

// name must stay the first field: library comparators get only a pointer to the record pointer and
// cannot know this type, so they have to find the name at the start of the record.
struct named {
    const char *name;
    int other;
};

int by_other(const void *a, const void *b)
{
    return (*static_cast<named *const *>(a))->other - (*static_cast<named *const *>(b))->other;
}

} // namespace

TEST(BasicCmp, ArrayModes)
{
    const char *texts[] = {"pear", "apple", "fig"};
    for (uint32_t mode : {0x1u, 0x2u}) {
        std::vector<const char *> v(texts, texts + 3);
        pl_qsort(v.data(), v.size(), sizeof(char *), cmp_array_get_proc(mode, NULL, 0));
        EXPECT_EQ(std::string(v[0]) + v[1] + v[2], "applefigpear");
        pl_qsort(v.data(), v.size(), sizeof(char *), cmp_array_get_proc(mode, NULL, 1));
        EXPECT_EQ(std::string(v[0]) + v[1] + v[2], "pearfigapple");
    }

    std::vector<void *> ptrs = {P(30), P(10), P(20)};
    // Mode 0x4 orders by the pointer values themselves, so these made-up addresses are not
    // followed.
    pl_qsort(ptrs.data(), ptrs.size(), sizeof(void *), cmp_array_get_proc(0x4, NULL, 0));
    EXPECT_EQ(ptrs, (std::vector<void *>{P(10), P(20), P(30)}));

    named n1{"b", 1}, n2{"c", 0}, n3{"a", 2};
    // By name the order is a, b, c, thus n3, n1, n2. Sorting by other would give n2, n1, n3, so
    // the ascending check tells the two fields apart.
    std::vector<named *> recs = {&n1, &n2, &n3};
    pl_qsort(recs.data(), recs.size(), sizeof(named *), cmp_array_get_proc(0x8, NULL, 0));
    EXPECT_EQ(recs, (std::vector<named *>{&n3, &n1, &n2}));
    pl_qsort(recs.data(), recs.size(), sizeof(named *), cmp_array_get_proc(0x8, NULL, 1));
    EXPECT_EQ(recs, (std::vector<named *>{&n2, &n1, &n3}));

    // A given comparator wins over the mode bits.
    EXPECT_EQ(cmp_array_get_proc(0x8, by_other, 1), &by_other);

    log_capture cap;
    EXPECT_EQ(cmp_array_get_proc(0x10, NULL, 0), nullptr);
    EXPECT_TRUE(cap.contains("mode=0x10 not support\n"));
}

TEST(BasicCmp, BinarySearchComparators)
{
    const char *texts[] = {"alpha", "beta", "delta", "gamma"};
    // The key is passed as the string itself while an element is a pointer to a string, so this
    // comparator suits searching and not sorting. The array must already be in ascending order.
    EXPECT_EQ(pl_bsearch("delta", texts, 4, sizeof(char *), cmp_str_pstr), 2);
    EXPECT_EQ(pl_bsearch("epsilon", texts, 4, sizeof(char *), cmp_str_pstr), -1);

    named a{"ant", 0}, b{"bee", 0}, c{"cat", 0};
    named *recs[] = {&a, &b, &c};
    EXPECT_EQ(pl_bsearch("ant", recs, 3, sizeof(named *), cmp_str_prec), 0);
    EXPECT_EQ(pl_bsearch("cat", recs, 3, sizeof(named *), cmp_str_prec), 2);
    // cow sorts after cat, so the search runs off the upper end.
    EXPECT_EQ(pl_bsearch("cow", recs, 3, sizeof(named *), cmp_str_prec), -1);
}
