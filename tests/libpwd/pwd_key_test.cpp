// The challenge login's key against coreutils' sha1sum, the prefix setting
// and the key's room.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "login_oracle.h"
#include "libpwd.h"
#include "need_tool.h"

namespace {

struct prefix_env {
    explicit prefix_env(const char *v)
    {
        if (v) setenv("QV_LOGIN_KEY_PREFIX", v, 1);
        else unsetenv("QV_LOGIN_KEY_PREFIX");
    }
    ~prefix_env() { unsetenv("QV_LOGIN_KEY_PREFIX"); }
};

}  // namespace

TEST(PwdKey, AgreesWithSha1sum)
{
    QV_NEED_TOOL("sha1sum", "coreutils");
    prefix_env env(nullptr);
    struct row {
        const char *user, *pwd, *cert;
    } rows[] = {
        {"bob", "s3cret", "qvsd-test-server-cert"},
        {"", "", ""},
        {"alice", "", "c"},
        {"u", "p w", ""},
    };
    for (const row &r : rows) {
        char key[LIBPWD_KEY_SIZE];
        ASSERT_EQ(libpwd_build_key(r.user, r.pwd, r.cert, key, sizeof key), 0);
        EXPECT_EQ(std::string(key), login_key_of(std::string(QV_LOGIN_KEY_PREFIX_DEFAULT) + r.user + r.pwd + r.cert))
            << r.user;
        EXPECT_EQ(std::string(key).find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    char key[LIBPWD_KEY_SIZE];
    ASSERT_EQ(libpwd_build_key(nullptr, nullptr, nullptr, key, sizeof key), 0);
    EXPECT_EQ(std::string(key), login_key_of(QV_LOGIN_KEY_PREFIX_DEFAULT));
}

TEST(PwdKey, PrefixOverriddenAtRunTime)
{
    QV_NEED_TOOL("sha1sum", "coreutils");
    {
        prefix_env env("Zq4!w");
        EXPECT_STREQ(libpwd_key_prefix(), "Zq4!w");
        char key[LIBPWD_KEY_SIZE];
        ASSERT_EQ(libpwd_build_key("bob", "pw", "c", key, sizeof key), 0);
        EXPECT_EQ(std::string(key), login_key_of("Zq4!wbobpwc"));
    }
    // An empty setting is no setting.
    prefix_env empty("");
    EXPECT_STREQ(libpwd_key_prefix(), QV_LOGIN_KEY_PREFIX_DEFAULT);
    EXPECT_EQ(strlen(QV_LOGIN_KEY_PREFIX_DEFAULT), 5u);
}

TEST(PwdKeyDeathTest, RoomBelowTheKeyIsABrokenInvariant)
{
    char small[LIBPWD_KEY_SIZE - 1];
    EXPECT_EXIT(libpwd_build_key("u", "p", "c", small, sizeof small), ::testing::ExitedWithCode(254),
                "ret != FALSE");
}
