// Copies with remote devices, against GNU dd on local files: block sizes,
// skip, seek and count, notrunc and resume onto a remote output; logins
// refused with the server's text and the exit status of each side; the
// version gate of iflag=vss; packed transport between two servers (one
// packed block decoded by python3-lz4), with a compressed image, and
// where it must stay off.
#include "remote_util.h"

using namespace remt;

namespace {

const run_opts dbg{.env = {{"QV_SH_DBG", "1"}}};

class RemoteCopy : public remote_test {
protected:
    void SetUp() override
    {
        remote_test::SetUp();
        start_server();
    }
};

enum side { LOCAL, REMOTE };

struct dd_row {
    const char *what;
    side in, out;
    size_t in_size;
    size_t pre_size;  // bytes the output holds before (0: no output)
    const char *qv;   // qvdd's words
    const char *gnu;  // GNU dd's words for the same copy ("" for a resume: the input is the answer)
};

// GNU dd's B is a byte, qvdd's a 512-byte block; qvdd has no count in
// bytes and GNU dd no resume: each tool gets its own words.
const dd_row dd_rows[] = {
    {"bs, remote input", REMOTE, LOCAL, 1000003, 0, "bs=64k", "bs=64k"},
    {"ibs and obs, both remote", REMOTE, REMOTE, 1000003, 0, "ibs=4k obs=10000", "ibs=4k obs=10000"},
    {"skip, seek and count in blocks, notrunc", LOCAL, REMOTE, 1000003, 1500000,
     "bs=100000 skip=2 seek=3 count=4 conv=notrunc", "bs=100000 skip=2 seek=3 count=4 conv=notrunc"},
    {"skip and seek in bytes", REMOTE, REMOTE, 1000003, 0, "bs=65536 skip=1000 seek=777 iflag=skip_bytes oflag=seek_bytes",
     "bs=65536 skip=1000 seek=777 iflag=skip_bytes oflag=seek_bytes"},
    {"seek keeps the blocks before it and cuts after", LOCAL, REMOTE, 300000, 900000, "bs=100000 seek=2",
     "bs=100000 seek=2"},
    {"count of 1536-byte blocks", REMOTE, LOCAL, 1000003, 0, "bs=3B count=7", "bs=1536 count=7"},
    {"resume onto a remote output", LOCAL, REMOTE, 1000003, 300001, "bs=64k conv=resume", ""},
    {"resume from a remote input", REMOTE, LOCAL, 1000003, 65536 * 5, "ibs=64k obs=100000 conv=resume", ""},
};

}  // namespace

TEST_F(RemoteCopy, AgreesWithGnuDd)
{
    QV_NEED_TOOL("dd", "coreutils");
    int n = 0;
    for (const dd_row &r : dd_rows) {
        SCOPED_TRACE(r.what);
        const std::string tag = std::to_string(n++);
        const bytes data = random_bytes(r.in_size, 100 + n);
        const bytes pre = random_bytes(r.pre_size, 200 + n);
        const std::string local_in = path("in" + tag), want = path("want" + tag);
        ASSERT_TRUE(write_file(local_in, data));
        ASSERT_TRUE(write_file(in_root("in" + tag), data));
        std::string in = r.in == REMOTE ? url("/in" + tag) : local_in;
        std::string out_file = r.out == REMOTE ? in_root("out" + tag) : path("out" + tag);
        std::string out = r.out == REMOTE ? url("/out" + tag) : out_file;
        if (r.pre_size) {
            ASSERT_TRUE(write_file(out_file, r.gnu[0] ? pre : data.substr(0, r.pre_size)));
            ASSERT_TRUE(write_file(want, pre));
        }
        int want_status = 0;
        if (r.gnu[0]) {
            std::vector<std::string> g = {"if=" + local_in, "of=" + want, "status=none"};
            for (auto &w : split_words(r.gnu)) g.push_back(w);
            run_result d = gnu_dd(g);
            want_status = d.status;
        } else {
            ASSERT_TRUE(write_file(want, data));
        }
        std::vector<std::string> a = {"if=" + in, "of=" + out};
        for (auto &w : split_words(r.qv)) a.push_back(w);
        run_result got = qvdd(a);
        EXPECT_EQ(got.status, want_status) << got.err;
        EXPECT_TRUE(same_file(out_file, want)) << got.err;
    }
    // A remote output that already holds the whole input: nothing to copy.
    ASSERT_TRUE(write_file(in_root("full"), random_bytes(100000, 9)));
    ASSERT_TRUE(write_file(path("full"), read_file(in_root("full"))));
    run_result r = qvdd({"if=" + path("full"), "of=" + url("/full"), "conv=resume"});
    EXPECT_EQ(r.status, 7) << r.err;
    EXPECT_NE(r.err.find("error: no data to copy"), std::string::npos) << r.err;
}

// A refused login ends the job with the server's text after the URL's
// display form; a remote input exits 2, a remote output 1, and nothing is
// written on either side.
TEST_F(RemoteCopy, RefusedLogins)
{
    start_server({"--login", "challenge", "--user", "bob", "--pwd", "right"});
    ASSERT_TRUE(write_file(in_root("in"), random_bytes(1000, 1)));
    ASSERT_TRUE(write_file(path("in"), random_bytes(1000, 1)));
    const std::string shown = "qvp://user:pwd@host:port/";
    run_result r = qvdd({"if=" + url("/in", "", "bob:wrong@"), "of=" + path("out")});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("open [" + shown + "in] error: wrong login key"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(path("out")));
    r = qvdd({"if=" + path("in"), "of=" + url("/out", "", "bob:wrong@")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("open [" + shown + "out] error: wrong login key"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(in_root("out")));
    EXPECT_EQ(r.err.find("wrong@"), std::string::npos);
    // A server errno of a missing file (-102) is fatal for an input too.
    r = qvdd({"if=" + url("/missing", "", "bob:right@"), "of=" + path("out")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(file_exists(path("out")));
    r = qvdd({"if=" + url("/in", "", "bob:right@"), "of=" + path("out")});
    EXPECT_EQ(r.status, 0) << r.err;
}

// iflag=vss asks for the shadow copy: a server before 1.6.7 is told to
// upgrade without an open being sent; 1.6.7 gets the flag.
TEST_F(RemoteCopy, ShadowCopyNeedsServer167)
{
    for (const char *ver : {"1.6.6", "1.6.7"}) {
        SCOPED_TRACE(ver);
        start_server({"--ver", ver});
        ASSERT_TRUE(write_file(in_root("in"), random_bytes(5000, 2)));
        size_t opens = requests(10);
        run_result r = qvdd({"if=" + url("/in"), "of=" + path("out"), "iflag=vss"});
        if (std::string(ver) == "1.6.6") {
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find("error: not supported, please upgrade qvsd to the latest version"), std::string::npos)
                << r.err;
            EXPECT_EQ(requests(10), opens);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            std::string last;
            for (auto &l : log_lines())
                if (l.find(" cmd=10 ") != std::string::npos) last = l;
            size_t m = last.find("mode=");
            ASSERT_NE(m, std::string::npos);
            EXPECT_NE(std::stoll(last.substr(m + 5)) & 0x10000, 0);
        }
    }
}

// Between two lz4 sessions blocks move packed: every packed read is
// followed by a packed write of as many bytes, and a payload decodes with
// python3-lz4 to the input's bytes. The running digests are dropped.
TEST_F(RemoteCopy, PackedTransportBetweenTwoServers)
{
    QV_NEED_PY("lz4.block", "python3-lz4");
    const std::string dump = path("dump");
    ASSERT_EQ(mkdir(dump.c_str(), 0755), 0);
    start_server({"--dump", dump});
    bytes data = random_bytes(3 * MiB + 5, 3);
    for (size_t i = MiB; i < 2 * MiB; i++) data[i] = static_cast<char>(i / 4096);
    ASSERT_TRUE(write_file(in_root("in"), data));
    int writes_before = 0;  // the dump counts the server's writes across runs
    for (const char *st : {"status=md5", "status=sha1"}) {
        SCOPED_TRACE(st);
        unlink(in_root("out").c_str());
        for (auto f : std::filesystem::directory_iterator(dump)) std::filesystem::remove(f.path());
        size_t before = log_lines().size();
        run_result r = qvdd({"if=" + url("/in"), "of=" + url("/out"), "bs=1M", st}, dbg);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("pack mode start..."), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(std::string("Pack Mode not support calculating ") + (st[7] == 'm' ? "md5" : "sha1")),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(r.out.find("MD5: "), std::string::npos);
        EXPECT_EQ(r.out.find("SHA1: "), std::string::npos);
        EXPECT_TRUE(same_file(in_root("out"), in_root("in")));
        // The reads ask for whole blocks; each write carries what a read
        // brought, and the second block (a run of equal bytes) packs small.
        std::vector<std::string> reads, writes;
        auto lines = log_lines();
        for (size_t i = before; i < lines.size(); i++) {
            if (lines[i].find(" cmd=29 ") != std::string::npos) reads.push_back(lines[i]);
            if (lines[i].find(" cmd=30 ") != std::string::npos) writes.push_back(lines[i]);
        }
        ASSERT_EQ(reads.size(), 4u);
        ASSERT_EQ(writes.size(), 4u);
        for (auto &w : reads) EXPECT_NE(w.find(" len=1048576 "), std::string::npos) << w;
        const std::string w2 = dump + "/w" + std::to_string(writes_before + 2) + ".bin";
        writes_before += 4;
        int64_t second = (int64_t)read_file(w2).size();
        EXPECT_GT(second, 0);
        EXPECT_LT(second, 100000);
        EXPECT_NE(writes[1].find("data=<" + std::to_string(second) + ">"), std::string::npos) << writes[1];
        EXPECT_NE(writes[3].find(" len=5 "), std::string::npos) << writes[3];
        std::string dec = cmd_output("/usr/bin/python3 -c \"import lz4.block,sys; sys.stdout.buffer.write("
                                     "lz4.block.decompress(open('" + w2 + "','rb').read(), "
                                     "uncompressed_size=1048576))\" > " + q(path("block2")) + " && echo ok");
        ASSERT_EQ(dec, "ok\n");
        EXPECT_TRUE(read_file(path("block2")) == data.substr(MiB, MiB));
    }
}

// Packed transport stays off where it would not hold: "none" on one side,
// blocks over 8 MiB (a packed block must fit one frame), a local output.
TEST_F(RemoteCopy, PackedTransportRuledOut)
{
    const bytes data = random_bytes(3 * MiB + 100, 4);
    ASSERT_TRUE(write_file(in_root("in"), data));
    const struct {
        std::string in, out;
        const char *bs;
    } rows[] = {
        {url("/in", "?pack=none"), url("/out"), "bs=1M"},
        {url("/in"), url("/out", "?pack=none"), "bs=1M"},
        {url("/in"), url("/out"), "bs=16M"},
        {url("/in"), path("out"), "bs=1M"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.in + " " + r.out + " " + r.bs);
        unlink(in_root("out").c_str());
        unlink(path("out").c_str());
        run_result got = qvdd({"if=" + r.in, "of=" + r.out, r.bs}, dbg);
        ASSERT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err.find("pack mode start"), std::string::npos) << got.err;
        EXPECT_TRUE(read_file(r.out[0] == '/' ? path("out") : in_root("out")) == data);
    }
}

// A compressed image and a remote device on lz4 move blocks packed in both
// directions; the image reads back to the input.
TEST_F(RemoteCopy, PackedTransportWithACompressedImage)
{
    bytes data = random_bytes(2 * MiB + 77, 5);
    for (size_t i = 0; i < MiB; i++) data[i] = static_cast<char>(i % 7);
    ASSERT_TRUE(write_file(in_root("in"), data));
    run_result r = qvdd({"if=" + url("/in"), "of=" + path("img.qvz"), "bs=512k"}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pack mode start..."), std::string::npos) << r.err;
    r = qvdd({"if=" + path("img.qvz"), "of=" + url("/back")}, dbg);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("pack mode start..."), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(in_root("back")) == data);
    r = qvdd({"if=" + path("img.qvz"), "of=" + path("plain")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(path("plain")) == data);
}
