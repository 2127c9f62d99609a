// Helpers of the diff and sync end-to-end tests: fixtures of two files that
// differ in chosen places, the differences as `cmp -l` sees them, and the
// report text with its colour sequences taken out.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "eng_run.h"

namespace difft {

using eng::bytes;

// The text without its ANSI colour sequences.
inline std::string plain(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
            size_t m = s.find('m', i);
            if (m == std::string::npos) break;
            i = m;
            continue;
        }
        out += s[i];
    }
    return out;
}

struct byte_diff {
    uint64_t off;
    unsigned in, out;
};

// The differing bytes of two files as GNU cmp lists them (cmp -l prints
// 1-based decimal offsets and octal values).
inline std::vector<byte_diff> cmp_l(const std::string &a, const std::string &b)
{
    std::vector<byte_diff> v;
    std::string cmd = "cmp -l '" + a + "' '" + b + "' 2>/dev/null";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return v;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        unsigned long long off;
        unsigned x, y;
        if (sscanf(line, "%llu %o %o", &off, &x, &y) == 3) v.push_back({off - 1, x, y});
    }
    pclose(p);
    return v;
}

// Exit status of `cmp -s a b`: 0 equal, 1 different.
inline int cmp_s(const std::string &a, const std::string &b)
{
    std::string cmd = "cmp -s '" + a + "' '" + b + "'";
    int st = system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Offsets of the blocks of bs bytes in which the two byte strings differ,
// over the length of the shorter one.
inline std::vector<uint64_t> differing_blocks(const bytes &a, const bytes &b, uint64_t bs)
{
    std::vector<uint64_t> v;
    size_t n = std::min(a.size(), b.size());
    for (size_t at = 0; at < n; at += bs) {
        size_t len = std::min<size_t>(bs, n - at);
        if (a.compare(at, len, b, at, len) != 0) v.push_back(at);
    }
    return v;
}

inline std::string hex_line(uint64_t off)
{
    char buf[64];
    snprintf(buf, sizeof buf, "0x%" PRIx64 "\n", off);
    return buf;
}

inline std::string byte_line(const byte_diff &d)
{
    char buf[64];
    snprintf(buf, sizeof buf, "0x%" PRIx64 ":\t %02x %02x\n", d.off, d.in, d.out);
    return buf;
}

// "N Show, C (" ... ") difference(s) found, P%": the head up to the size
// text and the tail after it.
inline std::string count_head(int shown, long long count)
{
    return std::to_string(shown) + " Show, " + std::to_string(count) + " (";
}

inline std::string percent_tail(double part, double base)
{
    char buf[64];
    snprintf(buf, sizeof buf, ") difference(s) found, %0.3f%%\n", base > 0 ? part * 100.0 / base : 0.0);
    return buf;
}

// Swaps the bs-byte blocks i and j of data.
inline void swap_blocks(bytes &data, size_t bs, size_t i, size_t j)
{
    std::string t = data.substr(i * bs, bs);
    data.replace(i * bs, bs, data.substr(j * bs, bs));
    data.replace(j * bs, bs, t);
}

}  // namespace difft
