// The plugin-driver frame over a small version-1 table registered by the
// test: what reaches the table's slots (cuts at the size, calls never
// made), the control codes, and the messages of failures.
#include <cstring>
#include <string>
#include <vector>

#include "bd_test_util.h"
#include "log_capture.h"

namespace {

// One plugin instance; its handle is the record itself.
struct test_plugin {
    int64_t size = 8192;
    int32_t sector = 1024;
    int32_t kind = BD_KIND_FILE;  // answered only by the table with a kind slot
    bytes data = bytes(8192, 0);
    bool open_fails = false;
    std::string open_msg;         // the parcel's text of a failing open; empty: none
    bool io_fails = false;
    std::string io_msg;
    int32_t sync_rc = 0;
    bool break_alloc = false;     // the next allocation after the open fails
    // What the slots saw.
    struct call {
        char op;
        int64_t off;
        int32_t len;
    };
    std::vector<call> calls;
    std::string url, text;
    uint32_t flags = 0;
    int closes = 0, syncs = 0;
    int close_rc = 0;
    pl_err *err = nullptr;
};

test_plugin g_tp;

os_alloc_ops g_saved_alloc;
void *fail_once(size_t)
{
    g_os_alloc_ops = g_saved_alloc;
    return nullptr;
}

void *tp_open(const char *url, uint32_t flags, net_abort_ops *, pl_err *err, const char *text)
{
    g_tp.url = url;
    g_tp.text = text ? text : "";
    g_tp.flags = flags;
    g_tp.err = err;
    if (g_tp.open_fails) {
        if (!g_tp.open_msg.empty()) PL_ERR_SET(err, -147, "%s", g_tp.open_msg.c_str());
        return nullptr;
    }
    if (g_tp.break_alloc) {
        g_saved_alloc = g_os_alloc_ops;
        g_os_alloc_ops.malloc = fail_once;
    }
    return &g_tp;
}

int tp_close(void *h)
{
    static_cast<test_plugin *>(h)->closes++;
    return static_cast<test_plugin *>(h)->close_rc;
}

int64_t tp_size(void *h)
{
    return static_cast<test_plugin *>(h)->size;
}

int32_t tp_sector(void *h)
{
    return static_cast<test_plugin *>(h)->sector;
}

int32_t tp_kind(void *h)
{
    return static_cast<test_plugin *>(h)->kind;
}

int32_t tp_io_fail(test_plugin *p)
{
    if (!p->io_msg.empty()) PL_ERR_SET(p->err, -250, "%s", p->io_msg.c_str());
    return -1;
}

int32_t tp_pread(void *h, void *buf, int32_t len, int64_t off)
{
    auto *p = static_cast<test_plugin *>(h);
    p->calls.push_back({'r', off, len});
    if (p->io_fails) return tp_io_fail(p);
    int64_t n = std::min<int64_t>(len, static_cast<int64_t>(p->data.size()) - off);
    memcpy(buf, p->data.data() + off, static_cast<size_t>(n));
    return static_cast<int32_t>(n);
}

int32_t tp_pwrite(void *h, const void *buf, int32_t len, int64_t off)
{
    auto *p = static_cast<test_plugin *>(h);
    p->calls.push_back({'w', off, len});
    if (p->io_fails) return tp_io_fail(p);
    if (off + len > static_cast<int64_t>(p->data.size())) p->data.resize(static_cast<size_t>(off + len));
    memcpy(p->data.data() + off, buf, static_cast<size_t>(len));
    return len;
}

int32_t tp_sync(void *h)
{
    auto *p = static_cast<test_plugin *>(h);
    p->syncs++;
    return p->sync_rc;
}

// A plugin driver as a descriptor carries it: the frame in the slots, the
// table in the plugin slot. The table "bare" has neither kind nor sync.
struct plugin_drv {
    bd_plugin_ops ops{};
    bd_drv drv{};
    plugin_drv(const char *name, bool with_kind, bool with_sync)
    {
        ops.version = 1;
        ops.driver = &drv;
        ops.open = tp_open;
        ops.close = tp_close;
        ops.size = tp_size;
        ops.sector_size = tp_sector;
        ops.kind = with_kind ? tp_kind : nullptr;
        ops.pread = tp_pread;
        ops.pwrite = tp_pwrite;
        ops.sync = with_sync ? tp_sync : nullptr;
        drv.id = 99;
        drv.plugin = &ops;
        drv.name = name;
        drv.bdrv_probe = [](const char *url, uint32_t, const bd_plugin_ops *) {
            return strncmp(url, "tp://", 5) == 0 ? 0 : -1;
        };
        drv.bdrv_open = comm_plugin_open;
        drv.bdrv_close = comm_plugin_close;
        drv.bdrv_read = comm_plugin_read;
        drv.bdrv_write = comm_plugin_write;
        drv.bdrv_size = comm_plugin_size;
        drv.bdrv_ioctl = comm_plugin_ioctl;
    }
};

// Static: the registry calls into registered descriptors until the test's
// guard has emptied it.
plugin_drv g_bare("tplug", false, false);
plugin_drv g_grow("tgrow", true, false);
plugin_drv g_full("tfull", true, true);

class BdPlugin : public bd_test {
protected:
    void SetUp() override
    {
        bd_test::SetUp();
        g_tp = test_plugin{};
    }
    bd_dev_ptr open_with(plugin_drv &pd, std::string *msg = nullptr, int *code = nullptr)
    {
        EXPECT_EQ(bd_register(&pd.drv), 0);
        return bd_test_open("tp://host/dev", OS_FILE_RDWR, msg, code);
    }
    bd_registry_guard reg;
};

}  // namespace

TEST_F(BdPlugin, OpenTakesSizeSectorAndTheDeviceText)
{
    plugin_drv &pd = g_bare;
    auto dev = open_with(pd);
    ASSERT_TRUE(dev);
    EXPECT_EQ(bd_size(dev.get()), 8192);
    EXPECT_EQ(dev->sector, 1024u);
    EXPECT_EQ(g_tp.text, "tp://host/dev");
    EXPECT_EQ(g_tp.url.rfind("tp://host/dev?", 0), 0u) << g_tp.url;  // with the layer's time-outs
    EXPECT_TRUE(g_tp.flags & OS_FILE_RDWR);
    dev.reset();
    EXPECT_EQ(g_tp.closes, 1);
}

// Reads stop at the size and never reach the plugin at or past it; writes
// of a fixed-size device (no kind slot) stop there too, with a log line
// past it; a device of another kind passes the length unchanged.
TEST_F(BdPlugin, ReadsAndFixedWritesAreCutAtTheSize)
{
    plugin_drv &pd = g_bare;
    auto dev = open_with(pd);
    ASSERT_TRUE(dev);
    g_tp.data = bd_pattern(8192);
    bytes got;
    struct row {
        int64_t off, len, want;
    } reads[] = {{0, 4096, 4096}, {6144, 4096, 2048}, {8192, 1024, 0}, {9216, 1024, 0}};
    for (const row &r : reads) {
        g_tp.calls.clear();
        ASSERT_EQ(bd_read_vec(dev.get(), &got, r.len, r.off), r.want) << r.off;
        EXPECT_EQ(got, bytes(g_tp.data.begin() + r.off, g_tp.data.begin() + r.off + r.want)) << r.off;
        if (r.want == 0) {
            EXPECT_TRUE(g_tp.calls.empty()) << r.off;
        } else {
            ASSERT_EQ(g_tp.calls.size(), 1u);
            EXPECT_EQ(g_tp.calls[0].len, r.want);
        }
    }

    bytes buf = bd_pattern(4096, 7);
    log_capture cap;
    struct wrow {
        int64_t off, len, want;
        bool logged;
    } writes[] = {{4096, 4096, 4096, false}, {6144, 4096, 2048, false}, {8192, 1024, 0, false},
                  {10240, 1024, 0, true}};
    for (const wrow &w : writes) {
        g_tp.calls.clear();
        cap.clear();
        EXPECT_EQ(bd_pwrite(dev.get(), buf.data(), w.len, w.off), w.want) << w.off;
        EXPECT_EQ(g_tp.calls.size(), w.want ? 1u : 0u) << w.off;
        if (w.want) {
            EXPECT_EQ(g_tp.calls[0].len, w.want);
        }
        EXPECT_EQ(cap.contains("roffset=" + std::to_string(w.off) + " > fsize=8192"), w.logged) << cap.text();
    }
    EXPECT_EQ(g_tp.data.size(), 8192u);

    auto dev2 = open_with(g_grow);
    ASSERT_TRUE(dev2);
    g_tp.calls.clear();
    EXPECT_EQ(bd_pwrite(dev2.get(), buf.data(), 4096, 6144), 4096);
    ASSERT_EQ(g_tp.calls.size(), 1u);
    EXPECT_EQ(g_tp.calls[0].len, 4096);
    EXPECT_EQ(g_tp.data.size(), 10240u);
}

TEST_F(BdPlugin, ControlCodes)
{
    auto dev = open_with(g_bare);
    ASSERT_TRUE(dev);
    bd_dev_info info;
    ASSERT_EQ(bd_info(dev.get(), &info), 0);
    EXPECT_EQ(info.kind, BD_KIND_BDEV);
    EXPECT_STREQ(info.type_name, "tplug");
    EXPECT_STREQ(info.size_type_name, "fixed size type");
    EXPECT_EQ(info.sector, 1024);
    EXPECT_EQ(bd_get_pack_cap(dev.get()), 0);

    EXPECT_EQ(bd_sync(dev.get()), -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -37);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.");
    for (int code : {static_cast<int>(BLOCK_TRUNCATE), static_cast<int>(BLOCK_FINISH), 99}) {
        dev->err = pl_err{};
        int64_t arg = 0;
        EXPECT_EQ(bd_ioctl(dev.get(), code, &arg, sizeof(arg)), -1) << code;
        EXPECT_EQ(bd_get_errno(dev.get()), -37) << code;
        EXPECT_STREQ(bd_get_errstr(dev.get()), "Not supported.") << code;
    }

    auto dev2 = open_with(g_full);
    ASSERT_TRUE(dev2);
    bd_pos_info pos;
    ASSERT_EQ(bd_get_pos_info(dev2.get(), &pos), 0);
    EXPECT_EQ(pos.type, BD_KIND_FILE);
    EXPECT_STREQ(pos.info, "bd_type=tfull");
    EXPECT_EQ(bd_sync(dev2.get()), 0);
    EXPECT_EQ(g_tp.syncs, 1);
    g_tp.sync_rc = -5;
    g_tp.io_msg = "flush failed";
    EXPECT_EQ(bd_sync(dev2.get()), -1);
    EXPECT_EQ(g_tp.syncs, 2);
}

// A failing plugin keeps its own message; one that left none gets a
// generic text, never "Success.".
TEST_F(BdPlugin, FailuresKeepThePluginsMessage)
{
    ASSERT_EQ(bd_register(&g_bare.drv), 0);
    struct row {
        const char *msg;
        int code;
    } rows[] = {{"plugin says no", -147}, {"", -1}};
    for (const row &r : rows) {
        g_tp = test_plugin{};
        g_tp.open_fails = true;
        g_tp.open_msg = r.msg;
        std::string msg;
        int code = 0;
        EXPECT_FALSE(bd_test_open("tp://h/x", OS_FILE_RDONLY, &msg, &code));
        EXPECT_EQ(code, r.code) << r.msg;
        if (*r.msg) {
            EXPECT_EQ(msg, r.msg);
        } else {
            EXPECT_NE(msg.find("tplug"), std::string::npos) << msg;
        }
        EXPECT_EQ(g_tp.closes, 0);
    }

    g_tp = test_plugin{};
    auto dev = bd_test_open("tp://h/x", OS_FILE_RDWR);
    ASSERT_TRUE(dev);
    bytes buf(1024);
    for (const row &r : rows) {
        g_tp.io_fails = true;
        g_tp.io_msg = r.msg;
        dev->err = pl_err{};
        EXPECT_EQ(bd_pread(dev.get(), buf.data(), 1024, 0), -1);
        if (*r.msg) {
            EXPECT_STREQ(bd_get_errstr(dev.get()), r.msg);
        } else {
            EXPECT_STRNE(bd_get_errstr(dev.get()), "Success.");
        }
        dev->err = pl_err{};
        EXPECT_EQ(bd_pwrite(dev.get(), buf.data(), 1024, 0), -1);
        if (*r.msg) {
            EXPECT_EQ(bd_get_errno(dev.get()), -250);
        } else {
            EXPECT_STRNE(bd_get_errstr(dev.get()), "Success.");
        }
    }
}

TEST_F(BdPlugin, WrapperAllocationFailureClosesThePlugin)
{
    plugin_drv &pd = g_bare;
    g_tp.break_alloc = true;
    std::string msg;
    int code = 0;
    EXPECT_FALSE(open_with(pd, &msg, &code));
    EXPECT_EQ(code, -8);
    EXPECT_EQ(msg, "Memory allocation failed.");
    EXPECT_EQ(g_tp.closes, 1);
}

// The size of a device that grows as it is written is asked anew; a
// fixed-size one keeps the size of its open. A plugin whose close fails
// fails the device's close.
TEST_F(BdPlugin, GrowingSizeAndFailedClose)
{
    auto fixed = open_with(g_bare);
    auto grows = open_with(g_grow);
    ASSERT_TRUE(fixed && grows);
    g_tp.size = 20000;
    EXPECT_EQ(bd_size(fixed.get()), 8192);
    EXPECT_EQ(bd_size(grows.get()), 20000);
    bd_dev_info info;
    ASSERT_EQ(bd_info(grows.get(), &info), 0);
    EXPECT_EQ(info.size, 20000);
    g_tp.size = -1;
    EXPECT_EQ(bd_size(grows.get()), -1);
    EXPECT_STRNE(bd_get_errstr(grows.get()), "Success.");

    g_tp.close_rc = -5;
    EXPECT_EQ(bd_close(grows.release()), -1);
    g_tp.close_rc = 0;
    EXPECT_EQ(bd_close(fixed.release()), 0);
    EXPECT_EQ(g_tp.closes, 2);
}
