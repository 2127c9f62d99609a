// Sync jobs of the real binary: after a sync GNU cmp finds the output equal
// to the input, for outputs shorter, longer and as long as the input and
// differences in the first, a middle and the last block; only the
// differing blocks and the input beyond the output's end are copied, as the
// "Check ... Sync ..." line tells.
#include "diff_util.h"

using namespace eng;
using namespace difft;

namespace {

struct layout {
    const char *args;  // after if=, of= and sync_mode=1
    uint64_t mbs;      // digest block size
};

const layout layouts[] = {
    {"", 65536},
    // Many chunks of 4 KiB blocks; batched chain requests of up to 64 KiB.
    {"mbs=4096 bs_count=4 bs=65536", 4096},
    // Request buffers of one block: every extent goes as plain transfers.
    {"mbs=4096 bs_count=8 bs=4096", 4096},
};

enum out_len { SHORTER, EQUAL, LONGER };
enum where { FIRST, MIDDLE, LAST };

// Whether err holds the line "Check <check> (...) Sync <synced> (...) Bytes, ..."
// (the size texts are the size module's business).
bool has_check_line(const std::string &err, uint64_t check, uint64_t synced)
{
    for (const std::string &line : lines_of(err)) {
        std::string head = "Check " + std::to_string(check) + " (";
        if (line.rfind(head, 0) != 0) continue;
        size_t s = line.find(") Sync " + std::to_string(synced) + " (", head.size());
        if (s == std::string::npos) continue;
        if (line.find(") Bytes, ", s + 8) != std::string::npos) return true;
    }
    return false;
}

class SyncJob : public scratch {};

TEST_F(SyncJob, OutputEqualsInputAfterwards)
{
    const size_t in_size = 7 * 65536 + 1234;  // the last block is partial
    const bytes in = random_bytes(in_size, 11);
    ASSERT_TRUE(write_file(path("in"), in));
    int n = 0;
    for (const layout &l : layouts) {
        for (out_len ol : {SHORTER, EQUAL, LONGER}) {
            for (where w : {FIRST, MIDDLE, LAST}) {
                SCOPED_TRACE(std::string(l.args) + " len=" + std::to_string(ol) + " where=" + std::to_string(w));
                bytes out = in;
                if (ol == SHORTER) out.resize(in_size - 3 * 65536 - 500);
                if (ol == LONGER) out += random_bytes(100000, 12);
                size_t common = std::min(out.size(), in.size());
                size_t at = w == FIRST ? 10 : w == MIDDLE ? common / 2 : common - 1;
                out[at] = static_cast<char>(out[at] ^ 0x77);
                std::string o = path("out" + std::to_string(n++));
                ASSERT_TRUE(write_file(o, out));

                // What has to move: the differing blocks inside the common
                // length, then all input beyond the output's end.
                uint64_t want_sync = 0;
                for (uint64_t off : differing_blocks(in, out, l.mbs))
                    want_sync += std::min<uint64_t>(l.mbs, common - off);
                if (out.size() < in.size()) want_sync += in.size() - out.size();

                std::vector<std::string> args{"if=" + path("in"), "of=" + o, "sync_mode=1"};
                for (auto &word : split_words(l.args)) args.push_back(word);
                run_result r = qvdd(args);
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(cmp_s(path("in"), o), 0);
                EXPECT_EQ(file_size(o), static_cast<int64_t>(in_size));
                EXPECT_TRUE(has_check_line(r.err, in_size, want_sync)) << "want Sync " << want_sync << "\n" << r.err;
                EXPECT_TRUE(read_file(path("in")) == in);
            }
        }
    }
}

TEST_F(SyncJob, SwappedBlocksInOneChunkAreCopied)
{
    bytes in = random_bytes(12 * 65536, 13), out = in;
    swap_blocks(out, 65536, 3, 9);
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), out));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("out"), "sync_mode=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cmp_s(path("in"), path("out")), 0);
    EXPECT_TRUE(has_check_line(r.err, in.size(), 2 * 65536)) << r.err;
}

TEST_F(SyncJob, EqualFilesCopyNothing)
{
    bytes in = random_bytes(300000, 14);
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), in));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("out"), "sync_mode=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out")) == in);
    std::vector<std::string> lines = lines_of(r.err);
    ASSERT_FALSE(lines.empty());
    // The sync line ends the summary.
    const std::string &last = lines.back();
    EXPECT_TRUE(has_check_line(last, 300000, 0)) << r.err;
    EXPECT_NE(last.find("], "), std::string::npos) << last;
    EXPECT_EQ(r.err.find(" copied, "), std::string::npos) << r.err;
    for (const char *line : {"sync_hash_mode=[auto]\n", "sync_hash_bs_count=[1024]\n", "sync_hash_bs=[65536]\n",
                             "block_size=[2097152]\n", "real_hash_mode=xxh3_128\n"})
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    EXPECT_EQ(r.out, "");
}

TEST_F(SyncJob, EmptyOutputGetsTheWholeInput)
{
    bytes in = random_bytes(150000, 15);
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), ""));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("out"), "sync_mode=1", "mbs=4096", "bs_count=4",
                         "bs=8192"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cmp_s(path("in"), path("out")), 0);
    EXPECT_TRUE(has_check_line(r.err, 150000, 150000)) << r.err;
}

TEST_F(SyncJob, CountStopsShortOfTheEndWithoutCutting)
{
    // One 16 KiB step of a longer output: the step is synced, and the rest
    // of the output, which the job never looked at, stays as it was.
    bytes in = random_bytes(100000, 16), out = random_bytes(200000, 17);
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), out));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("out"), "sync_mode=1", "mbs=4096", "bs_count=4",
                         "bs=16384", "count=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    bytes got = read_file(path("out"));
    ASSERT_EQ(got.size(), out.size());
    EXPECT_TRUE(got.compare(0, 16384, in, 0, 16384) == 0);
    EXPECT_TRUE(got.compare(16384, std::string::npos, out, 16384, std::string::npos) == 0);
}

TEST_F(SyncJob, OutputWindowKeepsWhatLiesBeforeIt)
{
    // sector_off=8 shows the output from byte 4096 on: every transfer lands
    // behind the window's start, and the 4096 bytes before it stay.
    bytes in = random_bytes(200000, 18);
    bytes head(4096, 'Z');
    bytes body = in;
    for (size_t i = 0; i < body.size(); i += 50000) body[i + 7] ^= 0x21;
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), head + body));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("out") + "?sector_off=8", "sync_mode=1", "mbs=4096",
                         "bs_count=4", "bs=16384"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("out")) == head + in);
    EXPECT_TRUE(has_check_line(r.err, 200000, 4 * 4096)) << r.err;
}

TEST_F(SyncJob, StopLeavesWholeBlocksAndNoCut)
{
    // Every block differs; slow reads make the job long enough to stop in
    // the middle. Each block of the output is then either the input's or
    // the old one (never a block half written or written from data that
    // was not read), and nothing is cut.
    const size_t n = 1 << 20;
    bytes in = random_bytes(n, 19), out = random_bytes(n + 100000, 20);
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), out));
    run_opts o;
    o.faultinj = true;
    o.env = {{"QV_FI_PATH", path("in")}, {"QV_FI_DELAY_US", "20000"}};
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN,
                      {"if=" + path("in"), "of=" + path("out"), "sync_mode=1", "mbs=4096", "bs_count=4", "bs=16384"},
                      o));
    bool moved = false;
    for (int i = 0; i < 3000 && !moved && j.alive(); i++) {
        bytes now = read_file(path("out"));
        moved = now.size() >= 4096 && now.compare(0, 4096, in, 0, 4096) == 0;
        if (!moved) usleep(10000);
    }
    ASSERT_TRUE(moved) << j.err_text();
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 8) << j.err_text();
    bytes got = read_file(path("out"));
    ASSERT_EQ(got.size(), out.size());
    size_t synced = 0;
    for (size_t at = 0; at < n; at += 4096) {
        bool is_in = got.compare(at, 4096, in, at, 4096) == 0;
        bool is_old = got.compare(at, 4096, out, at, 4096) == 0;
        EXPECT_TRUE(is_in || is_old) << "block at " << at;
        synced += is_in;
    }
    EXPECT_LT(synced, n / 4096) << "the job was stopped before its end";
    EXPECT_TRUE(got.compare(n, std::string::npos, out, n, std::string::npos) == 0);
}

TEST_F(SyncJob, MissingOutputFailsAtOpen)
{
    ASSERT_TRUE(write_file(path("in"), "abc"));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("nothere"), "sync_mode=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(file_exists(path("nothere")));
}

}  // namespace
