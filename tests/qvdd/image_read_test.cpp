// Disk images read through the image libraries by the real binary: every
// format and sub-format the tools make, copied and hashed, against what
// qemu-img, ewfexport or the source say the image holds; the device line;
// the parallel hashers and the byte counter over one EWF handle; and the
// file flags that keep an image name a plain file.
#include "image_util.h"

using namespace img;

namespace {

enum oracle_kind { BY_QEMU, BY_EWFEXPORT, BY_SOURCE };

struct image_row {
    const char *name;   // the image's (first) file
    const char *make;   // shell command; {src} the raw source, {img} the image, {base} the image without extension
    oracle_kind oracle;
    const char *qemu_fmt;  // -f of the qemu-img oracle
    const char *type;      // the device line's type
};

const image_row image_rows[] = {
    {"ms.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=monolithicSparse {src} {img}", BY_QEMU, "vmdk", "vmdk"},
    {"so.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=streamOptimized {src} {img}", BY_QEMU, "vmdk", "vmdk"},
    {"two.vmdk", "qemu-img convert -f raw -O vmdk -o subformat=twoGbMaxExtentSparse {src} {img}", BY_QEMU, "vmdk",
     "vmdk"},
    {"flat.VMDK", "qemu-img convert -f raw -O vmdk -o subformat=monolithicFlat {src} {img}", BY_QEMU, "vmdk", "vmdk"},
    {"dyn.vhd", "qemu-img convert -f raw -O vpc -o subformat=dynamic {src} {img}", BY_QEMU, "vpc", "vhdi"},
    // Always with -f: qemu-img takes a fixed VHD for a raw image.
    {"fixed.vhd", "qemu-img convert -f raw -O vpc -o subformat=fixed {src} {img}", BY_QEMU, "vpc", "vhdi"},
    {"dyn.vhdx", "qemu-img convert -f raw -O vhdx -o subformat=dynamic {src} {img}", BY_QEMU, "vhdx", "vhdi"},
    {"fixed.vhdx", "qemu-img convert -f raw -O vhdx -o subformat=fixed {src} {img}", BY_QEMU, "vhdx", "vhdi"},
    {"v1.qcow", "qemu-img convert -f raw -O qcow {src} {img}", BY_QEMU, "qcow", "qcow"},
    {"v2.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=0.10 {src} {img}", BY_QEMU, "qcow2", "qcow"},
    {"v3.qcow2", "qemu-img convert -f raw -O qcow2 -o compat=1.1 {src} {img}", BY_QEMU, "qcow2", "qcow"},
    {"packed.qcow2", "qemu-img convert -f raw -O qcow2 -c {src} {img}", BY_QEMU, "qcow2", "qcow"},
    {"plain.E01", "ewfacquire -u -q -f encase6 -c none -t {base} {src}", BY_EWFEXPORT, "", "ewf"},
    {"best.E01", "ewfacquire -u -q -f encase6 -c best -t {base} {src}", BY_EWFEXPORT, "", "ewf"},
    {"smart.s01", "ewfacquire -u -q -f smart -c none -t {base} {src}", BY_EWFEXPORT, "", "ewf"},
    {"smartbest.s01", "ewfacquire -u -q -f smart -c best -t {base} {src}", BY_EWFEXPORT, "", "ewf"},
    // E01 to E04.
    {"segs.E01", "ewfacquire -u -q -f encase6 -c none -S 1MiB -t {base} {src}", BY_EWFEXPORT, "", "ewf"},
    {"part.000", "split -d -a 3 -b 1000000 {src} {base}.", BY_SOURCE, "", "smraw"},
    {"one.001", "split -a 3 -b 1000000 --numeric-suffixes=1 {src} {base}.", BY_SOURCE, "", "smraw"},
};

std::string subst(std::string t, const std::string &key, const std::string &val)
{
    for (size_t at; (at = t.find(key)) != std::string::npos;) t.replace(at, key.size(), val);
    return t;
}

class ImageRead : public scratch {
protected:
    std::string src;
    bytes data;
    void SetUp() override
    {
        scratch::SetUp();
        src = path("src.raw");
        // A few MiB of an odd size: no format's block or sector size divides it.
        data = random_bytes(3 * 1048576 + 54321, 25);
        ASSERT_TRUE(write_file(src, data));
    }

    // What the image holds by its oracle, in a file.
    std::string oracle(const image_row &r, const std::string &image)
    {
        const std::string raw = path(std::string(r.name) + ".oracle");
        switch (r.oracle) {
        case BY_QEMU:
            EXPECT_TRUE(sh(std::string("qemu-img convert -f ") + r.qemu_fmt + " -O raw " + image + " " + raw));
            break;
        case BY_EWFEXPORT:
            EXPECT_TRUE(write_file(raw, ewf_export(image, raw + ".x")));
            break;
        case BY_SOURCE:
            EXPECT_TRUE(write_file(raw, data));
            break;
        }
        return raw;
    }
};

TEST_F(ImageRead, EveryFormatReadsAsItsOracleSays)
{
    IMG_NEED_TOOLS();
    for (const image_row &r : image_rows) {
        SCOPED_TRACE(r.name);
        const std::string image = path(r.name);
        std::string base = image.substr(0, image.rfind('.'));
        ASSERT_TRUE(sh(subst(subst(subst(r.make, "{src}", src), "{img}", image), "{base}", base)));
        const std::string raw = oracle(r, image);
        const bytes want = read_file(raw);
        ASSERT_GT(want.size(), 3u * 1048576);

        // The image's path is absolute and the binary runs elsewhere: the
        // extents and segments beside it are found from its own folder.
        const std::string out = path(std::string(r.name) + ".copy");
        run_result c = qvdd({"if=" + image, "of=" + out}, ewf_opts());
        EXPECT_EQ(c.status, 0) << c.err;
        EXPECT_NE(c.err.find(std::string("in type=[") + r.type + "] size: " + std::to_string(want.size())),
                  std::string::npos)
            << c.err;
        EXPECT_TRUE(read_file(out) == want);

        run_result h = qvdd({"if=" + image, "hash_mode=md5"}, ewf_opts());
        EXPECT_EQ(h.status, 0) << h.err;
        EXPECT_EQ(digest_line(h.out, "MD5"), md5_of(raw));
    }
    // The segment set really was several files.
    EXPECT_TRUE(file_exists(path("segs.E04")));
}

// The byte-count table of a job's stderr: from its heading to the summary.
std::string table(const std::string &err)
{
    size_t head = err.find("Hex\tDec"), end = err.find(" bcount, [");
    if (head == std::string::npos || end == std::string::npos || end < head) return "";
    return err.substr(head, err.rfind('\n', end) - head);
}

// The parallel hashers and the byte counter read one EWF handle from
// several threads; the handle takes one at a time. The results equal those
// over the data as a plain file.
TEST_F(ImageRead, ParallelReadersShareOneEwfHandle)
{
    IMG_NEED_TOOLS();
    const std::string image = path("mt.E01");
    ASSERT_TRUE(sh("ewfacquire -u -q -f encase6 -c fast -t " + path("mt") + " " + src));
    const std::string raw = path("mt.raw");
    ASSERT_TRUE(write_file(raw, ewf_export(image, path("mt.x"))));
    const std::vector<std::vector<std::string>> jobs = {
        {"hash_mode=md5,pmd5", "bs=64k"},
        {"hash_mode=md5,pmd5"},
        {"bcount_mode=u8", "bs=64k"},
    };
    for (const auto &job : jobs) {
        SCOPED_TRACE(job[0] + (job.size() > 1 ? " " + job[1] : ""));
        std::vector<std::string> a = job, b = job;
        a.push_back("if=" + image);
        b.push_back("if=" + raw);
        run_result ri = qvdd(a, ewf_opts()), rr = qvdd(b);
        EXPECT_EQ(ri.status, 0) << ri.err;
        EXPECT_EQ(rr.status, 0) << rr.err;
        // Digests go to stdout, the byte-count table to stderr.
        const bool count = job[0].rfind("bcount", 0) == 0;
        EXPECT_FALSE(count ? table(ri.err).empty() : ri.out.empty());
        EXPECT_EQ(count ? table(ri.err) : ri.out, count ? table(rr.err) : rr.out);
    }
    run_result d = qvdd({"if=" + raw, "of=" + image, "diff_mode=bs"}, ewf_opts());
    EXPECT_EQ(d.status, 0) << d.err;
    EXPECT_NE(d.out.find("diff_same=[YES]"), std::string::npos) << d.out;
}

// An image that is missing or is not one: the open fails with the
// library's message after its first ":", the library's backtrace logged
// between dashed lines before it (the message is that backtrace's last
// line).
TEST_F(ImageRead, BrokenImagesFailWithTheLibrarysMessage)
{
    ASSERT_TRUE(write_file(path("junk.qcow2"), random_bytes(100000, 2)));
    ASSERT_TRUE(write_file(path("junk.vhd"), random_bytes(100000, 3)));
    for (const char *name : {"missing.E01", "missing.vmdk", "junk.qcow2", "junk.vhd"}) {
        SCOPED_TRACE(name);
        run_result r = qvdd({"if=" + path(name), "of=" + path("out")}, ewf_opts());
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(file_exists(path("out")));
        std::vector<std::string> lines = lines_of(r.err);
        std::vector<size_t> dashes;
        for (size_t i = 0; i < lines.size(); i++)
            if (lines[i].find("--------------------------------------------") != std::string::npos) dashes.push_back(i);
        ASSERT_EQ(dashes.size(), 2u) << r.err;
        ASSERT_GT(dashes[1], dashes[0] + 1) << r.err;
        // The backtrace's last line, colour codes and all, ends "function: message".
        std::string last = lines[dashes[1] - 1];
        if (dashes[1] - 1 == dashes[0] + 1) last = last.substr(last.find("(): ") + 4);
        last = last.substr(0, last.find('\033'));
        const std::string msg = last.substr(last.find(':') + 2);
        ASSERT_FALSE(msg.empty()) << r.err;
        EXPECT_NE(r.err.find("open [" + path(name) + "] error: " + msg), std::string::npos) << r.err;
    }
}

// iflag=file and oflag=file keep an image name a plain file.
TEST_F(ImageRead, FileFlagsOpenImageNamesAsPlainFiles)
{
    IMG_NEED_TOOLS();
    const std::string image = path("f.E01");
    ASSERT_TRUE(sh("ewfacquire -u -q -f encase6 -c none -t " + path("f") + " " + src));
    const std::string out = path("f.copy");
    run_result r = qvdd({"if=" + image, "of=" + out, "iflag=file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("in type=[file]"), std::string::npos) << r.err;
    EXPECT_TRUE(read_file(out) == read_file(image));

    const std::string raw_out = path("disk.001");
    r = qvdd({"if=" + src, "of=" + raw_out, "oflag=file"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(raw_out) == data);
}

}  // namespace
