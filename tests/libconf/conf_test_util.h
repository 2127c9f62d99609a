// Shared pieces of the configuration store tests: a private temporary
// directory per test and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "conf.h"
#include "ini/iniparser.h"
#include "pal.h"
#include "qv_tmpdir.h"

class ConfTmp : public ::testing::Test {
protected:
    // The test framework builds a new fixture object for each test, so each one gets its own
    // directory.
    qv_tmpdir tmp{"conf_test"};
    std::string dir;

    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running.
        ASSERT_TRUE(tmp.ok());
        dir = tmp.dir();
    }
    std::string path(const std::string &name) const { return tmp.path(name); }
    std::string write(const std::string &name, const std::string &bytes) const
    {
        tmp.put(name, bytes);
        return path(name);
    }
};

inline std::string read_file(const std::string &p)
{
    // A file that cannot be opened also gives "", the same as an empty one.
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// What iniparser_dump_ini writes for d.
inline std::string dump_text(const ini_dict *d)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    iniparser_dump_ini(d, f);
    // The stream must be closed before buf and len are used, since open_memstream brings them up
    // to date only on a flush or close. The buffer then belongs to the caller and is released with
    // free.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

// Frees a handle at the end of a scope.
struct conf_ptr {
    conf_handle *h;
    explicit conf_ptr(conf_handle *p) : h(p) {}
    ~conf_ptr() { conf_free(h); }
    // Not copyable, as two copies would free the same handle.
    conf_ptr(const conf_ptr &) = delete;
    conf_ptr &operator=(const conf_ptr &) = delete;
    conf_handle *get() const { return h; }
    explicit operator bool() const { return h != nullptr; }
};

struct dict_ptr {
    ini_dict *d;
    explicit dict_ptr(ini_dict *p) : d(p) {}
    // Also runs with null after a failed load.
    ~dict_ptr() { dictionary_del(d); }
    dict_ptr(const dict_ptr &) = delete;
    dict_ptr &operator=(const dict_ptr &) = delete;
    ini_dict *get() const { return d; }
    explicit operator bool() const { return d != nullptr; }
};
