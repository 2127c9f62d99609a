// Hash, byte-count, diff and sync jobs on remote devices, computed on the
// client over remote reads (conv=cal_force_local), against md5sum,
// sha256sum, xxh128sum, python3's byte count and cmp. The jobs the server
// computes itself are in remote_offload_test.cpp.
#include "clear_util.h"
#include "diff_util.h"
#include "remote_util.h"

using namespace remt;
using namespace difft;

namespace {

class RemoteJob : public remote_test {
protected:
    void SetUp() override
    {
        remote_test::SetUp();
        start_server();
    }
};

std::string first_word(const std::string &s)
{
    return s.substr(0, s.find(' '));
}

}  // namespace

TEST_F(RemoteJob, HashComputedLocally)
{
    QV_NEED_TOOL("xxh128sum", "xxhash");
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(3 * MiB + 123, 1)));
    run_result r = qvdd({"if=" + url("/in"), "hash_mode=md5,sha256,xxh3", "conv=cal_force_local", "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f = q(in_root("in"));
    const std::string out = plain(r.out);
    EXPECT_NE(out.find("MD5: " + first_word(cmd_output("md5sum " + f)) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SHA256: " + first_word(cmd_output("sha256sum " + f)) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("XXH3: " + first_word(cmd_output("xxh128sum " + f)) + "\n"), std::string::npos) << out;
}

TEST_F(RemoteJob, ByteCountComputedLocally)
{
    bytes data = random_bytes(300001, 2);
    for (size_t i = 0; i < data.size(); i += 3) data[i] = 'q';
    ASSERT_TRUE(write_file(in_root("in"), data));
    run_result r = qvdd({"if=" + url("/in"), "bcount_mode=u8", "conv=cal_force_local", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_of(r.err), python_table(dir, in_root("in"), 0, (long long)data.size()));
}

// A binary diff and a diff by block digests of two remote devices list
// what cmp finds; a sync makes the output equal to the input.
TEST_F(RemoteJob, DiffAndSyncComputedLocally)
{
    bytes a = random_bytes(10 * 65536 + 500, 3), b = a;
    b[70000] ^= 0x11;
    b[10 * 65536 + 499] ^= 0x01;
    ASSERT_TRUE(write_file(in_root("a"), a));
    ASSERT_TRUE(write_file(in_root("b"), b));
    std::string want;
    for (const byte_diff &d : cmp_l(in_root("a"), in_root("b"))) want += byte_line(d);
    ASSERT_FALSE(want.empty());
    run_result r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "diff_mode=bin"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(plain(r.out).find("Offsets:\n" + want + "2 Show, 2 ("), std::string::npos) << r.out;
    // A diff by digests takes its digest automatically (diff_mode clears
    // hash_mode); computed here, it is this program's choice.
    r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "diff_mode=bs", "conv=cal_force_local"});
    EXPECT_EQ(r.status, 5) << r.err;
    EXPECT_NE(plain(r.out).find("Offsets:\n" + hex_line(65536) + hex_line(10 * 65536) + "2 Show, 2 ("),
              std::string::npos)
        << r.out;
    EXPECT_EQ(read_file(in_root("b")), b);

    r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "hash_mode=md5", "sync_mode=1", "conv=cal_force_local"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cmp_s(in_root("a"), in_root("b")), 0);
    r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "diff_mode=bin"});
    EXPECT_EQ(r.status, 0) << r.err;
}
