// Device texts as the engine gets them: a window (sector offset) keeps the
// rest of its device as it was, and a URL goes only where its scheme says,
// never to the local file of its path.
#include <sys/stat.h>

#include "eng_run.h"

using namespace eng;

namespace {

class EngDevice : public scratch {};

const int64_t k_disk = 4 << 20;
const int64_t k_win = 2048 * 512;

// Input with a run of zeros inside: a copy into a device it did not
// create writes them instead of skipping them.
bytes small_input()
{
    bytes b = random_bytes(100000, 21);
    std::fill(b.begin() + 40000, b.begin() + 80000, '\0');
    return b;
}

}  // namespace

TEST_F(EngDevice, WindowKeepsTheRestOfAFile)
{
    const std::string disk = path("disk.img"), in = path("small.bin");
    const bytes old = random_bytes(k_disk, 20), data = small_input();
    ASSERT_TRUE(write_file(in, data));
    struct row {
        std::vector<std::string> extra;
        int64_t at;  // where the copy lands
    } rows[] = {
        {{}, k_win},
        {{"bs=4096"}, k_win},
        {{"bs=4096", "seek=3"}, k_win + 3 * 4096},
        {{"ibs=1000", "obs=3000", "conv=notrunc"}, k_win},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.extra.empty() ? "default" : r.extra[0]);
        ASSERT_TRUE(write_file(disk, old));
        std::vector<std::string> args{"if=" + in, "of=" + disk + "?sector_off=2048"};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        run_result res = qvdd(args);
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.err.find("out type=[file] size: 3145728 (3.0M)"), std::string::npos) << res.err;
        EXPECT_EQ(summary_head(res.err), "100000 bytes (97.7K) copied");
        bytes want = old;
        std::copy(data.begin(), data.end(), want.begin() + r.at);
        bytes got = read_file(disk);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
    }

    // The window read back as an input is what lies behind its start.
    ASSERT_TRUE(write_file(disk, old));
    run_result res = qvdd({"if=" + disk + "?sector_off=2048", "of=" + path("back"), "bs=64k"});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(read_file(path("back")) == old.substr(k_win));

    // A window at or past the end fails at open and leaves the device as it was.
    for (const char *q : {"?sector_off=8192", "?sector_off=99999", "?sector_off=-1", "?sector_off=2k"}) {
        SCOPED_TRACE(q);
        res = qvdd({"if=" + in, "of=" + disk + q});
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_NE(res.err.find("open ["), std::string::npos) << res.err;
        EXPECT_TRUE(read_file(disk) == old);
    }
}

// A RAM disk lives as long as its run: the window shows as the device's
// size, and the copy takes it whole, as output and as input.
TEST_F(EngDevice, WindowOnARamDisk)
{
    const std::string in = path("small.bin"), out = path("out");
    ASSERT_TRUE(write_file(in, small_input()));
    run_result r = qvdd({"if=" + in, "of=dev://umem_disk?size=4M&sector_off=2048", "bs=4096"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("out type=[mem] size: 3145728 (3.0M)"), std::string::npos) << r.err;
    EXPECT_EQ(summary_head(r.err), "100000 bytes (97.7K) copied");
    r = qvdd({"if=dev://umem_disk?size=4M&sector_off=2048", "of=" + out, "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == bytes(k_disk - k_win, '\0'));
}

// A text of a scheme no built driver serves (a typo, another protocol, a
// dev URL naming no disk of this process) fails at open like any other
// device that cannot be opened: exit 2 as the input, 1 as the output,
// with the scheme named. The local file of its path is neither created
// nor truncated. Plain paths and file URLs open as always.
TEST_F(EngDevice, UrlsGoOnlyWhereTheirSchemeSays)
{
    const std::string in = path("in"), local = path("local");
    const bytes data = random_bytes(5000, 22), kept = random_bytes(3000, 23);
    ASSERT_TRUE(write_file(in, data));
    const struct {
        std::string text;
        const char *scheme;
    } rows[] = {
        {"tcp://127.0.0.1:1" + local, "tcp"},
        {"tcps://127.0.0.1:1" + local, "tcps"},
        {"udp://127.0.0.1:1" + local, "udp"},
        {"net://s1" + local, "net"},
        {"smb://server" + local, "smb"},
        {"tpc://127.0.0.1:9000" + local, "tpc"},
        {"flie://" + local, "flie"},
        {"dev://otherhost" + local, "dev"},
        {"dev://umem_disk2?size=1M", "dev"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        const std::string named = std::string("(scheme [") + r.scheme + "])";
        unlink(local.c_str());
        run_result res = qvdd({"if=" + in, "of=" + r.text});
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_NE(res.err.find("no block driver takes ["), std::string::npos) << res.err;
        EXPECT_NE(res.err.find(named), std::string::npos) << res.err;
        EXPECT_FALSE(file_exists(local));
        ASSERT_TRUE(write_file(local, kept));
        res = qvdd({"if=" + in, "of=" + r.text, "bs=512"});
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_TRUE(read_file(local) == kept);
        res = qvdd({"if=" + r.text, "of=" + path("out")});
        EXPECT_EQ(res.status, 2) << res.err;
        EXPECT_NE(res.err.find(named), std::string::npos) << res.err;
        EXPECT_TRUE(read_file(local) == kept);
    }
    for (const std::string &text : {local, "file://" + local, "file://localhost" + local}) {
        SCOPED_TRACE(text);
        unlink(local.c_str());
        run_result res = qvdd({"if=" + in, "of=" + text});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(read_file(local) == data);
        res = qvdd({"if=" + text, "of=" + path("out")});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(read_file(path("out")) == data);
    }
    // A file URL naming another host is that host's file.
    unlink(local.c_str());
    run_result res = qvdd({"if=" + in, "of=file://box" + local});
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_NE(res.err.find("names a host"), std::string::npos) << res.err;
    EXPECT_FALSE(file_exists(local));
}

// A thread stack asked smaller than the threads need is raised to a floor:
// the jobs that start the worker and the pools run as with the default.
TEST_F(EngDevice, SmallThreadStacksAreRaised)
{
    const std::string in = path("in"), out = path("out");
    const bytes data = random_bytes(3 << 20, 24);
    ASSERT_TRUE(write_file(in, data));
    run_opts small{.env = {{"QV_THREAD_STACK_SIZE", "16k"}}};
    run_result r = qvdd({"if=" + in, "of=" + out, "bs=64k"}, small);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == data);
    const std::vector<std::string> jobs[] = {
        {"if=" + in, "hash_mode=md5,psha256,pxxh3"},
        {"if=" + in, "of=" + out, "diff_mode=bs"},
        {"if=" + in, "bcount_mode=u8"},
        {"if=" + in, "of=" + path("o2"), "bs=64k", "status=sha1"},
    };
    for (const auto &job : jobs) {
        SCOPED_TRACE(job[1]);
        run_result want = qvdd(job);
        ASSERT_EQ(want.status, 0) << want.err;
        r = qvdd(job, small);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, want.out);
    }
}
