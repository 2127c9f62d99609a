// Helpers of the TLS tests: certificates made by openssl at test time, the
// real peer `openssl s_server` (its standard input is a pipe the test
// writes and keeps open, its standard output a file holding what the
// client sent) on a port the system picked, and a relay that stands between
// the client and the server to cut, reset or watch a connection.
#pragma once

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "libssl.h"
#include "need_tool.h"
#include "loopback.h"
#include "net_test_util.h"
#include "qv_tmpdir.h"

// Certificates in one folder: a test CA ("ca"); signed by it "srv" for
// localhost and 127.0.0.1 (a dNSName for mbedTLS, which reads no iPAddress
// entries, and the iPAddress for other clients), "lh" for localhost only,
// "other" for another name; and "self", self-signed for the names of srv.
// Each NAME has NAME.crt and NAME.key. EC keys: made in milliseconds.
inline bool tls_make_certs(const qv_tmpdir &d, std::string *log)
{
    const std::string sans = "subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1";
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cd = "cd '" + d.dir() + "' && ";
    std::vector<std::string> cmds = {
        "openssl req -x509 " + key + " -keyout ca.key -out ca.crt -days 2 -subj '/CN=qvdd test CA'"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign",
        "openssl req -x509 " + key + " -keyout self.key -out self.crt -days 2 -subj /CN=localhost -addext " + sans,
    };
    const std::pair<const char *, std::string> signed_certs[] = {
        {"srv", sans}, {"lh", "subjectAltName=DNS:localhost"}, {"other", "subjectAltName=DNS:other.example"}};
    for (const auto &[name, san] : signed_certs) {
        std::string n = name;
        if (!d.put(n + ".ext", san + "\n")) return false;
        cmds.push_back("openssl req " + key + " -keyout " + n + ".key -out " + n + ".csr -subj /CN=" + n);
        cmds.push_back("openssl x509 -req -in " + n + ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " +
                       n + ".crt -extfile " + n + ".ext");
    }
    for (const std::string &c : cmds) {
        if (system((cd + c + " >>certs.log 2>&1").c_str()) != 0) {
            if (log) *log = c + "\n" + d.get("certs.log");
            return false;
        }
    }
    return true;
}

// TLS record content types of a byte stream, in order (a cut record last
// counts as 0).
inline std::vector<int> tls_record_types(const std::string &s)
{
    std::vector<int> out;
    size_t at = 0;
    while (at + 5 <= s.size()) {
        size_t len = ((size_t)(uint8_t)s[at + 3] << 8) | (uint8_t)s[at + 4];
        if (at + 5 + len > s.size()) {
            out.push_back(0);
            break;
        }
        out.push_back((uint8_t)s[at]);
        at += 5 + len;
    }
    return out;
}

// `openssl s_server -quiet` on 127.0.0.1. What send() writes to its input
// goes to the client; what the client sends lands in output(). It ends a
// connection when its input ends, so the input stays open until
// close_input() or the object goes.
class tls_server {
public:
    tls_server() { signal(SIGPIPE, SIG_IGN); }
    ~tls_server() { stop(); }
    tls_server(const tls_server &) = delete;
    tls_server &operator=(const tls_server &) = delete;

    // cert: the base name of a certificate and key in d; extra: more
    // s_server arguments. A port another process took in between is given
    // up for a new one, a few times.
    bool start(const qv_tmpdir &d, const std::string &cert, int naccept = 1, const std::vector<std::string> &extra = {})
    {
        out_ = d.path("s_server." + std::to_string(++seq_) + ".out");
        err_ = out_ + ".err";
        for (int attempt = 0; attempt < 5; attempt++) {
            uint16_t p = lb_free_port();
            std::vector<std::string> argv = {"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(p),
                                             "-cert", d.path(cert + ".crt"), "-key", d.path(cert + ".key"),
                                             "-naccept", std::to_string(naccept)};
            argv.insert(argv.end(), extra.begin(), extra.end());
            int in[2];
            if (pipe2(in, O_CLOEXEC) != 0) return false;
            pid_t pid = fork();
            if (pid == 0) {
                setpgid(0, 0);
                // a test that crashes takes its server along
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                dup2(in[0], 0);
                int o = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                int e = open(err_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                if (o < 0 || e < 0) _exit(126);
                dup2(o, 1);
                dup2(e, 2);
                std::vector<char *> a;
                for (auto &s : argv) a.push_back(const_cast<char *>(s.c_str()));
                a.push_back(nullptr);
                execvp(a[0], a.data());
                _exit(127);
            }
            close(in[0]);
            if (pid < 0) {
                close(in[1]);
                return false;
            }
            setpgid(pid, pid);
            pid_ = pid;
            in_ = in[1];
            if (wait_listening(p)) {
                port_ = p;
                return true;
            }
            stop();
        }
        return false;
    }
    uint16_t port() const { return port_; }
    std::string url(const char *scheme, const char *host = "127.0.0.1", const std::string &query = "") const
    {
        return std::string(scheme) + "://" + host + ":" + std::to_string(port_) + "/" + query;
    }
    bool send(const std::string &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t n = write(in_, bytes.data() + at, bytes.size() - at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            at += (size_t)n;
        }
        return true;
    }
    void close_input()
    {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    std::string output() const { return slurp(out_); }
    std::string errors() const { return slurp(err_); }
    // Waits until output() holds at least n bytes (or ms pass).
    bool wait_output(size_t n, int ms = 20000) const
    {
        for (int waited = 0; waited < ms; waited += 10) {
            struct stat st;
            if (stat(out_.c_str(), &st) == 0 && (size_t)st.st_size >= n) return true;
            usleep(10000);
        }
        return false;
    }
    // Whether the server ended by itself within ms.
    bool wait_exit(int ms = 10000)
    {
        for (int waited = 0; waited < ms && pid_ > 0; waited += 10) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            usleep(10000);
        }
        return pid_ <= 0;
    }
    void stop()
    {
        close_input();
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        if (!wait_exit(2000)) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

private:
    static std::string slurp(const std::string &path)
    {
        std::ifstream f(path, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // s_server counts every connection it accepts, so a probe connection
    // would use up its -naccept: listening means the kernel's table shows a
    // listening socket on the port that is one of the server's descriptors.
    bool wait_listening(uint16_t port)
    {
        char want[32];
        snprintf(want, sizeof want, "0100007F:%04X", port);
        for (int i = 0; i < 1000; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return false;
            }
            std::string inode = listening_inode(want);
            if (!inode.empty() && owns_socket(inode)) return true;
            usleep(5000);
        }
        return false;
    }
    static std::string listening_inode(const char *local)
    {
        std::ifstream f("/proc/net/tcp");
        std::string line;
        std::getline(f, line);
        while (std::getline(f, line)) {
            std::istringstream in(line);
            std::string sl, loc, rem, st, q, tm, rt, uid, to, inode;
            in >> sl >> loc >> rem >> st >> q >> tm >> rt >> uid >> to >> inode;
            if (loc == local && st == "0A") return inode;
        }
        return "";
    }
    bool owns_socket(const std::string &inode) const
    {
        std::string dir = "/proc/" + std::to_string(pid_) + "/fd";
        DIR *d = opendir(dir.c_str());
        if (!d) return false;
        bool found = false;
        std::string want = "socket:[" + inode + "]";
        while (dirent *e = readdir(d)) {
            char target[64];
            ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && std::string(target, (size_t)n) == want) found = true;
        }
        closedir(d);
        return found;
    }
    int seq_ = 0;
    pid_t pid_ = -1;
    int in_ = -1;
    uint16_t port_ = 0;
    std::string out_, err_;
};

// A relay on 127.0.0.1 that takes connections one after the other and
// treats each by the next of its modes:
//   HELLO_FIN    reads the client's whole first record (the ClientHello),
//                then closes cleanly (FIN, nothing left unread)
//   HELLO_RESET  reads the ClientHello, then resets the connection
//   PASS         passes bytes both ways to the target until one side closes;
//                what the client sent is kept in up()
//   CUT_AT_ALERT as PASS, but where the server sends an alert record (its
//                close_notify) the client's side is closed instead, so the
//                client sees the transport end without close_notify
//   RESET_ON_DATA as PASS, but the client's first data record is answered
//                with a reset of the client's connection
class tls_relay {
public:
    enum mode { HELLO_FIN, HELLO_RESET, PASS, CUT_AT_ALERT, RESET_ON_DATA };

    tls_relay(uint16_t target, std::vector<mode> modes) : target_(target)
    {
        if (!l_.ok()) return;
        t_ = std::thread([this, modes] {
            for (mode m : modes) {
                int fd = l_.accept_one(10000);
                if (fd < 0) return;
                accepted_++;
                serve(fd, m);
            }
        });
    }
    ~tls_relay() { join(); }
    bool ok() const { return l_.ok(); }
    uint16_t port() const { return l_.port; }
    void join()
    {
        if (t_.joinable()) t_.join();
    }
    int accepted() const { return accepted_; }
    std::string up()
    {
        std::lock_guard<std::mutex> g(mu_);
        return up_;
    }

private:
    void serve(int fd, mode m)
    {
        if (m == HELLO_FIN || m == HELLO_RESET) {
            std::string head = lb_recv_n(fd, 5);
            if (head.size() == 5) lb_recv_n(fd, ((size_t)(uint8_t)head[3] << 8) | (uint8_t)head[4]);
            if (m == HELLO_RESET) {
                struct linger lg = {1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
            }
            close(fd);
            return;
        }
        int srv = lb_connect(target_);
        if (srv < 0) {
            close(fd);
            return;
        }
        std::string down;  // server bytes not yet forwarded (whole records only when cutting)
        for (;;) {
            struct pollfd p[2] = {{fd, POLLIN, 0}, {srv, POLLIN, 0}};
            if (poll(p, 2, 20000) <= 0) break;
            char buf[65536];
            if (p[0].revents) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                {
                    std::lock_guard<std::mutex> g(mu_);
                    up_.append(buf, (size_t)n);
                }
                if (m == RESET_ON_DATA) {
                    std::vector<int> types = tls_record_types(up());
                    if (std::find(types.begin(), types.end(), 23) != types.end()) {
                        struct linger lg = {1, 0};
                        setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                        break;
                    }
                }
                if (!lb_send_all(srv, buf, (size_t)n)) break;
            }
            if (p[1].revents) {
                ssize_t n = recv(srv, buf, sizeof buf, 0);
                if (n <= 0) break;
                if (m == PASS) {
                    if (!lb_send_all(fd, buf, (size_t)n)) break;
                    continue;
                }
                down.append(buf, (size_t)n);
                bool cut = false;
                while (down.size() >= 5) {
                    size_t len = 5 + (((size_t)(uint8_t)down[3] << 8) | (uint8_t)down[4]);
                    if (down.size() < len) break;
                    if ((uint8_t)down[0] == 21) {
                        cut = true;
                        break;
                    }
                    lb_send_all(fd, down.data(), len);
                    down.erase(0, len);
                }
                if (cut) break;
            }
        }
        close(fd);
        close(srv);
    }
    lb_listener l_;
    uint16_t target_;
    std::thread t_;
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::string up_;
};

// Random bytes, the same for the same seed.
inline std::string tls_test_bytes(size_t n, uint32_t seed)
{
    std::mt19937 r(seed);
    std::string s(n, '\0');
    for (auto &ch : s) ch = (char)(r() & 0xff);
    return s;
}

// Every TLS test: certificates made once per process, the test CA as the
// trust store, this library in the networking layer's seam, and the shared
// configuration freed after each test (so a test's settings are read anew).
class TlsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        certs_ = new qv_tmpdir("qv_tls");
        if (qv_have_tool("openssl")) certs_ok_ = certs_->ok() && tls_make_certs(*certs_, &certs_log_);
    }
    static void TearDownTestSuite()
    {
        delete certs_;
        certs_ = nullptr;
    }
    void SetUp() override
    {
        QV_NEED_TOOL("openssl", "openssl");
        ASSERT_TRUE(certs_ok_) << certs_log_;
        net_test_clean_env();
        unsetenv("QV_SSL_PERS");
        setenv("QV_CA_FILE", ca().c_str(), 1);
        libssl_install();
    }
    void TearDown() override
    {
        libnet_exit();
        unsetenv("QV_CA_FILE");
        unsetenv("QV_SSL_PERS");
        log2_set_level(NULL, LOG2_DBG);
    }
    static const qv_tmpdir &certs() { return *certs_; }
    static std::string ca() { return certs_->path("ca.crt"); }

    // Exactly n bytes from the connection, or what came.
    static std::string read_n(net_conn *c, size_t n)
    {
        std::string s(n, '\0');
        int64_t got = net_read(c, s.data(), (int64_t)n);
        s.resize(got < 0 ? 0 : (size_t)got);
        return s;
    }

    static inline qv_tmpdir *certs_ = nullptr;
    static inline bool certs_ok_ = false;
    static inline std::string certs_log_;
};
