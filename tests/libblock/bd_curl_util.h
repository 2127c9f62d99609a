// The URL driver's suites: a clean environment (no proxy, no trust store
// of the machine), the block layer started, the logger at dbg for the
// driver's lines, and reads compared with the served bytes.
#pragma once

#include <string>

#include "bd_test_util.h"
#include "log2.h"
#include "log_capture.h"
#include "url_servers.h"

struct curl_dbg_level {
    curl_dbg_level()
    {
        log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old, sizeof old);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_DBG), 0);
    }
    ~curl_dbg_level() { log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(old), 0); }
    int old = LOG2_DBG;
};

class bd_curl_test : public bd_test {
protected:
    void SetUp() override
    {
        url_test_clean_env();
        bd_test::SetUp();
    }
    void TearDown() override { url_test_clean_env(); }

    // Text files of the test's folder.
    std::string txt(const std::string &name) const { return nginx_server::slurp(tmp.path(name)); }
    bool put_txt(const std::string &name, const std::string &text) const
    {
        return test_pki::put(tmp.path(name), text);
    }

    // The bytes [off, off + len) read through the device; "<-1: msg>" on failure.
    static std::string rd(bd_dev *d, int64_t off, int64_t len)
    {
        std::string b((size_t)len, '\xEE');
        int64_t n = bd_pread(d, b.data(), len, off);
        if (n < 0) return "<-1: " + std::string(bd_get_errstr(d)) + ">";
        b.resize((size_t)n);
        return b;
    }
    // Sequential reads from off up to end, their lengths taken in turn from
    // lens; what they read, or "<-1: msg>" at the first failure.
    static std::string walk(bd_dev *d, int64_t off, int64_t end, const std::vector<int64_t> &lens)
    {
        std::string all;
        for (size_t i = 0; off < end; i++) {
            std::string b = rd(d, off, std::min(lens[i % lens.size()], end - off));
            if (b.rfind("<-1: ", 0) == 0) return b;
            if (b.empty()) break;
            all += b;
            off += (int64_t)b.size();
        }
        return all;
    }
    static std::string slice(const std::string &s, int64_t off, int64_t len)
    {
        if (off >= (int64_t)s.size()) return "";
        return s.substr((size_t)off, (size_t)len);
    }
    // Equal byte strings; a difference is told by its place, not by
    // printing megabytes.
    static testing::AssertionResult same(const std::string &got, const std::string &want)
    {
        if (got == want) return testing::AssertionSuccess();
        if (got.rfind("<-1: ", 0) == 0) return testing::AssertionFailure() << got;
        size_t i = 0;
        while (i < got.size() && i < want.size() && got[i] == want[i]) i++;
        return testing::AssertionFailure() << "got " << got.size() << " bytes, want " << want.size()
                                           << ", first difference at " << i;
    }
    static size_t count_of(const std::string &s, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
        return n;
    }
};

// The reads every ranged-read check makes on a resource of size bytes: the
// start, short and long reads at odd offsets, the last byte, a read that
// runs past the end, and reads at and beyond the end.
struct curl_read_case {
    int64_t off, len;
};
inline std::vector<curl_read_case> curl_read_cases(int64_t size)
{
    return {{0, 4096}, {1, 1}, {999, 2001}, {size / 2 + 3, 65537}, {size - 1, 1}, {size - 100, 4096},
            {size, 10}, {size + 5, 1}};
}
