// The log sinks of a real run: a copy of qvdd in a folder of its own,
// configured by the "qvdd.ini" beside it (the file is found next to the
// executable itself, so a link would not do), writes its log where the
// section "log" says.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bsv_oracle.h"
#include "cli_run.h"
#include "need_tool.h"
#include "qv_tmpdir.h"

namespace {

std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// A folder with a copy of qvdd, its ini file and a small input.
class LogSinkRun : public ::testing::Test {
protected:
    qv_tmpdir tmp{"qvdd_logsink"};
    std::string bin;

    void SetUp() override
    {
        ASSERT_TRUE(tmp.ok());
        bin = tmp.path("qvdd");
        std::error_code ec;
        std::filesystem::copy_file(QVDD_BIN, bin, ec);
        ASSERT_FALSE(ec) << ec.message();
        chmod(bin.c_str(), 0755);
        ASSERT_TRUE(tmp.put("in.bin", std::string(300000, 'i')));
    }
    void ini(const std::string &body) { ASSERT_TRUE(tmp.put("qvdd.ini", "[log]\n" + body)); }
    cli_result copy(std::map<std::string, const char *> env = {})
    {
        return cli_run_bin(bin, {"if=" + tmp.path("in.bin"), "of=" + tmp.path("out.bin")}, std::move(env));
    }
};

TEST_F(LogSinkRun, TextLogUnderTheExecutableWithTheNewestKept)
{
    ini("file=qvdd_${proc_start_time}.log\nfile_dir=logs\nmax_num_file=5\nfile_size=4M\n");
    // six logs of earlier runs; with this run's the five that sort last stay
    ASSERT_EQ(mkdir(tmp.path("logs").c_str(), 0755), 0);
    for (int d = 1; d <= 6; d++) ASSERT_TRUE(tmp.put("logs/qvdd_2000010" + std::to_string(d) + "120000.log", "old\n"));
    ASSERT_TRUE(tmp.put("logs/notes.txt", "kept\n"));
    cli_result r = copy();
    ASSERT_EQ(r.status, 0) << r.err;

    std::set<std::string> names;
    std::string fresh;
    for (auto &e : std::filesystem::directory_iterator(tmp.path("logs"))) {
        std::string n = e.path().filename().string();
        names.insert(n);
        if (std::regex_match(n, std::regex("qvdd_2[0-9]{13}\\.log")) && n.compare(0, 9, "qvdd_2000") != 0) fresh = n;
    }
    ASSERT_FALSE(fresh.empty()) << "no log of this run";
    EXPECT_EQ(names, (std::set<std::string>{"qvdd_20000103120000.log", "qvdd_20000104120000.log",
                                            "qvdd_20000105120000.log", "qvdd_20000106120000.log", fresh,
                                            "notes.txt"}));
    std::vector<std::string> lines = split_lines(tmp.get("logs/" + fresh));
    ASSERT_GT(lines.size(), 5u);
    const std::regex line_re(
        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} (CRIT |ERROR|WARN |NOTI |INFO |DEBUG|VERB ) "
        "[0-9]+ --- \\[[^\\]]+\\] [a-z0-9_]+ .*");
    bool engine = false, front = false;
    for (const std::string &l : lines) {
        EXPECT_TRUE(std::regex_match(l, line_re)) << l;
        engine = engine || std::regex_search(l, std::regex("\\[dd_work_[0-9a-f]{4}_[0-9]+\\] dd_a dd_work"));
        front = front || l.find("tag main(): cmd=[") != std::string::npos;
    }
    EXPECT_TRUE(engine) << tmp.get("logs/" + fresh);
    EXPECT_TRUE(front);
}

TEST_F(LogSinkRun, PcapLogHoldsTheRunsRecords)
{
    QV_NEED_TOOL("capinfos", "tshark");
    QV_NEED_TOOL("tshark", "tshark");
    QV_NEED_BSV_ORACLE();
    ini("file=/" + tmp.dir().substr(1) + "/run.pcap\n");
    cli_result r = copy();
    ASSERT_EQ(r.status, 0) << r.err;
    std::string info = cmd_output("capinfos " + tmp.path("run.pcap"));
    EXPECT_NE(info.find("USER 0"), std::string::npos) << info;
    auto recs = bsv_decode("pcap " + tmp.path("run.pcap"));
    ASSERT_GT(recs.size(), 5u);
    bool cmd = false, bsv_only = false;
    for (auto &f : recs) {
        cmd = cmd || f["msg"].rfind("cmd=[", 0) == 0;
        // the engine's telemetry-only line is recorded too
        bsv_only = bsv_only || (f["tag"] == "dd_a" && f["msg"].rfind("in=[", 0) == 0);
    }
    EXPECT_TRUE(cmd);
    EXPECT_TRUE(bsv_only);
    // no text line reached it
    EXPECT_EQ(tmp.get("run.pcap").find(" --- ["), std::string::npos);
}

} // namespace
