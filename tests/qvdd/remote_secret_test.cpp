// Secrets of remote devices never reach standard output, standard error or
// the log file, even with the console at debug level and the log at
// "verb": the user name, the password and its "{SHA}" form, the login key
// and its prefix, and the key of a device cipher.
#include <sys/stat.h>

#include <filesystem>

#include "remote_util.h"

using namespace remt;

namespace {

std::string trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '-')) s.pop_back();
    return s;
}

// Everything in the folder's files, one text.
std::string all_files(const std::string &dir)
{
    std::string all;
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file()) all += read_file(e.path().string());
    return all;
}

}  // namespace

class RemoteSecret : public remote_test {};

TEST_F(RemoteSecret, NeverShown)
{
    QV_NEED_TOOL("sha1sum", "coreutils");
    QV_NEED_TOOL("openssl", "openssl");
    // A copy of qvdd with its own log configuration.
    const std::string bin = path("bin/qvdd");
    std::filesystem::create_directories(path("bin"));
    std::filesystem::copy_file(QVDD_BIN, bin);
    chmod(bin.c_str(), 0755);
    ASSERT_TRUE(write_file(path("bin/qvdd.ini"), "[log]\nlevel=verb\nfile=run.log\nfile_dir=logs\n"));

    const std::string user = "usr7Kq2", pwd = "pWd4Zx9Lm", prefix = "Jw5@r";
    const std::string key = "9f8e7d6c5b4a39281706f5e4d3c2b1a0" "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    const std::string lkey =
        trim(cmd_output("printf %s '" + prefix + user + pwd + "qvsd-test-server-cert' | sha1sum"));
    const std::string sha =
        trim(cmd_output("printf %s '" + pwd + "' | openssl dgst -sha1 -binary | base64"));
    const run_opts o{.env = {{"QV_SH_DBG", "1"}, {"QV_LOGIN_KEY_PREFIX", prefix}}};
    const bytes data = random_bytes(512 * 1000, 1);
    ASSERT_TRUE(write_file(path("in"), data));

    std::string seen;
    start_server({"--login", "challenge", "--user", user, "--pwd", pwd, "--key-prefix", prefix});
    const std::string auth = user + ":" + pwd + "@";
    const std::string cipher = "?alg=aes&key=" + key;
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"if=" + path("in"), "of=" + url("/enc", cipher, auth), "bs=64k"},
             {"if=" + url("/enc", cipher, auth), "of=" + path("back"), "bs=64k"},
             {"if=" + url("/enc", cipher, auth), "of=" + url("/enc2", "", auth)},
             {"if=" + url("/none", "", user + ":wrong@"), "of=" + path("x")},
         }) {
        run_result r = run(bin, args, o);
        seen += r.out + r.err;
    }
    EXPECT_TRUE(read_file(path("back")) == data);
    EXPECT_FALSE(read_file(in_root("enc")) == data);
    start_server({"--login", "legacy", "--user", user, "--pwd", pwd});
    run_result r = run(bin, {"if=" + url("/enc", "", auth), "of=" + path("legacy")}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    seen += r.out + r.err;
    const std::string logs = all_files(path("bin/logs"));
    ASSERT_NE(logs.find("pack=[lz4]"), std::string::npos) << "the log holds no verb lines";
    ASSERT_NE(seen.find("net_measure_rtt_bs="), std::string::npos) << "the console holds no debug lines";
    for (const std::string &secret : {user, pwd, std::string("{SHA}") + sha, sha, lkey, prefix, key}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(seen.find(secret), std::string::npos);
        EXPECT_EQ(logs.find(secret), std::string::npos);
    }
}
