// Oracles and peer tools a test cannot do without. On a developer's machine
// a missing one skips the test; under CI=true it fails, naming the Debian
// package that brings it, so a fresh machine never passes by skipping.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

inline bool qv_under_ci()
{
    const char *v = getenv("CI");
    return v && strcmp(v, "true") == 0;
}

// Whether an executable of that name is found on PATH (or at that path).
inline bool qv_have_tool(const std::string &name)
{
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char *path = getenv("PATH");
    std::string p = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= p.size()) {
        size_t end = p.find(':', at);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(at, end - at);
        if (dir.empty()) dir = ".";
        if (access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        at = end + 1;
    }
    return false;
}

// Whether Debian's Python interpreter imports that module.
inline bool qv_have_py_module(const std::string &module)
{
    std::string cmd = "/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1";
    return system(cmd.c_str()) == 0;
}

// QV_NEED(condition, what, package): skip or (under CI) fail when the
// condition does not hold. Use at the top of a test body.
#define QV_NEED(ok, what, pkg)                                                            \
    do {                                                                                  \
        if (!(ok)) {                                                                      \
            if (qv_under_ci())                                                            \
                GTEST_FAIL() << (what) << " is missing: install the Debian package " << (pkg); \
            else                                                                          \
                GTEST_SKIP() << (what) << " is missing (Debian package " << (pkg) << ")"; \
        }                                                                                 \
    } while (0)

#define QV_NEED_TOOL(tool, pkg) QV_NEED(qv_have_tool(tool), "the tool " tool, pkg)
#define QV_NEED_PY(module, pkg) QV_NEED(qv_have_py_module(module), "the Python module " module, pkg)
