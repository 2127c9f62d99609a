// Test helpers of the URL driver: the servers and proxies its tests read
// through, all on 127.0.0.1 on ports the system picks: nginx (http and
// https, with redirects), pyftpdlib (ftp), proftpd (implicit ftps, and sftp
// and scp through mod_sftp), Python's http.server (which ignores ranges),
// openssl s_server (TLS 1.1 only), tinyproxy and dante; test certificates
// made by openssl; and a scripted HTTP peer whose replies a test bends
// (late headers, no length, wrong ranges, stalls, a broken reply).
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "need_tool.h"
#include "qv_tmpdir.h"
#include "test_daemon.h"

// No test may pick up a proxy or a trust store from the machine it runs on.
inline void url_test_clean_env()
{
    for (const char *v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "ftp_proxy", "FTP_PROXY", "no_proxy", "NO_PROXY", "QV_PROXY_FILE", "QV_CA_FILE"})
        unsetenv(v);
}

inline bool url_sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string url_q(const std::string &s)
{
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The byte at offset i of a scripted peer's resource.
inline uint8_t url_pattern_at(int64_t i)
{
    uint64_t x = (uint64_t)i * 0x9E3779B97F4A7C15ull;
    return (uint8_t)(x >> 56 ^ x >> 23);
}

inline std::string url_pattern(int64_t off, int64_t n)
{
    std::string s((size_t)n, '\0');
    for (int64_t i = 0; i < n; i++) s[(size_t)i] = (char)url_pattern_at(off + i);
    return s;
}

// ---- certificates -------------------------------------------------------------------
// A test CA and a server certificate it signed for 127.0.0.1 and localhost,
// and a second CA that signed nothing the servers use.
struct test_pki {
    std::string ca, crt, key, other_ca;

    bool make(const std::string &dir)
    {
        ca = dir + "/ca.crt";
        crt = dir + "/srv.crt";
        key = dir + "/srv.key";
        other_ca = dir + "/other_ca.crt";
        const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
        return url_sh("openssl req -x509" + ec + " -keyout " + dir + "/ca.key -out " + ca +
                      " -days 2 -subj /CN=qv-test-ca") &&
               url_sh("openssl req -x509" + ec + " -keyout " + dir + "/other_ca.key -out " + other_ca +
                      " -days 2 -subj /CN=qv-other-ca") &&
               url_sh("openssl req" + ec + " -keyout " + key + " -out " + dir + "/srv.csr -subj /CN=localhost") &&
               put(dir + "/ext", "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n") &&
               url_sh("openssl x509 -req -in " + dir + "/srv.csr -CA " + ca + " -CAkey " + dir +
                      "/ca.key -CAcreateserial -out " + crt + " -days 2 -extfile " + dir + "/ext");
    }
    static bool put(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
        return fclose(f) == 0 && ok;
    }
};

// ---- nginx -----------------------------------------------------------------------------
// One nginx with a plain server (port), a second plain server (port2: a
// redirect to another port is a redirect to another origin) and, with
// certificates, a TLS server (tls_port). Files are served from www.
// access.log has nginx's usual lines; hdr.log one line per request:
// "PORT REQUEST range=[..] cookie=[..] auth=[..] STATUS".
//
// Locations of every server: /r/NAME answers 302 to /NAME, /hop/ followed
// by n letters 'a' takes n+1 redirects to reach /f, /other/NAME leads to
// port2, /otherhost/NAME to localhost (another host, same port), and on
// the TLS server /insecure/NAME leads to the plain server.
struct nginx_server {
    test_daemon d;
    std::string dir, www;
    uint16_t port2 = 0, tls_port = 0;

    bool start(const std::string &base, const test_pki *pki = nullptr, const std::string &extra = "")
    {
        dir = base;
        www = dir + "/www";
        url_sh("mkdir -p " + www + " " + dir + "/tmp");
        return d.start(
            [&](uint16_t port) {
                port2 = lb_free_port();
                tls_port = pki ? lb_free_port() : 0;
                std::string p = std::to_string(port), p2 = std::to_string(port2);
                auto locs = [&](const std::string &self) {
                    return "root " + www + ";\n" +
                           "location ~ ^/r/(.*)$ { return 302 /$1; }\n"
                           "location = /hop/ { return 302 /f; }\n"
                           "location ~ ^/hop/a(a*)$ { return 302 /hop/$1; }\n"
                           "location ~ ^/other/(.*)$ { return 302 http://127.0.0.1:" + p2 + "/$1; }\n"
                           "location ~ ^/otherhost/(.*)$ { return 302 " + self + "://localhost:$server_port/$1; }\n"
                           "location ~ ^/insecure/(.*)$ { return 302 http://127.0.0.1:" + p + "/$1; }\n" + extra;
                };
                std::string conf = "daemon off;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n" +
                                   (geteuid() == 0 ? "user root;\n" : "") + "error_log " + dir +
                                   "/error.log;\nevents { worker_connections 64; }\nhttp {\n"
                                   "log_format hdr '$server_port \"$request\" range=[$http_range] "
                                   "cookie=[$http_cookie] auth=[$http_authorization] $status';\n"
                                   "access_log " + dir + "/access.log;\naccess_log " + dir + "/hdr.log hdr;\n" +
                                   "client_body_temp_path " + dir + "/tmp/body;\nproxy_temp_path " + dir +
                                   "/tmp/proxy;\nfastcgi_temp_path " + dir + "/tmp/fcgi;\nuwsgi_temp_path " + dir +
                                   "/tmp/uwsgi;\nscgi_temp_path " + dir + "/tmp/scgi;\n" +
                                   "server { listen 127.0.0.1:" + p + ";\n" + locs("http") + "}\n" +
                                   "server { listen 127.0.0.1:" + p2 + ";\n" + locs("http") + "}\n";
                if (pki)
                    conf += "server { listen 127.0.0.1:" + std::to_string(tls_port) + " ssl;\nssl_certificate " +
                            pki->crt + ";\nssl_certificate_key " + pki->key + ";\n" + locs("https") + "}\n";
                conf += "}\n";
                FILE *f = fopen((dir + "/nginx.conf").c_str(), "w");
                if (f) {
                    fputs(conf.c_str(), f);
                    fclose(f);
                }
                return std::vector<std::string>{"/usr/sbin/nginx", "-p", dir, "-e", dir + "/error.log", "-c",
                                                dir + "/nginx.conf"};
            },
            dir + "/nginx.out");
    }
    uint16_t port() const { return d.port(); }
    std::string http(const std::string &path = "/f") const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    std::string https(const std::string &path = "/f") const
    {
        return "https://127.0.0.1:" + std::to_string(tls_port) + path;
    }
    std::string log(const char *name = "hdr.log") const { return slurp(dir + "/" + name); }
    // The log once it holds at least n lines: nginx writes a request's line
    // when it has finished with it, which may be after the client has all
    // it asked for (an aborted transfer's even later).
    std::string log_of(size_t n, const char *name = "hdr.log") const
    {
        std::string s;
        for (int i = 0; i < 500; i++) {
            s = log(name);
            size_t lines = 0;
            for (char c : s) lines += c == '\n';
            if (lines >= n) break;
            usleep(10000);
        }
        return s;
    }
    bool put(const std::string &name, const std::string &bytes) const
    {
        FILE *f = fopen((www + "/" + name).c_str(), "wb");
        if (!f) return false;
        bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        return fclose(f) == 0 && ok;
    }
    static std::string slurp(const std::string &path)
    {
        std::string s;
        FILE *f = fopen(path.c_str(), "rb");
        if (!f) return s;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
        fclose(f);
        return s;
    }
};

// ---- pyftpdlib ---------------------------------------------------------------------------
// A user "qvjane" with the password "Pw-jane-9" whose root is user_root, and
// anonymous read access to anon_root; the log is at DEBUG, so it shows
// every command received ("<- CMD ...").
struct pyftpd_server {
    test_daemon d;
    std::string dir, user_root, anon_root, log;

    bool start(const std::string &base)
    {
        dir = base;
        user_root = dir + "/user";
        anon_root = dir + "/anon";
        log = dir + "/ftpd.log";
        url_sh("mkdir -p " + user_root + " " + anon_root);
        FILE *f = fopen((dir + "/ftpd.py").c_str(), "w");
        if (!f) return false;
        fputs("import sys, logging\n"
              "from pyftpdlib.authorizers import DummyAuthorizer\n"
              "from pyftpdlib.handlers import FTPHandler\n"
              "from pyftpdlib.servers import FTPServer\n"
              "port, user_root, anon_root, log = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]\n"
              "a = DummyAuthorizer()\n"
              "a.add_user('qvjane', 'Pw-jane-9', user_root, perm='elr')\n"
              "a.add_anonymous(anon_root)\n"
              "FTPHandler.authorizer = a\n"
              "logging.basicConfig(filename=log, level=logging.DEBUG)\n"
              "FTPServer(('127.0.0.1', port), FTPHandler).serve_forever()\n",
              f);
        fclose(f);
        return d.start(
            [&](uint16_t port) {
                return std::vector<std::string>{"/usr/bin/python3", dir + "/ftpd.py", std::to_string(port),
                                                user_root, anon_root, log};
            },
            dir + "/ftpd.out");
    }
    std::string url(const std::string &path, const std::string &auth = "") const
    {
        return "ftp://" + auth + "127.0.0.1:" + std::to_string(d.port()) + path;
    }
};

// ---- proftpd -----------------------------------------------------------------------------
// Implicit FTPS (mod_tls) or SFTP and SCP (mod_sftp), unprivileged as the
// running user, with one user "qvjane" (password "Pw-jane-9") from its own
// user file whose home is home. Its files live in a folder that is not
// world-writable.
struct proftpd_server {
    test_daemon d;
    std::string dir, home;

    // tls: the certificate and key; sftp: the host key file.
    bool start(const std::string &base, bool sftp, const test_pki *pki, const std::string &host_key = "")
    {
        dir = base;
        home = dir + "/home";
        url_sh("mkdir -p " + home + " && chmod 700 " + dir);
        std::string crypt = trim(run("openssl passwd -1 Pw-jane-9"));
        std::string uid = trim(run("id -u")), gid = trim(run("id -g"));
        std::string user = trim(run("id -un")), group = trim(run("id -gn"));
        if (crypt.empty() || uid.empty()) return false;
        write(dir + "/passwd", "qvjane:" + crypt + ":" + uid + ":" + gid + "::" + home + ":/bin/sh\n");
        url_sh("chmod 600 " + dir + "/passwd");
        return d.start(
            [&](uint16_t port) {
                uint16_t pasv = lb_free_port();
                std::string conf = "ServerType standalone\nPort " + std::to_string(port) +
                                   "\nDefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\nUser " + user +
                                   "\nGroup " + group +
                                   "\nRootLogin on\nPidFile " + dir + "/pid\nScoreboardFile " + dir +
                                   "/score\nControlsEngine off\nDelayEngine off\nWtmpLog off\nUseReverseDNS off\n"
                                   "RequireValidShell off\nAuthOrder mod_auth_file.c\nAuthUserFile " + dir +
                                   "/passwd\nSystemLog " + dir + "/sys.log\nPassivePorts " + std::to_string(pasv) +
                                   " " + std::to_string(pasv + 20) + "\n";
                if (sftp)
                    conf += "<IfModule !mod_sftp.c>\nLoadModule mod_sftp.c\n</IfModule>\nSFTPEngine on\n"
                            "SFTPHostKey " + host_key + "\nSFTPAuthMethods password\nSFTPLog " + dir + "/sftp.log\n";
                else
                    conf += "<IfModule !mod_tls.c>\nLoadModule mod_tls.c\n</IfModule>\nTLSEngine on\n"
                            "TLSRequired on\nTLSProtocol TLSv1.2 TLSv1.3\n"
                            "TLSOptions UseImplicitSSL NoSessionReuseRequired\nTLSECCertificateFile " + pki->crt +
                            "\nTLSECCertificateKeyFile " + pki->key + "\nTLSLog " + dir + "/tls.log\n";
                write(dir + "/proftpd.conf", conf);
                return std::vector<std::string>{"/usr/sbin/proftpd", "-n", "-q", "-c", dir + "/proftpd.conf"};
            },
            dir + "/proftpd.out");
    }
    uint16_t port() const { return d.port(); }

    static std::string run(const std::string &cmd)
    {
        std::string out;
        FILE *p = popen(cmd.c_str(), "r");
        if (!p) return out;
        char buf[512];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
        pclose(p);
        return out;
    }
    static std::string trim(std::string s)
    {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }
    static void write(const std::string &path, const std::string &text)
    {
        FILE *f = fopen(path.c_str(), "w");
        if (!f) return;
        fputs(text.c_str(), f);
        fclose(f);
    }
};

// ---- proxies -------------------------------------------------------------------------------
// tinyproxy (plain forwarding and CONNECT to any port); auth is extra
// configuration such as "BasicAuth user pwd\n". Its log is tp.log.
inline bool start_tinyproxy(test_daemon &d, const qv_tmpdir &tmp, const std::string &auth = "")
{
    return d.start(
        [&](uint16_t port) {
            tmp.put("tp.conf", "Port " + std::to_string(port) +
                                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\nLogFile \"" +
                                   tmp.path("tp.log") + "\"\n" + auth);
            return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", tmp.path("tp.conf")};
        },
        tmp.path("tp.out"));
}

// dante for SOCKS5 and SOCKS4 without login; its log is d.log.
inline bool start_dante(test_daemon &d, const qv_tmpdir &tmp)
{
    return d.start(
        [&](uint16_t port) {
            tmp.put("d.conf", "logoutput: " + tmp.path("d.log") + "\ninternal: 127.0.0.1 port = " +
                                  std::to_string(port) +
                                  "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\n"
                                  "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect disconnect }\n"
                                  "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect disconnect }\n");
            return std::vector<std::string>{"/usr/sbin/danted", "-f", tmp.path("d.conf"), "-N", "1"};
        },
        tmp.path("d.out"));
}

// ---- a scripted HTTP peer ------------------------------------------------------------------
// Serves one resource of size bytes (url_pattern) at any path, one thread
// per connection, keeping connections open between requests. The knobs
// bend its replies; what it saw is kept per request.
class http_peer {
public:
    struct knobs {
        int64_t size = 1 << 20;
        int header_delay_ms = 0;     // before every reply's first byte
        bool ignore_range = false;   // 200 with the whole body
        bool no_length = false;      // 200 without Content-Length, ended by closing
        int64_t range_shift = 0;     // Content-Range names a start off by this
        bool no_content_range = false;
        int64_t extra = 0;           // a 206 carries this many bytes more than asked
        int64_t stall_at = -1;       // a ranged reply stops after this many body bytes
        int break_at_request = -1;   // that ranged request (0 = the first) closes mid-body, once
        int breaks = 1;              // and so do this many ranged requests from it on
        bool open_ignored = false;   // an open range ("bytes=N-") gets 200 with the whole body
        int64_t open_shift = 0;      // an open range's Content-Range names a start off by this
    };
    struct seen {
        std::string range;           // the Range header's value
        std::string head;            // the request's header block
        int64_t sent = 0;            // body bytes the socket took
    };

    explicit http_peer(knobs k) : k_(k), l_(64)
    {
        if (!l_.ok()) return;
        t_ = std::thread([this] { accept_loop(); });
    }
    ~http_peer()
    {
        done_ = true;
        if (t_.joinable()) t_.join();
        for (auto &c : conns_) c.join();
    }
    http_peer(const http_peer &) = delete;
    http_peer &operator=(const http_peer &) = delete;

    bool ok() const { return l_.ok(); }
    uint16_t port() const { return l_.port; }
    std::string url(const std::string &path = "/f") const
    {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    std::vector<seen> requests()
    {
        std::lock_guard<std::mutex> g(mu_);
        return seen_;
    }
    int connections() const { return connections_.load(); }

private:
    void accept_loop()
    {
        while (!done_) {
            int fd = l_.accept_one(50);
            if (fd < 0) continue;
            connections_++;
            conns_.emplace_back([this, fd] {
                serve(fd);
                close(fd);
            });
        }
    }
    bool wait_writable(int fd)
    {
        while (!done_) {
            struct pollfd p = {fd, POLLOUT, 0};
            int r = poll(&p, 1, 50);
            if (r > 0) return (p.revents & (POLLERR | POLLHUP)) == 0;
            if (r < 0) return false;
        }
        return false;
    }
    // Sends all of s; false once the client is gone.
    bool put(int fd, const std::string &s, size_t *taken = nullptr)
    {
        size_t at = 0;
        while (at < s.size()) {
            if (!wait_writable(fd)) break;
            ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (n <= 0) break;
            at += (size_t)n;
        }
        if (taken) *taken = at;
        return at == s.size();
    }
    void sleep_ms(int ms)
    {
        for (int i = 0; i < ms / 10 && !done_; i++) usleep(10000);
    }
    void serve(int fd)
    {
        std::string buf;
        while (!done_) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                struct pollfd p = {fd, POLLIN, 0};
                int r = poll(&p, 1, 50);
                if (done_) return;
                if (r <= 0) continue;
                char c[4096];
                ssize_t n = recv(fd, c, sizeof c, 0);
                if (n <= 0) return;
                buf.append(c, (size_t)n);
            }
            std::string head = buf.substr(0, end + 4);
            buf.erase(0, end + 4);
            if (!reply(fd, head)) return;
        }
    }
    static std::string header(const std::string &head, const char *name)
    {
        std::string h = head;
        std::string n = std::string("\r\n") + name + ":";
        for (auto &c : h) c = (char)tolower((unsigned char)c);
        for (auto &c : n) c = (char)tolower((unsigned char)c);
        size_t at = h.find(n);
        if (at == std::string::npos) return "";
        size_t v = at + n.size();
        size_t e = head.find("\r\n", v);
        std::string val = head.substr(v, e - v);
        while (!val.empty() && val[0] == ' ') val.erase(0, 1);
        return val;
    }
    // false: the connection ends.
    bool reply(int fd, const std::string &head)
    {
        std::string range = header(head, "Range");
        size_t idx;
        int ranged_idx = 0;
        {
            std::lock_guard<std::mutex> g(mu_);
            seen_.push_back(seen{range, head, 0});
            idx = seen_.size() - 1;
            for (auto &s : seen_) ranged_idx += !s.range.empty();
            ranged_idx--;
        }
        sleep_ms(k_.header_delay_ms);
        int64_t a = 0, b = k_.size - 1;
        int fields = range.empty() ? 0 : sscanf(range.c_str(), "bytes=%ld-%ld", &a, &b);
        bool open = fields == 1 && range.back() == '-';
        bool ranged = (fields == 2 || (open && !k_.open_ignored)) && !k_.ignore_range && !k_.no_length;
        if (!ranged) a = 0, b = k_.size - 1;
        std::string out;
        if (ranged) {
            b = std::min(b + k_.extra, k_.size - 1);
            int64_t shown = a + k_.range_shift + (open ? k_.open_shift : 0);
            out = "HTTP/1.1 206 Partial Content\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n";
            if (!k_.no_content_range)
                out += "Content-Range: bytes " + std::to_string(shown) + "-" + std::to_string(shown + b - a) + "/" +
                       std::to_string(k_.size) + "\r\n";
            out += "\r\n";
        } else if (k_.no_length) {
            out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
        } else {
            out = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(k_.size) + "\r\n\r\n";
        }
        if (!put(fd, out)) return false;
        int64_t len = b - a + 1;
        int64_t stop = len;
        bool breaks = false;
        if (ranged && k_.stall_at >= 0) stop = std::min(stop, k_.stall_at);
        if (ranged && k_.break_at_request >= 0 && ranged_idx >= k_.break_at_request &&
            ranged_idx < k_.break_at_request + k_.breaks) {
            stop = len / 2;
            breaks = true;
        }
        for (int64_t at = 0; at < stop && !done_;) {
            int64_t n = std::min<int64_t>(65536, stop - at);
            size_t taken = 0;
            bool all = put(fd, url_pattern(a + at, n), &taken);
            {
                std::lock_guard<std::mutex> g(mu_);
                seen_[idx].sent += (int64_t)taken;
            }
            if (!all) return false;
            at += n;
        }
        if (breaks || k_.no_length) return false;
        if (stop < len) {
            // a stalled reply: the connection stays open, silent
            while (!done_) sleep_ms(50);
            return false;
        }
        return true;
    }

    knobs k_;
    lb_listener l_;
    std::atomic<bool> done_{false};
    std::atomic<int> connections_{0};
    std::thread t_;
    std::list<std::thread> conns_;
    std::mutex mu_;
    std::vector<seen> seen_;
};

// A listener whose accept queue is full and never drained: a connect to
// it gets no answer (the system drops the handshake), as from a host that
// does not answer.
struct black_hole {
    int fd = -1, filler = -1;
    uint16_t port = 0;
    black_hole()
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), len) != 0 || listen(fd, 0) != 0) return;
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
        filler = lb_connect(port);
    }
    ~black_hole()
    {
        if (filler >= 0) close(filler);
        if (fd >= 0) close(fd);
    }
};
