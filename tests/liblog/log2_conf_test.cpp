// Configuring a logger from the keys of its ini section: the key-applying
// step with a table-driven fake reader, and log2_init_imp's load paths
// through the configuration-store hook.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "conf.h"
#include "log2_test_util.h"
#include "log_capture.h"
#include "qv_tmpdir.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

struct fake_conf {
    std::map<std::string, std::string> kv;  // "section.key" -> value
    std::vector<std::string> asked;         // "section.key" in asking order

    static const char *get(void *user, const char *section, const char *key, const char *def)
    {
        fake_conf *c = (fake_conf *)user;
        std::string k = std::string(section) + "." + key;
        c->asked.push_back(k);
        auto it = c->kv.find(k);
        return it == c->kv.end() ? def : it->second.c_str();
    }
};

// Restores the process-wide debug-print switch after a test turns it on.
struct debug_switch {
    int was = log2_debug_get();
    explicit debug_switch(int on) { log2_debug_set(on); }
    ~debug_switch() { log2_debug_set(was); }
};

class Log2Conf : public Log2Fixture {
protected:
    // The log file sink opens its streams through the platform layer.
    static void SetUpTestSuite() { pl_init(); }
    fake_conf conf;
    qv_tmpdir tmp{"log2_conf"};
    void apply(std::map<std::string, std::string> kv, const char *section = "log")
    {
        conf.kv.clear();
        for (auto &[k, v] : kv) conf.kv[std::string(section) + "." + k] = v;
        log2_conf_apply(inst, section, fake_conf::get, &conf);
    }
};

TEST_F(Log2Conf, KeysAskedInOrderWithinSection)
{
    apply({}, "log_x");
    EXPECT_EQ(conf.asked,
              (std::vector<std::string>{"log_x.debug", "log_x.level", "log_x.flags", "log_x.syslog", "log_x.bsvlog",
                                        "log_x.file_dir", "log_x.file_mode", "log_x.file", "log_x.max_num_file",
                                        "log_x.key", "log_x.file_size"}));
    // nothing present: every setting keeps its default
    EXPECT_EQ(level_of(inst), 7);
    EXPECT_EQ(inst->flags.load(), (uint32_t)LOG2_FLAGS_DEFAULT);
    EXPECT_EQ(inst->file.size_cap, 2097152);
    EXPECT_EQ(inst->syslog_on.load(), 0);
}

TEST_F(Log2Conf, SettingsTable)
{
    struct row {
        const char *name;
        std::map<std::string, std::string> kv;
        std::function<void(log2_inst *)> check;
        const char *err;  // expected on stderr ("" none)
    };
    const std::vector<row> rows = {
        {"level sets level only", {{"level", "warn"}},
         [this](log2_inst *i) {
             EXPECT_EQ(level_of(i), 4);
             EXPECT_EQ(i->console_level.load(), 7);
         },
         ""},
        {"bad level keeps level", {{"level", "debug"}}, [this](log2_inst *i) { EXPECT_EQ(level_of(i), 7); },
         "error: invalid level [debug]\n"},
        {"empty value skipped", {{"level", ""}, {"flags", ""}},
         [this](log2_inst *i) {
             EXPECT_EQ(level_of(i), 7);
             EXPECT_EQ(i->flags.load(), 0x27u);
         },
         ""},
        {"flags replace the word", {{"flags", "tid|func"}}, [](log2_inst *i) { EXPECT_EQ(i->flags.load(), 0x25u); },
         ""},
        {"file_size 4k", {{"file_size", "4k"}}, [](log2_inst *i) { EXPECT_EQ(i->file.size_cap, 4096); }, ""},
        {"file_size 2048 is enough", {{"file_size", "2048"}},
         [](log2_inst *i) { EXPECT_EQ(i->file.size_cap, 2048); }, ""},
        {"file_mode a", {{"file_mode", "a"}}, [](log2_inst *i) { EXPECT_STREQ(i->file.mode, "a"); }, ""},
        {"file_mode bad", {{"file_mode", "rw"}}, [](log2_inst *i) { EXPECT_STREQ(i->file.mode, "w"); }, ""},
        {"file switches on even when open fails", {{"file", "/dev/null/q.log"}},
         [](log2_inst *i) { EXPECT_EQ(i->file_on.load(), 1); }, ""},
        {"syslog switches on", {{"syslog", "udp://127.0.0.1:5514"}},
         [](log2_inst *i) { EXPECT_EQ(i->syslog_on.load(), 1); }, ""},
        {"file_dir stored and made", {{"file_dir", tmp.path("logs/a")}},
         [this](log2_inst *i) {
             EXPECT_EQ(std::string(i->file.dir), tmp.path("logs/a"));
             EXPECT_TRUE(std::filesystem::is_directory(tmp.path("logs/a")));
         },
         ""},
        {"key stored", {{"key", "abc123"}}, [](log2_inst *i) { EXPECT_STREQ(i->file.key, "abc123"); }, ""},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        log2_exit(inst);
        inst = log2_new();
        CaptureStderr();
        apply(r.kv);
        EXPECT_EQ(GetCapturedStderr(), r.err);
        r.check(inst);
    }
}

TEST_F(Log2Conf, SmallFileSizeWarnsOnProcessWideLogger)
{
    for (const char *v : {"1k", "2047"}) {
        SCOPED_TRACE(v);
        log_capture cap;
        apply({{"file_size", v}});
        std::string want =
            std::string("log2_ioctl log.file_size=") + (v[0] == '1' ? "1024" : "2047") + " (must>=2048 error)\n";
        EXPECT_TRUE(cap.contains(want)) << cap.text();
        EXPECT_EQ(inst->file.size_cap, 2097152);
    }
}

TEST_F(Log2Conf, DebugKey)
{
    debug_switch off(0);
    apply({{"debug", "yes"}});
    EXPECT_EQ(log2_debug_get(), 0);
    apply({{"debug", "1"}});
    EXPECT_EQ(log2_debug_get(), 1);
}

TEST_F(Log2Conf, DebugPrintsShowValuesButNeverTheKeyOrMode)
{
    debug_switch on(1);
    CaptureStderr();
    apply({{"level", "info"},
           {"file_mode", "x"},
           {"key", "topsecret"},
           {"max_num_file", "3"},
           {"file_size", "8k"},
           {"syslog", "udp://user:pw@host:514/?key=hidden"}});
    std::string err = GetCapturedStderr();
    EXPECT_NE(err.find("log.level=info\n"), std::string::npos) << err;
    EXPECT_NE(err.find("log.max_num_file=3\n"), std::string::npos);
    EXPECT_NE(err.find("log2_ioctl log.file_size=8192\n"), std::string::npos);
    EXPECT_NE(err.find("mode x err\n"), std::string::npos);
    EXPECT_EQ(err.find("log.file_mode"), std::string::npos);
    EXPECT_EQ(err.find("log.key"), std::string::npos);
    EXPECT_EQ(err.find("topsecret"), std::string::npos);
    // URLs appear only in their display form
    EXPECT_NE(err.find("log.syslog="), std::string::npos);
    EXPECT_EQ(err.find("hidden"), std::string::npos);
    EXPECT_EQ(err.find(":pw@"), std::string::npos);
}

TEST_F(Log2Conf, DirAndModeAppliedBeforeFile)
{
    // The open sees the directory and mode set by the keys before it.
    static std::string seen_dir, seen_mode, want_dir;
    seen_dir.clear();
    seen_mode.clear();
    want_dir = tmp.path("qvlogs");
    struct spy {
        static const char *get(void *user, const char *section, const char *key, const char *def)
        {
            log2_inst *i = (log2_inst *)user;
            if (std::string(key) == "file") {
                seen_dir = i->file.dir;
                seen_mode = i->file.mode;
                return "q.log";
            }
            if (std::string(key) == "file_dir") return want_dir.c_str();
            if (std::string(key) == "file_mode") return "a";
            (void)section;
            return def;
        }
    };
    log2_conf_apply(inst, "log", spy::get, inst);
    EXPECT_EQ(seen_dir, want_dir);
    EXPECT_EQ(seen_mode, "a");
    EXPECT_EQ(inst->file_on.load(), 1);
    // the relative name was opened in that directory
    EXPECT_STREQ(inst->file.cur_name, (want_dir + "/q.log").c_str());
    EXPECT_TRUE(tmp.exists("qvlogs/q.log"));
}

// ---- log2_init_imp ------------------------------------------------------------------
struct fake_store {
    static std::map<std::string, std::string> kv;
    static int loads, frees;
    static std::string last_text;
    static conf_handle *load(const char *) { return loads++, (conf_handle *)&kv; }
    static conf_handle *load_str(const char *text, int type)
    {
        last_text = text;
        return type == 0 ? (loads++, (conf_handle *)&kv) : nullptr;
    }
    static const char *get_str(conf_handle *, const char *section, const char *key, const char *def)
    {
        auto it = kv.find(std::string(section) + "." + key);
        return it == kv.end() ? def : it->second.c_str();
    }
    static int free(conf_handle *) { return frees++, 0; }
};
std::map<std::string, std::string> fake_store::kv;
int fake_store::loads, fake_store::frees;
std::string fake_store::last_text;
const log2_conf_ops fake_ops = {fake_store::load, fake_store::load_str, fake_store::get_str, fake_store::free};

// Ends an instance handed out by log2_init_imp unless it is the
// process-wide one.
void drop(log2_inst *i)
{
    if (i && i != log2_get_inst(NULL)) log2_exit(i);
}

// Swaps the store hook for the length of a test.
struct loader_swap {
    const log2_conf_ops *was = log2_conf_loader;
    explicit loader_swap(const log2_conf_ops *ops) { log2_conf_loader = ops; }
    ~loader_swap() { log2_conf_loader = was; }
};

TEST(Log2Init, WithoutStoreLoadFailsAndInstanceIsReturned)
{
    debug_switch off(0);
    loader_swap none(nullptr);
    setenv("QV_LOG_DBG", "1", 1);
    CaptureStderr();
    log2_inst *a = log2_init("/nonexistent/qvdd.ini", NULL);
    log2_inst *b = log2_init_imp("ini_str", "[log]\nkey=secret\n", NULL);
    log2_inst *c = log2_init_imp("xml", "x", NULL);
    log2_inst *d = log2_init_imp("ini_file", NULL, NULL);
    std::string err = GetCapturedStderr();
    unsetenv("QV_LOG_DBG");
    for (log2_inst *i : {a, b, c, d}) EXPECT_NE(i, nullptr);
    EXPECT_NE(err.find("conf=[/nonexistent/qvdd.ini]\n"), std::string::npos) << err;
    EXPECT_NE(err.find("conf_load [/nonexistent/qvdd.ini] failed\n"), std::string::npos);
    EXPECT_NE(err.find("conf_load_str ["), std::string::npos);
    EXPECT_NE(err.find("type [xml] error\n"), std::string::npos);
    EXPECT_NE(err.find("conf=[(null)]\n"), std::string::npos);
    // configuration text may hold the key: it is never shown
    EXPECT_EQ(err.find("secret"), std::string::npos);
    for (log2_inst *i : {a, b, c, d}) drop(i);
}

TEST(Log2Init, LoadsThroughStoreHook)
{
    fake_store::kv = {{"log_disk.level", "err"}, {"log_disk.flags", "func"}, {"log.level", "verb"}};
    fake_store::loads = fake_store::frees = 0;
    log2_inst *i;
    {
        loader_swap fake(&fake_ops);
        i = log2_init_imp("ini_str", "[log_disk]\nlevel=err\n", "disk");
    }
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(fake_store::last_text, "[log_disk]\nlevel=err\n");
    EXPECT_EQ(fake_store::loads, 1);
    EXPECT_EQ(fake_store::frees, 1);
    int32_t level = 0;
    log2_ioctl(i, LOG2_IOCTL_GET_LEVEL, &level, sizeof level);
    EXPECT_EQ(level, 3);
    EXPECT_EQ(i->flags.load(), 0x24u);
    drop(i);
}

TEST(Log2InitDeath, FirstCallConfiguresProcessWideLaterOnesAreSeparate)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            log2_inst *first = log2_init("/nonexistent/qvdd.ini", NULL);
            log2_inst *second = log2_init("/nonexistent/qvdd.ini", NULL);
            int ok = first == log2_get_inst(NULL) && second && second != first;
            log2_exit(second);
            std::exit(ok ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}


// ---- log2_init over the configuration store ----------------------------------------------
// A private directory for ini files; the process-wide logger is marked
// configured first, so every log2_init below makes a separate instance and
// the other tests keep the process-wide settings.
class Log2InitIni : public ::testing::Test {
protected:
    static void SetUpTestSuite() { pl_init(); }
    std::string dir;
    void SetUp() override
    {
        drop(log2_init(NULL, NULL));
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/log2_ini_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string write(const std::string &name, const std::string &bytes)
    {
        std::string p = dir + "/" + name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    static int level_of(log2_inst *i)
    {
        int32_t v = -100;
        log2_ioctl(i, LOG2_IOCTL_GET_LEVEL, &v, sizeof v);
        return v;
    }
};

TEST_F(Log2InitIni, HookPointsAtTheStoreFromTheStart)
{
    ASSERT_NE(log2_conf_loader, nullptr);
    EXPECT_EQ(log2_conf_loader->load, &conf_load);
    EXPECT_EQ(log2_conf_loader->load_str, &conf_load_str);
    EXPECT_EQ(log2_conf_loader->get_str, &conf_get_str);
    EXPECT_EQ(log2_conf_loader->free, &conf_free);
}

TEST_F(Log2InitIni, ConfiguresFromAnIniFile)
{
    debug_switch off(0);
    std::string p = write("qvdd.ini",
                          "; written by hand\n"
                          "[log]\n"
                          "level = warn ; only warnings and worse\n"
                          "flags = tid|func\n"
                          "file = " + dir + "/qv_test.log\n"
                          "file_size = 4k\n"
                          "key = \"k3y;s3cret\"\n"
                          "debug = 1\n"
                          "[log_other]\n"
                          "level = err\n");
    CaptureStderr();
    log2_inst *i = log2_init(p.c_str(), NULL);
    std::string err = GetCapturedStderr();
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(level_of(i), 4);
    EXPECT_EQ(i->console_level.load(), 7);
    EXPECT_EQ(i->flags.load(), 0x25u);
    EXPECT_EQ(i->file_on.load(), 1);
    EXPECT_EQ(i->file.size_cap, 4096);
    EXPECT_STREQ(i->file.key, "k3y;s3cret");
    // the file name reached the file sink, which opened it
    EXPECT_NE(err.find("log.file=" + dir + "/qv_test.log\n"), std::string::npos) << err;
    EXPECT_STREQ(i->file.cur_name, (dir + "/qv_test.log").c_str());
    EXPECT_TRUE(std::filesystem::exists(dir + "/qv_test.log"));
    EXPECT_NE(err.find("log2_ioctl log.file_size=4096\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    drop(i);
}

TEST_F(Log2InitIni, NamedSectionTextAndWindowsFile)
{
    log2_inst *a = log2_init_imp("ini_str", "[log]\nlevel=verb\n[log_disk]\nlevel=err\nflags=func\n", "disk");
    EXPECT_EQ(level_of(a), 3);
    EXPECT_EQ(a->flags.load(), 0x24u);
    drop(a);

    // byte-order mark and CRLF line ends, as some editors write them
    std::string p = write("win.ini", "\xEF\xBB\xBF[log]\r\nlevel = info\r\nflags = time_ms\r\n");
    log2_inst *b = log2_init(p.c_str(), NULL);
    EXPECT_EQ(level_of(b), 6);
    EXPECT_EQ(b->flags.load(), 0x60u);
    drop(b);
}

TEST_F(Log2InitIni, FilesThatDoNotLoadLeaveTheDefaults)
{
    debug_switch on(1);
    struct row {
        const char *name;
        std::string bytes;
    };
    const row rows[] = {
        {"qvdd.txt", "[log]\nlevel=err\n"},                                     // no driver takes it
        {"qvdd.dat", "[log]\nlevel=err\n"},                                     // no decoder installed
        {"long.ini", "[log]\nlevel=err\nkey=" + std::string(1500, 'z') + "\n"}, // line too long
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string p = write(r.name, r.bytes);
        CaptureStderr();
        log2_inst *i = log2_init(p.c_str(), NULL);
        std::string err = GetCapturedStderr();
        EXPECT_EQ(level_of(i), 7);
        EXPECT_EQ(i->flags.load(), (uint32_t)LOG2_FLAGS_DEFAULT);
        EXPECT_NE(err.find("conf_load [" + p + "] failed\n"), std::string::npos) << err;
        EXPECT_EQ(err.find("zzzz"), std::string::npos);
        drop(i);
    }
}

} // namespace
