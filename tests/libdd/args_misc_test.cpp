// Exit statuses, the cipher environment check and the display form of
// arguments that reaches the logs.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "dd_args.h"
#include "log_capture.h"

TEST(ArgsExit, StatusTable)
{
    struct {
        int result;
        int status;
    } const rows[] = {
        {0, 0}, {-1, 1}, {-2, 2}, {-3, 3}, {-4, 4}, {-5, 5}, {-6, 6}, {-7, 7}, {-8, 8},
        // outside the engine's codes: a failure, never success
        {-9, 1}, {1, 1}, {8, 1}, {-253, 1}, {INT_MIN, 1}, {INT_MAX, 1},
    };
    for (auto &r : rows) EXPECT_EQ(r.status, dd_exit_status(r.result)) << r.result;
    EXPECT_EQ(253, DD_EXIT_SIGNAL);
    EXPECT_EQ(254, DD_EXIT_CRASH);
}

namespace {
// Sets or clears the two cipher variables for one test and puts back what
// was there.
class crypt_env {
public:
    crypt_env() { save("QV_CRYPT_NAME", name_); save("QV_CRYPT_KEY", key_); }
    ~crypt_env() { put("QV_CRYPT_NAME", name_); put("QV_CRYPT_KEY", key_); }
    void set(const char *name, const char *key)
    {
        name ? setenv("QV_CRYPT_NAME", name, 1) : unsetenv("QV_CRYPT_NAME");
        key ? setenv("QV_CRYPT_KEY", key, 1) : unsetenv("QV_CRYPT_KEY");
    }

private:
    struct saved {
        bool had = false;
        std::string v;
    } name_, key_;
    static void save(const char *n, saved &s)
    {
        const char *v = getenv(n);
        s.had = v != nullptr;
        if (v) s.v = v;
    }
    static void put(const char *n, const saved &s) { s.had ? setenv(n, s.v.c_str(), 1) : unsetenv(n); }
};
}  // namespace

TEST(ArgsCryptEnv, NameWithoutKeyIsASetupError)
{
    crypt_env env;
    log_capture cap;
    const char *key = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    struct {
        const char *name;
        const char *key;
        int ret;
    } const rows[] = {
        {nullptr, nullptr, 0}, {"aes", key, 0}, {nullptr, key, 0}, {"aes", nullptr, 1}, {"aes", "", 1},
    };
    for (auto &r : rows) {
        env.set(r.name, r.key);
        cap.clear();
        EXPECT_EQ(r.ret, dd_args_check_crypt_env()) << (r.name ? r.name : "-") << " " << (r.key ? "key" : "-");
        if (r.ret != 0) {
            EXPECT_TRUE(cap.contains("QV_CRYPT_KEY")) << cap.text();
        } else {
            EXPECT_EQ(0u, cap.count());
        }
    }
    // the key text never shows, whatever happens
    env.set("aes", key);
    dd_args_check_crypt_env();
    EXPECT_FALSE(cap.contains(key));
}

TEST(ArgsDisplay, SecretsAreHidden)
{
    char out[URL_MAX_LEN];
    struct {
        const char *arg;
        const char *secrets[3];
    } const rows[] = {
        {"if=qvp://alice:Pw0rd9@srv9.example:6688/disk0?key=K3yK3y&x=1", {"alice", "Pw0rd9", "K3yK3y"}},
        {"of=/tmp/out.img?alg=aes&key=Se3cr3tKey", {"Se3cr3tKey", nullptr, nullptr}},
        {"proxy_url=http://bob:Hunter22@px.example:3128", {"bob", "Hunter22", nullptr}},
        {"qvp://carol:Zz9Zz9@srv9.example/x", {"carol", "Zz9Zz9", nullptr}},
        {"if=https://h.example/f?password=Pa55w0rd&cookie=C00k1e", {"Pa55w0rd", "C00k1e", nullptr}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.arg);
        std::string shown = dd_arg_display(r.arg, out);
        for (const char *s : r.secrets) {
            if (s == nullptr) continue;
            EXPECT_EQ(std::string::npos, shown.find(s)) << shown;
        }
        // the key stays readable
        const char *eq = strchr(r.arg, '=');
        if (eq && strncmp(r.arg, "qvp", 3) != 0) {
            EXPECT_EQ(std::string(r.arg, eq + 1), shown.substr(0, eq + 1 - r.arg));
        }
    }
}

TEST(ArgsDisplay, PlainArgumentsUnchanged)
{
    char out[URL_MAX_LEN];
    for (const char *a : {"bs=1M", "conv=sync,fsync", "if=/dev/sda", "cool_down=10-5", "-v", "--", "of=",
                          "bad_fill_str=BAD SECTOR", "hash_mode=md5,sha256"})
        EXPECT_STREQ(a, dd_arg_display(a, out));
}

TEST(ArgsDisplay, CommandLine)
{
    char a0[] = "./qvdd", a1[] = "if=qvp://alice:Pw0rd9@srv9.example:6688/d?key=K3yK3y", a2[] = "bs=1M",
         a3[] = "of=/tmp/my file";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    char line[APP_CMDLINE_SIZE];
    ASSERT_EQ(0, dd_cmdline_display(4, argv, line, sizeof line));
    std::string s = line;
    EXPECT_EQ(0u, s.find("./qvdd if=qvp://")) << s;
    EXPECT_NE(std::string::npos, s.find(" bs=1M ")) << s;
    EXPECT_NE(std::string::npos, s.find("of=/tmp/my file")) << s;
    for (const char *secret : {"alice", "Pw0rd9", "K3yK3y", "srv9.example"})
        EXPECT_EQ(std::string::npos, s.find(secret)) << s;

    // too long for the buffer: empty, never cut in the middle of a secret
    char small[16];
    EXPECT_EQ(-1, dd_cmdline_display(4, argv, small, sizeof small));
    EXPECT_STREQ("", small);
}
