// Test helper: a fresh folder under the system's temporary directory,
// removed with everything in it when the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class osutil_tmpdir {
public:
    osutil_tmpdir() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv_osutil_XXXXXX";
        if (mkdtemp(tmpl.data())) dir_ = tmpl;
    }
    ~osutil_tmpdir() {
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    osutil_tmpdir(const osutil_tmpdir &) = delete;
    osutil_tmpdir &operator=(const osutil_tmpdir &) = delete;

    bool ok() const { return !dir_.empty(); }
    const std::string &dir() const { return dir_; }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

    // Writes bytes to name (relative to the folder), making no parents.
    bool put(const std::string &name, const std::string &bytes) const {
        std::ofstream f(path(name), std::ios::binary | std::ios::trunc);
        f.write(bytes.data(), (std::streamsize)bytes.size());
        return (bool)f;
    }
    std::string get(const std::string &name) const {
        std::ifstream f(path(name), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string &name) const {
        std::error_code ec;
        return std::filesystem::symlink_status(path(name), ec).type() != std::filesystem::file_type::not_found;
    }

private:
    std::string dir_;
};
