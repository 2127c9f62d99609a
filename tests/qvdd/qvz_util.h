// Shared parts of the compressed image tests of the real binary: a
// scratch folder with sparse inputs, and checks of images by the
// independent oracle and by cmp and sha256sum.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "cmd_output.h"
#include "eng_run.h"
#include "qvz_test_util.h"

namespace qvzt {

using namespace eng;

constexpr int64_t MiB = 1 << 20;

// Zeros with random 1 MiB pieces at known offsets (cut at the end).
inline bool sparse_input(const std::string &path, int64_t size, uint32_t seed)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ftruncate(fd, size) == 0;
    for (int64_t at : {int64_t{0}, 37 * MiB + 123, 128 * MiB - 5, 200 * MiB + 7, 299 * MiB, size - MiB / 2}) {
        if (at < 0 || at >= size) continue;
        bytes piece = random_bytes(static_cast<size_t>(std::min(MiB, size - at)), seed + static_cast<uint32_t>(at));
        ok = ok && pwrite(fd, piece.data(), piece.size(), at) == static_cast<ssize_t>(piece.size());
    }
    return close(fd) == 0 && ok;
}

// Data that packs to about a third: random runs, zeros and text.
inline bytes mixed(size_t n, uint32_t seed)
{
    bytes s;
    for (uint32_t i = 0; s.size() < n; i++) {
        s += random_bytes(40000, seed + i);
        s += bytes(30000, '\0');
        for (int k = 0; k < 600; k++) s += "qvdd block " + std::to_string(k) + "\n";
    }
    s.resize(n);
    return s;
}

inline std::string q(const std::string &s)
{
    return qvz_quote(s);
}

inline bool same_bytes(const std::string &a, const std::string &b)
{
    return cmd_output("cmp " + q(a) + " " + q(b) + " && echo same") == "same\n";
}

inline std::string sha256_of(const std::string &p)
{
    std::string out = cmd_output("sha256sum < " + q(p));
    return out.substr(0, 64);
}

// Runs the test's children on the first processor only while it lives (a
// spawned process takes the spawning thread's processors).
class one_cpu {
public:
    one_cpu()
    {
        sched_getaffinity(0, sizeof saved_, &saved_);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int i = 0; i < CPU_SETSIZE; i++) {
            if (CPU_ISSET(i, &saved_)) {
                CPU_SET(i, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof one, &one);
    }
    ~one_cpu() { sched_setaffinity(0, sizeof saved_, &saved_); }
    one_cpu(const one_cpu &) = delete;
    one_cpu &operator=(const one_cpu &) = delete;

private:
    cpu_set_t saved_;
};

class image_test : public scratch {
protected:
    // The oracle's summary of a valid image; the test fails otherwise.
    std::string check(const std::string &img)
    {
        auto r = qvz_oracle({"check", img});
        EXPECT_EQ(r.status, 0) << img << ": " << r.err;
        return r.out;
    }
    // The oracle decodes the image to the bytes of raw (cmp).
    void decodes_to(const std::string &img, const std::string &raw)
    {
        const std::string out = img + ".decoded";
        auto r = qvz_oracle({"decode", img, out});
        ASSERT_EQ(r.status, 0) << img << ": " << r.err;
        EXPECT_TRUE(same_bytes(out, raw)) << img << " decodes to other bytes than " << raw;
        unlink(out.c_str());
    }
    // qvdd reads the image back to the bytes of raw.
    void reads_back(const std::string &img, const std::string &raw, const std::vector<std::string> &extra = {})
    {
        const std::string out = img + ".read";
        std::vector<std::string> a{"if=" + img, "of=" + out};
        a.insert(a.end(), extra.begin(), extra.end());
        run_result r = qvdd(a);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(same_bytes(out, raw)) << img << " reads back as other bytes than " << raw;
        unlink(out.c_str());
    }
};

}  // namespace qvzt
