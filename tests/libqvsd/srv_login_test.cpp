// The server's login modes: open, legacy ("{SHA}" + Base64 of the
// password's SHA-1, checked against openssl) and challenge (the login key
// checked against sha1sum), the protocol byte of each mode, and commands
// refused before a login.
#include <gtest/gtest.h>

#include "login_oracle.h"
#include "need_tool.h"
#include "srv_test_util.h"

namespace {

int info(srv_client &c)
{
    return c.call(QVSD_CMD_INFO, [](blobmsg_buf *b) { blobmsg_add_string(b, "param", ""); });
}

int challenge1(srv_client &c, const std::string &user)
{
    return c.call(QVSD_CMD_CHALLENGE1, [&](blobmsg_buf *b) {
        blobmsg_add_string(b, "user", user.c_str());
        blobmsg_add_u32(b, "ver", 1);
    });
}

int challenge2(srv_client &c, const std::string &lkey)
{
    return c.call(QVSD_CMD_CHALLENGE2, [&](blobmsg_buf *b) { blobmsg_add_string(b, "lkey", lkey.c_str()); });
}

TEST(SrvLogin, Open)
{
    srv_fixture f({"--login", "open"});
    srv_client c(*f.srv);
    ASSERT_EQ(c.login(), QVSD_OK);
    EXPECT_EQ(c.cli.srv_proto, 2);
    EXPECT_EQ(c.u32(2), 2);  // os_type
    EXPECT_EQ(info(c), QVSD_OK);
    // Any other user is admitted too.
    srv_client d(*f.srv);
    EXPECT_EQ(d.login("someone", "x"), QVSD_OK);
}

TEST(SrvLogin, Legacy)
{
    QV_NEED_TOOL("openssl", "openssl");
    QV_NEED_TOOL("base64", "coreutils");
    const struct {
        const char *pwd;      // the server's
        std::string sent;     // what the client sends
        int status;
    } cases[] = {
        {"secret", login_sha_form("secret"), QVSD_OK},
        {"secret", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ=", QVSD_OK},
        {"secret", "secret", QVSD_SRV_ERR},
        {"secret", login_sha_form("Secret"), QVSD_SRV_ERR},
        {"", "", QVSD_OK},  // the empty password is the empty text
        {"", login_sha_form(""), QVSD_SRV_ERR},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(std::string(k.pwd) + " / " + k.sent);
        srv_fixture f({"--login", "legacy", "--user", "u", "--pwd", k.pwd});
        srv_client c(*f.srv);
        ASSERT_EQ(c.login(), QVSD_SRV_ERR);
        EXPECT_EQ(c.eno(), 1);  // credentials required
        EXPECT_EQ(c.cli.srv_proto, 1);
        EXPECT_EQ(info(c), QVSD_SRV_ERR);  // nothing before the login
        EXPECT_EQ(c.eno(), -38);
        EXPECT_EQ(c.login("u", k.sent), k.status);
        EXPECT_EQ(info(c), k.status);
        // Another user with the right password is refused.
        srv_client d(*f.srv);
        EXPECT_EQ(d.login("v", k.sent), QVSD_SRV_ERR);
    }
}

TEST(SrvLogin, Challenge)
{
    QV_NEED_TOOL("sha1sum", "coreutils");
    const struct {
        std::vector<std::string> args;
        std::string prefix;
        std::string cert;
    } cases[] = {
        {{}, QV_LOGIN_KEY_PREFIX_DEFAULT, "qvsd-test-server-cert"},
        {{"--cert", "abc123"}, QV_LOGIN_KEY_PREFIX_DEFAULT, "abc123"},
        {{"--cert-len", "30", "--key-prefix", "zZ9_x"}, "zZ9_x", "abcdefghijklmnopqrstuvwxyzabcd"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.cert);
        std::vector<std::string> args = {"--login", "challenge", "--user", "u", "--pwd", "p"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        srv_fixture f(args);
        srv_client c(*f.srv);
        ASSERT_EQ(c.login(), QVSD_SRV_ERR);
        EXPECT_EQ(c.eno(), 1);
        EXPECT_EQ(c.cli.srv_proto, 2);
        // The legacy form is not this server's.
        EXPECT_EQ(c.login("u", "p"), QVSD_SRV_ERR);
        ASSERT_EQ(challenge1(c, "u"), QVSD_OK);
        EXPECT_EQ(c.str(3), k.cert);
        EXPECT_EQ(challenge2(c, login_key_of(k.prefix + "u" + "p" + k.cert + "x")), QVSD_SRV_ERR);
        EXPECT_EQ(c.eno(), -38);
        EXPECT_EQ(info(c), QVSD_SRV_ERR);
        EXPECT_EQ(challenge2(c, login_key_of(k.prefix + "u" + "p" + k.cert)), QVSD_OK);
        EXPECT_EQ(info(c), QVSD_OK);
        // Step 1 for another user never admits, whatever the key.
        srv_client d(*f.srv);
        ASSERT_EQ(challenge1(d, "v"), QVSD_OK);
        EXPECT_EQ(challenge2(d, login_key_of(k.prefix + "u" + "p" + k.cert)), QVSD_SRV_ERR);
    }
}

TEST(SrvLogin, ProtocolByteKnob)
{
    for (const char *mode : {"open", "legacy", "challenge"}) {
        SCOPED_TRACE(mode);
        srv_fixture f({"--login", mode, "--proto", "7"});
        srv_client c(*f.srv);
        c.login();
        EXPECT_EQ(c.cli.srv_proto, 7);
    }
}

}  // namespace
