// The progress line of the real binary on slow or endless copies: every
// rewrite starts with a carriage return; a copy of known size shows bytes,
// size text, rate, time left and the percentage of steps done, an endless
// one only bytes and rate, and a damaged-sector re-read the offset of the
// chunk it is at. The summary starts on a line of its own.
#include <signal.h>

#include <algorithm>

#include "eng_run.h"

using namespace eng;

namespace {

class EngProgress : public scratch {};

// The progress lines of a stderr text: the pieces after each '\r', without
// the blanks that cover a longer previous line and without what follows a
// newline (the summary).
std::vector<std::string> progress_lines(const std::string &err)
{
    std::vector<std::string> v;
    size_t at = err.find('\r');
    while (at != std::string::npos) {
        size_t next = err.find('\r', at + 1);
        std::string s = err.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
        size_t nl = s.find('\n');
        if (nl != std::string::npos) s.resize(nl);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        v.push_back(s);
        at = next;
    }
    return v;
}

// Waits until stderr holds n progress rewrites (n carriage returns).
bool wait_rewrites(job &j, size_t n)
{
    for (int i = 0; i < 6000; i++) {
        std::string e = j.err_text();
        if (static_cast<size_t>(std::count(e.begin(), e.end(), '\r')) >= n) return true;
        if (!j.alive()) return false;
        usleep(10000);
    }
    return false;
}

// "N bytes (S), REST": N, S and REST; false for any other form.
bool split_head(const std::string &l, int64_t *n, std::string *size, std::string *rest)
{
    size_t sp = l.find(" bytes (");
    if (sp == 0 || sp == std::string::npos || l.find_first_not_of("0123456789") != sp) return false;
    size_t close = l.find("), ", sp);
    if (close == std::string::npos) return false;
    *n = std::stoll(l.substr(0, sp));
    *size = l.substr(sp + 8, close - sp - 8);
    *rest = l.substr(close + 3);
    return true;
}

// A rate text: a number, an optional unit letter, "B/S".
bool is_rate(const std::string &s)
{
    if (s.size() < 4 || s.compare(s.size() - 3, 3, "B/S") != 0) return false;
    std::string num = s.substr(0, s.size() - 3);
    if (!num.empty() && std::string("KMGTP").find(num.back()) != std::string::npos) num.pop_back();
    return !num.empty() && num.find_first_not_of("0123456789.") == std::string::npos;
}

bool all_digits(const std::string &s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST_F(EngProgress, KnownSizeShowsThePercentageOfSteps)
{
    std::string in = path("in"), out = path("out");
    bytes data = random_bytes(300000, 5);
    ASSERT_TRUE(write_file(in, data));
    run_opts o;
    o.faultinj = true;
    o.env = {{"QV_FI_PATH", in}, {"QV_FI_DELAY_US", "30000"}};
    run_result r = qvdd({"if=" + in, "of=" + out, "bs=4096"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(out) == data);
    std::vector<std::string> lines = progress_lines(r.err);
    ASSERT_FALSE(lines.empty()) << "a copy of more than a second shows its progress";
    const int64_t steps = (300000 + 4095) / 4096;
    for (const std::string &l : lines) {
        SCOPED_TRACE(l);
        int64_t n;
        std::string size, rest;
        ASSERT_TRUE(split_head(l, &n, &size, &rest));
        ASSERT_EQ(n % 4096, 0);
        char sz[32];
        snprintf(sz, sizeof sz, "%.1fK", static_cast<double>(n) / 1024);
        EXPECT_EQ(size, sz);
        // RATE, TIME LEFT, PERCENT%
        size_t c1 = rest.find(", "), c2 = rest.rfind(", ");
        ASSERT_TRUE(c1 != std::string::npos && c2 > c1);
        EXPECT_TRUE(is_rate(rest.substr(0, c1)));
        std::string left = rest.substr(c1 + 2, c2 - c1 - 2);
        EXPECT_NE(left.find(" second"), std::string::npos);
        std::string pct = rest.substr(c2 + 2);
        ASSERT_EQ(pct.back(), '%');
        pct.pop_back();
        ASSERT_TRUE(all_digits(pct));
        EXPECT_EQ(std::stoll(pct), n / 4096 * 100 / steps);
    }
    // The last rewrite is ended by a newline before the summary.
    size_t last = r.err.rfind('\r');
    size_t nl = r.err.find('\n', last);
    ASSERT_NE(nl, std::string::npos);
    EXPECT_EQ(r.err.compare(nl + 1, 14, "73+1 records i"), 0) << r.err.substr(nl);
}

TEST_F(EngProgress, EndlessInputShowsBytesAndRate)
{
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN, {"if=/dev/zero", "of=/dev/null", "bs=64k"}));
    ASSERT_TRUE(wait_rewrites(j, 2)) << j.err_text();
    kill(j.pid, SIGINT);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 8) << j.err_text();
    std::string err = j.err_text();
    std::vector<std::string> lines = progress_lines(err);
    ASSERT_GE(lines.size(), 2u);
    // every complete rewrite (the last may have been cut by the stop's newline)
    for (size_t i = 0; i + 1 < lines.size(); i++) {
        SCOPED_TRACE(lines[i]);
        int64_t n;
        std::string size, rest;
        ASSERT_TRUE(split_head(lines[i], &n, &size, &rest));
        EXPECT_EQ(n % 65536, 0);
        EXPECT_TRUE(is_rate(rest));
    }
    EXPECT_NE(err.find("records out\n"), std::string::npos) << "a stopped job prints its summary";
}

TEST_F(EngProgress, RereadShowsTheBadSectorOffset)
{
    std::string in = path("in"), out = path("out");
    ASSERT_TRUE(write_file(in, random_bytes(300000, 6)));
    run_opts o;
    o.faultinj = true;
    o.env = {{"QV_FI_PATH", in}, {"QV_FI_DELAY_US", "20000"}, {"QV_FI_RANGES", "5000-300000"}};
    job j;
    ASSERT_TRUE(start(j, QVDD_BIN,
                      {"if=" + in, "of=" + out, "bs=262144", "conv=bad_read", "bad_skip_sectors=1"}, o));
    ASSERT_TRUE(wait_rewrites(j, 2)) << j.err_text();
    kill(j.pid, SIGTERM);
    ASSERT_TRUE(j.wait());
    EXPECT_EQ(j.status, 8) << j.err_text();
    std::vector<std::string> lines = progress_lines(j.err_text());
    ASSERT_GE(lines.size(), 2u);
    const std::string head = "0 bytes (0), bad_sector_offset=";
    ASSERT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    ASSERT_TRUE(all_digits(lines[0].substr(head.size()))) << lines[0];
    int64_t off = std::stoll(lines[0].substr(head.size()));
    EXPECT_EQ(off % 512, 0);
    EXPECT_GT(off, 0);
    EXPECT_LT(off, 262144);
}

}  // namespace
