// The image-library driver inside the block layer: which names it takes,
// the edges of a read, its control codes, the opens it refuses (nothing
// on disk changed), an E01 image that takes only the next write, and one
// EWF handle read by several threads at once. Fixtures come from qemu-img
// and ewfacquire; images written here are checked by ewfverify and
// ewfexport.
#include <thread>

#include "bd_test_util.h"
#include "cmd_output.h"
#include "need_tool.h"

namespace {

constexpr uint32_t READ = OS_FILE_RDONLY | BD_OPEN_PROBE;
constexpr uint32_t CREATE = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC | BD_OPEN_PROBE;

bool quiet(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

class BdSmif : public bd_test {
protected:
    // An odd size: a read across the end of any of the images is short.
    const bytes data = bd_pattern(1048576 + 3000, 7);
    std::string raw;
    void SetUp() override
    {
        bd_test::SetUp();
        raw = tmp.path("src.raw");
        ASSERT_TRUE(tmp.put("src.raw", data));
    }
    std::string make_e01(const std::string &base)
    {
        EXPECT_TRUE(quiet("ewfacquire -u -q -f encase6 -c none -t " + tmp.path(base) + " " + raw));
        return tmp.path(base + ".E01");
    }
};

TEST_F(BdSmif, TakesImageNamesInAnyCase)
{
    struct row {
        const char *text;
        bool smif;
    } rows[] = {
        {"/x/IMAGE.E01", true},   {"/x/image.e01", true},  {"x.S01", true},       {"x.Ex01", true},
        {"x.L01", true},          {"x.Lx01", true},        {"a.000", true},       {"a.001", true},
        {"d.VMDK", true},         {"d.vhd", true},         {"d.vhdx", true},      {"d.qcow", true},
        {"d.qcow2", true},        {"d.qcow3", true},       {"file:///x/d.qcow2", true},
        {"image.e02", false},     {"image.vmdk.bak", false}, {"x.img", false},    {"a.002", false},
        {"dev://umem_disk/x.E01?size=1M", false},          {"qvp://host/x.E01", false},
        {"http://host/d.vmdk", false},
    };
    for (const row &r : rows) EXPECT_EQ(bd_get_type(r.text) == BD_DRV_SMIF, r.smif) << r.text;
}

// Without the probe flag an image name is a plain file.
TEST_F(BdSmif, WithoutProbingAnImageNameIsAFile)
{
    QV_NEED_TOOL("ewfacquire", "ewf-tools");
    const std::string image = make_e01("p");
    std::string msg;
    bd_dev_ptr d = bd_test_open(image, OS_FILE_RDONLY, &msg);
    ASSERT_TRUE(d) << msg;
    EXPECT_EQ(d->drv->id, BD_DRV_FILE);
    EXPECT_EQ(bd_size(d.get()), tmp.size("p.E01"));
}

// A read at the image's size answers 0, one across it is short; the
// control codes the driver answers, and those it does not.
TEST_F(BdSmif, ReadEdgesAndControlCodes)
{
    QV_NEED_TOOL("ewfacquire", "ewf-tools");
    QV_NEED_TOOL("qemu-img", "qemu-utils");
    ASSERT_TRUE(quiet("qemu-img convert -f raw -O qcow2 " + raw + " " + tmp.path("q.qcow2")));
    ASSERT_TRUE(quiet("qemu-img convert -f qcow2 -O raw " + tmp.path("q.qcow2") + " " + tmp.path("q.raw")));
    const std::string e01 = make_e01("e");
    struct row {
        std::string image;
        bytes want;  // the media data
        const char *type;
    } rows[] = {
        {tmp.path("q.qcow2"), tmp.get("q.raw"), "qcow"},
        // EWF keeps whole sectors.
        {e01, bytes(data.begin(), data.begin() + data.size() / 512 * 512), "ewf"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.image);
        std::string msg;
        bd_dev_ptr d = bd_test_open(r.image, READ, &msg);
        ASSERT_TRUE(d) << msg;
        const auto size = static_cast<int64_t>(r.want.size());
        EXPECT_EQ(bd_size(d.get()), size);
        bytes got;
        EXPECT_EQ(bd_read_vec(d.get(), &got, 4096, size), 0);
        EXPECT_EQ(bd_read_vec(d.get(), &got, 65536, size - 1000), 1000);
        EXPECT_TRUE(got == bytes(r.want.end() - 1000, r.want.end()));
        EXPECT_EQ(bd_read_vec(d.get(), &got, size + 4096, 0), size);
        EXPECT_TRUE(got == r.want);

        bd_dev_info info;
        ASSERT_EQ(bd_info(d.get(), &info), 0);
        EXPECT_STREQ(info.type_name, r.type);
        EXPECT_EQ(info.size_type, BD_SIZE_FIXED);
        EXPECT_EQ(info.sector, 512);
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_FINISH, nullptr, 0), 0);
        int32_t codec = -1;
        EXPECT_EQ(bd_get_pack_cap(d.get()), 0);
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_GET_PACK_CAP, &codec, sizeof(codec)), 0);
        EXPECT_EQ(codec, 0);
        int64_t len = 0;
        EXPECT_EQ(bd_sync(d.get()), -1);
        EXPECT_EQ(bd_get_errno(d.get()), -37);
        EXPECT_EQ(bd_ioctl(d.get(), BLOCK_TRUNCATE, &len, sizeof(len)), -1);
        EXPECT_STREQ(bd_get_errstr(d.get()), "Not supported.");
        EXPECT_EQ(bd_ioctl(d.get(), 99, nullptr, 0), -1);
        EXPECT_EQ(bd_get_errno(d.get()), -37);
        char buf[16] = {};
        EXPECT_EQ(bd_pwrite(d.get(), buf, sizeof(buf), 0), -1);
    }
}

// Formats the libraries only read refuse every open that may write, and
// leave the file as it was.
TEST_F(BdSmif, ReadOnlyFormatsRefuseWritableOpens)
{
    QV_NEED_TOOL("qemu-img", "qemu-utils");
    // A writable .vmdk open goes to the VMDK writer "vmdk2", which without
    // the image's size (fsize) opens nothing either.
    struct row {
        const char *name;
        const char *msg;
    } rows[] = {{"w.vmdk", "Only supports read-only"},
                {"w.vhd", "Only read-only operations are supported"},
                {"w.vhdx", "Only read-only operations are supported"},
                {"w.qcow2", "Only read-only operations are supported"},
                {"w.000", "Only read-only operations are supported"},
                {"w.001", "Only read-only operations are supported"}};
    for (const row &r : rows) {
        const char *name = r.name;
        SCOPED_TRACE(name);
        ASSERT_TRUE(tmp.put(name, data));
        for (uint32_t flags : {CREATE, uint32_t{OS_FILE_RDWR | BD_OPEN_PROBE}, uint32_t{OS_FILE_WRONLY | BD_OPEN_PROBE}}) {
            std::string msg;
            bd_dev_ptr d = bd_test_open(tmp.path(name), flags, &msg);
            EXPECT_FALSE(d);
            EXPECT_EQ(msg, r.msg);
        }
        EXPECT_TRUE(tmp.get(name) == data);
    }
}

// An EWF open that may write creates an image only with the create and
// truncate flags; every other one leaves the old image alone.
TEST_F(BdSmif, EwfOpensThatDoNotCreate)
{
    QV_NEED_TOOL("ewfacquire", "ewf-tools");
    const std::string image = make_e01("old");
    const bytes before = tmp.get("old.E01");
    struct row {
        uint32_t flags;
        const char *text;
    } rows[] = {
        {OS_FILE_RDWR | BD_OPEN_PROBE, "Only supports creating and writing files"},
        {OS_FILE_WRONLY | BD_OPEN_PROBE, "Only supports creating and writing files"},
        {OS_FILE_RDWR | OS_FILE_CREATE | BD_OPEN_PROBE, "This format does not support resume"},
        {OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND | BD_OPEN_PROBE, "This format does not support resume"},
        {CREATE | OS_FILE_APPEND, "This format does not support resume"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.flags);
        std::string msg;
        bd_dev_ptr d = bd_test_open(image, r.flags, &msg);
        EXPECT_FALSE(d);
        EXPECT_EQ(msg, r.text);
        EXPECT_TRUE(tmp.get("old.E01") == before);
    }
    // The read-only flag wins: the image is read.
    std::string msg;
    bd_dev_ptr d = bd_test_open(image, CREATE | OS_FILE_RDONLY, &msg);
    ASSERT_TRUE(d) << msg;
    EXPECT_EQ(bd_size(d.get()), static_cast<int64_t>(data.size() / 512 * 512));
}

// A created image takes its bytes in order only: a write at any other
// offset fails before the library sees it, and the image made of the
// writes that were taken closes sound.
TEST_F(BdSmif, CreatedImageTakesOnlyTheNextWrite)
{
    QV_NEED_TOOL("ewfverify", "ewf-tools");
    QV_NEED_TOOL("ewfexport", "ewf-tools");
    const std::string image = tmp.path("n.E01");
    std::string msg;
    bd_dev_ptr d = bd_test_open(image + "?pack_level=1", CREATE, &msg);
    ASSERT_TRUE(d) << msg;
    bd_dev_info info;
    ASSERT_EQ(bd_info(d.get(), &info), 0);
    EXPECT_STREQ(info.type_name, "ewf");
    EXPECT_EQ(info.size_type, BD_SIZE_EXTENSIBLE);
    bytes part(data.begin(), data.begin() + 100000);
    EXPECT_EQ(bd_pwrite(d.get(), part.data(), 1000, 0), 1000);
    EXPECT_EQ(bd_pwrite(d.get(), part.data() + 5000, 1000, 5000), -1);
    EXPECT_STREQ(bd_get_errstr(d.get()), "offset=5000 is not the next write offset 1000");
    EXPECT_EQ(bd_pwrite(d.get(), part.data(), 1000, 0), -1);
    EXPECT_EQ(bd_pwrite(d.get(), part.data() + 1000, 99000, 1000), 99000);
    EXPECT_EQ(bd_size(d.get()), 100000);
    EXPECT_EQ(bd_close(d.release()), 0);
    EXPECT_NE(cmd_output("ewfverify -q -d sha1 " + image).find("ewfverify: SUCCESS"), std::string::npos);
    ASSERT_TRUE(quiet("ewfexport -u -q -f raw -t " + tmp.path("n.x") + " " + image));
    bytes want = part;
    want.resize(100352, 0);  // the last sector completed with zeros
    EXPECT_TRUE(tmp.get("n.x.raw") == want);
}

// Several threads read one EWF device at once (as the parallel hashers
// do); every read gets its own bytes.
TEST_F(BdSmif, ThreadsReadOneEwfDevice)
{
    QV_NEED_TOOL("ewfacquire", "ewf-tools");
    const std::string image = make_e01("mt");
    std::string msg;
    bd_dev_ptr d = bd_test_open(image, READ, &msg);
    ASSERT_TRUE(d) << msg;
    constexpr int64_t piece = 40000;
    const int64_t size = bd_size(d.get());
    std::vector<std::thread> threads;
    std::vector<int> bad(6, 0);
    for (int t = 0; t < 6; t++) {
        threads.emplace_back([&, t] {
            bytes got(piece);
            for (int round = 0; round < 40; round++) {
                int64_t off = ((t * 7919 + round * 104729) * 512) % (size - piece);
                if (bd_pread(d.get(), got.data(), piece, off) != piece ||
                    memcmp(got.data(), data.data() + off, piece) != 0)
                    bad[t]++;
            }
        });
    }
    for (auto &th : threads) th.join();
    for (int t = 0; t < 6; t++) EXPECT_EQ(bad[t], 0) << t;
}

}  // namespace
