// Runs a shell command and answers what it wrote to standard output, or a
// marker text that never equals a real answer when it cannot start or ends
// with a status other than 0. Used to ask independent tools for oracles.
#pragma once

#include <cstdio>
#include <string>

inline std::string cmd_output(const std::string &cmd)
{
    FILE *f = popen(cmd.c_str(), "r");
    if (!f) return "<popen failed>";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (pclose(f) != 0) return "<command failed: " + cmd + ">";
    return out;
}
