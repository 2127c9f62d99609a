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
        {"dev://other_disk?size=1M", BD_DRV_FILE, "file"},
        {"gopher://host/x", BD_DRV_FILE, "file"},
        // The network schemes have drivers of their own, none of them in
        // this build: the file driver must not open their paths locally.
        {"http://host/x", 0, "unkown"},
        {"HTTPS://host/x", 0, "unkown"},
        {"ftp://host/x", 0, "unkown"},
        {"ftps://host/x", 0, "unkown"},
        {"scp://host/x", 0, "unkown"},
        {"sftp://host/x", 0, "unkown"},
        {"qvp://host:3260/x", 0, "unkown"},
        {"qvps://host/x", 0, "unkown"},
        {"httpx://host/x", BD_DRV_FILE, "file"},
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
    EXPECT_STREQ(bd_get_type_name("z://h/p"), "file");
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

// A URL of a network scheme fails the open and touches no local file of
// its path; a driver registered for the scheme takes it as any other.
TEST_F(BdRegistry, NetworkSchemesNeedTheirDriver)
{
    bd_tmpdir dir;
    const std::string local = dir.path("x");
    for (const char *scheme : {"http://", "qvp://h", "QVPS://h:1", "ftp://"}) {
        const std::string text = scheme + local;
        std::string msg;
        EXPECT_FALSE(bd_test_open(text, OS_FILE_RDWR | OS_FILE_CREATE, &msg)) << text;
        EXPECT_NE(msg.find("no block driver takes"), std::string::npos) << msg;
        EXPECT_NE(access(local.c_str(), F_OK), 0) << text;
    }
    bd_registry_guard reg;
    fake_drv web(BD_DRV_CURL, "web", "http://");
    ASSERT_EQ(bd_register(&web.drv), 0);
    EXPECT_STREQ(bd_get_type_name("http://h/x"), "web");
    auto dev = bd_test_open("http://h/x", OS_FILE_RDONLY);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->drv, &web.drv);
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
    EXPECT_EQ(bd_get_type("x://h"), static_cast<uint32_t>(BD_DRV_FILE));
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
