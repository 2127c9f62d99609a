// Helpers of the client tests: a connection made by qvsd_cli_connect to the
// test storage server (with the error parcel it records in), qvp URLs of
// the server, and counts of the requests in the server's request log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "srv_test_util.h"

inline std::string qvp_url(const qvsd_server &s, const std::string &path = "/", const std::string &auth = "")
{
    return "qvp://" + auth + "127.0.0.1:" + std::to_string(s.port()) + path;
}

// A connection of the client under test; the parcel outlives it.
struct cli_conn {
    pl_err err{};
    qvsd_cli *cli = nullptr;
    explicit cli_conn(const std::string &url, net_abort_ops *abort = nullptr)
    {
        cli = qvsd_cli_connect(url.c_str(), abort, &err);
    }
    ~cli_conn()
    {
        if (cli) qvsd_cli_exit(cli);
    }
    cli_conn(const cli_conn &) = delete;
    cli_conn &operator=(const cli_conn &) = delete;
    std::string msg() const { return pl_err_msg(&err); }
};

// Request log lines of one command ("cmd=C " or the line's end after it).
inline std::vector<std::string> lines_of_cmd(const std::vector<std::string> &lines, int cmd)
{
    std::vector<std::string> out;
    const std::string key = " cmd=" + std::to_string(cmd);
    for (const std::string &l : lines) {
        size_t at = l.find(key);
        // the command is the first cmd= of the line
        if (at != std::string::npos && at == l.find(" cmd=") &&
            (at + key.size() == l.size() || l[at + key.size()] == ' '))
            out.push_back(l);
    }
    return out;
}

inline size_t count_cmd(const std::vector<std::string> &lines, int cmd)
{
    return lines_of_cmd(lines, cmd).size();
}

// The value of name=... in a request log line ("" when absent).
inline std::string log_field(const std::string &line, const std::string &name)
{
    size_t at = line.find(" " + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 2;
    return line.substr(at, line.find(' ', at) - at);
}
