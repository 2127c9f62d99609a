// Helpers shared by the application-frame tests.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <string>
#include <unistd.h>

#include "pal.h"

// Reports the first failed expectation on stderr and leaves with 1; for
// code that runs in a child process.
#define APP_CHILD_CHECK(cond)                                        \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "child check failed: %s\n", #cond);      \
            _exit(1);                                                \
        }                                                            \
    } while (0)

// Polls cond once a millisecond for up to ms milliseconds.
inline bool app_wait_for(const std::function<bool()> &cond, int ms = 20000)
{
    for (int i = 0; i < ms; i++) {
        if (cond()) return true;
        os_msleep(1);
    }
    return cond();
}

// Open descriptors of this process (the directory handle not counted).
inline int app_count_fds()
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) return -1;
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] != '.' && atoi(e->d_name) != dirfd(d)) n++;
    }
    closedir(d);
    return n;
}

// The signal's description, the same text the platform's lines carry.
inline std::string app_sig_text(int signo)
{
    const char *d = sigdescr_np(signo);
    return d ? d : "unknown";
}

// The text with the regex metacharacters of a death-test pattern escaped.
inline std::string app_regex_escape(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (std::string("\\.[]()*+?{}|^$").find(c) != std::string::npos) out += '\\';
        out += c;
    }
    return out;
}
