// Jobs on remote devices that run on the server, next to the data: hash
// jobs against md5sum, sha1sum, sha256sum, sha512sum, openssl dgst -sm3
// and xxh128sum with no read request in the log, per-block lines equal to
// the local job's, retries that resume from the saved text or counts;
// byte counts against python3; clears against zeros (cmp), through a
// window; diff and sync by the servers' digests against cmp, with chain
// requests from server 1.8.2 and plain reads and writes before it; a
// device with a cipher that does all of it here.
#include <algorithm>

#include "clear_util.h"
#include "diff_util.h"
#include "remote_util.h"

using namespace remt;
using namespace difft;

namespace {

const std::string KEY(64, 'c');

// The protocol's numbers as the request log shows them.
constexpr int CMD_READ = 12, CMD_WRITE = 13, CMD_PREAD = 29, CMD_PWRITE = 30, CMD_FILL_WRITE = 50;
constexpr int HASH_INIT = 10103, HASH_CAL = 10104, BCOUNT_INIT = 10106, PWRITEX = 10108, PWRITEX_INIT = 10109,
              CHAIN_PREAD = 10114, CHAIN_PWRITE = 10115;
const std::string ALL12 = "md5,sha1,sha256,sha512,sm3,xxh3,pmd5,psha1,psha256,psha512,psm3,pxxh3";

class RemoteOffload : public remote_test {
protected:
    // The request log lines of ioctl2 code (command 8).
    std::vector<std::string> ioctl2(int code) const
    {
        std::vector<std::string> v;
        const std::string key = " cmd=8 fd=1 cmd=" + std::to_string(code) + " ";
        for (const std::string &l : log_lines())
            if (l.find(key) != std::string::npos) v.push_back(l);
        return v;
    }
    size_t reads() const { return requests(CMD_READ) + requests(CMD_PREAD); }
    size_t writes() const { return requests(CMD_WRITE) + requests(CMD_PWRITE); }
    void clear_log() { ASSERT_TRUE(write_file(log_path, bytes())); }
};

std::string first_word(const std::string &s)
{
    return s.substr(0, s.find(' '));
}

// "LABEL: hex" lines of the job's output, in order.
std::string digest_lines(const std::string &out)
{
    std::string v;
    for (const std::string &l : lines_of(plain(out)))
        if (l.find(": ") != std::string::npos && l.find("https://") == std::string::npos) v += l + "\n";
    return v;
}

// The entries of a chain request's log line, "BASE:OFF+LEN,...", with the
// entries sorted (the chain sends the shortest extents first).
std::string chain_field(const std::string &line)
{
    size_t at = line.find(" chain=");
    if (at == std::string::npos) return "";
    std::string s = line.substr(at + 7);
    size_t colon = s.find(':');
    std::vector<std::string> v;
    for (size_t p = colon + 1; p <= s.size();) {
        size_t c = s.find(',', p);
        if (c == std::string::npos) c = s.size();
        v.push_back(s.substr(p, c - p));
        p = c + 1;
    }
    std::sort(v.begin(), v.end());
    std::string out = s.substr(0, colon + 1);
    for (size_t i = 0; i < v.size(); i++) out += (i ? "," : "") + v[i];
    return out;
}

std::string log_value(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}

}  // namespace

// Every whole-stream digest is the server's and equals the tool's digest
// of the server's file; no data crosses the wire.
TEST_F(RemoteOffload, WholeStreamDigestsMatchTools)
{
    QV_NEED_TOOL("xxh128sum", "xxhash");
    QV_NEED_TOOL("openssl", "openssl");
    start_server();
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(3 * MiB + 123, 1)));
    run_result r = qvdd({"if=" + url("/in"), "hash_mode=md5,sha1,sha256,sha512,sm3,xxh3", "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string f = q(in_root("in"));
    const std::string out = plain(r.out);
    const struct {
        const char *label;
        std::string tool;
    } rows[] = {
        {"MD5", "md5sum " + f},        {"SHA1", "sha1sum " + f},          {"SHA256", "sha256sum " + f},
        {"SHA512", "sha512sum " + f},  {"SM3", "openssl dgst -sm3 -r " + f}, {"XXH3", "xxh128sum " + f},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.label);
        std::string want = first_word(cmd_output(row.tool));
        ASSERT_FALSE(want.empty());
        EXPECT_NE(out.find(std::string(row.label) + ": " + want + "\n"), std::string::npos) << out;
    }
    EXPECT_EQ(reads(), 0u) << read_file(log_path);
    EXPECT_FALSE(ioctl2(HASH_CAL).empty());
}

// Through a window the server hashes the window's bytes: the offsets it
// gets carry the window's start.
TEST_F(RemoteOffload, WindowHashedOnTheServer)
{
    start_server();
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(MiB + 999, 11)));
    run_result r = qvdd({"if=" + url("/in", "?sector_off=8"), "hash_mode=sha256", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string want = first_word(cmd_output("tail -c +4097 " + q(in_root("in")) + " | sha256sum"));
    EXPECT_NE(plain(r.out).find("SHA256: " + want + "\n"), std::string::npos) << r.out;
    std::vector<std::string> ranges = ioctl2(HASH_CAL);
    ASSERT_FALSE(ranges.empty());
    EXPECT_NE(ranges[0].find("text=4096\\x09"), std::string::npos) << ranges[0];
    EXPECT_EQ(reads(), 0u);
}

// The per-block modes print the lines the local job prints for the same
// bytes, the short last block included.
TEST_F(RemoteOffload, PerBlockLinesEqualTheLocalJob)
{
    start_server();
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(MiB + 517, 2)));
    const std::string modes = "hash_mode=pmd5,psha1,psha256,psha512,psm3,pxxh3";
    run_result remote = qvdd({"if=" + url("/in"), modes, "bs=4k"});
    run_result local = qvdd({"if=" + in_root("in"), modes, "bs=4k"});
    ASSERT_EQ(remote.status, 0) << remote.err;
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(digest_lines(remote.out), digest_lines(local.out));
    EXPECT_EQ(lines_of(digest_lines(remote.out)).size(), 6u) << remote.out;
    EXPECT_EQ(reads(), 0u);
}

// A link dropped at the third range is re-opened and the job resumes from
// the saved text of all twelve modes: the server gets it with the second
// set-up, and every digest equals the local job's.
TEST_F(RemoteOffload, RetryResumesFromTheSavedText)
{
    start_server({"--fault", "cmd=8,code=10104,nth=3,action=close"});
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(2 * MiB + 77, 3)));
    run_result remote = qvdd({"if=" + url("/in"), "hash_mode=" + ALL12, "bs=16k", "retry_delay_seconds=1"});
    run_result local = qvdd({"if=" + in_root("in"), "hash_mode=" + ALL12, "bs=16k"});
    ASSERT_EQ(remote.status, 0) << remote.err;
    ASSERT_EQ(local.status, 0) << local.err;
    EXPECT_EQ(digest_lines(remote.out), digest_lines(local.out));
    EXPECT_EQ(lines_of(digest_lines(local.out)).size(), 12u);
    std::vector<std::string> inits = ioctl2(HASH_INIT);
    ASSERT_EQ(inits.size(), 2u) << read_file(log_path);
    // A fresh start ends with the empty saved text; the resume carries
    // the md5 line first, as every saved text does.
    EXPECT_EQ(inits[0].substr(inits[0].size() - 4), "\\x09");
    EXPECT_NE(inits[1].find("\\x09md5\\x20"), std::string::npos) << inits[1];
    // Ranges: five, and the one the drop cut short, again.
    EXPECT_EQ(ioctl2(HASH_CAL).size(), 6u);
    EXPECT_EQ(reads(), 0u);
}

// A final digest shorter than its mode's length is no digest: the job
// fails with exit 3 and prints none (after its one retry here).
TEST_F(RemoteOffload, ShortDigestFailsTheJob)
{
    start_server({"--fault", "cmd=8,code=10105,nth=1,times=1000,action=cut-data:5"});
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(100000, 4)));
    run_result r = qvdd({"if=" + url("/in"), "hash_mode=md5", "retry_open=1", "retry_delay_seconds=1"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(plain(r.out).find("MD5: "), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("has 5 bytes, not 16"), std::string::npos) << r.err;
}

// The byte table the server counts equals python3's count and the local
// job's; a link dropped at the third range resumes from the saved counts.
TEST_F(RemoteOffload, ByteCountsOnTheServer)
{
    bytes data = random_bytes(300001, 5);
    for (size_t i = 0; i < data.size(); i += 3) data[i] = 'q';
    ASSERT_TRUE(write_file(in_root("in"), data));
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped link" : "plain");
        std::vector<std::string> args;
        if (drop) args = {"--fault", "cmd=8,code=10107,nth=3,action=close"};
        start_server(args);
        clear_log();
        // Ranges of 32 blocks of 4 KiB: three of them.
        run_result r = qvdd({"if=" + url("/in"), "bcount_mode=u8", "bs=4k", "retry_delay_seconds=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(table_of(r.err), python_table(dir, in_root("in"), 0, (long long)data.size()));
        run_result local = qvdd({"if=" + in_root("in"), "bcount_mode=u8", "bs=4k"});
        EXPECT_EQ(table_of(r.err), table_of(local.err));
        EXPECT_EQ(reads(), 0u);
        std::vector<std::string> inits = ioctl2(BCOUNT_INIT);
        ASSERT_EQ(inits.size(), drop ? 2u : 1u) << read_file(log_path);
        if (drop) {
            // The resumed set-up carries 256 counts.
            EXPECT_GT(inits[1].size(), inits[0].size() + 2 * 255) << inits[1];
        }
    }
}

// A clear fills the server's file: zeros equal to head -c SIZE /dev/zero,
// random data that changes every chunk; through a window the fill lands
// at the window's start and stops at its end; no data crosses the wire.
TEST_F(RemoteOffload, ClearsOnTheServer)
{
    QV_NEED_TOOL("sfdisk", "fdisk");
    start_server();
    const int64_t size = 3 * MiB + 4096;
    const bytes orig = random_bytes((size_t)size, 6);
    ASSERT_TRUE(write_file(in_root("a"), orig));
    run_result r = qvdd({"of=" + url("/a"), "clear_mode=0", "bs=1M"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(cmd_output("head -c " + std::to_string(size) + " /dev/zero > " + q(path("zero")) + " && echo ok"),
              "ok\n");
    EXPECT_TRUE(same_file(in_root("a"), path("zero")));
    EXPECT_EQ(writes(), 0u);

    ASSERT_TRUE(write_file(in_root("a"), orig));
    r = qvdd({"of=" + url("/a"), "clear_mode=100", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    bytes got = read_file(in_root("a"));
    ASSERT_EQ(got.size(), orig.size());
    for (size_t at = 0; at < got.size(); at += 65536) {
        size_t n = std::min<size_t>(65536, got.size() - at);
        EXPECT_NE(got.compare(at, n, orig, at, n), 0) << at;
        EXPECT_NE(got.compare(at, n, bytes(n, '\0')), 0) << at;
    }

    // A window from sector 8 on, and partition 1 of an MBR table (sectors
    // 2048 to 6143): only the window's bytes become zeros.
    bytes disk = random_bytes(4 * MiB, 7);
    ASSERT_TRUE(write_file(path("disk"), disk));
    ASSERT_EQ(cmd_output("printf 'label: dos\\nstart=2048, size=4096, type=83\\n' | sfdisk -q " + q(path("disk")) +
                         " && echo ok"),
              "ok\n");
    disk = read_file(path("disk"));
    const struct {
        const char *query;
        int64_t start, end;
    } windows[] = {{"?sector_off=8", 4096, 4 * MiB}, {"?vol_idx=1", MiB, 3 * MiB}};
    for (const auto &w : windows) {
        SCOPED_TRACE(w.query);
        ASSERT_TRUE(write_file(in_root("d"), disk));
        clear_log();
        r = qvdd({"of=" + url("/d", w.query), "clear_mode=0", "bs=1M"});
        ASSERT_EQ(r.status, 0) << r.err;
        bytes want = disk;
        std::fill(want.begin() + w.start, want.begin() + w.end, '\0');
        EXPECT_TRUE(read_file(in_root("d")) == want);
        std::vector<std::string> fills = ioctl2(PWRITEX);
        ASSERT_FALSE(fills.empty());
        EXPECT_NE(fills[0].find("text=" + std::to_string(w.start) + "\\x09"), std::string::npos) << fills[0];
    }
}

// diff_mode=bs lists the blocks cmp -l finds, by the digests the two
// servers compute; the choice is xxh3_128 when both offer pxxh3, else
// pmd5. A sync from 1.8.2 on moves only the differing blocks, in chain
// requests; before it in plain positioned reads and writes of the same
// blocks; local to remote and remote to local too.
TEST_F(RemoteOffload, DiffAndSyncByTheServersDigests)
{
    bytes a = random_bytes(20 * 65536 + 700, 8), b = a;
    b[70000] ^= 0x11;
    b[5 * 65536] ^= 0x22;
    b[5 * 65536 + 65535] ^= 0x33;
    b[20 * 65536 + 699] ^= 0x01;
    std::vector<uint64_t> blocks;
    auto put = [&] {
        ASSERT_TRUE(write_file(in_root("a"), a));
        ASSERT_TRUE(write_file(in_root("b"), b));
        ASSERT_TRUE(write_file(path("a"), a));
        ASSERT_TRUE(write_file(path("b"), b));
    };
    put();
    std::string want_offsets;
    for (const byte_diff &d : cmp_l(path("a"), path("b"))) {
        uint64_t blk = d.off / 65536 * 65536;
        if (blocks.empty() || blocks.back() != blk) blocks.push_back(blk);
    }
    ASSERT_EQ(blocks.size(), 3u);
    for (uint64_t blk : blocks) want_offsets += hex_line(blk);

    // Another server whose hasher has no pxxh3.
    qvsd_server other({"--root", root, "--hash-algo", "0x7ff"});
    ASSERT_TRUE(other.ok()) << other.error();
    const std::string other_b = "qvp://127.0.0.1:" + std::to_string(other.port()) + "/b";
    start_server();
    const struct {
        std::string out;
        const char *choice;
        const char *mode;
    } diffs[] = {{url("/b"), "real_hash_mode=xxh3_128\n", "2048"}, {other_b, "real_hash_mode=pmd5\n", "4"}};
    for (const auto &d : diffs) {
        SCOPED_TRACE(d.choice);
        clear_log();
        run_result r = qvdd({"if=" + url("/a"), "of=" + d.out, "diff_mode=bs"});
        EXPECT_EQ(r.status, 5) << r.err;
        EXPECT_NE(r.err.find(d.choice), std::string::npos) << r.err;
        EXPECT_NE(plain(r.out).find("Offsets:\n" + want_offsets + "3 Show, 3 ("), std::string::npos) << r.out;
        std::vector<std::string> inits = ioctl2(HASH_INIT);
        ASSERT_FALSE(inits.empty());
        EXPECT_NE(inits[0].find("text=1\\x09" + std::string(d.mode) + "\\x09"), std::string::npos) << inits[0];
        EXPECT_EQ(reads(), 0u);
    }

    // Remote to remote: chain requests from 1.8.2, plain ones before.
    for (const char *ver : {"1.8.2", "1.8.1"}) {
        SCOPED_TRACE(ver);
        put();
        start_server({"--ver", ver});
        clear_log();
        run_result r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "sync_mode=1"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cmp_s(in_root("a"), in_root("b")), 0);
        std::vector<std::string> cr = ioctl2(CHAIN_PREAD), cw = ioctl2(CHAIN_PWRITE);
        if (std::string(ver) == "1.8.2") {
            // One chunk holds all the blocks; the last one is short.
            std::vector<std::string> v;
            for (uint64_t blk : blocks) v.push_back(std::to_string(blk) + (blk == 20 * 65536 ? "+700" : "+65536"));
            std::sort(v.begin(), v.end());
            std::string entries;
            for (const std::string &e : v) entries += (entries.empty() ? "" : ",") + e;
            ASSERT_EQ(cr.size(), 1u) << read_file(log_path);
            ASSERT_EQ(cw.size(), 1u);
            EXPECT_EQ(chain_field(cr[0]), "0:" + entries);
            EXPECT_EQ(chain_field(cw[0]), "0:" + entries);
            EXPECT_EQ(reads() + writes(), 0u);
        } else {
            EXPECT_TRUE(cr.empty() && cw.empty());
            std::vector<std::string> offs, want;
            for (const std::string &l : log_lines())
                for (const char *c : {"29", "30"})
                    if (l.find(std::string(" cmd=") + c + " ") != std::string::npos)
                        offs.push_back(std::string(c) + "@" + log_value(l, "offset"));
            for (const char *c : {"29", "30"})
                for (uint64_t blk : blocks) want.push_back(std::string(c) + "@" + std::to_string(blk));
            std::sort(offs.begin(), offs.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(offs, want) << read_file(log_path);
        }
    }

    // Local to remote and remote to local.
    start_server();
    put();
    run_result r = qvdd({"if=" + path("a"), "of=" + url("/b"), "sync_mode=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cmp_s(path("a"), in_root("b")), 0);
    put();
    r = qvdd({"if=" + url("/a"), "of=" + path("b"), "sync_mode=1"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cmp_s(in_root("a"), path("b")), 0);
}

// A server without per-block lists (1.6.7) cannot tell which blocks
// differ: the diff fails, never "diff_same=[YES]", and a sync leaves the
// output as it was.
TEST_F(RemoteOffload, NoPerBlockListIsAnError)
{
    bytes a = random_bytes(4 * 65536, 9), b = a;
    b[100] ^= 1;
    ASSERT_TRUE(write_file(in_root("a"), a));
    ASSERT_TRUE(write_file(in_root("b"), b));
    start_server({"--ver", "1.6.7"});
    run_result r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "diff_mode=bs"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_EQ(plain(r.out).find("diff_same=[YES]"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("not supported, please upgrade qvsd to the latest version"), std::string::npos) << r.err;
    ASSERT_TRUE(write_file(in_root("a"), a));
    r = qvdd({"if=" + url("/a"), "of=" + url("/b"), "hash_mode=md5", "sync_mode=1"});
    EXPECT_NE(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(in_root("b")) == b);
}

// A device with a cipher hashes, counts and clears here, through its
// cipher: its digest is that of the plain copy qvdd makes of it, and the
// server is never asked to hash, count or fill.
TEST_F(RemoteOffload, CipheredDeviceWorksHere)
{
    start_server();
    const std::string dev = url("/c.img", "?alg=aes&key=" + KEY);
    ASSERT_TRUE(write_file(path("plain"), random_bytes(MiB + 4096, 10)));
    run_result r = qvdd({"if=" + path("plain"), "of=" + dev, "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = qvdd({"if=" + dev, "of=" + path("copy"), "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(same_file(path("plain"), path("copy")));
    clear_log();

    r = qvdd({"if=" + dev, "hash_mode=sha256", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(plain(r.out).find("SHA256: " + first_word(cmd_output("sha256sum " + q(path("copy")))) + "\n"),
              std::string::npos)
        << r.out;
    r = qvdd({"if=" + dev, "bcount_mode=u8", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(table_of(r.err), python_table(dir, path("copy"), 0, MiB + 4096));
    r = qvdd({"of=" + dev, "clear_mode=0", "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (int code : {HASH_INIT, BCOUNT_INIT, PWRITEX,
                     PWRITEX_INIT})
        EXPECT_TRUE(ioctl2(code).empty()) << code;
    EXPECT_EQ(requests(CMD_FILL_WRITE), 0u);
    r = qvdd({"if=" + dev, "of=" + path("back"), "bs=64k"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("back")) == bytes(MiB + 4096, '\0'));
}
