// The front end of the real binary: version, usage errors, unknown list
// words, the console switch and what the command-line log line shows.
// None of these reach a device.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../libdd/args_usage_text.h"
#include "../common/qv_tmpdir.h"
#include "cli_run.h"

TEST(CliFront, VersionAlone)
{
    cli_result r = cli_run({"-v"});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("1.7.7.0\n", r.out);
    EXPECT_EQ("", r.err);
}

// A wrong key is named, in the error colour, before the usage text.
TEST(CliFront, UsageErrorsExit1WithTheText)
{
    const struct {
        std::vector<std::string> args;
        const char *named;
    } cases[] = {
        {{"bs"}, "bs"},
        {{"-v", "bs=1"}, "-v"},
        {{"--", "-v"}, "-v"},
        {{"nosuch=1"}, "nosuch"},
        {{"Bs=1"}, "Bs"},
        {{"if=/dev/null", "of"}, "of"},
        {{"ftp://ann:Pw7@files.example/img"}, "ftp://user:pwd@host/img"},
        {{"cool_down=10"}, nullptr},
        {{"hash_mode=nosuch"}, nullptr},
        {{"diff_mode=blocks"}, nullptr},
    };
    for (auto &c : cases) {
        std::string joined;
        for (auto &a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        cli_result r = cli_run(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        std::string line = c.named ? std::string("\033[01;31merror: invalid arg [") + c.named + "]\n\033[0m" : "";
        EXPECT_EQ(line + args_expected_usage(), r.err);
        EXPECT_EQ(std::string::npos, r.err.find("Pw7"));
    }
}

TEST(CliFront, InvalidListWordExit1)
{
    struct {
        std::vector<std::string> args;
        const char *line;
    } const cases[] = {
        {{"conv=sync,bogus"}, "error: invalid arg [bogus] in [conv]"},
        {{"status="}, "error: invalid arg [] in [status]"},
        {{"if=/dev/null", "iflag=direct,nofile"}, "error: invalid arg [nofile] in [iflag]"},
        {{"oflag=vss"}, "error: invalid arg [vss] in [oflag]"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.line);
        cli_result r = cli_run(c.args);
        EXPECT_EQ(1, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_NE(std::string::npos, r.err.find(c.line)) << r.err;
        EXPECT_EQ(std::string::npos, r.err.find("usage:")) << r.err;
    }
}

TEST(CliFront, ConsoleShowsDebugLinesOnlyWithQvShDbg)
{
    struct {
        const char *value;
        bool shown;
    } const rows[] = {
        {nullptr, false}, {"0", false}, {"abc", false}, {"", false}, {"1x", false},
        {"1", true}, {"2", true}, {"-1", true},
    };
    for (auto &row : rows) {
        SCOPED_TRACE(row.value ? row.value : "(unset)");
        cli_result r = cli_run({"conv=bogus"}, {{"QV_SH_DBG", row.value}});
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(row.shown, r.err.find("ver=[1.7.7.0] date=[2025-11-27]") != std::string::npos) << r.err;
        EXPECT_EQ(row.shown, r.err.find("cmd=[") != std::string::npos) << r.err;
    }
}

TEST(CliFront, CommandLineLogHidesSecrets)
{
    cli_result r = cli_run({"if=qvp://alice:Pw0rd9@srv9.example:6688/d0?key=K3yK3y", "of=/tmp/x?alg=aes&key=0ut5ecret",
                            "proxy_url=http://bob:Hunter22@px.example:3128", "conv=bogus"},
                           {{"QV_SH_DBG", "1"}});
    EXPECT_EQ(1, r.status);
    size_t at = r.err.find("cmd=[");
    ASSERT_NE(std::string::npos, at) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("conv=bogus", at)) << r.err;
    for (const char *secret : {"alice", "Pw0rd9", "K3yK3y", "0ut5ecret", "bob", "Hunter22", "srv9.example"})
        EXPECT_EQ(std::string::npos, r.err.find(secret)) << secret << " in " << r.err;
}

TEST(CliFront, CipherNameWithoutKeyIsASetupError)
{
    char dir[] = "/tmp/qvdd_cli_dir_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string out = std::string(dir) + "/out.img";
    for (const char *key : {(const char *)nullptr, ""}) {
        cli_result r = cli_run({"if=/dev/zero", "of=" + out, "bs=512", "count=1"},
                               {{"QV_CRYPT_NAME", "aes"}, {"QV_CRYPT_KEY", key}});
        EXPECT_EQ(1, r.status);
        EXPECT_NE(std::string::npos, r.err.find("QV_CRYPT_KEY")) << r.err;
        // nothing was opened, so nothing was created
        struct stat st;
        EXPECT_NE(0, stat(out.c_str(), &st));
    }
    rmdir(dir);
}

// New outputs and the folders made for them are never writable by others,
// and a stricter mask of the user's is kept: with 077 nobody else may read
// the image.
TEST(CliFront, OutputModeKeepsTheUsersMask)
{
    qv_tmpdir dir;
    ASSERT_TRUE(dir.put("in", std::string(5000, 'q')));
    const struct {
        mode_t mask, file, folder;
    } rows[] = {{0, 0644, 0755}, {002, 0644, 0755}, {027, 0640, 0750}, {077, 0600, 0700}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.mask);
        std::string out = dir.path("m" + std::to_string(r.mask) + "/sub/out");
        mode_t start = umask(r.mask);
        cli_result res = cli_run({"if=" + dir.path("in"), "of=" + out});
        umask(start);
        EXPECT_EQ(0, res.status) << res.err;
        struct stat st{};
        ASSERT_EQ(0, stat(out.c_str(), &st));
        EXPECT_EQ(r.file, st.st_mode & 0777);
        ASSERT_EQ(0, stat(dir.path("m" + std::to_string(r.mask) + "/sub").c_str(), &st));
        EXPECT_EQ(r.folder, st.st_mode & 0777);
    }
}
