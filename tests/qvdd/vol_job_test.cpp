// Volumes by vol_idx as qvdd reads and writes them: every volume of every
// table kind (written by sfdisk, sgdisk, fdisk and parted) is the bytes
// at the start and length its tool reports, also inside a VDI image; a
// blank device is one volume; a bad index or table fails the open; writes
// through a volume land inside it and leave every other byte as it was.
#include <sys/stat.h>

#include "cmd_output.h"
#include "eng_run.h"
#include "need_tool.h"
#include "part_fixture.h"

using namespace eng;
using partfx::vol;

namespace {

class VolJob : public scratch {
protected:
    bytes slice(const bytes &img, const vol &v) const
    {
        return img.substr(static_cast<size_t>(v.start * 512), static_cast<size_t>(v.len * 512));
    }
    std::string md5_of(const bytes &data)
    {
        const std::string f = path("md5.in");
        EXPECT_TRUE(write_file(f, data));
        return cmd_output("md5sum " + vdifx::quote(f)).substr(0, 32);
    }
    // An MBR image (two primaries, a fourth one, three logicals).
    std::vector<vol> mbr(const std::string &img)
    {
        std::vector<vol> v = partfx::make_table("mbr", img);
        EXPECT_EQ(v.size(), 6u);
        return v;
    }
};

// Detaches a loop device made for a test.
struct loop_dev {
    std::string dev;
    ~loop_dev()
    {
        if (!dev.empty()) vdifx::sh("losetup -d " + dev);
    }
};

}  // namespace

TEST_F(VolJob, EveryVolumeOfEveryKind)
{
    for (const std::string &kind : partfx::table_kinds()) {
        SCOPED_TRACE(kind);
        auto [tool, pkg] = partfx::table_tool(kind);
        QV_NEED(qv_have_tool(tool), std::string("the tool ") + tool, pkg);
        const std::string img = path(kind + ".img"), out = path("out");
        const std::vector<vol> vols = partfx::make_table(kind, img);
        ASSERT_FALSE(vols.empty());
        const bytes data = read_file(img);
        for (size_t i = 0; i < vols.size(); i++) {
            SCOPED_TRACE(i + 1);
            run_result r = qvdd({"if=" + img + "?vol_idx=" + std::to_string(i + 1), "of=" + out});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(out) == slice(data, vols[i]));
        }
        // The digest of a volume is that of its slice.
        run_result r = qvdd({"if=" + img + "?vol_idx=" + std::to_string(vols.size()), "hash_mode=md5"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("MD5: " + md5_of(slice(data, vols.back()))), std::string::npos) << r.out;
        // One past the last volume is refused.
        const std::string past = std::to_string(vols.size() + 1);
        r = qvdd({"if=" + img + "?vol_idx=" + past, "of=" + out});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("vol_idx=" + past + " valid values: 1-" + std::to_string(vols.size())), std::string::npos)
            << r.err;
    }
}

// A partition table inside a disk image: the volumes are found and read
// through the image's driver, for VirtualBox, QCOW2 and EnCase images.
TEST_F(VolJob, VolumesOfATableInsideAnImage)
{
    QV_NEED_TOOL("sfdisk", "fdisk");
    QV_NEED_TOOL("qemu-img", "qemu-utils");
    QV_NEED_TOOL("ewfacquire", "ewf-tools");
    const std::string img = path("mbr.img"), out = path("out");
    const std::vector<vol> vols = mbr(img);
    const bytes data = read_file(img);
    const struct {
        const char *name;
        std::string make;  // the tool's command line; {img} the raw disk
    } images[] = {
        {"mbr.vdi", ""},
        {"mbr.qcow2", "qemu-img convert -f raw -O qcow2 {img} {out}"},
        {"mbr.E01", "ewfacquire -u -q -f encase6 -c none -t {base} {img}"},
    };
    for (const auto &im : images) {
        SCOPED_TRACE(im.name);
        const std::string image = path(im.name);
        if (im.make.empty()) {
            ASSERT_TRUE(vdifx::to_vdi(img, image));
        } else {
            std::string cmd = im.make;
            for (auto [key, val] : {std::pair<std::string, std::string>{"{img}", img}, {"{out}", image},
                                    {"{base}", image.substr(0, image.size() - 4)}})
                for (size_t at; (at = cmd.find(key)) != std::string::npos;) cmd.replace(at, key.size(), val);
            ASSERT_TRUE(vdifx::sh(cmd + " >/dev/null 2>&1")) << cmd;
        }
        for (size_t i = 0; i < vols.size(); i++) {
            SCOPED_TRACE(i + 1);
            run_result r = qvdd({"if=" + image + "?vol_idx=" + std::to_string(i + 1), "of=" + out, "bs=1M"});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file(out) == slice(data, vols[i]));
        }
        run_result r = qvdd({"if=" + image + "?vol_idx=1", "hash_mode=md5"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("MD5: " + md5_of(slice(data, vols[0]))), std::string::npos) << r.out;
    }
}

TEST_F(VolJob, BlankDevicesAndFailedProbes)
{
    const std::string blank = path("blank.img"), out = path("out");
    const bytes zeros = random_bytes(3 << 20, 7);
    ASSERT_TRUE(write_file(blank, zeros));
    run_result r = qvdd({"if=" + blank + "?vol_idx=1", "of=" + out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == zeros);

    r = qvdd({"if=" + blank + "?vol_idx=2", "of=" + out});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("libpart_get_vol vol_idx=2 error: vol_idx=2 valid values: 1-1"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("error: vol_idx=2 valid values: 1-1"), std::string::npos) << r.err;

    // A GPT whose entries are 100 bytes long: no volume, not the whole disk.
    bytes gpt = zeros;
    gpt.replace(446 + 4, 1, "\xee");
    gpt.replace(446 + 8, 4, std::string("\x01\0\0\0", 4));
    gpt.replace(510, 2, "\x55\xaa");
    gpt.replace(512, 8, "EFI PART");
    gpt.replace(512 + 72, 16, std::string("\x02\0\0\0\0\0\0\0\x80\0\0\0\x64\0\0\0", 16));
    ASSERT_TRUE(write_file(path("gpt.img"), gpt));
    r = qvdd({"if=" + path("gpt.img") + "?vol_idx=1", "of=" + out});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("gpt entry size 100 invalid"), std::string::npos) << r.err;

    // A device shorter than its sector.
    ASSERT_TRUE(write_file(path("tiny.img"), bytes(100, 'x')));
    r = qvdd({"if=" + path("tiny.img") + "?vol_idx=1", "of=" + out});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("invalid image file size"), std::string::npos) << r.err;
}

// Writes through a volume: they land at its start, stop at its end, and
// no byte outside it changes; the file keeps its size.
TEST_F(VolJob, WritesLandInsideTheVolume)
{
    QV_NEED_TOOL("sfdisk", "fdisk");
    const std::string img = path("disk.img"), in = path("p.bin");
    const std::vector<vol> vols = mbr(img);
    const bytes before = read_file(img);
    const vol &v = vols[1];  // the second primary, 1 MiB
    struct row {
        const char *name;
        size_t in_size;
        std::vector<std::string> extra;
        int status;
    } rows[] = {
        {"smaller", 300000, {}, 0},
        {"smaller notrunc", 300000, {"conv=notrunc"}, 0},
        {"smaller bs=4096", 300000, {"bs=4096"}, 0},
        // A file could have taken more: the clipped write ends the run.
        {"longer", static_cast<size_t>(v.len * 512) + 700000, {"retry_open=0", "retry_delay_seconds=0"}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        ASSERT_TRUE(write_file(img, before));
        const bytes data = random_bytes(r.in_size, 3);
        ASSERT_TRUE(write_file(in, data));
        std::vector<std::string> args{"if=" + in, "of=" + img + "?vol_idx=2"};
        args.insert(args.end(), r.extra.begin(), r.extra.end());
        run_result res = qvdd(args);
        EXPECT_EQ(res.status, r.status) << res.err;
        bytes want = before;
        size_t n = std::min(r.in_size, static_cast<size_t>(v.len * 512));
        want.replace(static_cast<size_t>(v.start * 512), n, data.substr(0, n));
        bytes got = read_file(img);
        EXPECT_EQ(got.size(), before.size());
        EXPECT_TRUE(got == want);
    }
}

// A device of a fixed size takes what fits its volume and the copy ends
// there with status 0: a RAM disk (a blank one is one volume) and, where
// the system lets the test make one, a loop device over an image.
TEST_F(VolJob, FixedDevicesTakeWhatFits)
{
    const std::string in = path("p.bin");
    const bytes data = random_bytes(6 << 20, 5);
    ASSERT_TRUE(write_file(in, data));
    run_result r = qvdd({"if=" + in, "of=dev://umem_disk?size=4M&vol_idx=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(summary_head(r.err), "4194304 bytes (4.0M) copied");

    QV_NEED_TOOL("sfdisk", "fdisk");
    const std::string img = path("disk.img");
    const std::vector<vol> vols = mbr(img);
    const bytes before = read_file(img);
    loop_dev loop;
    loop.dev = cmd_output("losetup -f --show " + vdifx::quote(img) + " 2>/dev/null");
    while (!loop.dev.empty() && loop.dev.back() == '\n') loop.dev.pop_back();
    struct stat st;
    if (loop.dev.rfind("/dev/", 0) != 0 || stat(loop.dev.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) {
        loop.dev.clear();
        GTEST_SKIP() << "no loop device (needs root and the loop driver)";
    }
    r = qvdd({"if=" + in, "of=" + loop.dev + "?vol_idx=2"});
    ASSERT_EQ(r.status, 0) << r.err;
    const vol &v = vols[1];
    EXPECT_EQ(summary_head(r.err), std::to_string(v.len * 512) + " bytes (1.0M) copied");
    ASSERT_TRUE(vdifx::sh("losetup -d " + loop.dev));
    loop.dev.clear();
    bytes want = before;
    want.replace(static_cast<size_t>(v.start * 512), static_cast<size_t>(v.len * 512),
                 data.substr(0, static_cast<size_t>(v.len * 512)));
    EXPECT_TRUE(read_file(img) == want);
}
