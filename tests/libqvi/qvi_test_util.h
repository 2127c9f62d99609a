// Helpers of the image-cache suites: raw devices in a scratch folder,
// cache devices opened through the block layer (the driver "qvi"), the
// independent Python reader of cache files, and guards for the settings a
// cache reads from the environment.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "../libblock/bd_test_util.h"
#include "env_guard.h"
#include "need_tool.h"
#include "qvi.h"
#include "qvi_py.h"

// Opens with probing, as the engine does: a plain path reaches the cache
// driver only then.
constexpr uint32_t QVT_RW = OS_FILE_RDWR | BD_OPEN_PROBE;
constexpr uint32_t QVT_RO = OS_FILE_RDONLY | BD_OPEN_PROBE;

class qvi_test : public bd_test {
protected:
    void SetUp() override
    {
        bd_test::SetUp();
        cache_dir = std::make_unique<env_guard>("QV_CACHE", nullptr);
    }
    void TearDown() override { cache_dir.reset(); }

    // A raw device of n bytes (distinct bytes per offset) named name.
    std::string raw(const std::string &name, size_t n, uint32_t seed = 1)
    {
        raw_bytes = bd_pattern(n, seed);
        EXPECT_TRUE(tmp.put(name, raw_bytes));
        return tmp.path(name);
    }
    bd_dev_ptr open(const std::string &text, uint32_t flags, std::string *msg = nullptr, int *code = nullptr)
    {
        return bd_test_open(text, flags, msg, code);
    }
    // The whole device read back through the layer.
    bytes read_all(bd_dev *dev, int64_t chunk = 1 << 20)
    {
        bytes all, part;
        for (int64_t at = 0;; at += chunk) {
            int64_t n = bd_read_vec(dev, &part, chunk, at);
            if (n <= 0) break;
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }
    qvi_py_info py(const std::string &cache) { return qvi_py_read(tmp.dir(), cache); }
    // Texts of the scratch folder (project files).
    std::string text_of(const std::string &name) const { return tmp.qv_tmpdir::get(name); }
    bool put_text(const std::string &name, const std::string &t) const { return tmp.qv_tmpdir::put(name, t); }

    bytes raw_bytes;
    std::unique_ptr<env_guard> cache_dir;
};

#define QVT_NEED_PY() QV_NEED(qv_have_tool("/usr/bin/python3"), "Debian's Python (/usr/bin/python3)", "python3")
