// The writer's states: writes in order only, closing mid-way and going on,
// finished images that are never changed, the headers an open refuses,
// the 32-bit sector limit, and the driver "vmdk2" in the block layer.
#include <sys/stat.h>

#include "vmdk_test_util.h"

namespace {

using VmdkState = vmdk_test;

constexpr uint32_t W_NEW = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC;
constexpr uint32_t W_OLD = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND;

}  // namespace

// The example of the format: 100,000 bytes of a larger image, closed,
// leave "kdmv", resume offset 65536 and the next free sector after the
// first record; the image re-opened reports 65536 and takes the next write
// there and nowhere else; finished, it reads back equal.
TEST_F(VmdkState, CloseMidwayAndGoOn)
{
    VT_NEED_PY();
    const int64_t fsize = 10 * GRAIN + 1000;
    bytes data = vt_data(static_cast<size_t>(fsize));
    {
        writer_ptr w = open_writer("r.vmdk", fsize, W_NEW, "&pack_level=6");
        ASSERT_TRUE(w) << pl_err_msg(&err);
        EXPECT_EQ(vmdk_writer_kind(w.get()), 2);
        ASSERT_TRUE(write_range(w.get(), data, 0, 100000, 100000));
        EXPECT_EQ(vmdk_writer_size(w.get()), 100000);
        ASSERT_EQ(vmdk_writer_close(w.release()), 0);
    }
    vmdk_py_info i = py("r.vmdk");
    ASSERT_TRUE(i.ok) << i.text;
    EXPECT_EQ(i.str("magic"), "kdmv");
    EXPECT_EQ(i.num("resume"), 65536u);
    EXPECT_EQ(i.num("records"), 1u);
    EXPECT_EQ(i.entries[0], i.num("overhead"));
    EXPECT_EQ(i.num("next_free"), i.num("records_end"));
    EXPECT_EQ(i.num("file_size"), i.num("records_end") * 512);  // no end marker
    EXPECT_EQ(i.num("level"), 6u);
    EXPECT_EQ(i.num("eos"), 0u);
    const bytes desc_before = tmp.pread_at("r.vmdk", 512, 20 * 512);

    log_capture cap;
    writer_ptr w = open_writer("r.vmdk", fsize, W_OLD, "&pack_level=6");
    ASSERT_TRUE(w) << pl_err_msg(&err);
    EXPECT_EQ(vmdk_writer_size(w.get()), 65536);
    EXPECT_EQ(vmdk_writer_kind(w.get()), 2);
    // Only the next write: not below, not above.
    struct row {
        int64_t pos;
        const char *log;
    } refused[] = {{0, "pos=0 < w_offset=65536"}, {65535, "pos=65535 < w_offset=65536"},
                   {100000, "pos=100000 > w_offset=65536"}, {65537, "pos=65537 > w_offset=65536"}};
    for (const row &r : refused) {
        cap.clear();
        err = pl_err{};
        EXPECT_EQ(vmdk_pwrite(w.get(), data.data(), 512, r.pos), -1) << r.pos;
        EXPECT_EQ(err.code, -2);
        EXPECT_STREQ(pl_err_msg(&err), "Only supports tail write data");
        EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        EXPECT_EQ(vmdk_writer_size(w.get()), 65536);
    }
    // At or past the end: nothing taken.
    cap.clear();
    EXPECT_EQ(vmdk_pwrite(w.get(), data.data(), 512, fsize), 0);
    EXPECT_EQ(vmdk_pwrite(w.get(), data.data(), 512, fsize + 1), 0);
    EXPECT_TRUE(cap.contains("pos=" + std::to_string(fsize + 1) + " > fsize=" + std::to_string(fsize))) << cap.text();
    ASSERT_TRUE(write_range(w.get(), data, 65536, fsize, 3 * GRAIN + 17));
    // a write that runs past the end is cut there
    EXPECT_EQ(vmdk_writer_size(w.get()), fsize);
    ASSERT_EQ(vmdk_writer_close(w.release()), 0);

    i = py("r.vmdk");
    EXPECT_EQ(i.str("magic"), "KDMV");
    EXPECT_EQ(i.num("resume"), 0u);
    EXPECT_EQ(i.num("next_free"), 0u);
    EXPECT_EQ(i.num("eos"), 1u);
    EXPECT_TRUE(i.problems.empty()) << i.text;
    EXPECT_EQ(tmp.pread_at("r.vmdk", 512, 20 * 512), desc_before);  // the first close's descriptor stays
    bytes disk = disk_of("r.vmdk"), want = data;
    want.resize(disk.size(), 0);
    EXPECT_TRUE(disk == want);
}

// Sizes that are no whole number of sectors resume and finish (the
// capacity is fsize rounded up); a close after exactly fsize bytes writes
// "KDMV", the end marker and zero resume fields; the image then reports
// its full size, takes no write and is never changed by an open.
TEST_F(VmdkState, PartialSectorsAndFinishedImages)
{
    VT_NEED_PY();
    for (int64_t fsize : {int64_t{1000}, int64_t{65537}, 3 * GRAIN + 300}) {
        SCOPED_TRACE(fsize);
        bytes data = vt_data(static_cast<size_t>(fsize));
        const int64_t cut = fsize > 2 * GRAIN ? GRAIN + 10 : fsize - 300;
        {
            writer_ptr w = open_writer("p.vmdk", fsize, W_NEW);
            ASSERT_TRUE(w);
            ASSERT_TRUE(write_range(w.get(), data, 0, cut, cut));
            ASSERT_EQ(vmdk_writer_close(w.release()), 0);
        }
        const int64_t resume = cut / GRAIN * GRAIN;
        for (int round = 0; round < 2; round++) {
            // the second round opens with what the first left, once more
            writer_ptr w = open_writer("p.vmdk", fsize, W_OLD);
            ASSERT_TRUE(w) << pl_err_msg(&err);
            ASSERT_EQ(vmdk_writer_size(w.get()), resume);
            if (round == 0) {
                ASSERT_EQ(vmdk_writer_close(w.release()), 0);
                continue;
            }
            ASSERT_TRUE(write_range(w.get(), data, resume, fsize, 1 << 20));
            ASSERT_EQ(vmdk_writer_close(w.release()), 0);
        }
        vmdk_py_info i = py("p.vmdk");
        EXPECT_EQ(i.str("magic"), "KDMV");
        EXPECT_EQ(i.num("resume"), 0u);
        EXPECT_EQ(i.num("next_free"), 0u);
        EXPECT_EQ(i.num("eos"), 1u);
        EXPECT_TRUE(i.problems.empty()) << i.text;
        bytes disk = disk_of("p.vmdk"), want = data;
        want.resize(disk.size(), 0);
        EXPECT_TRUE(disk == want);

        const bytes before = tmp.get("p.vmdk");
        writer_ptr w = open_writer("p.vmdk", fsize, W_OLD);
        ASSERT_TRUE(w) << pl_err_msg(&err);
        EXPECT_EQ(vmdk_writer_size(w.get()), fsize);
        EXPECT_EQ(vmdk_writer_kind(w.get()), 5);
        EXPECT_EQ(vmdk_pwrite(w.get(), data.data(), 512, 0), -1);
        EXPECT_STREQ(pl_err_msg(&err), "Only supports tail write data");
        EXPECT_EQ(vmdk_pwrite(w.get(), data.data(), 512, fsize), 0);
        EXPECT_EQ(vmdk_writer_close(w.release()), 0);
        EXPECT_TRUE(tmp.get("p.vmdk") == before);
    }
}

// Headers and files the open refuses, each with a message (never
// "Success."), and the file left as it was.
TEST_F(VmdkState, OpenRefusesWhatItCannotContinue)
{
    const int64_t fsize = 6 * GRAIN;
    bytes data = vt_data(static_cast<size_t>(fsize));
    {
        writer_ptr w = open_writer("base.vmdk", fsize, W_NEW);
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_range(w.get(), data, 0, 2 * GRAIN + 5, 1 << 20));
        ASSERT_EQ(vmdk_writer_close(w.release()), 0);
    }
    const bytes base = tmp.get("base.vmdk");
    const int64_t base_sectors = static_cast<int64_t>(base.size()) / 512;
    struct edit {
        size_t at;
        uint64_t v;
        int n;
    };
    struct row {
        const char *what;
        std::vector<edit> edits;
        int64_t file_bytes;     // > 0: a file of that many bytes instead of an image
        std::string items;      // the query after the path
        int code;
        const char *msg;        // in the parcel's text
        const char *log;        // in the log, or ""
    } rows[] = {
        {"no fsize", {}, 0, "", -2, "Only supports read-only", ""},
        {"fsize 0", {}, 0, "?fsize=0", -2, "Only supports read-only", ""},
        {"level 10", {}, 0, "?fsize=393216&pack_level=10", -2, "pack_level=10", ""},
        {"level -1", {}, 0, "?fsize=393216&pack_level=-1", -2, "pack_level=-1", ""},
        {"one byte", {}, 1, "?fsize=393216", -147, "Invalid file head data.", ""},
        {"511 bytes", {}, 511, "?fsize=393216", -147, "Invalid file head data.", ""},
        {"magic", {{0, 0x564d4458, 4}}, 0, "?fsize=393216", -147, "neither KDMV nor kdmv", ""},
        {"version 4", {{4, 4, 4}}, 0, "?fsize=393216", -147, "version", ""},
        {"flags above 0x3FFFF", {{8, 0x70001, 4}}, 0, "?fsize=393216", -147, "flags", ""},
        {"line ends", {{75, 0x0A, 1}}, 0, "?fsize=393216", -147, "line-end", ""},
        {"markers without compression", {{8, 0x20001, 4}}, 0, "?fsize=393216", -147, "markers", ""},
        {"another fsize", {}, 0, "?fsize=393217", -2, "n_fize=393217 != o_fize=768", "n_fize=393217 != o_fize=768"},
        {"resume at the end", {{79, 393216, 8}}, 0, "?fsize=393216", -2, "w_offset=393216 > o_fize=768",
         "w_offset=393216 > o_fize=768"},
        {"uncompressed unfinished", {{8, 0x1, 4}}, 0, "?fsize=393216", -147, "compressed", ""},
        {"resume inside a grain", {{79, 1000, 8}}, 0, "?fsize=393216", -147, "resume offset", ""},
        {"next free in the tables", {{87, 22, 4}}, 0, "?fsize=393216", -147, "next free", ""},
        {"next free past the end", {{87, static_cast<uint64_t>(base_sectors + 1), 4}}, 0, "?fsize=393216", -147,
         "next free", ""},
        {"grain size 3", {{20, 3, 8}}, 0, "?fsize=393216", -147, "grain size", ""},
        {"256 sector grains", {{20, 256, 8}}, 0, "?fsize=393216", -147, "grain size", ""},
        {"100 entries a table", {{44, 100, 4}}, 0, "?fsize=393216", -147, "entries", ""},
        {"tables past the end", {{36, static_cast<uint64_t>(base_sectors), 8}}, 0, "?fsize=393216", -147,
         "past the file's end", ""},
        {"directory elsewhere", {{56, 40, 8}}, 0, "?fsize=393216", -147, "directory", ""},
        {"level 12", {{91, 12, 1}}, 0, "?fsize=393216", -147, "level", ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        if (r.file_bytes > 0) {
            ASSERT_TRUE(tmp.put("t.vmdk", bytes(static_cast<size_t>(r.file_bytes), 7)));
        } else {
            ASSERT_TRUE(tmp.put("t.vmdk", base));
            for (const edit &e : r.edits) patch("t.vmdk", e.at, e.v, e.n);
        }
        const bytes before = tmp.get("t.vmdk");
        log_capture cap;
        std::string msg;
        int code = 0;
        bd_dev_ptr dev = bd_test_open(tmp.path("t.vmdk") + r.items, VT_RESUME, &msg, &code);
        EXPECT_FALSE(dev);
        EXPECT_EQ(code, r.code);
        EXPECT_NE(msg.find(r.msg), std::string::npos) << msg;
        EXPECT_NE(msg, "Success.");
        if (*r.log) {
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        }
        EXPECT_TRUE(tmp.get("t.vmdk") == before);
    }
}

// Settings that only log: a sector size other than 512, and a deflate
// level other than the image's own (the stored one goes on).
TEST_F(VmdkState, SettingsThatOnlyLog)
{
    VT_NEED_PY();
    const int64_t fsize = 4 * GRAIN;
    bytes data = vt_data(static_cast<size_t>(fsize));
    log_capture cap;
    {
        writer_ptr w = open_writer("s.vmdk", fsize, W_NEW, "&sector_size=4096&pack_level=6");
        ASSERT_TRUE(w) << pl_err_msg(&err);
        EXPECT_TRUE(cap.contains("sector_size=4096 vmdk Only supports 512")) << cap.text();
        ASSERT_TRUE(write_range(w.get(), data, 0, 2 * GRAIN, GRAIN));
        ASSERT_EQ(vmdk_writer_close(w.release()), 0);
    }
    cap.clear();
    writer_ptr w = open_writer("s.vmdk", fsize, W_OLD, "&pack_level=0");
    ASSERT_TRUE(w) << pl_err_msg(&err);
    EXPECT_TRUE(cap.contains("zflag=0 !=old_zflag=6")) << cap.text();
    ASSERT_TRUE(write_range(w.get(), data, 2 * GRAIN, fsize, GRAIN));
    ASSERT_EQ(vmdk_writer_close(w.release()), 0);
    vmdk_py_info i = py("s.vmdk");
    EXPECT_EQ(i.num("level"), 6u);
    EXPECT_EQ(i.str("zheads"), "789c");
    EXPECT_EQ(i.num("records"), 4u);
}

// A grain whose record would not end below sector 2^32 is refused with a
// message, nothing is written for it, and the close keeps the resume
// offset at its start (its flush fails again there).
TEST_F(VmdkState, RecordsStopAtTheSectorLimit)
{
    VT_NEED_PY();
    const int64_t fsize = 4 * GRAIN;
    bytes data = vt_data(static_cast<size_t>(fsize));
    {
        writer_ptr w = open_writer("l.vmdk", fsize, W_NEW);
        ASSERT_TRUE(w);
        ASSERT_TRUE(write_range(w.get(), data, 0, GRAIN, GRAIN));
        ASSERT_EQ(vmdk_writer_close(w.release()), 0);
    }
    // Next free sector 100 below the limit, in a sparse file that reaches it.
    const uint64_t nfs = (uint64_t{1} << 32) - 100;
    patch("l.vmdk", VMDK_NEXT_FREE_AT, nfs, 4);
    ASSERT_EQ(::truncate(tmp.path("l.vmdk").c_str(), static_cast<off_t>(nfs * 512)), 0) << strerror(errno);
    const int64_t size_before = tmp.size("l.vmdk");

    writer_ptr w = open_writer("l.vmdk", fsize, W_OLD);
    ASSERT_TRUE(w) << pl_err_msg(&err);
    ASSERT_EQ(vmdk_writer_size(w.get()), GRAIN);
    // a stored grain takes 129 sectors: past the limit
    EXPECT_EQ(vmdk_pwrite(w.get(), data.data() + GRAIN, GRAIN, GRAIN), -1);
    EXPECT_NE(std::string(pl_err_msg(&err)).find("cannot address"), std::string::npos) << pl_err_msg(&err);
    EXPECT_EQ(tmp.size("l.vmdk"), size_before);
    EXPECT_EQ(vmdk_writer_close(w.release()), -1);
    bytes h = tmp.pread_at("l.vmdk", 0, 512);
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "kdmv");
    EXPECT_EQ(vt_get_le(h, VMDK_RESUME_AT, 8), static_cast<uint64_t>(GRAIN));
    EXPECT_EQ(vt_get_le(h, VMDK_NEXT_FREE_AT, 4), nfs);
    EXPECT_EQ(tmp.size("l.vmdk"), size_before);
}

// The driver in the block layer: what it takes, its control codes, its
// reads, and its size as it grows.
TEST_F(VmdkState, DriverInTheBlockLayer)
{
    struct probe_row {
        std::string text;
        uint32_t flags;
        bool vmdk2;
    } probes[] = {
        {tmp.path("a.vmdk"), OS_FILE_RDWR | BD_OPEN_PROBE, true},
        {tmp.path("A.VMDK"), OS_FILE_WRONLY | BD_OPEN_PROBE, true},
        {"file://" + tmp.path("b.Vmdk"), OS_FILE_RDWR | BD_OPEN_PROBE, true},
        {tmp.path("a.vmdk"), OS_FILE_RDONLY | BD_OPEN_PROBE, false},
        {tmp.path("a.vmdk"), OS_FILE_RDWR | OS_FILE_RDONLY | BD_OPEN_PROBE, false},
        {tmp.path("a.vmdk.bak"), OS_FILE_RDWR | BD_OPEN_PROBE, false},
        {tmp.path("vmdk"), OS_FILE_RDWR | BD_OPEN_PROBE, false},
        {"qvp://host/x.vmdk", OS_FILE_RDWR | BD_OPEN_PROBE, false},
        {"dev://umem_disk?size=1M&x=.vmdk", OS_FILE_RDWR | BD_OPEN_PROBE, false},
    };
    for (const probe_row &p : probes) {
        const bd_drv *d = bd_probe_drv(p.text.c_str(), p.flags);
        EXPECT_EQ(d && strcmp(d->name, "vmdk2") == 0, p.vmdk2) << p.text << " " << (d ? d->name : "none");
    }

    const int64_t fsize = 3 * GRAIN + 5;
    bytes data = vt_data(static_cast<size_t>(fsize));
    const std::string u = url("d.vmdk", fsize, "&pack_level=1");
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round);
        std::string msg;
        bd_dev_ptr dev = bd_test_open(u, round == 0 ? VT_NEW : VT_RESUME, &msg);
        ASSERT_TRUE(dev) << msg;
        bd_dev_info info;
        ASSERT_EQ(bd_info(dev.get(), &info), 0);
        EXPECT_STREQ(info.type_name, "vmdk2");
        EXPECT_EQ(info.sector, 512);
        bd_pos_info pos;
        ASSERT_EQ(bd_get_pos_info(dev.get(), &pos), 0);
        EXPECT_STREQ(pos.info, "bd_type=vmdk2");
        EXPECT_EQ(bd_sync(dev.get()), 0);
        EXPECT_EQ(bd_truncate(dev.get(), 0), -1);
        EXPECT_EQ(bd_get_errno(dev.get()), -37);
        bytes buf;
        EXPECT_EQ(bd_read_vec(dev.get(), &buf, 4096, 0), 0);
        if (round == 0) {
            EXPECT_EQ(pos.type, 2);
            EXPECT_STREQ(info.size_type_name, "extensible size type");
            EXPECT_TRUE(dev->sequential);
            ASSERT_EQ(bd_pwrite(dev.get(), data.data(), 100000, 0), 100000);
            EXPECT_EQ(bd_size(dev.get()), 100000);
            ASSERT_EQ(bd_pwrite(dev.get(), data.data() + 100000, fsize - 100000, 100000), fsize - 100000);
            EXPECT_EQ(bd_size(dev.get()), fsize);
        } else {
            EXPECT_EQ(pos.type, 5);
            EXPECT_STREQ(info.size_type_name, "fixed size type");
            EXPECT_EQ(info.size, fsize);
            EXPECT_EQ(bd_pwrite(dev.get(), data.data(), 512, 0), -1);
            EXPECT_STREQ(bd_get_errstr(dev.get()), "Only supports tail write data");
        }
        EXPECT_EQ(bd_close(dev.release()), 0);
    }
}
