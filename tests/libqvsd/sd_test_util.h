// Helpers of the frame-layer tests: byte literals written as hex with
// quoted text, a connection over the memory transport or over one end of
// a socket pair, and a capture of log lines with their levels.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "libqvsd.h"

// "85 00 00 14 00 02 'fd' 00": hex pairs and 'text' pieces, blanks between.
inline std::string hexb(const std::string &spec)
{
    std::string out;
    for (size_t i = 0; i < spec.size();) {
        char c = spec[i];
        if (isspace((unsigned char)c)) {
            i++;
        } else if (c == '\'') {
            size_t end = spec.find('\'', i + 1);
            out += spec.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            out += (char)std::stoi(spec.substr(i, 2), nullptr, 16);
            i += 2;
        }
    }
    return out;
}

inline std::string to_hex(const std::string &b)
{
    std::string s;
    char t[4];
    for (unsigned char c : b) {
        snprintf(t, sizeof t, "%02x ", c);
        s += t;
    }
    if (!s.empty()) s.pop_back();
    return s;
}

// A connection whose transport is the memory buffer: what the layer sends
// is read back with sent(); reply() puts the next reply in its place.
struct mem_cli {
    qvsd_cli cli{};
    mem_cli()
    {
        pl_err err{};
        EXPECT_EQ(net_open3(&cli.net, "net://mem", nullptr, &err), 0) << pl_err_msg(&err);
    }
    ~mem_cli()
    {
        qvsd_cli_buf_free(&cli);
        net_close(&cli.net);
    }
    std::string sent()
    {
        std::string out;
        char buf[4096];
        int64_t n;
        while ((n = net_read(&cli.net, buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
        return out;
    }
    void reply(const std::string &bytes)
    {
        sent();  // the next write starts a new exchange
        net_write(&cli.net, bytes.data(), (int64_t)bytes.size());
    }
};

// A connection over one end of a socket pair; the test plays the server
// on the other end.
struct pair_cli {
    qvsd_cli cli{};
    int peer = -1;
    explicit pair_cli(int32_t timeout_ms = 2000)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        fcntl(sv[0], F_SETFL, O_NONBLOCK);  // as every socket of the transport
        cli.net.type = NET_TCP_TYPE;
        cli.net.sock = (os_socket)sv[0] + 1;
        cli.net.timeout_ms = timeout_ms;
        peer = sv[1];
    }
    ~pair_cli()
    {
        qvsd_cli_buf_free(&cli);
        net_close(&cli.net);
        if (peer >= 0) close(peer);
    }
    void send(const std::string &b) { EXPECT_EQ(write(peer, b.data(), b.size()), (ssize_t)b.size()); }
    void close_peer()
    {
        close(peer);
        peer = -1;
    }
};

// Log lines with their level numbers, at the level set for the object's life.
class level_capture {
public:
    explicit level_capture(int level = LOG2_VERB)
    {
        log2_ioctl(nullptr, LOG2_IOCTL_GET_LEVEL, &old_, sizeof old_);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(level), 0);
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
        log2_ioctl(nullptr, LOG2_IOCTL_SET_INFO_CB, (const void *)&on_line, 0);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_ERR_CB, (const void *)&on_line, 0);
    }
    ~level_capture()
    {
        log2_ioctl(nullptr, LOG2_IOCTL_SET_INFO_CB, nullptr, 0);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_ERR_CB, nullptr, 0);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(old_), 0);
    }
    // The level of the first line holding text, or -1.
    int level_of(const std::string &text) const
    {
        std::lock_guard<std::mutex> g(mu());
        for (auto &l : lines())
            if (l.second.find(text) != std::string::npos) return l.first;
        return -1;
    }
    void clear()
    {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }

private:
    int old_ = LOG2_DBG;
    static std::mutex &mu()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::pair<int, std::string>> &lines()
    {
        static std::vector<std::pair<int, std::string>> v;
        return v;
    }
    static void on_line(int level, const char *, const char *line, size_t len)
    {
        std::lock_guard<std::mutex> g(mu());
        lines().emplace_back(level, std::string(line, len));
    }
};
