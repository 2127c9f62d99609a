// Opening caches: headers that cannot describe a cache, where the cache
// file goes, the project file's text and its secrets, reopening by
// project, and chains of caches.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "conf.h"
#include "log_capture.h"
#include "qvi_test_util.h"

namespace {

constexpr int64_t MiB = 1 << 20;
const std::string KEY(64, '7');

using QviOpen = qvi_test;

void put_le(bytes &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A little-endian cache file: header, entries, then pad bytes.
bytes cache_file(const char *magic, uint32_t sector, uint32_t block, uint64_t raw, std::vector<uint64_t> ents,
                 size_t pad)
{
    bytes b(24 + 8 * ents.size() + pad, 0);
    memcpy(b.data(), magic, 4);
    put_le(b, 4, 1, 2);
    put_le(b, 8, sector, 4);
    put_le(b, 12, block, 4);
    put_le(b, 16, raw, 8);
    for (size_t i = 0; i < ents.size(); i++) put_le(b, 24 + 8 * i, ents[i], 8);
    return b;
}

std::string crc_hex(const std::string &text)
{
    char buf[16];
    snprintf(buf, sizeof(buf), "%x", hash_crc32(text.data(), text.size(), 0));
    return buf;
}

// Restores the working folder.
struct cwd_guard {
    std::string old;
    explicit cwd_guard(const std::string &to) : old(std::filesystem::current_path().string())
    {
        std::filesystem::current_path(to);
    }
    ~cwd_guard() { std::filesystem::current_path(old); }
};

}  // namespace

// Every header the open refuses, and one it takes: the cache file stays as
// it was and no project file is written.
TEST_F(QviOpen, HeadersThatCannotDescribeACache)
{
    const std::string r = raw("raw.bin", 3 * MiB);
    const uint64_t rs = 3 * MiB;
    const bytes good = cache_file("QVI0", 512, MiB, rs, {0, 48, 0}, MiB);
    struct row {
        const char *what;
        bytes file;
        int code;
        const char *msg;
    } rows[] = {
        {"1 byte", bytes(1, 'Q'), -147, "invalid head"},
        {"23 bytes", bytes(good.begin(), good.begin() + 23), -147, "invalid head"},
        {"magic", cache_file("QVI2", 512, MiB, rs, {0, 0, 0}, 0), -3, "invalid magic"},
        {"raw size", cache_file("QVI0", 512, MiB, rs + 512, {0, 0, 0, 0}, 0), -11, "mismatch file_size"},
        {"no index", cache_file("QVI0", 512, MiB, rs, {}, 0), -147, "invalid head_2"},
        {"short index", cache_file("QVI0", 512, MiB, rs, {0, 0}, 0), -147, "invalid head_2"},
        {"sector 0", cache_file("QVI0", 0, MiB, rs, {0, 0, 0}, 0), -147, "invalid head"},
        {"sector 100", cache_file("QVI0", 100, MiB, rs, {0, 0, 0}, 0), -147, "invalid head"},
        {"sector 8192", cache_file("QVI0", 8192, MiB, rs, {0, 0, 0}, 0), -147, "invalid head"},
        {"block 0", cache_file("QVI0", 512, 0, rs, {0, 0, 0}, 0), -147, "invalid head"},
        {"block 1000", cache_file("QVI0", 512, 1000, rs, std::vector<uint64_t>(3146), 0), -147, "invalid head"},
        {"block 2^30+512", cache_file("QVI0", 512, (1u << 30) + 512, rs, {0}, 0), -147, "invalid head"},
        {"entry into the index", cache_file("QVI0", 512, MiB, rs, {0, 24, 0}, MiB + 24), -147, "invalid index entry"},
        {"entry into the header", cache_file("QVI0", 512, MiB, rs, {8, 0, 0}, MiB), -147, "invalid index entry"},
        {"block past the end", cache_file("QVI0", 512, MiB, rs, {0, 49, 0}, MiB), -147, "invalid index entry"},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.what);
        ASSERT_TRUE(tmp.put("h.cache", x.file));
        std::string msg;
        int code = 0;
        EXPECT_FALSE(open(r + "?wcache=" + tmp.path("h.cache"), QVT_RW, &msg, &code));
        EXPECT_EQ(code, x.code) << msg;
        EXPECT_NE(msg.find(x.msg), std::string::npos) << msg;
        EXPECT_NE(msg.find(tmp.path("h.cache")), std::string::npos) << msg;
        EXPECT_TRUE(tmp.get("h.cache") == x.file);
        EXPECT_FALSE(tmp.exists("h.qvi"));
    }
    ASSERT_TRUE(tmp.put("h.cache", good));
    auto dev = open(r + "?wcache=" + tmp.path("h.cache"), QVT_RO);
    ASSERT_TRUE(dev);
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, MiB, MiB), MiB);
    EXPECT_TRUE(got == bytes(MiB, 0));
    EXPECT_TRUE(tmp.exists("h.qvi"));
    // A cache of 4096-byte sectors takes whole sectors of its own.
    ASSERT_TRUE(tmp.put("s.cache", cache_file("QVI0", 4096, MiB, rs, {0, 0, 0}, 0)));
    auto big = open(r + "?wcache=" + tmp.path("s.cache"), QVT_RW);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->sector, 4096u);
    bytes b(4096);
    EXPECT_EQ(bd_pwrite(big.get(), b.data(), 512, 0), -1);
    EXPECT_EQ(bd_pwrite(big.get(), b.data(), 4096, 0), 4096);
}

namespace {
size_t g_fail_size;
os_alloc_ops g_alloc_saved;
void *fail_size(size_t n)
{
    return n == g_fail_size ? nullptr : g_alloc_saved.malloc(n);
}
}  // namespace

TEST_F(QviOpen, IndexAllocationFailure)
{
    const std::string r = tmp.path("sparse.bin");
    int fd = ::open(r.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 777 * MiB), 0);
    ::close(fd);
    log_capture cap;
    g_alloc_saved = g_os_alloc_ops;
    g_fail_size = 777 * 8;
    g_os_alloc_ops.malloc = fail_size;
    std::string msg;
    int code = 0;
    auto dev = open(r + "?wcache=memory", QVT_RO, &msg, &code);
    g_os_alloc_ops = g_alloc_saved;
    EXPECT_FALSE(dev);
    EXPECT_EQ(code, -8);
    EXPECT_TRUE(cap.contains("malloc blen=6216 alloc failed")) << cap.text();

    // A block of a memory cache that cannot be had is a full disk.
    dev = open(r + "?wcache=memory", QVT_RW);
    ASSERT_TRUE(dev);
    bytes b = bd_pattern(512, 1);
    g_fail_size = MiB;
    g_os_alloc_ops.malloc = fail_size;
    int64_t n = bd_pwrite(dev.get(), b.data(), 512, 0);
    g_os_alloc_ops = g_alloc_saved;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(bd_get_errno(dev.get()), -152);
    EXPECT_STREQ(bd_get_errstr(dev.get()), "Disk is full.");
    EXPECT_TRUE(cap.contains("malloc 1048576 failed")) << cap.text();
    EXPECT_EQ(bd_pwrite(dev.get(), b.data(), 512, 0), 512);
    bytes got;
    ASSERT_EQ(bd_read_vec(dev.get(), &got, 512, 0), 512);
    EXPECT_TRUE(got == b);
}

// Where the cache file goes: %VAR% expanded, the default name, relative
// paths under QV_CACHE and never outside it, no directory, no ".qvi".
TEST_F(QviOpen, CacheFilePaths)
{
    const std::string r = raw("raw.bin", 2 * MiB);
    const std::string qc = tmp.path("qc");
    env_guard sub("QVT_SUB", tmp.path("v").c_str());
    const std::string dflt = crc_hex(r) + ".cache";
    struct row {
        const char *qv_cache;  // "@" = the folder qc
        std::string wcache;
        std::string file;      // made, relative to the scratch folder; empty: the open fails
        const char *msg;
    } rows[] = {
        // "%" is the URL's escape: a %VAR% reference is written %25VAR%25.
        {"@", "%25QVT_SUB%25/x.cache", "v/x.cache", ""},
        {"@", "", "qc/" + dflt, ""},
        {"@", "sub/x.cache", "qc/sub/x.cache", ""},
        {"@", "./a/../y.cache", "qc/y.cache", ""},
        {nullptr, "x.cache", "", "give an absolute path or set QV_CACHE"},
        {"", "", "", "give an absolute path or set QV_CACHE"},
        {"@", "../x.cache", "", "leaves the folder"},
        {"@", "a/../../x.cache", "", "leaves the folder"},
        {"@", tmp.path("v"), "", "is_dir"},
        {"@", tmp.path("z.QVI"), "", "must not end in .qvi"},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.wcache);
        env_guard g("QV_CACHE", x.qv_cache && strcmp(x.qv_cache, "@") == 0 ? qc.c_str() : x.qv_cache);
        std::string msg;
        int code = 0;
        auto dev = open(r + "?wcache=" + x.wcache, QVT_RW, &msg, &code);
        if (x.file.empty()) {
            EXPECT_FALSE(dev);
            EXPECT_EQ(code, -2);
            EXPECT_NE(msg.find(x.msg), std::string::npos) << msg;
            continue;
        }
        ASSERT_TRUE(dev) << msg;
        EXPECT_TRUE(tmp.exists(x.file));
        std::string proj = x.file.substr(0, x.file.rfind('.')) + ".qvi";
        EXPECT_TRUE(tmp.exists(proj)) << proj;
    }
    EXPECT_FALSE(tmp.exists("x.cache"));
    EXPECT_FALSE(tmp.exists("z.QVI"));

    // A cache file that cannot be made fails the open; a project file that
    // cannot be written is only logged.
    ASSERT_TRUE(tmp.put("plain.bin", bytes(10)));
    std::string msg;
    EXPECT_FALSE(open(r + "?wcache=" + tmp.path("plain.bin/x.cache"), QVT_RW, &msg));
    EXPECT_NE(msg.find("open " + tmp.path("plain.bin/x.cache") + " failed ["), std::string::npos) << msg;
    std::filesystem::create_directories(tmp.path("pd/x.qvi"));
    {
        log_capture cap;
        auto dev = open(r + "?wcache=" + tmp.path("pd/x.cache"), QVT_RW, &msg);
        EXPECT_TRUE(dev) << msg;
        EXPECT_TRUE(cap.contains("qvi_create_wcache_proj error: ")) << cap.text();
    }

    // One device, one default cache: as an input, and as a copy output
    // with the items the engine adds; the layer's name agrees.
    env_guard g("QV_CACHE", qc.c_str());
    {
        auto dev = open(r + "?wcache=&flags=rw&fsize=5&sector_size=512&acquiry_soft_ver=qvdd%201", QVT_RW);
        ASSERT_TRUE(dev);
        bytes b = bd_pattern(512, 3);
        ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 512, 0), 512);
    }
    EXPECT_GT(tmp.size("qc/" + dflt), 0);
    char name[64];
    const std::string text = r + "?wcache=&wcache_read=1";
    bd_cache_name_arg a{text.c_str(), name, sizeof(name)};
    ASSERT_EQ(bd_ioctl(nullptr, BLOCK_GET_CACHE_NAME, &a, sizeof(a)), 0);
    EXPECT_EQ(std::string(name), dflt);
}

// The project file's path replaces the extension of the cache file's name
// only.
TEST_F(QviOpen, ProjectNextToTheCache)
{
    const std::string r = raw("raw.bin", MiB);
    struct row {
        const char *cache, *proj;
    } rows[] = {{"v1.2/c", "v1.2/c.qvi"}, {"d/x.bin.cache", "d/x.bin.qvi"}, {"e/plain", "e/plain.qvi"}};
    for (const row &x : rows) {
        auto dev = open(r + "?wcache=" + tmp.path(x.cache), QVT_RW);
        ASSERT_TRUE(dev) << x.cache;
        EXPECT_TRUE(tmp.exists(x.proj)) << x.proj;
    }
    EXPECT_FALSE(tmp.exists("v1.qvi"));
}

// Values that hold a blank, "#" or ";" are quoted, an empty one is "";
// every one loads back as written.
TEST_F(QviOpen, ProjectTextLoadsBack)
{
    struct row {
        std::string raw;
        std::string line;  // raw_file's line; empty: the text cannot be written
    } rows[] = {
        {"/d/plain.img", "raw_file=/d/plain.img"},
        {"/d/a b.img", "raw_file=\"/d/a b.img\""},
        {"/d/a#b.img", "raw_file=\"/d/a#b.img\""},
        {"/d/a;b.img", "raw_file=\"/d/a;b.img\""},
        {"/d/it's.img", "raw_file=/d/it's.img"},
        {"", "raw_file=\"\""},
        {"/d/say \"x\" y", "raw_file='/d/say \"x\" y'"},
        {"'quoted'", "raw_file=\"'quoted'\""},
        {"/d/\"a' b", ""},
        {"/d/a\nb", ""},
    };
    int i = 0;
    for (const row &x : rows) {
        SCOPED_TRACE(x.raw);
        const std::string proj = tmp.path("p" + std::to_string(i++) + ".qvi");
        int rc = qvi_create_wcache_proj(proj.c_str(), x.raw.c_str(), (tmp.dir() + "/p.cache").c_str());
        if (x.line.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(errno, EINVAL);
            continue;
        }
        ASSERT_EQ(rc, 0);
        std::ifstream f(proj);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, "[base]\ntype=cache_wfile\n\n[cache_wfile]\n" + x.line + "\ncache_file=p.cache\n");
        conf_handle *h = conf_load(proj.c_str());
        ASSERT_TRUE(h);
        EXPECT_STREQ(conf_get_str(h, "base", "type", ""), "cache_wfile");
        EXPECT_EQ(std::string(conf_get_str(h, "cache_wfile", "raw_file", "?")), x.raw);
        EXPECT_STREQ(conf_get_str(h, "cache_wfile", "cache_file", ""), "p.cache");
        conf_free(h);
    }
    // A cache in another folder is named by its path.
    const std::string proj = tmp.path("q.qvi");
    ASSERT_EQ(qvi_create_wcache_proj(proj.c_str(), "/r", "/other place/c.cache"), 0);
    EXPECT_NE(text_of("q.qvi").find("cache_file=\"/other place/c.cache\"\n"), std::string::npos);

    // Raw devices with such names, written through a cache and opened again
    // by the project.
    for (const char *name : {"r a.bin", "r#b.bin", "r;c.bin", "r'd.bin"}) {
        SCOPED_TRACE(name);
        const std::string r = raw(name, MiB);
        const std::string cache = tmp.path(std::string("c_") + std::to_string(name[1]) + ".cache");
        bytes b = bd_pattern(512, 11);
        {
            std::string msg;
            auto dev = open(r + "?wcache=" + cache, QVT_RW, &msg);
            ASSERT_TRUE(dev) << msg;
            ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 512, 4096), 512);
        }
        const std::string p = cache.substr(0, cache.size() - 6) + ".qvi";
        conf_handle *h = conf_load(p.c_str());
        ASSERT_TRUE(h);
        EXPECT_EQ(std::string(conf_get_str(h, "cache_wfile", "raw_file", "")), r);
        conf_free(h);
        bytes want = raw_bytes;
        std::copy(b.begin(), b.end(), want.begin() + 4096);
        auto dev = open(p, QVT_RO);
        ASSERT_TRUE(dev);
        EXPECT_TRUE(read_all(dev.get()) == want);
    }
}

// raw_file keeps the device but no secret, no cache item, no flags, no
// cipher and none of the engine's copy items; a plain path is absolute.
TEST_F(QviOpen, ProjectRawFileHoldsNoSecret)
{
    cwd_guard cwd(tmp.dir());
    struct row {
        const char *text, *want;
    } rows[] = {
        {"qvp://user:pw@host:6688/x.img?key=K1&password=P1&cookie=C1&proxy_url=U1&alg=aes&a=1&flags=rw&wcache=/c",
         "qvp://user@host:6688/x.img?a=1"},
        {"/abs/x.img?wcache=&sector_off=8&fsize=9&sector_size=512&acquiry_soft_ver=v&wcache_read=1&wcache_max_size=1M",
         "/abs/x.img?sector_off=8"},
        {"///lab/img/x.img?wcache=&Password=P2", "///lab/img/x.img"},
    };
    for (const row &x : rows) {
        char buf[URL_MAX_LEN];
        str_safecopy(buf, sizeof(buf), x.text);
        ASSERT_EQ(qvi_proj_raw_file(buf, sizeof(buf)), 0);
        EXPECT_STREQ(buf, x.want);
    }
    char rel[URL_MAX_LEN] = "sub/../rel.img?wcache=memory&b=2";
    ASSERT_EQ(qvi_proj_raw_file(rel, sizeof(rel)), 0);
    EXPECT_EQ(std::string(rel), std::filesystem::current_path().string() + "/rel.img?b=2");

    // Through an open: neither the project file nor a log line holds one.
    const std::string r = raw("raw.bin", MiB);
    log_capture cap;
    {
        auto dev = open("raw.bin?wcache=" + tmp.path("s.cache") + "&alg=aes&key=" + KEY + "&password=Hush99", QVT_RW);
        ASSERT_TRUE(dev);
    }
    const std::string proj = text_of("s.qvi");
    EXPECT_NE(proj.find("raw_file=" + r + "\n"), std::string::npos) << proj;
    EXPECT_EQ(proj.find(KEY), std::string::npos);
    EXPECT_EQ(proj.find("Hush99"), std::string::npos);
    EXPECT_EQ(cap.text().find(KEY), std::string::npos);
    EXPECT_EQ(cap.text().find("Hush99"), std::string::npos);
}

// A project over a ciphered device opens again with the cipher on its own
// URL: its items reach the raw device, the cipher stays on the outer one.
TEST_F(QviOpen, ProjectReopensWithItsQuery)
{
    const std::string r = raw("raw.bin", 2 * MiB);
    const std::string cache = tmp.path("k.cache");
    const std::string ciph = "&alg=aes&key=" + KEY;
    bytes plain = bd_pattern(MiB, 21);
    {
        auto dev = open(r + "?wcache=" + cache + ciph, QVT_RW);
        ASSERT_TRUE(dev);
        bytes b = plain;
        ASSERT_EQ(bd_pwrite(dev.get(), b.data(), MiB, MiB), MiB);
    }
    auto direct = open(r + "?alg=aes&key=" + KEY, QVT_RO);
    ASSERT_TRUE(direct);
    bytes want = read_all(direct.get());
    std::copy(plain.begin(), plain.end(), want.begin() + MiB);
    auto dev = open(tmp.path("k.qvi") + "?alg=aes&key=" + KEY, QVT_RO);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(read_all(dev.get()) == want);
    auto mem = open(r + "?wcache=memory" + ciph, QVT_RO);
    ASSERT_TRUE(mem);
    EXPECT_TRUE(read_all(mem.get(), 65536) == read_all(direct.get(), 65536));
}

TEST_F(QviOpen, ProjectErrors)
{
    const std::string r = raw("raw.bin", MiB);
    struct row {
        const char *name;
        std::string text;
        int code;
        const char *msg;
    } rows[] = {
        {"t.qvi", "[base]\ntype=other\n[cache_wfile]\nraw_file=" + r + "\n", -2, "Unsupported type=[other]"},
        {"n.qvi", "[base]\ntype=cache_wfile\n[cache_wfile]\ncache_file=x.cache\n", -2, "names no raw_file"},
        {"u.qvi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=" + r + "\ncache_file=../../x.cache\n", -2,
         "leaves the folder"},
        {"m.qvi", "", 0, ""},
    };
    for (const row &x : rows) {
        SCOPED_TRACE(x.name);
        if (!x.text.empty()) {
            ASSERT_TRUE(put_text(x.name, x.text));
        }
        log_capture cap;
        std::string msg;
        int code = 0;
        EXPECT_FALSE(open(tmp.path(x.name), QVT_RO, &msg, &code));
        if (x.text.empty()) {
            EXPECT_NE(code, 0);
            EXPECT_TRUE(cap.contains("conf_load [" + tmp.path(x.name) + "] failed")) << cap.text();
        } else {
            EXPECT_EQ(code, x.code) << msg;
            EXPECT_NE(msg.find(x.msg), std::string::npos) << msg;
        }
    }
    // A relative raw_file and cache_file are the project folder's; the
    // project's values take %VAR% references as they stand.
    env_guard var("QVT_NAME", "p");
    std::filesystem::create_directories(tmp.path("sub"));
    ASSERT_TRUE(put_text("sub/p.qvi", std::string("[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=../raw.bin\ncache_file=%QVT_NAME%.cache\n")));
    {
        auto dev = open(tmp.path("sub/p.qvi") + "?flags=rw", QVT_RO);
        ASSERT_TRUE(dev);
        EXPECT_TRUE(read_all(dev.get()) == raw_bytes);
        bytes b(512, 1);
        EXPECT_EQ(bd_pwrite(dev.get(), b.data(), 512, 0), 512);
    }
    EXPECT_GT(tmp.size("sub/p.cache"), 0);
}

// Caches over caches work up to a bound; a project that leads back to
// itself fails cleanly instead of recursing.
TEST_F(QviOpen, ChainsOfCaches)
{
    const std::string r = raw("raw.bin", 2 * MiB);
    bytes a = bd_pattern(512, 1), b = bd_pattern(512, 2);
    {
        auto dev = open(r + "?wcache=" + tmp.path("a.cache"), QVT_RW);
        ASSERT_TRUE(dev);
        ASSERT_EQ(bd_pwrite(dev.get(), a.data(), 512, 0), 512);
    }
    {
        auto dev = open(tmp.path("a.qvi") + "?wcache=" + tmp.path("b.cache"), QVT_RW);
        ASSERT_TRUE(dev);
        ASSERT_EQ(bd_pwrite(dev.get(), b.data(), 512, MiB), 512);
    }
    bytes want = raw_bytes;
    std::copy(a.begin(), a.end(), want.begin());
    std::copy(b.begin(), b.end(), want.begin() + MiB);
    auto dev = open(tmp.path("b.qvi"), QVT_RO);
    ASSERT_TRUE(dev);
    EXPECT_TRUE(read_all(dev.get()) == want);

    ASSERT_TRUE(put_text("loop.qvi", "[base]\ntype=cache_wfile\n[cache_wfile]\nraw_file=loop.qvi\ncache_file=l.cache\n"));
    std::string msg;
    int code = 0;
    EXPECT_FALSE(open(tmp.path("loop.qvi"), QVT_RO, &msg, &code));
    EXPECT_EQ(code, -2);
    EXPECT_NE(msg.find("more than 8 caches"), std::string::npos) << msg;
    EXPECT_NE(msg.find("loop.qvi"), std::string::npos) << msg;
}
