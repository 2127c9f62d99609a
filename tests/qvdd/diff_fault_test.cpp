// Diff and sync jobs when a device fails under them (the fault-injection
// library fails chosen byte ranges of one file): a block that cannot be
// hashed or moved is never reported as equal or as synced.
#include "diff_util.h"

using namespace eng;
using namespace difft;

namespace {

run_opts faults(const std::string &file, const std::string &ranges, const std::string &ops = "read")
{
    run_opts o;
    o.faultinj = true;
    o.env = {{"QV_FI_PATH", file}, {"QV_FI_RANGES", ranges}, {"QV_FI_OPS", ops}};
    return o;
}

class DiffFault : public scratch {};

TEST_F(DiffFault, UnreadableOutputIsNeverEqual)
{
    bytes a = random_bytes(6 * 65536, 21);
    ASSERT_TRUE(write_file(path("a"), a));
    ASSERT_TRUE(write_file(path("b"), a));
    for (const char *mode : {"diff_mode=byte", "diff_mode=bs"}) {
        SCOPED_TRACE(mode);
        run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), mode}, faults(path("b"), "200000-200100"));
        EXPECT_NE(r.status, 0) << r.err;
        EXPECT_NE(r.status, 5) << r.err;
        EXPECT_EQ(plain(r.out).find("diff_same=[YES]"), std::string::npos) << r.out;
    }
    // The same files without faults are equal.
    run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), "diff_mode=bs"});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(DiffFault, SyncWithUnreadableOutputDoesNotClaimSuccess)
{
    bytes in = random_bytes(6 * 65536, 22), out = in;
    out[10] ^= 0x01;
    ASSERT_TRUE(write_file(path("in"), in));
    ASSERT_TRUE(write_file(path("out"), out));
    run_result r = qvdd({"if=" + path("in"), "of=" + path("out"), "sync_mode=1"},
                        faults(path("out"), "300000-300010"));
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("Check "), std::string::npos) << r.err;
}

TEST_F(DiffFault, FailedChainWriteEndsTheSync)
{
    // The differing block's write fails, or the file takes only part of it:
    // the error names the chain write and the job fails instead of
    // reporting the block as synced.
    bytes in = random_bytes(4 * 65536, 23), out = in;
    out[70000] ^= 0x01;
    ASSERT_TRUE(write_file(path("in"), in));
    const struct {
        const char *ranges;
        bool short_write;
        const char *text;
    } cases[] = {
        {"65536-131072", false, "cpwrite ["},
        {"70000-70001", true, "] offset=70000 errno=0 error: short write\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ranges);
        ASSERT_TRUE(write_file(path("out"), out));
        run_opts o = faults(path("out"), c.ranges, "write");
        if (c.short_write) o.env["QV_FI_SHORT"] = "1";
        run_result r = qvdd({"if=" + path("in"), "of=" + path("out"), "sync_mode=1"}, o);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Check "), std::string::npos) << r.err;
    }
}

TEST_F(DiffFault, BinaryDiffComparesTheFilledBlock)
{
    // Under conv=bad_read the input's unreadable 4 KiB chunk is filled
    // (with zeros: no fill text) and that filled block is what is compared.
    bytes a = random_bytes(65536, 24);
    ASSERT_TRUE(write_file(path("a"), a));
    ASSERT_TRUE(write_file(path("b"), a));
    bytes filled = a;
    std::fill(filled.begin() + 8192, filled.begin() + 12288, '\0');
    ASSERT_TRUE(write_file(path("filled"), filled));
    std::vector<byte_diff> want = cmp_l(path("filled"), path("b"));
    ASSERT_GT(want.size(), 3000u);

    run_result r = qvdd({"if=" + path("a"), "of=" + path("b"), "diff_mode=bin", "conv=bad_read", "bad_skip_sectors=8",
                         "bs=65536"},
                        faults(path("a"), "9000-9001"));
    EXPECT_EQ(r.status, 5) << r.err;
    std::string got = plain(r.out);
    std::string head = "diff_same=[NO not same!!!]\nOffsets:\n";
    for (size_t i = 0; i < 8; i++) head += byte_line(want[i]);
    head += count_head(8, static_cast<long long>(want.size()));
    EXPECT_EQ(got.substr(0, head.size()), head) << got;
    EXPECT_NE(r.err.find("bad_bytes: 4096 "), std::string::npos) << r.err;
}

}  // namespace
