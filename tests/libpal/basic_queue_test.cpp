// The one-consumer blocking queue: order, bounds, waits, clearing and a
// many-producer stress run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "pal.h"

namespace {

// Items are integers cast to pointers. They start at 1 because a null item is fatal to push and a
// null result from pop means empty.
void *P(uintptr_t n)
{
    return reinterpret_cast<void *>(n);
}

// Closes the queue at the end of the scope. Objects that the queue may still call or link to at
// that point have to be alive until then.
struct queue_deleter {
    void operator()(pl_queue *q) const { queue_close(q); }
};
using queue_ptr = std::unique_ptr<pl_queue, queue_deleter>;

// max 0 sets no limit. The option block is a local, so it is only valid while queue_init runs.
queue_ptr make_queue(int max = 0, bool intrusive = false, pl_free_fn fn = NULL, void *user = NULL)
{
    pl_queue_opt opt{};
    opt.user = user;
    opt.max = max;
    opt.intrusive = intrusive;
    opt.free_fn = fn;
    return queue_ptr(queue_init(&opt));
}

// Uses the steady clock, so a change of the system time cannot disturb the timing checks.
int64_t elapsed_ms(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// link has to stay the first member, because the queue is given the item's address and writes its
// link there; with value in front, the queue would overwrite it.
struct intrusive_item {
    void *link; // the queue's link word
    int value;
};

} // namespace

TEST(BasicQueue, ItemsComeOutInPushOrderAcrossBatches)
{
    queue_ptr q = make_queue();
    ASSERT_TRUE(q);
    uintptr_t next_in = 1, next_out = 1;
    // Interleave pushes and pops so the consumer list and the input list
    // both hold items when a batch is taken over.
    for (int round = 0; round < 50; round++) {
        // Each round pushes 1 to 7 items and the next line pops at most 5, so a backlog builds up
        // and the two lists are out of step when a batch moves over.
        for (int i = 0; i < round % 7 + 1; i++) ASSERT_EQ(queue_push_wait(q.get(), P(next_in++), 0), 0);
        for (int i = 0; i < round % 5 + 1 && next_out < next_in; i++) ASSERT_EQ(queue_pop(q.get()), P(next_out++));
        // Both counters start at 1, so their difference is the number of items still queued,
        // wherever they sit.
        ASSERT_EQ(queue_count(q.get()), static_cast<int32_t>(next_in - next_out));
    }
    while (next_out < next_in) ASSERT_EQ(queue_pop_wait(q.get(), 0), P(next_out++));
    EXPECT_EQ(queue_pop(q.get()), nullptr);
    EXPECT_EQ(queue_count(q.get()), 0);
}

TEST(BasicQueue, IntrusiveItemsCarryTheirOwnLink)
{
    queue_ptr q = make_queue(0, true);
    ASSERT_TRUE(q);
    intrusive_item items[5];
    for (int i = 0; i < 5; i++) {
        items[i].link = &items[0]; // stale garbage the queue must overwrite
        items[i].value = i;
        // The queue links the caller's object itself, so the object must stay alive and in place
        // until it is popped. The wait of -1 never blocks here because the queue has no limit.
        ASSERT_EQ(queue_push_wait(q.get(), &items[i], -1), 0);
    }
    for (int i = 0; i < 5; i++) {
        auto *it = static_cast<intrusive_item *>(queue_pop(q.get()));
        // The same address comes back, so the item was not copied.
        ASSERT_EQ(it, &items[i]);
        EXPECT_EQ(it->value, i);
    }
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(BasicQueue, PopOnEmptyQueueReturnsNull)
{
    queue_ptr q = make_queue();
    ASSERT_TRUE(q);
    EXPECT_EQ(queue_pop_wait(q.get(), 0), nullptr);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(queue_pop_wait(q.get(), 50), nullptr);
    // The limit lies 10 ms under the requested wait to allow for timer rounding. There is no upper
    // limit, since a busy machine may wake the thread late.
    EXPECT_GE(elapsed_ms(t0), 40);
    // Default options give an unbounded, non-intrusive queue.
    pl_queue *d = queue_init(NULL);
    // This queue is not held by a queue_ptr, so it is closed by hand below, with its 1000 items
    // still inside.
    ASSERT_NE(d, nullptr);
    for (uintptr_t i = 1; i <= 1000; i++) ASSERT_EQ(queue_push_wait(d, P(i), 0), 0);
    EXPECT_EQ(queue_count(d), 1000);
    queue_close(d);
}

TEST(BasicQueue, FullQueueTimesOutWithMinus2)
{
    queue_ptr q = make_queue(2);
    ASSERT_TRUE(q);
    ASSERT_EQ(queue_push_wait(q.get(), P(1), 0), 0);
    ASSERT_EQ(queue_push_wait(q.get(), P(2), 0), 0);

    auto t0 = std::chrono::steady_clock::now();
    // Nobody pops, so the wait runs its full time and answers -2.
    EXPECT_EQ(queue_push_wait(q.get(), P(3), 100), -2);
    EXPECT_GE(elapsed_ms(t0), 90);
    EXPECT_NE(queue_push_wait(q.get(), P(3), 0), 0);
    // Two failed pushes of P(3) must leave no trace; otherwise it would come out twice after the
    // pop makes room.
    EXPECT_EQ(queue_count(q.get()), 2);

    EXPECT_EQ(queue_pop(q.get()), P(1));
    EXPECT_EQ(queue_push_wait(q.get(), P(3), 0), 0);
    EXPECT_EQ(queue_pop(q.get()), P(2));
    EXPECT_EQ(queue_pop(q.get()), P(3));
}

TEST(BasicQueue, WaitingProducerIsNotFooledByAStaleWakeUp)
{
    queue_ptr q = make_queue(2);
    ASSERT_TRUE(q);
    // A pop from a queue that is not full still signals room; the signal
    // stays pending until someone waits.
    ASSERT_EQ(queue_push_wait(q.get(), P(1), 0), 0);
    // This pop leaves the room signal behind. With the two pushes that follow, the queue is full
    // while a signal is still pending, so the producer's first wait can return early and it has to
    // look at the count again.
    ASSERT_EQ(queue_pop(q.get()), P(1));
    ASSERT_EQ(queue_push_wait(q.get(), P(2), 0), 0);
    ASSERT_EQ(queue_push_wait(q.get(), P(3), 0), 0);

    std::atomic<bool> popped{false};
    std::thread consumer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // Set before the pop: once the pop makes room, the push may return at once, and the flag
        // must already be true by then. The other order would be a race.
        popped = true;
        EXPECT_EQ(queue_pop(q.get()), P(2));
    });
    // Waiting forever must end with room, not with an early failure.
    EXPECT_EQ(queue_push_wait(q.get(), P(4), -1), 0);
    EXPECT_TRUE(popped.load());
    // The queue allows one consumer, so the thread has to finish before this one starts to pop.
    consumer.join();
    EXPECT_EQ(queue_pop(q.get()), P(3));
    EXPECT_EQ(queue_pop(q.get()), P(4));
}

namespace {

// Only the counter is atomic; the vector has no lock, so the free function must be called from one
// thread at a time.
struct free_log {
    std::atomic<int> calls{0};
    std::vector<void *> items;
};

void count_free(void *user, void *item)
{
    auto *log = static_cast<free_log *>(user);
    log->calls++;
    log->items.push_back(item);
}

} // namespace

TEST(BasicQueue, ClearHandsNonIntrusiveItemsToTheFreeFunction)
{
    // Declared before the queue, so it is destroyed after it and is still there if closing the
    // queue calls the free function.
    free_log log;
    queue_ptr q = make_queue(0, false, count_free, &log);
    ASSERT_TRUE(q);
    ASSERT_EQ(queue_push_wait(q.get(), P(1), 0), 0);
    ASSERT_EQ(queue_push_wait(q.get(), P(2), 0), 0);
    ASSERT_EQ(queue_pop(q.get()), P(1)); // P(2) now sits in the consumer's list
    ASSERT_EQ(queue_push_wait(q.get(), P(3), 0), 0);
    ASSERT_EQ(queue_push_wait(q.get(), P(4), 0), 0);

    EXPECT_EQ(queue_clear(q.get()), 0);
    EXPECT_EQ(log.calls.load(), 3);
    // The consumer's list is emptied before the input list, so the items are released in the order
    // in which they would have been popped.
    EXPECT_EQ(log.items, (std::vector<void *>{P(2), P(3), P(4)}));
    EXPECT_EQ(queue_count(q.get()), 0);
    EXPECT_EQ(queue_pop(q.get()), nullptr);

    // The queue is usable after clearing.
    ASSERT_EQ(queue_push_wait(q.get(), P(5), 0), 0);
    EXPECT_EQ(queue_pop(q.get()), P(5));
}

TEST(BasicQueue, ClearNeverFreesIntrusiveItems)
{
    free_log log;
    // A free function is given on purpose, to show that the intrusive setting wins over it: the
    // items lie on the stack and belong to the caller.
    queue_ptr q = make_queue(0, true, count_free, &log);
    ASSERT_TRUE(q);
    intrusive_item items[3];
    for (auto &it : items) ASSERT_EQ(queue_push_wait(q.get(), &it, 0), 0);
    EXPECT_EQ(queue_clear(q.get()), 0);
    EXPECT_EQ(log.calls.load(), 0);
    EXPECT_EQ(queue_count(q.get()), 0);
    EXPECT_EQ(queue_pop(q.get()), nullptr);
}

TEST(BasicQueue, ManyProducersOneConsumerDeliverEveryItemOnce)
{
    const int producers = 8, per_producer = 20000;
    // The pass without a limit stresses pushing alone; with 64 slots the producers also have to
    // block and be woken again and again.
    for (int max : {0, 64}) {
        SCOPED_TRACE(testing::Message() << "max=" << max);
        queue_ptr q = make_queue(max);
        ASSERT_TRUE(q);
        std::vector<std::thread> threads;
        std::atomic<int> push_failures{0};
        for (int p = 0; p < producers; p++) {
            threads.emplace_back([&, p] {
                for (int i = 0; i < per_producer; i++) {
                    // Item value: producer in the high bits, sequence below; never 0.
                    uintptr_t v = (static_cast<uintptr_t>(p + 1) << 32) | static_cast<uintptr_t>(i);
                    // Failures are counted and checked after the join, because a fatal assertion
                    // in the thread would only leave the lambda. The wait of -1 blocks until there
                    // is room, so any nonzero answer is an error.
                    if (queue_push_wait(q.get(), P(v), -1) != 0) push_failures++;
                }
            });
        }

        std::vector<std::vector<uint8_t>> seen(producers, std::vector<uint8_t>(per_producer, 0));
        // Starts at -1 so that sequence number 0 counts as being in order.
        std::vector<int> last(producers, -1);
        int received = 0, duplicates = 0, out_of_order = 0;
        // A lost item would keep the loop waiting forever; the deadline turns that into a failed
        // count.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (received < producers * per_producer && std::chrono::steady_clock::now() < deadline) {
            void *item = queue_pop_wait(q.get(), 100);
            // NULL only means that nothing arrived within 100 ms, so the loop goes on until the
            // total or the deadline is reached.
            if (!item) continue;
            uintptr_t v = reinterpret_cast<uintptr_t>(item);
            // Undoes the packing: producer 0 with sequence 5 was sent as 0x100000005, which gives
            // 1 - 1 = 0 here and 5 below. This needs pointers of 64 bits.
            int p = static_cast<int>(v >> 32) - 1;
            int i = static_cast<int>(v & 0xffffffffu);
            ASSERT_TRUE(p >= 0 && p < producers && i < per_producer);
            // The old count is tested before it is raised, so the first arrival gives 0 and any
            // later one counts as a duplicate.
            if (seen[p][i]++) duplicates++;
            // One producer's items keep their order.
            if (i <= last[p]) out_of_order++;
            last[p] = i;
            received++;
        }
        for (auto &t : threads) t.join();
        EXPECT_EQ(push_failures.load(), 0);
        EXPECT_EQ(received, producers * per_producer);
        EXPECT_EQ(duplicates, 0);
        EXPECT_EQ(out_of_order, 0);
        EXPECT_EQ(queue_pop(q.get()), nullptr);
        EXPECT_EQ(queue_count(q.get()), 0);
    }
}

TEST(BasicQueueDeathTest, NullQueueOrItemIsFatal)
{
    // Each statement runs in a child process that must leave with code 254 and print the failed
    // condition, so the parent's own state is untouched.
    EXPECT_EXIT(queue_push_wait(NULL, P(1), 0), testing::ExitedWithCode(254), "hq!=NULL");
    EXPECT_EXIT(
        {
            pl_queue *q = queue_init(NULL);
            queue_push_wait(q, NULL, 0);
        },
        testing::ExitedWithCode(254), "node!=NULL");
    // Even a pop that would not wait checks the queue pointer first; a NULL queue is not treated
    // as an empty one.
    EXPECT_EXIT(queue_pop_wait(NULL, 0), testing::ExitedWithCode(254), "hq!=NULL");
}
