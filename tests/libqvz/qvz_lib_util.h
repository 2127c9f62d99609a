// Helpers of the image library's tests: a scratch folder, data, an image
// written through the library block by block, and whole-image checks by
// the independent oracle.
#pragma once

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "qv_tmpdir.h"
#include "qvz.h"
#include "qvz_test_util.h"

using bytes = std::string;

inline bytes qvz_random(size_t n, uint32_t seed)
{
    std::mt19937 g(seed);
    bytes s(n, '\0');
    for (auto &c : s) c = static_cast<char>(g());
    return s;
}

// Data that packs well but not to nothing: numbered lines.
inline bytes qvz_lines(size_t n, uint32_t seed = 1)
{
    bytes s;
    char line[64];
    for (uint32_t i = 0; s.size() < n; i++) {
        snprintf(line, sizeof line, "line %u of seed %u\n", i, seed);
        s += line;
    }
    s.resize(n);
    return s;
}

struct qvz_close_guard {
    void operator()(qvz_image *img) const { qvz_close(img); }
};
using qvz_ptr = std::unique_ptr<qvz_image, qvz_close_guard>;

constexpr uint32_t QVZ_RW = OS_FILE_RDWR | OS_FILE_CREATE;
constexpr uint32_t QVZ_RW_APPEND = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND;

class qvz_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.ok()); }

    std::string path(const std::string &name) const { return tmp.path(name); }

    qvz_ptr open(const std::string &name, uint32_t flags)
    {
        err = pl_err{};
        return qvz_ptr(qvz_open(path(name).c_str(), flags, &err));
    }

    // Writes data into a new image, block_len bytes a call; finishes it
    // when asked. 0, or the failing call's status code.
    int write_image(const std::string &name, const bytes &data, int64_t block_len, bool finish = true)
    {
        qvz_ptr img = open(name, QVZ_RW | OS_FILE_TRUNC);
        if (!img) return err.code;
        if (qvz_set_block_len(img.get(), block_len) != 0) return -1;
        for (size_t off = 0; off < data.size(); off += static_cast<size_t>(block_len)) {
            int64_t n = std::min<int64_t>(block_len, static_cast<int64_t>(data.size() - off));
            if (qvz_pwrite(img.get(), -1, data.data() + off, n) != n) return err.code ? err.code : -1;
        }
        if (finish && qvz_woff_cache_write_to_file(img.get()) != 0) return err.code ? err.code : -1;
        return qvz_close(img.release()) == 0 ? 0 : -1;
    }

    // The whole data of an image read through the library in one call.
    bytes read_all(const std::string &name, int *code = nullptr)
    {
        qvz_ptr img = open(name, OS_FILE_RDONLY);
        if (code) *code = img ? 0 : err.code;
        if (!img) return "<open failed: " + std::string(pl_err_msg(&err)) + ">";
        bytes out(static_cast<size_t>(qvz_size(img.get())), '\0');
        int64_t n = qvz_pread(img.get(), 0, out.data(), static_cast<int64_t>(out.size()));
        if (n != static_cast<int64_t>(out.size())) {
            if (code) *code = err.code;
            return "<read " + std::to_string(n) + ": " + std::string(pl_err_msg(&err)) + ">";
        }
        return out;
    }

    // The oracle's summary of a valid image (the test fails otherwise).
    std::string oracle_check(const std::string &name)
    {
        auto r = qvz_oracle({"check", path(name)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    qv_tmpdir tmp{"qv_qvz"};
    pl_err err{};
};
