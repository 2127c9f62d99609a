// Standard streams that are closed, or cannot take what is printed to them,
// when the binary starts.
#include <gtest/gtest.h>

#include <algorithm>

#include "../common/qv_tmpdir.h"
#include "cli_run.h"

namespace {

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xff);
    return s;
}

// The offset of the first byte where a and b differ, -1 when they are the
// same (so a failure names a place instead of printing whole images).
long long first_diff(const std::string &a, const std::string &b)
{
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; i++)
        if (a[i] != b[i]) return static_cast<long long>(i);
    return a.size() == b.size() ? -1 : static_cast<long long>(n);
}

}  // namespace

// A closed descriptor must not go to the first file the job opens: the
// lines printed to standard error would be written into the output, and a
// closed standard input would read the output itself.
TEST(CliStdio, ClosedStreamNeverStandsForADevice)
{
    qv_tmpdir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    const std::string data = pattern(3000, 1), old = pattern(4096, 2);
    ASSERT_TRUE(dir.put("in", data));

    // Standard error closed, the input on standard input: the output is the
    // first file opened. Its first block must stay as it was.
    ASSERT_TRUE(dir.put("out", old));
    cli_result r = cli_run({"of=" + out, "bs=512", "seek=1", "conv=notrunc"}, {}, {in.c_str(), "", nullptr});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(-1, first_diff(old.substr(0, 512) + data + old.substr(512 + data.size()), dir.get("out")));

    // Standard input closed: reading it fails and the output keeps its bytes.
    ASSERT_TRUE(dir.put("out", old));
    r = cli_run({"of=" + out, "conv=notrunc"}, {}, {nullptr, "", ""});
    EXPECT_EQ(3, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("read [/dev/stdin] offset=0")) << r.err;
    EXPECT_EQ(-1, first_diff(old, dir.get("out")));
}

// What a job prints on standard output is its answer: when it cannot be
// written the run fails, whatever the job's own result.
TEST(CliStdio, AnswerThatCannotBeWrittenFailsTheRun)
{
    qv_tmpdir dir;
    const std::string in = dir.path("in"), out = dir.path("out");
    ASSERT_TRUE(dir.put("in", pattern(70000, 3)));
    const std::vector<std::string> jobs[] = {
        {"if=" + in, "hash_mode=md5,sha256"},
        {"if=" + in, "of=" + out, "status=md5"},
        {"-v"},
    };
    struct {
        const char *out;
        int status;
    } const sinks[] = {{nullptr, 1}, {"/dev/full", 1}, {"/dev/null", 0}};
    for (const auto &job : jobs) {
        for (const auto &s : sinks) {
            SCOPED_TRACE(job[job.size() - 1] + " > " + (s.out ? s.out : "closed"));
            cli_result r = cli_run(job, {}, {"/dev/null", s.out, ""});
            EXPECT_EQ(s.status, r.status) << r.err;
            EXPECT_EQ(s.status != 0, r.err.find("write [/dev/stdout] error: ") != std::string::npos) << r.err;
        }
    }
    // the copy itself was made in every row
    EXPECT_EQ(-1, first_diff(dir.get("in"), dir.get("out")));
}
