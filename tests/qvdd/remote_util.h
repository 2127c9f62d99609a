// Shared parts of the remote device tests of the real binary: a scratch
// folder with the test storage server over a root folder inside it, qvp
// URLs of that server, and the server's request log.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd_output.h"
#include "eng_run.h"
#include "need_tool.h"
#include "qvsd_server.h"

namespace remt {

using namespace eng;

constexpr int64_t MiB = 1 << 20;

inline std::string q(const std::string &s)
{
    return "'" + s + "'";
}

inline bool same_file(const std::string &a, const std::string &b)
{
    return cmd_output("cmp " + q(a) + " " + q(b) + " && echo same") == "same\n";
}

class remote_test : public scratch {
protected:
    std::unique_ptr<qvsd_server> srv;
    std::string root, log_path;
    std::vector<std::string> srv_args;

    void SetUp() override
    {
        scratch::SetUp();
        root = path("srv");
        log_path = path("req.log");
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        srv.reset();
        scratch::TearDown();
    }
    // (Re)starts the server with these options, on the port given or a
    // fresh one; the request log goes on across restarts.
    void start_server(const std::vector<std::string> &args = {}, int port = 0)
    {
        srv.reset();
        srv_args = args;
        std::vector<std::string> all = {"--root", root, "--log", log_path};
        all.insert(all.end(), args.begin(), args.end());
        srv = std::make_unique<qvsd_server>(all, port);
        ASSERT_TRUE(srv->ok()) << srv->error();
    }
    std::string url(const std::string &p, const std::string &query = "", const std::string &auth = "") const
    {
        return "qvp://" + auth + "127.0.0.1:" + std::to_string(srv->port()) + p + query;
    }
    std::string in_root(const std::string &name) const { return root + "/" + name; }
    std::vector<std::string> log_lines() const { return lines_of(read_file(log_path)); }
    // Requests of command cmd in the log so far.
    size_t requests(int cmd) const
    {
        size_t n = 0;
        const std::string key = " cmd=" + std::to_string(cmd);
        for (const std::string &l : log_lines()) {
            size_t at = l.find(" cmd=");
            if (at != std::string::npos && l.compare(at, key.size(), key) == 0 &&
                (l.size() == at + key.size() || l[at + key.size()] == ' '))
                n++;
        }
        return n;
    }
    // Waits until the log holds n requests of cmd; false after timeout_s.
    bool wait_requests(int cmd, size_t n, int timeout_s = 60) const
    {
        for (int i = 0; i < timeout_s * 100; i++) {
            if (requests(cmd) >= n) return true;
            usleep(10000);
        }
        return false;
    }
};

// The "N+M records in" and "N+M records out" lines a summary holds.
inline bool has_records(const std::string &err, const std::string &in, const std::string &out)
{
    return err.find(in + " records in\n") != std::string::npos && err.find(out + " records out\n") != std::string::npos;
}

}  // namespace remt
