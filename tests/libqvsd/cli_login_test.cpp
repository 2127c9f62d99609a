// The login through qvsd_cli_connect, checked in the server's request log:
// the probe, the legacy password form against openssl, the challenge
// login's key against sha1sum, refusals with the server's text.
#include "cli_test_util.h"
#include "login_oracle.h"
#include "need_tool.h"

namespace {

const char *const prefix = QV_LOGIN_KEY_PREFIX_DEFAULT;

}  // namespace

// An open server answers the probe with errno 0: no user or password is
// ever sent, only the probe's ":" and the empty password.
TEST(CliLogin, OpenServerGetsNoCredentials)
{
    srv_fixture f({"--login", "open"});
    cli_conn c(qvp_url(*f.srv, "/", "bob:s3cret@"));
    ASSERT_TRUE(c.cli) << c.msg();
    auto lines = f.log_lines();
    auto logins = lines_of_cmd(lines, QVSD_CMD_LOGIN);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(log_field(logins[0], "user"), ":");
    EXPECT_EQ(log_field(logins[0], "passwd"), "");
    EXPECT_EQ(count_cmd(lines, QVSD_CMD_CHALLENGE1), 0u);
    EXPECT_EQ(f.log_text().find("s3cret"), std::string::npos);
}

// Protocol byte 1: the legacy login with the "{SHA}" form, which openssl
// computes the same; the empty password goes as the empty text.
TEST(CliLogin, LegacyForm)
{
    QV_NEED_TOOL("openssl", "openssl");
    struct row {
        const char *pwd;
        std::string sent;
    } rows[] = {
        {"secret", "{SHA}5en6G6MezRroT3XKqkdPOmY/BfQ="},
        {"Pw-0rd.9", login_sha_form("Pw-0rd.9")},
        {"", ""},
    };
    EXPECT_EQ(rows[0].sent, login_sha_form("secret"));
    for (const row &r : rows) {
        SCOPED_TRACE(r.pwd);
        srv_fixture f({"--login", "legacy", "--user", "bob", "--pwd", r.pwd});
        std::string auth = std::string("bob") + (*r.pwd ? std::string(":") + r.pwd : "") + "@";
        cli_conn c(qvp_url(*f.srv, "/", auth));
        ASSERT_TRUE(c.cli) << c.msg();
        EXPECT_EQ(c.cli->srv_proto, 1);
        EXPECT_EQ(c.cli->os_type, 2);
        auto logins = lines_of_cmd(f.log_lines(), QVSD_CMD_LOGIN);
        ASSERT_EQ(logins.size(), 2u);
        EXPECT_EQ(log_field(logins[1], "user"), "bob");
        EXPECT_EQ(log_field(logins[1], "passwd"), r.sent);
        if (!r.sent.empty()) {
            EXPECT_EQ(r.sent.size(), 33u);
        }
    }
    char small[10];
    EXPECT_EQ(cli_passwd_sha("secret", small, sizeof small), -1);
    EXPECT_STREQ(small, "");
}

// Any other protocol byte: commands 90 and 91, the key being the SHA-1 of
// prefix, user, password and cert as sha1sum writes it. A cert longer than
// 256 characters counts as the empty cert (the server, using the long one,
// then refuses the key).
TEST(CliLogin, ChallengeKey)
{
    QV_NEED_TOOL("sha1sum", "coreutils");
    struct row {
        std::vector<std::string> args;
        std::string cert;  // as the key is built
        bool admitted;
    } rows[] = {
        {{"--cert", "c3rt-Text"}, "c3rt-Text", true},
        {{"--cert-len", "256"}, "", true},
        {{"--cert-len", "300"}, "", false},
        {{"--proto", "7"}, "qvsd-test-server-cert", true},
    };
    std::string cert256;
    for (int i = 0; i < 256; i++) cert256 += (char)('a' + i % 26);
    rows[1].cert = cert256;
    for (const row &r : rows) {
        SCOPED_TRACE(r.args[0] + " " + r.args[1]);
        std::vector<std::string> args = {"--login", "challenge", "--user", "bob", "--pwd", "s3cret"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        srv_fixture f(args);
        cli_conn c(qvp_url(*f.srv, "/", "bob:s3cret@"));
        EXPECT_EQ(c.cli != nullptr, r.admitted) << c.msg();
        auto lines = f.log_lines();
        auto step1 = lines_of_cmd(lines, QVSD_CMD_CHALLENGE1);
        auto step2 = lines_of_cmd(lines, QVSD_CMD_CHALLENGE2);
        ASSERT_EQ(step1.size(), 1u);
        ASSERT_EQ(step2.size(), 1u);
        EXPECT_EQ(log_field(step1[0], "user"), "bob");
        EXPECT_EQ(log_field(step1[0], "ver"), "1");
        EXPECT_EQ(log_field(step2[0], "lkey"), login_key_of(std::string(prefix) + "bob" + "s3cret" + r.cert));
        EXPECT_EQ(count_cmd(lines, QVSD_CMD_LOGIN), 1u);
        if (!r.admitted) {
            EXPECT_EQ(c.msg(), "wrong login key");
        }
    }
}

// The prefix is a setting: QV_LOGIN_KEY_PREFIX overrides the build's, and
// a server built with another one refuses the key.
TEST(CliLogin, PrefixSetting)
{
    srv_fixture f({"--login", "challenge", "--user", "bob", "--pwd", "pw", "--key-prefix", "Xy9#q"});
    {
        cli_conn c(qvp_url(*f.srv, "/", "bob:pw@"));
        EXPECT_FALSE(c.cli);
        EXPECT_EQ(c.msg(), "wrong login key");
    }
    setenv("QV_LOGIN_KEY_PREFIX", "Xy9#q", 1);
    cli_conn d(qvp_url(*f.srv, "/", "bob:pw@"));
    unsetenv("QV_LOGIN_KEY_PREFIX");
    EXPECT_TRUE(d.cli) << d.msg();
}

// A refusal ends the connect with the server's errno and text; a probe
// refused with an errno other than 0 or 1 sends no credentials at all.
TEST(CliLogin, RefusalsKeepTheServersText)
{
    {
        srv_fixture f({"--login", "legacy", "--user", "bob", "--pwd", "right"});
        cli_conn c(qvp_url(*f.srv, "/", "bob:wrong@"));
        EXPECT_FALSE(c.cli);
        EXPECT_EQ(c.err.code, -38);
        EXPECT_EQ(c.msg(), "wrong user or password");
    }
    {
        srv_fixture f({"--login", "legacy", "--user", "bob", "--pwd", "right", "--fault",
                       "cmd=1,nth=1,action=errno:-98:go away"});
        cli_conn c(qvp_url(*f.srv, "/", "bob:right@"));
        EXPECT_FALSE(c.cli);
        EXPECT_EQ(c.err.code, -98);
        EXPECT_EQ(c.msg(), "go away");
        auto lines = f.log_lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(log_field(lines[0], "user"), ":");
        EXPECT_EQ(f.log_text().find("right"), std::string::npos);
    }
}
