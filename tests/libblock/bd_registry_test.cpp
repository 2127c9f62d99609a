// The driver registry: which driver takes a URL, in which order drivers
// are asked, and the start and end of the layer.
#include <string>

#include "bd_test_util.h"

using BdRegistry = bd_test;

TEST_F(BdRegistry, BuiltInDriversByUrl)
{
    struct row {
        const char *text;
        uint32_t id;
        const char *name;
    } rows[] = {
        {"/tmp/some/file.bin", BD_DRV_FILE, "file"},
        {"relative.img", BD_DRV_FILE, "file"},
        {"/dev/sda", BD_DRV_FILE, "file"},
        {"dev://umem_disk?size=1M", BD_DRV_MEM, "mem"},
        {"DEV://UMEM_DISK?size=1M", BD_DRV_MEM, "mem"},
        {"dev://kmem_disk?size=1M", BD_DRV_KMEM, "kmem"},
        {"file:///tmp/x", BD_DRV_FILE, "file"},
        {"FILE://localhost/tmp/x", BD_DRV_FILE, "file"},
        // The file driver takes nothing but plain paths and file URLs: a
        // scheme no driver serves, a typo of one, or a dev URL naming no
        // disk of this process is no local file.
        {"dev://other_disk?size=1M", 0, "unkown"},
        {"gopher://host/x", 0, "unkown"},
        {"tcp://127.0.0.1:9000/etc/fstab", 0, "unkown"},
        {"httpx://host/x", 0, "unkown"},
        // Web and file-transfer URLs go to the URL driver, whatever the
        // case of their scheme.
        {"http://host/x", BD_DRV_CURL, "curl"},
        {"HTTPS://host/x", BD_DRV_CURL, "curl"},
        {"ftp://host/x", BD_DRV_CURL, "curl"},
        {"Ftps://host/x", BD_DRV_CURL, "curl"},
        {"scp://host/x", BD_DRV_CURL, "curl"},
        {"sftp://host/x", BD_DRV_CURL, "curl"},
        // The remote storage driver takes its two schemes in any case,
        // whatever the path's extension.
        {"qvp://host:3260/x", BD_DRV_QVSD, "qvsd"},
        {"QVP://host/x.vdi", BD_DRV_QVSD, "qvsd"},
        {"qvps://host/x.qvz", BD_DRV_QVSD, "qvsd"},
        {"qvpx://host/x", 0, "unkown"},
        // The image cache takes any device with the item wcache, and
        // project files, before every other driver.
        {"/tmp/x.img?wcache=memory", BD_DRV_QVI, "qvi"},
        {"x.img?a=1&wcache=", BD_DRV_QVI, "qvi"},
        {"dev://umem_disk?size=1M&wcache=/c/x.cache", BD_DRV_QVI, "qvi"},
        {"http://host/x?wcache=memory", BD_DRV_QVI, "qvi"},  // over a URL device
        {"/cases/ev.qvi", BD_DRV_QVI, "qvi"},
        {"/cases/EV.QVI?flags=rw", BD_DRV_QVI, "qvi"},
        {"file:///cases/ev.Qvi", BD_DRV_QVI, "qvi"},
        {"/tmp/x.img?wcache_read=1", BD_DRV_FILE, "file"},
        {"/tmp/x.qvix", BD_DRV_FILE, "file"},
        {"/tmp/qvi", BD_DRV_FILE, "file"},
        {"http://host/x.qvi", BD_DRV_CURL, "curl"},  // a resource, no local project file
    };
    for (const row &r : rows) {
        EXPECT_EQ(bd_get_type(r.text), r.id) << r.text;
        EXPECT_STREQ(bd_get_type_name(r.text), r.name) << r.text;
    }
}

TEST_F(BdRegistry, LastRegisteredIsAskedFirstAndTheCacheBeforeAll)
{
    bd_registry_guard reg;
    fake_drv a(BD_DRV_CURL, "a", "x://");
    fake_drv b(BD_DRV_VDI, "b", "x://");
    fake_drv only_a(BD_DRV_SMIF, "only_a", "y://");
    ASSERT_EQ(bd_register(&a.drv), 0);
    ASSERT_EQ(bd_register(&only_a.drv), 0);
    ASSERT_EQ(bd_register(&b.drv), 0);
    EXPECT_STREQ(bd_get_type_name("x://h/p"), "b");
    EXPECT_STREQ(bd_get_type_name("y://h/p"), "only_a");
    EXPECT_STREQ(bd_get_type_name("z://h/p"), "unkown");
    EXPECT_STREQ(bd_get_type_name("/z/h/p"), "file");
    // A driver registered later claims even what the built-in ones take.
    fake_drv mem_too(BD_DRV_AFF4, "mem_too", "dev://umem_disk");
    ASSERT_EQ(bd_register(&mem_too.drv), 0);
    EXPECT_STREQ(bd_get_type_name("dev://umem_disk?size=1M"), "mem_too");

    fake_drv cache(BD_DRV_QVI, "cache", "x://");
    bd_set_cache_drv(&cache.drv);
    EXPECT_STREQ(bd_get_type_name("x://h/p"), "cache");
    EXPECT_STREQ(bd_get_type_name("y://h/p"), "only_a");
    std::string msg;
    auto dev = bd_test_open("x://h/p", OS_FILE_RDONLY, &msg);
    ASSERT_TRUE(dev) << msg;
    EXPECT_EQ(dev->drv, &cache.drv);
}

// A device text goes only where its scheme says: a text no driver serves
// fails the open with the scheme named, and no local file of its path is
// created or truncated, whatever the open flags.
TEST_F(BdRegistry, UnservedTextsFailAndTouchNoLocalFile)
{
    bd_tmpdir dir;
    const std::string local = dir.path("x");
    const bytes kept = bd_pattern(5000);
    struct row {
        std::string text;
        const char *scheme;
    } rows[] = {
        {"tcp://127.0.0.1:1" + local, "tcp"},
        {"tcps://127.0.0.1:1" + local, "tcps"},
        {"udp://h" + local, "udp"},
        {"net://s1" + local, "net"},
        {"smb://h" + local, "smb"},
        {"htp://h" + local, "htp"},
        {"fiel://" + local, "fiel"},
        {"dev://otherhost" + local, "dev"},
        {"DEV://umem_disk.example" + local + "?size=1M", "DEV"},
    };
    for (const uint32_t flags : {OS_FILE_RDONLY, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC}) {
        for (const row &r : rows) {
            SCOPED_TRACE(r.text);
            for (bool exists : {false, true}) {
                if (exists) ASSERT_TRUE(dir.put("x", kept));
                else unlink(local.c_str());
                std::string msg;
                int code = 0;
                EXPECT_FALSE(bd_test_open(r.text, flags, &msg, &code));
                EXPECT_EQ(code, -37);
                EXPECT_EQ(msg.rfind("no block driver takes [", 0), 0u) << msg;
                EXPECT_NE(msg.find(std::string("(scheme [") + r.scheme + "])"), std::string::npos) << msg;
                if (exists) {
                    EXPECT_EQ(dir.get("x"), kept);
                } else {
                    EXPECT_NE(access(local.c_str(), F_OK), 0);
                }
            }
        }
    }
}

// A file URL that names another host is a file of that host, not the
// local file of its path.
TEST_F(BdRegistry, FileUrlOfAnotherHostIsRefused)
{
    bd_tmpdir dir;
    const std::string local = dir.path("y");
    std::string msg;
    EXPECT_FALSE(bd_test_open("file://box" + local, OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC, &msg));
    EXPECT_EQ(msg, "file URL [file://host" + local + "] names a host: only local files are served");
    EXPECT_NE(access(local.c_str(), F_OK), 0);
    for (const std::string &text : {"file://" + local, "file://localhost" + local, "FILE://LOCALHOST" + local}) {
        auto dev = bd_test_open(text, OS_FILE_RDWR | OS_FILE_CREATE, &msg);
        ASSERT_TRUE(dev) << text << ": " << msg;
        EXPECT_EQ(dev->drv->id, BD_DRV_FILE);
    }
    EXPECT_EQ(access(local.c_str(), F_OK), 0);
}

TEST_F(BdRegistry, InitTwiceKeepsOneListAndExitEmptiesIt)
{
    bd_registry_guard reg;
    fake_drv a(BD_DRV_CURL, "a", "x://");
    ASSERT_EQ(bd_register(&a.drv), 0);
    EXPECT_EQ(bd_init(), 0);
    EXPECT_STREQ(bd_get_type_name("x://h"), "a");
    EXPECT_EQ(bd_exit(), 0);
    EXPECT_EQ(bd_get_type("x://h"), 0u);
    EXPECT_EQ(bd_get_type("/tmp/x"), 0u);
    EXPECT_EQ(bd_exit(), 0);
    EXPECT_EQ(bd_init(), 0);
    EXPECT_EQ(bd_get_type("x://h"), 0u);
    EXPECT_EQ(bd_get_type("/tmp/x"), static_cast<uint32_t>(BD_DRV_FILE));
}

TEST_F(BdRegistry, ExitCallsTheDriversExitHooks)
{
    bd_registry_guard reg;
    static int calls;
    calls = 0;
    fake_drv a(BD_DRV_CURL, "a", "x://");
    a.drv.bdrv_exit = [] { return ++calls, 0; };
    ASSERT_EQ(bd_register(&a.drv), 0);
    bd_exit();
    EXPECT_EQ(calls, 1);
    bd_exit();
    EXPECT_EQ(calls, 1);
}

TEST_F(BdRegistry, FullListRefusesMore)
{
    bd_registry_guard reg;
    fake_drv a(BD_DRV_CURL, "a", "x://");
    int ok = 0;
    for (int i = 0; i < 40; i++) ok += bd_register(&a.drv) == 0;
    EXPECT_LT(ok, 40);
    EXPECT_EQ(bd_register(&a.drv), -1);
}

// A plain path is probed only with the probe flag: without it even a
// wcache item or a project name goes to the file driver.
TEST_F(BdRegistry, PlainPathsReachTheCacheOnlyWhenProbed)
{
    ASSERT_TRUE(tmp.put("raw.bin", bd_pattern(4096)));
    const std::string text = tmp.path("raw.bin") + "?wcache=memory";
    auto plain = bd_test_open(text, OS_FILE_RDONLY);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->drv->id, static_cast<uint32_t>(BD_DRV_FILE));
    std::string msg;
    auto probed = bd_test_open(text, OS_FILE_RDONLY | BD_OPEN_PROBE, &msg);
    ASSERT_TRUE(probed) << msg;
    EXPECT_EQ(probed->drv->id, static_cast<uint32_t>(BD_DRV_QVI));
    EXPECT_STREQ(probed->drv->name, "qvi");
}
