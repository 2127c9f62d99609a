// A fresh folder under the temporary directory ($TMPDIR or /tmp), removed
// with everything in it when the object goes, and plain whole-file reads
// and writes inside it that do not go through the code under test.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

class qv_tmpdir {
public:
    explicit qv_tmpdir(const char *prefix = "qv_test")
    {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/" + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~qv_tmpdir()
    {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    qv_tmpdir(const qv_tmpdir &) = delete;
    qv_tmpdir &operator=(const qv_tmpdir &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes bytes to name (relative to the folder), making no parents.
    bool put(const std::string &name, const std::string &bytes) const
    {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return static_cast<bool>(f);
    }
    std::string get(const std::string &name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    // True for anything at the name, a dangling link included.
    bool exists(const std::string &name) const
    {
        struct stat st;
        return lstat(path(name).c_str(), &st) == 0;
    }
    // -1 when the file is missing.
    int64_t size(const std::string &name) const
    {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
    }
    // Bytes of storage the file occupies (holes take none).
    int64_t stored(const std::string &name) const
    {
        struct stat st;
        return stat(path(name).c_str(), &st) == 0 ? static_cast<int64_t>(st.st_blocks) * 512 : -1;
    }

private:
    std::string dir_;
};
