// Helpers of the VMDK writer suites: images in a scratch folder written
// through the writer or the block layer's driver "vmdk2", the independent
// Python reader of the layout, and header edits for hostile files.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "../libblock/bd_test_util.h"
#include "log_capture.h"
#include "need_tool.h"
#include "vmdk.h"
#include "vmdk_py.h"

constexpr int64_t GRAIN = 65536;
constexpr uint32_t VT_NEW = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC | BD_OPEN_PROBE;
constexpr uint32_t VT_RESUME = OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_APPEND | BD_OPEN_PROBE;

#define VT_NEED_PY() QV_NEED(qv_have_tool("/usr/bin/python3"), "Debian's Python (/usr/bin/python3)", "python3")

inline void vt_put_le(bytes &b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t vt_get_le(const bytes &b, size_t at, int n)
{
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v |= static_cast<uint64_t>(b[at + i]) << (8 * i);
    return v;
}

// Data of n bytes: the pattern, with the grains listed zeroed.
inline bytes vt_data(size_t n, std::initializer_list<size_t> zero_grains = {}, uint32_t seed = 1)
{
    bytes b = bd_pattern(n, seed);
    for (size_t g : zero_grains)
        if (g * GRAIN < n) memset(b.data() + g * GRAIN, 0, std::min<size_t>(GRAIN, n - g * GRAIN));
    return b;
}

struct writer_close {
    void operator()(vmdk_writer *w) const { vmdk_writer_close(w); }
};
using writer_ptr = std::unique_ptr<vmdk_writer, writer_close>;

class vmdk_test : public bd_test {
protected:
    std::string url(const std::string &name, int64_t fsize, const std::string &more = "") const
    {
        return tmp.path(name) + "?fsize=" + std::to_string(fsize) + more;
    }
    // The writer itself, on its own parcel.
    writer_ptr open_writer(const std::string &name, int64_t fsize, uint32_t flags, const std::string &more = "",
                           int32_t threads = 0)
    {
        err = pl_err{};
        return writer_ptr(vmdk_open2(url(name, fsize, more).c_str(), flags, &err, threads));
    }
    // Writes data[from, to) in calls of chunk bytes; false at the first
    // call that does not take all it is given.
    static bool write_range(vmdk_writer *w, const bytes &data, int64_t from, int64_t to, int64_t chunk)
    {
        for (int64_t at = from; at < to; at += chunk) {
            int32_t n = static_cast<int32_t>(std::min(chunk, to - at));
            if (vmdk_pwrite(w, data.data() + at, n, at) != n) return false;
        }
        return true;
    }
    // A whole image written through the writer and closed; 0 or the close's answer.
    int make_image(const std::string &name, const bytes &data, const std::string &more = "", int64_t chunk = 1 << 20,
                   int32_t threads = 0)
    {
        writer_ptr w = open_writer(name, static_cast<int64_t>(data.size()), OS_FILE_RDWR | OS_FILE_CREATE | OS_FILE_TRUNC,
                                   more, threads);
        EXPECT_TRUE(w) << pl_err_msg(&err);
        if (!w) return -1;
        EXPECT_TRUE(write_range(w.get(), data, 0, static_cast<int64_t>(data.size()), chunk)) << pl_err_msg(&err);
        return vmdk_writer_close(w.release());
    }
    vmdk_py_info py(const std::string &name, const std::string &cmd = "info", const std::string &out = "")
    {
        return vmdk_py_read(tmp.dir(), tmp.path(name), cmd, out.empty() ? "" : tmp.path(out));
    }
    // The virtual disk the image's grains make, by the Python reader.
    bytes disk_of(const std::string &name)
    {
        vmdk_py_info i = py(name, "disk", name + ".disk");
        EXPECT_TRUE(i.ok) << i.text;
        return tmp.get(name + ".disk");
    }
    // Patches bytes of a file in place (header edits).
    void patch(const std::string &name, size_t at, uint64_t v, int n)
    {
        bytes h = tmp.pread_at(name, 0, 512);
        ASSERT_EQ(h.size(), 512u);
        vt_put_le(h, at, v, n);
        int fd = ::open(tmp.path(name).c_str(), O_WRONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::pwrite(fd, h.data(), 512, 0), 512);
        ::close(fd);
    }

    pl_err err{};
};
