// Helpers of the test server's tests: the server started on a fresh root
// folder, a client connection that runs one request at a time through the
// frame layer, and raw exchanges of byte literals over a plain socket.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "loopback.h"
#include "qv_tmpdir.h"
#include "qvsd_server.h"
#include "sd_test_util.h"

// A root folder with a server over it (root/srv is the root; root/out is
// beside it, outside).
struct srv_fixture {
    qv_tmpdir tmp{"qvsd_srv"};
    std::string root = tmp.path("srv");
    std::string log = tmp.path("req.log");
    std::unique_ptr<qvsd_server> srv;
    explicit srv_fixture(std::vector<std::string> args = {}, bool with_log = true)
    {
        std::filesystem::create_directories(root);
        std::filesystem::create_directories(tmp.path("out"));
        std::vector<std::string> all = {"--root", root};
        if (with_log) {
            all.push_back("--log");
            all.push_back(log);
        }
        all.insert(all.end(), args.begin(), args.end());
        srv = std::make_unique<qvsd_server>(all);
        EXPECT_TRUE(srv->ok()) << srv->error();
    }
    std::string log_text() const { return tmp.get("req.log"); }
    std::vector<std::string> log_lines() const
    {
        std::vector<std::string> out;
        std::string all = log_text();
        size_t at = 0, nl;
        while ((nl = all.find('\n', at)) != std::string::npos) {
            out.push_back(all.substr(at, nl - at));
            at = nl + 1;
        }
        return out;
    }
    std::string file(const std::string &rel) const { return tmp.get("srv/" + rel); }
};

using fields_fn = std::function<void(blobmsg_buf *)>;

// One connection to the server through the frame layer.
struct srv_client {
    qvsd_cli cli{};
    blobmsg_field *r[QVSD_RULES_MAX] = {};
    bool ok = false;
    explicit srv_client(const qvsd_server &s, int32_t timeout_ms = 10000)
    {
        cli.net.timeout_ms = timeout_ms;
        pl_err err{};
        ok = net_open3(&cli.net, s.url().c_str(), nullptr, &err) == 0;
        EXPECT_TRUE(ok) << pl_err_msg(&err);
    }
    ~srv_client()
    {
        qvsd_cli_buf_free(&cli);
        net_close(&cli.net);
    }
    // A request of these fields; the status of the exchange.
    int call(int cmd, const fields_fn &fields, const qvsd_reply_table *tab = nullptr)
    {
        if (!tab) tab = qvsd_reply_rules(cmd);
        EXPECT_EQ(blobmsg_buf_init(&cli.req, BLOBMSG_TYPE_TABLE), 0);
        fields(&cli.req);
        return qvsd_cli_call(&cli, cmd, tab, r);
    }
    int32_t eno() const { return cli.srv_errno; }
    std::string err_str() const { return cli.srv_err_str; }
    int64_t u64(int i) const { return (int64_t)blobmsg_get_u64(r[i]); }
    int32_t u32(int i) const { return (int32_t)blobmsg_get_u32(r[i]); }
    std::string str(int i) const { return blobmsg_get_string(r[i]); }
    std::string data(int i) const
    {
        return std::string((const char *)blobmsg_field_data(r[i]), (size_t)blobmsg_data_len(r[i]));
    }

    int login(const std::string &user = ":", const std::string &pwd = "")
    {
        return call(QVSD_CMD_LOGIN, [&](blobmsg_buf *b) {
            blobmsg_add_string(b, "user", user.c_str());
            blobmsg_add_string(b, "passwd", pwd.c_str());
        });
    }
    int ioctl(int64_t fd, int32_t cmd, const std::string &data)
    {
        return call(QVSD_CMD_FILE_IOCTL, [&](blobmsg_buf *b) {
            blobmsg_add_u64(b, "fd", (uint64_t)fd);
            blobmsg_add_u32(b, "cmd", (uint32_t)cmd);
            blobmsg_add_u32(b, "len", (uint32_t)data.size());
            blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", data.data(), (int)data.size());
        });
    }
    int set_pack(const std::string &name) { return ioctl(0, QVSD_IOCTL_SET_PACK, name + std::string(1, '\0')); }
    // The fd, or -1 (eno() says why).
    int64_t open(const std::string &path, uint64_t mode)
    {
        int st = call(QVSD_CMD_OPEN, [&](blobmsg_buf *b) {
            blobmsg_add_string(b, "path", path.c_str());
            blobmsg_add_u64(b, "mode", mode);
        });
        return st == QVSD_OK ? u64(2) : -1;
    }
    int pread(int64_t fd, int32_t len, int64_t off)
    {
        return call(QVSD_CMD_PREAD, [&](blobmsg_buf *b) {
            blobmsg_add_u64(b, "fd", (uint64_t)fd);
            blobmsg_add_u32(b, "len", (uint32_t)len);
            blobmsg_add_u64(b, "offset", (uint64_t)off);
        });
    }
    // data as it goes on the wire (packed when the session packs).
    int pwrite(int64_t fd, int32_t len, int64_t off, const std::string &data)
    {
        return call(QVSD_CMD_PWRITE, [&](blobmsg_buf *b) {
            blobmsg_add_u64(b, "fd", (uint64_t)fd);
            blobmsg_add_u32(b, "flags", 0);
            blobmsg_add_u32(b, "len", (uint32_t)len);
            blobmsg_add_u64(b, "offset", (uint64_t)off);
            blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", data.data(), (int)data.size());
        });
    }
    int write(int64_t fd, const std::string &data)
    {
        return call(QVSD_CMD_WRITE, [&](blobmsg_buf *b) {
            blobmsg_add_u64(b, "fd", (uint64_t)fd);
            blobmsg_add_u32(b, "flags", 0);
            blobmsg_add_u32(b, "len", (uint32_t)data.size());
            blobmsg_add_field(b, BLOBMSG_TYPE_BINARY, "data", data.data(), (int)data.size());
        });
    }
};

// One request frame of bytes over a plain socket and the whole reply
// frame back ("" when the server closed instead).
inline std::string raw_exchange(int fd, const std::string &request)
{
    if (!lb_send_all(fd, request)) return "";
    std::string head = lb_recv_n(fd, 8);
    if (head.size() != 8) return head;
    uint32_t root = ((uint8_t)head[5] << 16) | ((uint8_t)head[6] << 8) | (uint8_t)head[7];
    uint32_t pad = (root + 3) & ~3u;
    return head + lb_recv_n(fd, pad - 4);
}
