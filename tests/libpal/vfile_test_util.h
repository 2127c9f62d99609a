// Helpers of the virtual-stream tests: a scratch folder, whole-file reads
// and writes through the system (the independent side of every check), and
// a recording backend whose writes can be cut short or made to fail.
#pragma once

#include "qv_tmpdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

#include "pal.h"

namespace vft {

// Starts the stream layer without the platform start (which would install
// process-wide handlers in the test process).
inline void ready()
{
    ASSERT_EQ(qvfile_init(), 0);
}

struct scratch {
    qv_tmpdir tmp{"qv_vfile"};
    const std::string &dir = tmp.dir();
    std::string path(const char *name) const { return tmp.path(name); }
};

inline std::string slurp(const std::string &path)
{
    std::string out;
    FILE *fp = fopen(path.c_str(), "rb");
    if (!fp) return "<missing>";
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, fp)) > 0) out.append(buf, n);
    fclose(fp);
    return out;
}

inline void spit(const std::string &path, const std::string &data)
{
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(fp, nullptr);
    ASSERT_EQ(fwrite(data.data(), 1, data.size(), fp), data.size());
    fclose(fp);
}

// Every line qvgets answers with a buffer of n bytes, until NULL.
inline std::vector<std::string> all_lines(VFILE *f, int n = 1 << 20)
{
    std::vector<std::string> lines;
    std::vector<char> buf((size_t)n);
    while (qvgets(buf.data(), n, f)) lines.emplace_back(buf.data());
    return lines;
}

// A backend over a string that records each write call. max_write cuts
// every write to that many bytes; fail_at makes the write call with that
// index (0-based) fail.
struct rec {
    std::mutex mu;
    std::string data;
    std::vector<size_t> writes;  // length asked for by each call
    size_t max_write = 0;
    int fail_at = -1;
    int64_t pos = 0;
};

inline int64_t rec_write(void *h, const void *buf, size_t len)
{
    auto *r = static_cast<rec *>(h);
    std::lock_guard<std::mutex> g(r->mu);
    int idx = (int)r->writes.size();
    r->writes.push_back(len);
    if (idx == r->fail_at) {
        errno = EIO;
        return -1;
    }
    size_t n = r->max_write && len > r->max_write ? r->max_write : len;
    r->data.append(static_cast<const char *>(buf), n);
    r->pos += (int64_t)n;
    return (int64_t)n;
}

inline int64_t rec_seek(void *h, int64_t off, int whence)
{
    auto *r = static_cast<rec *>(h);
    std::lock_guard<std::mutex> g(r->mu);
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? r->pos : (int64_t)r->data.size();
    if (base + off < 0) return -1;
    r->pos = base + off;
    return r->pos;
}

inline int rec_close(void *) { return 0; }

inline const vfile_ops k_rec_ops = {
    .mount = nullptr, .release = nullptr, .open = nullptr, .close = rec_close,
    .size = nullptr, .seek = rec_seek, .read = nullptr,
    .write = rec_write, .flush = nullptr, .user = nullptr,
};

constexpr int REC_ID = 7;

// A write stream over r (not owned by the stream).
inline VFILE *rec_open(rec *r, const char *mode = "wb")
{
    qvfile_set_drv(REC_ID, &k_rec_ops);
    return qvfile_attach(r, REC_ID, 0, mode);
}

}  // namespace vft
