// Test helpers for compressed block images: the independent Python
// oracle (tests/common/qvz_oracle.py, run with Debian's python3 and
// python3-lz4), a reader of the numbers in its JSON summary, and plain
// byte patches of image files for damaged fixtures.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "need_tool.h"

#ifndef QVZ_ORACLE
#error "QVZ_ORACLE names the oracle script"
#endif

// The oracle's tools: Debian's interpreter with the lz4 module.
#define QVZ_NEED_ORACLE() QV_NEED_PY("lz4.block", "python3-lz4")

struct qvz_oracle_run {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string qvz_quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs "qvz_oracle.py ARGS..." and collects its output and status.
inline qvz_oracle_run qvz_oracle(const std::vector<std::string> &args)
{
    std::string cmd = "/usr/bin/python3 " + qvz_quote(QVZ_ORACLE);
    for (const std::string &a : args) cmd += " " + qvz_quote(a);
    char errf[] = "/tmp/qvz_oracle_err_XXXXXX";
    int fd = mkstemp(errf);
    if (fd >= 0) close(fd);
    cmd += " 2>" + qvz_quote(errf);
    qvz_oracle_run r;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    FILE *e = fopen(errf, "r");
    if (e) {
        for (size_t n; (n = fread(buf, 1, sizeof buf, e)) > 0;) r.err.append(buf, n);
        fclose(e);
    }
    unlink(errf);
    return r;
}

// The value of "key" in the oracle's JSON: a number, or INT64_MIN for
// null and for a key that is not there.
inline int64_t qvz_json_num(const std::string &json, const std::string &key)
{
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return INT64_MIN;
    at += key.size() + 4;
    if (json.compare(at, 4, "null") == 0) return INT64_MIN;
    if (json.compare(at, 4, "true") == 0) return 1;
    if (json.compare(at, 5, "false") == 0) return 0;
    return strtoll(json.c_str() + at, nullptr, 10);
}

// The list of numbers under "key"; empty for null, an empty list or none.
inline std::vector<int64_t> qvz_json_list(const std::string &json, const std::string &key)
{
    std::vector<int64_t> v;
    size_t at = json.find("\"" + key + "\": [");
    if (at == std::string::npos) return v;
    at += key.size() + 5;
    while (at < json.size() && json[at] != ']') {
        char *end = nullptr;
        v.push_back(strtoll(json.c_str() + at, &end, 10));
        at = static_cast<size_t>(end - json.c_str());
        while (at < json.size() && (json[at] == ',' || json[at] == ' ')) at++;
    }
    return v;
}

// Byte patches at an offset of a file, in either byte order.
inline bool qvz_patch(const std::string &path, int64_t off, const void *data, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool ok = pwrite(fd, data, n, off) == static_cast<ssize_t>(n);
    return close(fd) == 0 && ok;
}

inline bool qvz_put(const std::string &path, int64_t off, uint64_t v, int width, int endian = 0)
{
    uint8_t b[8];
    for (int i = 0; i < width; i++) b[endian ? width - 1 - i : i] = static_cast<uint8_t>(v >> (8 * i));
    return qvz_patch(path, off, b, static_cast<size_t>(width));
}

inline uint64_t qvz_get(const std::string &path, int64_t off, int width, int endian = 0)
{
    uint8_t b[8] = {};
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return UINT64_MAX;
    ssize_t n = pread(fd, b, static_cast<size_t>(width), off);
    close(fd);
    if (n != width) return UINT64_MAX;
    uint64_t v = 0;
    for (int i = 0; i < width; i++) v |= static_cast<uint64_t>(b[endian ? width - 1 - i : i]) << (8 * i);
    return v;
}
