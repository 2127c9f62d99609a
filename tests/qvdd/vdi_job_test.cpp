// VDI images as qvdd inputs: copies and digests equal what qemu-img reads
// from them; the last bytes, free blocks and damaged sectors; offsets past
// 4 GiB and the map read a page at a time (reads failed below the binary
// by the preload library); and the refusals: a VDI output, a writable
// input, files that are no image, hostile headers and map entries.
#include <algorithm>

#include "cmd_output.h"
#include "eng_run.h"
#include "need_tool.h"
#include "vdi_fixture.h"

using namespace eng;
using vdifx::MiB;

namespace {

class VdiJob : public scratch {
protected:
    void SetUp() override
    {
        scratch::SetUp();
        QV_NEED_TOOL("qemu-img", "qemu-utils");
    }

    // A dynamic image of data, a zero block (left unallocated), data with
    // a zero run inside and a tail; ref gets what qemu-img reads from it.
    std::string image(const std::string &name, bytes *ref)
    {
        const std::string raw = path(name + ".src"), vdi = path(name);
        EXPECT_TRUE(write_file(raw, vdifx::source("dzh", 3000, 9)));
        EXPECT_TRUE(vdifx::to_vdi(raw, vdi));
        *ref = vdifx::qemu_raw(vdi, path(name + ".ref"));
        return vdi;
    }

    run_opts fail_reads(const std::string &file, const std::string &ranges, int err = EIO) const
    {
        run_opts o;
        o.faultinj = true;
        o.env = {{"QV_FI_PATH", file},
                 {"QV_FI_RANGES", ranges},
                 {"QV_FI_ERRNO", std::to_string(err)},
                 {"QV_FI_LOG", path("fi.log")}};
        return o;
    }
    // Failed calls so far: the library logs a line for each.
    size_t injected() const
    {
        bytes log = read_file(path("fi.log"));
        return static_cast<size_t>(std::count(log.begin(), log.end(), '\n'));
    }
};

std::string md5_of(const std::string &file)
{
    std::string out = cmd_output("md5sum " + vdifx::quote(file));
    return out.substr(0, 32);
}

std::string range(int64_t a, int64_t b)
{
    return std::to_string(a) + "-" + std::to_string(b);
}

}  // namespace

TEST_F(VdiJob, CopiesAndDigestsAsQemuReadsThem)
{
    struct row {
        const char *name;
        const char *blocks;  // nullptr: qemu-img create 10M
        size_t tail;
        bool is_static;
    } rows[] = {
        {"dynamic", "dzhzd", 1000, false},
        {"static", "dzhzd", 1000, true},
        {"odd size", "h", 777, false},
        {"empty", nullptr, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string vdi = path("x.vdi"), out = path("out.raw");
        if (r.blocks) {
            ASSERT_TRUE(write_file(path("x.src"), vdifx::source(r.blocks, r.tail, 4)));
            ASSERT_TRUE(vdifx::to_vdi(path("x.src"), vdi, r.is_static));
        } else {
            ASSERT_TRUE(vdifx::sh("qemu-img create -f vdi " + vdifx::quote(vdi) + " 10M"));
        }
        const bytes ref = vdifx::qemu_raw(vdi, path("x.ref"));
        run_result res = qvdd({"if=" + vdi, "of=" + out});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_TRUE(read_file(out) == ref);
        EXPECT_NE(res.err.find("in type=[vdi] size: " + std::to_string(ref.size()) + " "), std::string::npos)
            << res.err;
        res = qvdd({"if=" + vdi, "hash_mode=md5"});
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.out.find("MD5: " + md5_of(path("x.ref"))), std::string::npos) << res.out;
    }
    // The device lines of the debug log name the size type.
    run_opts dbg;
    dbg.env = {{"QV_SH_DBG", "1"}};
    run_result res = qvdd({"if=" + path("x.vdi"), "of=" + path("out.raw")}, dbg);
    EXPECT_EQ(res.status, 0);
    EXPECT_NE(res.err.find("[vdi] vol_offset=0 10485760 [fixed size type]"), std::string::npos) << res.err;
}

TEST_F(VdiJob, LastBytesFreeBlocksAndDamagedSectors)
{
    bytes ref;
    const std::string vdi = image("t.vdi", &ref), out = path("out");
    const int64_t size = static_cast<int64_t>(ref.size());
    const int64_t data_off = vdifx::get32(vdi, vdifx::OFF_DATA);

    // A read that starts 512 bytes before the end gives 512.
    run_result r = qvdd({"if=" + vdi, "of=" + out, "bs=1M", "skip=" + std::to_string(size - 512), "iflag=skip_bytes"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == ref.substr(size - 512));

    // The free block reads as zeros without a read of the data area (every
    // such read would fail).
    ASSERT_EQ(vdifx::get32(vdi, vdifx::get32(vdi, vdifx::OFF_MAP) + 4), 0xFFFFFFFFu);
    r = qvdd({"if=" + vdi, "of=" + out, "bs=1M", "skip=1", "count=1"},
             fail_reads(vdi, range(data_off, vdifx::size_of(vdi))));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == bytes(MiB, '\0'));
    EXPECT_EQ(injected(), 0u) << read_file(path("fi.log"));

    // A sector of block 2 (stored second) that fails is a damaged sector:
    // its step is zero-filled and counted, or with bad_read the sector alone.
    const int64_t bad = data_off + MiB + 8192;
    r = qvdd({"if=" + vdi, "of=" + out, "bs=1M"}, fail_reads(vdi, range(bad, bad + 1)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bad_bytes: 1048576 (1.0M)"), std::string::npos) << r.err;
    bytes zeroed = ref;
    zeroed.replace(2 * MiB, MiB, MiB, '\0');
    EXPECT_TRUE(read_file(out) == zeroed);
    r = qvdd({"if=" + vdi, "of=" + out, "conv=bad_read", "bad_skip_sectors=1"}, fail_reads(vdi, range(bad, bad + 1)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("bad_bytes: 512 (512)"), std::string::npos) << r.err;
    bytes want = ref;
    want.replace(2 * MiB + 8192, 512, 512, '\0');
    EXPECT_TRUE(read_file(out) == want);
}

// 5000 blocks of 1 MiB in a sparse file, block 4999 stored past 4 GiB.
TEST_F(VdiJob, OffsetsPast4GiBAndTheMapByPages)
{
    vdifx::big_image big;
    big.path = path("big.vdi");
    ASSERT_TRUE(vdifx::make_big(big));
    const std::string out = path("out");
    for (auto [block, data] : {std::pair<int, const bytes *>{4999, &big.b4999}, {3072, &big.b3072}, {10, nullptr}}) {
        SCOPED_TRACE(block);
        run_result r = qvdd({"if=" + big.path, "of=" + out, "bs=1M", "skip=" + std::to_string(block), "count=1"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(read_file(out) == (data ? *data : bytes(MiB, '\0')));
    }
    // Block 3072 needs only map page 3: reads of pages 0 to 2 would fail.
    const int64_t map = vdifx::get32(big.path, vdifx::OFF_MAP);
    run_result r = qvdd({"if=" + big.path, "of=" + out, "bs=1M", "skip=3072", "count=1"},
                        fail_reads(big.path, range(map, map + 3 * 4096)));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == big.b3072);
    EXPECT_EQ(injected(), 0u) << read_file(path("fi.log"));

    // The open reads the header and nothing else.
    r = qvdd({"if=" + big.path, "of=" + out, "bs=1M", "count=1"}, fail_reads(big.path, range(512, int64_t{1} << 40)));
    EXPECT_NE(r.err.find("in type=[vdi] size: 5242880000 "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("open ["), std::string::npos) << r.err;
    EXPECT_GE(injected(), 1u);
}

TEST_F(VdiJob, RefusedOpens)
{
    bytes ref;
    const std::string vdi = image("r.vdi", &ref);
    const bytes before = read_file(vdi);
    ASSERT_TRUE(write_file(path("in"), bytes(4096, 'x')));

    // Never written: an output, or an input asked to be writable.
    struct row {
        std::vector<std::string> args;
        int status;
    } rows[] = {
        {{"if=" + path("in"), "of=" + vdi}, 1},
        {{"if=" + path("in"), "of=" + vdi, "conv=notrunc"}, 1},
        {{"if=" + vdi + "?flags=rw", "of=" + path("out")}, 2},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[1]);
        run_result res = qvdd(r.args);
        EXPECT_EQ(res.status, r.status) << res.err;
        EXPECT_NE(res.err.find("Only read-only open files are supported"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("oflag=0x"), std::string::npos) << res.err;
        EXPECT_TRUE(read_file(vdi) == before);
    }
    run_result res = qvdd({"if=" + path("in"), "of=" + path("new.vdi")});
    EXPECT_EQ(res.status, 1) << res.err;
    EXPECT_FALSE(file_exists(path("new.vdi")));

    // No image: too short, another signature.
    ASSERT_TRUE(write_file(path("short.vdi"), before.substr(0, 300)));
    bytes other = before;
    other[64] = 0;
    ASSERT_TRUE(write_file(path("other.vdi"), other));
    for (const char *name : {"short.vdi", "other.vdi"}) {
        SCOPED_TRACE(name);
        res = qvdd({"if=" + path(name), "of=" + path("out")});
        EXPECT_EQ(res.status, 2) << res.err;
        EXPECT_NE(res.err.find("error: Invalid file head data."), std::string::npos) << res.err;
    }
}

TEST_F(VdiJob, HostileHeadersAndMapEntries)
{
    bytes ref;
    const std::string good = image("g.vdi", &ref), bad = path("bad.vdi"), out = path("out");
    struct row {
        const char *field;
        int off;
        uint32_t value;
    } rows[] = {
        {"[block size]", vdifx::OFF_BLOCK_SIZE, 0},
        {"[disk size]", vdifx::OFF_DISK_SIZE + 4, 1},
        {"[block map offset]", vdifx::OFF_MAP, 0x7FFFFFFF},
        {"[version]", vdifx::OFF_VERSION, 0x00010000},
        {"[image type]", vdifx::OFF_TYPE, 4},
        {"[parent uuid]", vdifx::OFF_UUID_PARENT + 4, 0x12345678},
        {"[block extra data]", vdifx::OFF_BLOCK_EXTRA, 4096},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.field);
        ASSERT_TRUE(write_file(bad, read_file(good)));
        ASSERT_TRUE(vdifx::put32(bad, r.off, r.value));
        run_result res = qvdd({"if=" + bad, "of=" + out});
        EXPECT_EQ(res.status, 2) << res.err;
        EXPECT_NE(res.err.find("error: Invalid file head data."), std::string::npos) << res.err;
        EXPECT_NE(res.err.find(r.field), std::string::npos) << res.err;
    }

    // A discarded block reads as zeros, as qemu-img reads it.
    const int64_t map = vdifx::get32(good, vdifx::OFF_MAP);
    ASSERT_TRUE(write_file(bad, read_file(good)));
    ASSERT_TRUE(vdifx::put32(bad, map, 0xFFFFFFFE));
    run_result res = qvdd({"if=" + bad, "of=" + out});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_TRUE(read_file(out) == vdifx::qemu_raw(bad, path("bad.ref")));
    EXPECT_TRUE(read_file(out).substr(0, MiB) == bytes(MiB, '\0'));

    // An entry that names no stored block: a read error, nothing to retry.
    ASSERT_EQ(vdifx::get32(good, vdifx::OFF_ALLOCATED), 3u);
    for (uint32_t entry : {3u, 4u, 0x80000000u}) {
        SCOPED_TRACE(entry);
        ASSERT_TRUE(vdifx::put32(bad, map, entry));
        res = qvdd({"if=" + bad, "of=" + out});
        EXPECT_EQ(res.status, 3) << res.err;
        EXPECT_NE(res.err.find("Invalid file head data."), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("map entry " + std::to_string(entry) + " is not below"), std::string::npos) << res.err;
    }
}
