// Threads sharing one stream: every qvwrite lands whole, never split by
// another thread's write, whether it is buffered or goes out gathered;
// flush-all and the opening and closing of other streams run meanwhile.
#include <atomic>
#include <map>
#include <thread>

#include "vfile_test_util.h"

namespace {

using vft::ready;
using vft::scratch;

constexpr int THREADS = 6;
constexpr int WRITES = 150;

// Record: "<t:seq:len>" then len bytes of the thread's letter, then "\n".
std::string make_record(int t, int seq)
{
    size_t len = (seq % 50 == 49) ? 300000 : (size_t)(seq * 37 % 5000);
    std::string head = "<" + std::to_string(t) + ":" + std::to_string(seq) + ":" + std::to_string(len) + ">";
    return head + std::string(len, (char)('A' + t)) + "\n";
}

// Parses the whole output; every record must be intact and each thread's
// records in order.
::testing::AssertionResult check_records(const std::string &all)
{
    std::map<int, int> next;
    size_t at = 0;
    int total = 0;
    while (at < all.size()) {
        int t, seq;
        size_t len;
        int used = 0;
        if (sscanf(all.c_str() + at, "<%d:%d:%zu>%n", &t, &seq, &len, &used) != 3 || used == 0)
            return ::testing::AssertionFailure() << "bad header at " << at;
        if (t < 0 || t >= THREADS) return ::testing::AssertionFailure() << "bad thread at " << at;
        at += (size_t)used;
        if (all.size() - at < len + 1) return ::testing::AssertionFailure() << "short record at " << at;
        if (all.compare(at, len, std::string(len, (char)('A' + t))) != 0 || all[at + len] != '\n')
            return ::testing::AssertionFailure() << "record of thread " << t << " seq " << seq << " split";
        if (seq != next[t]) return ::testing::AssertionFailure() << "thread " << t << " out of order";
        next[t] = seq + 1;
        at += len + 1;
        total++;
    }
    if (total != THREADS * WRITES) return ::testing::AssertionFailure() << "records: " << total;
    return ::testing::AssertionSuccess();
}

TEST(VfileThreads, ConcurrentWritersKeepEachWriteWhole)
{
    ready();
    scratch s;
    const std::string p = s.path("shared.log");
    VFILE *f = qvfopen(p.c_str(), "a");
    ASSERT_NE(f, nullptr);

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([&, t] {
            for (int seq = 0; seq < WRITES; seq++) {
                std::string r = make_record(t, seq);
                if (qvwrite(r.data(), 1, r.size(), f) != r.size()) failures++;
            }
        });
    }
    // flush-all walks the registry while other writable streams come and go
    std::thread flusher([&] {
        while (!stop.load()) qvflush(NULL);
    });
    std::thread churn([&] {
        while (!stop.load()) {
            VFILE *t = qvfile_open_id(VFILE_DRV_TMP, "", "w+");
            if (!t) {
                failures++;
                break;
            }
            qvwrite("x", 1, 1, t);
            qvclose(t);
        }
    });
    for (auto &w : writers) w.join();
    stop = true;
    flusher.join();
    churn.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(qverror(f), 0);
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_TRUE(check_records(vft::slurp(p)));
}

TEST(VfileThreads, ConcurrentWritersWithShortBackendWrites)
{
    ready();
    vft::rec r;
    r.max_write = 4093;
    VFILE *f = vft::rec_open(&r);
    ASSERT_NE(f, nullptr);
    std::vector<std::thread> writers;
    for (int t = 0; t < THREADS; t++) {
        writers.emplace_back([&, t] {
            for (int seq = 0; seq < WRITES; seq++) {
                std::string rec = make_record(t, seq);
                qvwrite(rec.data(), 1, rec.size(), f);
            }
        });
    }
    for (auto &w : writers) w.join();
    EXPECT_EQ(qvclose(f), 0);
    EXPECT_TRUE(check_records(r.data));
}

}  // namespace
