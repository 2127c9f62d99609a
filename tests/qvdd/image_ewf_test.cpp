// E01 images written by the real binary and checked by the EWF tools: the
// stored MD5 and SHA-1 against md5sum, sha1sum and ewfverify, the media
// data against ewfexport, the case header values and compression level
// against ewfinfo; opens that would spoil an image, the replacing of an old
// segment set, names in either case, a retry's re-open, a failed close;
// and images whose chunks fail their checksums, read back.
#include "image_util.h"

#include <algorithm>

using namespace img;

namespace {

class ImageEwf : public scratch {
protected:
    std::string in;
    void SetUp() override
    {
        scratch::SetUp();
        in = path("in.raw");
    }
    std::string version()
    {
        // "qvdd v1.7.7.0 (...": the version word without its "v".
        run_result r = qvdd({"--version"});
        std::string all = r.out + r.err;
        size_t v = all.find(" v");
        return v == std::string::npos ? "" : all.substr(v + 2, all.find(' ', v + 2) - v - 2);
    }
};

// The image holds every input byte, a last partial sector completed with
// zeros, and its stored digests are those of exactly that: md5sum and
// sha1sum agree, and so does ewfverify. With whole sectors they are also
// the copy's own digests.
TEST_F(ImageEwf, StoredDigestsCoverEveryInputByte)
{
    IMG_NEED_TOOLS();
    const size_t sizes[] = {3 * 1048576, 3000000, 3 * 1048576 + 1};
    const char *const block_sizes[] = {"bs=512", "bs=1000", "bs=2M"};
    int n = 0;
    for (size_t size : sizes) {
        const bytes data = random_bytes(size, static_cast<uint32_t>(size));
        ASSERT_TRUE(write_file(in, data));
        const std::string padded = path("padded.raw");
        ASSERT_TRUE(write_file(padded, sector_padded(data)));
        for (const char *bs : block_sizes) {
            SCOPED_TRACE(std::to_string(size) + " " + bs);
            const std::string image = path("d" + std::to_string(n++) + ".E01");
            run_result r = qvdd({"if=" + in, "of=" + image, bs, "status=md5,sha1"}, ewf_opts());
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(ewf_verifies(image));
            EXPECT_TRUE(ewf_export(image, image + ".x") == sector_padded(data));
            const std::string xml = ewf_dfxml(image);
            EXPECT_EQ(dfxml_digest(xml, "md5"), md5_of(padded));
            EXPECT_EQ(dfxml_digest(xml, "sha1"), sha1_of(padded));
            if (size % 512 == 0) {
                EXPECT_EQ(digest_line(r.out, "MD5"), md5_of(in));
                EXPECT_EQ(digest_line(r.out, "SHA1"), sha1_of(in));
            }
        }
    }
}

// Case values go to their header identifiers, an empty one sets nothing;
// pack_level chooses the compression, and every level stores the data
// whatever the block size (chunks completed across writes included).
TEST_F(ImageEwf, HeaderValuesAndPackLevels)
{
    IMG_NEED_TOOLS();
    const bytes data = mixed_bytes(3 * 1048576 + 4321, 7);
    ASSERT_TRUE(write_file(in, data));
    const std::string ver = version();
    ASSERT_FALSE(ver.empty());
    struct level_row {
        int level;
        const char *bs;
        const char *shown;
    } rows[] = {
        {0, "bs=2M", "no compression"},         {1, "bs=2M", "good (fast) compression"},
        {2, "bs=2M", "best compression"},       {1, "bs=1000", "good (fast) compression"},
        {2, "bs=100000", "best compression"},   {1, "bs=8M", "good (fast) compression"},
        {1, "bs=200000", "good (fast) compression"},
    };
    const std::string items =
        "case_number=2024-17&evidence_number=EV%201&description=first%20disk&examiner=J%20Doe"
        "&ewf_notes=seen%20twice&acquiry_os_ver=Debian%2012";
    int n = 0;
    for (const level_row &row : rows) {
        SCOPED_TRACE(std::to_string(row.level) + " " + row.bs);
        const std::string image = path("h" + std::to_string(n++) + ".E01");
        run_result r = qvdd({"if=" + in, "of=" + image + "?" + items + "&pack_level=" + std::to_string(row.level),
                             row.bs},
                            ewf_opts());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("out type=[ewf]"), std::string::npos) << r.err;
        const std::string xml = ewf_dfxml(image);
        EXPECT_EQ(dfxml_value(xml, "case_number"), "2024-17");
        EXPECT_EQ(dfxml_value(xml, "evidence_number"), "EV 1");
        EXPECT_EQ(dfxml_value(xml, "description"), "first disk");
        EXPECT_EQ(dfxml_value(xml, "examiner_name"), "J Doe");
        EXPECT_EQ(dfxml_value(xml, "notes"), "seen twice");
        EXPECT_EQ(dfxml_value(xml, "acquisition_system"), "Debian 12");
        EXPECT_EQ(dfxml_value(xml, "acquisition_version"), "qvdd " + ver);
        EXPECT_EQ(dfxml_value(xml, "compression_level"), row.shown);
        EXPECT_TRUE(ewf_verifies(image));
        EXPECT_TRUE(ewf_export(image, image + ".x") == sector_padded(data));
        if (row.level > 0) {
            EXPECT_LT(file_size(image), static_cast<int64_t>(data.size()) * 3 / 4);
        }
    }
    const std::string image = path("empty_item.E01");
    run_result r = qvdd({"if=" + in, "of=" + image + "?case_number=&examiner=X"}, ewf_opts());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string xml = ewf_dfxml(image);
    EXPECT_EQ(dfxml_value(xml, "case_number"), "<none>");
    EXPECT_EQ(dfxml_value(xml, "examiner_name"), "X");
}

// Opens that cannot make a sound image fail before anything is removed:
// the existing files keep every byte (an E01 set all its segments).
TEST_F(ImageEwf, OpensThatWouldSpoilAnImageAreRefused)
{
    IMG_NEED_TOOLS();
    const bytes data = random_bytes(3 * 1048576, 3);
    ASSERT_TRUE(write_file(in, data));
    struct refusal {
        std::vector<std::string> args;  // {out} stands for the output's path
        const char *name;
        const char *text;
    } rows[] = {
        {{"if=" + in, "of={out}"}, "x.vhd", "Only read-only operations are supported"},
        {{"if=" + in, "of={out}"}, "x.qcow2", "Only read-only operations are supported"},
        {{"if=" + in, "of={out}"}, "x.001", "Only read-only operations are supported"},
        {{"if=" + in, "of={out}", "conv=notrunc"}, "x.E01", "This format does not support resume"},
        {{"if=" + in, "of={out}", "conv=resume"}, "x.E01", "This format does not support resume"},
        {{"if=" + in, "of={out}", "seek=1"}, "x.E01", "This format does not support resume"},
        {{"of={out}", "clear_mode=0"}, "x.E01", "Only supports creating and writing files"},
        {{"if=" + in, "of={out}", "sync_mode=1"}, "x.E01", "Only supports creating and writing files"},
        {{"if=" + in, "of={out}?pack_level=3"}, "x.E01", "url param pack_level=3 invalid"},
        {{"if=" + in, "of={out}?pack_level=-1"}, "x.E01", "url param pack_level=-1 invalid"},
        {{"if=" + in, "of={out}?ewf_notes=a%0Ab"}, "x.E01", "url param ewf_notes=a%0Ab invalid"},
        {{"if=" + in, "of={out}?case_number=C%091"}, "x.E01", "url param case_number=C%091 invalid"},
        {{"if=" + in, "of={out}"}, "x.s01", "only E01 images can be created"},
        {{"if=" + in, "of={out}"}, "x.Ex01", "only E01 images can be created"},
        {{"if=" + in, "of={out}"}, "x.l01", "only E01 images can be created"},
        {{"if=" + in, "of={out}"}, "x.Lx01", "only E01 images can be created"},
    };
    // An E01 set of four segments; the other names hold bytes of their own.
    ASSERT_TRUE(sh("ewfacquire -u -q -f encase6 -c none -S 1MiB -t " + path("x") + " " + in));
    const char *const segs[] = {"x.E01", "x.E02", "x.E03", "x.E04"};
    std::vector<bytes> before;
    for (const char *s : segs) before.push_back(read_file(path(s)));
    ASSERT_FALSE(before[3].empty());
    for (const refusal &row : rows) {
        std::vector<std::string> args;
        for (std::string a : row.args) {
            size_t at = a.find("{out}");
            if (at != std::string::npos) a.replace(at, 5, path(row.name));
            args.push_back(a);
        }
        SCOPED_TRACE(args.back());
        const bool ewf = std::string(row.name) == "x.E01";
        if (!ewf) {
            ASSERT_TRUE(write_file(path(row.name), "not an image of this tool"));
        }
        run_result r = qvdd(args, ewf_opts());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(row.text), std::string::npos) << r.err;
        if (ewf) {
            for (size_t i = 0; i < 4; i++) EXPECT_TRUE(read_file(path(segs[i])) == before[i]) << segs[i];
        } else {
            EXPECT_EQ(read_file(path(row.name)), "not an image of this tool");
        }
    }
    EXPECT_TRUE(ewf_verifies(path("x.E01")));
}

// A new image replaces every segment of the old one of that name; a name
// in lower case is the image's name once it is made, and is replaced by
// the next run too.
TEST_F(ImageEwf, CreatingReplacesTheOldImageUnderTheGivenName)
{
    IMG_NEED_TOOLS();
    ASSERT_TRUE(write_file(in, random_bytes(3 * 1048576, 4)));
    ASSERT_EQ(mkdir(path("out").c_str(), 0755), 0);
    ASSERT_TRUE(sh("ewfacquire -u -q -f encase6 -c none -S 1MiB -t " + path("out/img") + " " + in));
    ASSERT_TRUE(file_exists(path("out/img.E04")));
    const bytes small = random_bytes(100000, 5);
    const std::string small_in = path("small.raw");
    ASSERT_TRUE(write_file(small_in, small));
    run_result r = qvdd({"if=" + small_in, "of=" + path("out/img.E01")}, ewf_opts());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *s : {"out/img.E02", "out/img.E03", "out/img.E04"}) {
        EXPECT_FALSE(file_exists(path(s))) << s;
    }
    EXPECT_TRUE(ewf_verifies(path("out/img.E01")));
    EXPECT_TRUE(ewf_export(path("out/img.E01"), path("img.x")) == sector_padded(small));

    // The old set in the other case of the name goes too.
    ASSERT_TRUE(sh("ewfacquire -u -q -f encase6 -c none -S 1MiB -t " + path("out/img") + " " + in));
    ASSERT_TRUE(file_exists(path("out/img.E04")));
    r = qvdd({"if=" + small_in, "of=" + path("out/img.e01")}, ewf_opts());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *s : {"out/img.E01", "out/img.E02", "out/img.E03", "out/img.E04"}) {
        EXPECT_FALSE(file_exists(path(s))) << s;
    }
    EXPECT_TRUE(ewf_verifies(path("out/img.e01")));

    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        const bytes data = random_bytes(200000 + round, 6 + round);
        ASSERT_TRUE(write_file(small_in, data));
        r = qvdd({"if=" + small_in, "of=" + path("out/case1.e01")}, ewf_opts());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(file_exists(path("out/case1.e01")));
        EXPECT_FALSE(file_exists(path("out/case1.E01")));
        EXPECT_TRUE(ewf_verifies(path("out/case1.e01")));
        EXPECT_TRUE(ewf_export(path("out/case1.e01"), path("case1.x")) == sector_padded(data));
        run_result h = qvdd({"if=" + path("out/case1.e01"), "hash_mode=md5"}, ewf_opts());
        EXPECT_EQ(h.status, 0) << h.err;
        ASSERT_TRUE(write_file(path("case1.padded"), sector_padded(data)));
        EXPECT_EQ(digest_line(h.out, "MD5"), md5_of(path("case1.padded")));
    }
}

// A read failure the engine retries re-opens the output without the
// truncate flag: the image cannot go on, the re-open fails and is retried
// until the retries are spent, and the image the first attempt closed
// still holds its data and verifies.
TEST_F(ImageEwf, RetryReopenLeavesTheFirstAttemptsImage)
{
    IMG_NEED_TOOLS();
    const bytes data = random_bytes(3 * 1048576, 8);
    ASSERT_TRUE(write_file(in, data));
    const std::string image = path("rt.E01");
    run_opts o = ewf_opts();
    o.faultinj = true;
    o.env["QV_FI_PATH"] = in;
    o.env["QV_FI_RANGES"] = "2200000-2200001";
    o.env["QV_FI_ERRNO"] = std::to_string(ETIMEDOUT);
    o.env["QV_FI_COUNT"] = "1";
    run_result r = qvdd({"if=" + in, "of=" + image, "bs=1M", "retry_open=1", "retry_delay_seconds=0"}, o);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("This format does not support resume"), std::string::npos) << r.err;
    EXPECT_TRUE(ewf_verifies(image));
    EXPECT_TRUE(ewf_export(image, path("rt.x")) == data.substr(0, 2 * 1048576));
}

// The close writes the image's last sections: when they cannot be written
// the job fails, though every data write went through.
TEST_F(ImageEwf, FailedCloseFailsTheJob)
{
    IMG_NEED_TOOLS();
    QV_NEED_TOOL("prlimit", "util-linux");
    ASSERT_TRUE(write_file(in, random_bytes(3 * 1048576, 9)));
    const std::string image = path("cl.E01");
    run_result r = qvdd({"if=" + in, "of=" + image}, ewf_opts());
    ASSERT_EQ(r.status, 0) << r.err;
    const int64_t full = file_size(image);
    ASSERT_GT(full, 3 * 1048576);
    const std::string cmd = "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(full - 1) + " " + QVDD_BIN +
                            " if=" + in + " of=" + image;
    r = run("sh", {"-c", cmd}, ewf_opts());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("close file " + image + " error"), std::string::npos) << r.err;
    EXPECT_FALSE(ewf_verifies(image));
}

// Chunks whose stored checksum fails, and every chunk of an image cut to
// half its length, are read errors at the sectors ewfexport names: the
// copy fills and counts them, a digest of them is never printed.
TEST_F(ImageEwf, DamagedChunksAreReadErrors)
{
    IMG_NEED_TOOLS();
    const bytes data = random_bytes(3 * 1048576, 10);
    ASSERT_TRUE(write_file(in, data));
    ASSERT_TRUE(sh("ewfacquire -u -q -f encase6 -c none -t " + path("good") + " " + in));
    const bytes good = read_file(path("good.E01"));
    bytes hurt = good;
    memcpy(&hurt[1500000], "0123456789abcdef", 16);
    ASSERT_TRUE(write_file(path("hurt.E01"), hurt));
    ASSERT_TRUE(write_file(path("cut.E01"), good.substr(0, good.size() / 2)));

    // Where ewfexport says the damage is.
    std::string report = cmd_output("ewfexport -u -q -f raw -t " + path("hurt.x") + " " + path("hurt.E01") + " 2>&1");
    size_t at = report.find("at sector(s): ");
    ASSERT_NE(at, std::string::npos) << report;
    const int64_t first = std::stoll(report.substr(at + 14));
    const int64_t last = std::stoll(report.substr(report.find(" - ", at) + 3));
    ASSERT_EQ(last - first + 1, 64);
    const std::string sectors = "at sector(s): " + std::to_string(first) + " - " + std::to_string(last);

    auto zeroed = [&](int64_t from, int64_t len) {
        bytes b = data;
        std::fill(b.begin() + from, b.begin() + std::min<int64_t>(from + len, b.size()), '\0');
        return b;
    };
    const int64_t chunk_at = first * 512;
    // The fill of conv=bad_read: its pattern in every 32-byte unit.
    bytes filled = data;
    for (int64_t i = 0; i < 32768; i++) filled[chunk_at + i] = i % 32 < 4 ? "BAD!"[i % 32] : '\0';
    struct row {
        const char *image;
        std::vector<std::string> args;
        bytes want;
        int64_t bad;  // bad_bytes the summary shows
    } rows[] = {
        {"hurt.E01", {"bs=32k"}, zeroed(chunk_at, 32768), 32768},
        // The whole step is filled and counted: the damage is somewhere in it.
        {"hurt.E01", {}, zeroed(0, 2097152), 2097152},
        // Re-read chunk by chunk: the good chunks of the step come through.
        {"hurt.E01", {"conv=bad_read", "bad_skip_sectors=64", "bad_fill_str=BAD!"}, filled, 32768},
        {"cut.E01", {"bs=32k"}, zeroed(0, static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size())},
        {"cut.E01", {"bs=32k", "conv=bad_read"}, zeroed(0, static_cast<int64_t>(data.size())),
         static_cast<int64_t>(data.size())},
    };
    int n = 0;
    for (const row &w : rows) {
        const std::string out = path("out" + std::to_string(n++));
        std::vector<std::string> args{"if=" + path(w.image), "of=" + out};
        args.insert(args.end(), w.args.begin(), w.args.end());
        SCOPED_TRACE(args[0] + (w.args.empty() ? "" : " " + w.args.back()));
        run_result r = qvdd(args, ewf_opts());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("bad_bytes: " + std::to_string(w.bad) + " "), std::string::npos) << r.err;
        EXPECT_TRUE(read_file(out) == w.want);
        if (std::string(w.image) == "hurt.E01") {
            EXPECT_NE(r.err.find(sectors), std::string::npos) << r.err;
        }
    }
    for (const char *image : {"hurt.E01", "cut.E01"}) {
        SCOPED_TRACE(image);
        run_result h = qvdd({"if=" + path(image), "hash_mode=md5"}, ewf_opts());
        EXPECT_NE(h.status, 0) << h.err;
        EXPECT_EQ(digest_line(h.out, "MD5"), "") << h.out;
    }
}

}  // namespace
