// qvsd_test_server --root DIR [--port N] [options]: listens on 127.0.0.1
// only, prints "port=N" as its first line on standard output and serves
// each connection in a thread of its own until SIGTERM ends it.
//
//   --root DIR            files live beneath DIR (required)
//   --port N              0 (the default): a port the system picks
//   --log FILE            one line per request: conn=N cmd=C name=value ...
//                         (binary fields as <length>; the texts of the
//                         time-out and offload requests as text=..., the
//                         entries of chain requests as chain=...), flushed
//                         per line
//   --ver V, --no-ver     version for the gates and the "ver" line (1.8.2),
//                         or no "ver" line at all
//   --plat P              the "plat" line (linux)
//   --login MODE          open (default), legacy or challenge
//   --user U, --pwd P     the one account of the legacy and challenge logins
//   --cert TEXT           the challenge's cert text; --cert-len N: N letters
//   --key-prefix X        login-key prefix (the build's QV_LOGIN_KEY_PREFIX)
//   --proto N             protocol byte of every reply (1 legacy, else 2)
//   --sector N            sector_bytes of the block information (512)
//   --ping MODE           ok, unsupported or fail; --ping-delay-ms N
//   --fault SPEC          cmd=C[,code=N],nth=K[,times=T],action=A (see
//                         srv_fault_action); code counts only the ioctl2 or
//                         file ioctl requests of that code
//   --hash-algo N         the hash modes ioctl2 10110 offers (0xfff)
//   --read-error SPEC     OFF:LEN:ERRNO[:TIMES]
//   --refuse-first N      close the first N connections after accepting them
//   --refuse-after K:N    serve K connections, then close the next N after accepting them
//   --dump DIR            the data field of every write request, as it came, into
//                         DIR/wN.bin (N counts from 1 across connections)
//   --resolve MODE        beneath (openat2, the default) or lexical
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "srv.h"

srv_config g_srv;

namespace {

[[noreturn]] void usage(const char *why, const char *arg = "")
{
    fprintf(stderr, "qvsd_test_server: %s%s\n", why, arg);
    exit(2);
}

int64_t number(const char *s, const char *opt)
{
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(s, &end, 0);
    if (errno || end == s || *end) usage("not a number for ", opt);
    return v;
}

// "a:b:c" into its parts.
std::vector<std::string> split(const std::string &s, char sep)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (;;) {
        size_t end = s.find(sep, at);
        out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) return out;
        at = end + 1;
    }
}

struct action_row {
    const char *word;
    srv_fault_action action;
    int arg;  // 0 none, 1 a number, 2 a name, 3 a number and an optional text
};

const action_row actions[] = {
    {"close", SRV_FAULT_CLOSE, 0},
    {"close-mid", SRV_FAULT_CLOSE_MID, 1},
    {"stall", SRV_FAULT_STALL, 1},
    {"delay", SRV_FAULT_DELAY, 1},
    {"bad-magic", SRV_FAULT_BAD_MAGIC, 0},
    {"short-head", SRV_FAULT_SHORT_HEAD, 0},
    {"root-len", SRV_FAULT_ROOT_LEN, 1},
    {"drop-field", SRV_FAULT_DROP_FIELD, 2},
    {"bad-string", SRV_FAULT_BAD_STRING, 2},
    {"dup-errno", SRV_FAULT_DUP_ERRNO, 0},
    {"errno", SRV_FAULT_ERRNO, 3},
    {"oversize-pack", SRV_FAULT_OVERSIZE_PACK, 0},
    {"cut-data", SRV_FAULT_CUT_DATA, 1},
    {"pos", SRV_FAULT_POS, 1},
};

// cmd=C[,code=N],nth=K[,times=T],action=A[:ARG]
void add_fault(const char *spec)
{
    srv_fault f;
    bool have_action = false;
    for (const std::string &item : split(spec, ',')) {
        size_t eq = item.find('=');
        if (eq == std::string::npos) usage("bad --fault item ", item.c_str());
        std::string k = item.substr(0, eq), v = item.substr(eq + 1);
        if (k == "cmd") {
            f.cmd = (int)number(v.c_str(), "--fault cmd");
        } else if (k == "code") {
            f.code = (int32_t)number(v.c_str(), "--fault code");
        } else if (k == "nth") {
            f.nth = number(v.c_str(), "--fault nth");
        } else if (k == "times") {
            f.times = number(v.c_str(), "--fault times");
        } else if (k == "action") {
            size_t colon = v.find(':');
            std::string word = v.substr(0, colon);
            std::string arg = colon == std::string::npos ? "" : v.substr(colon + 1);
            const action_row *row = nullptr;
            for (const action_row &a : actions)
                if (word == a.word) row = &a;
            if (!row) usage("unknown --fault action ", word.c_str());
            f.action = row->action;
            if (row->arg && arg.empty()) usage("--fault action needs its argument: ", word.c_str());
            if (row->arg == 1) f.arg = number(arg.c_str(), "--fault action");
            if (row->arg == 2) f.name = arg;
            if (row->arg == 3) {
                size_t c2 = arg.find(':');
                f.arg = number(arg.substr(0, c2).c_str(), "--fault errno");
                if (c2 != std::string::npos) f.name = arg.substr(c2 + 1);
            }
            have_action = true;
        } else {
            usage("unknown --fault item ", k.c_str());
        }
    }
    if (f.cmd < 0 || !have_action || f.nth < 1 || f.times < 1) usage("--fault needs cmd, nth >= 1 and action: ", spec);
    g_srv.faults.push_back(f);
}

// OFF:LEN:ERRNO[:TIMES]
void add_read_error(const char *spec)
{
    std::vector<std::string> p = split(spec, ':');
    if (p.size() < 3 || p.size() > 4) usage("--read-error needs OFF:LEN:ERRNO[:TIMES]: ", spec);
    srv_read_error e;
    e.off = number(p[0].c_str(), "--read-error");
    e.len = number(p[1].c_str(), "--read-error");
    e.eno = (int32_t)number(p[2].c_str(), "--read-error");
    if (p.size() == 4) e.times = number(p[3].c_str(), "--read-error");
    g_srv.read_errors.push_back(e);
}

struct opt_row {
    const char *name;
    bool has_value;
    void (*apply)(const char *v);
};

const opt_row opts[] = {
    {"--root", true, [](const char *v) { g_srv.root = v; }},
    {"--port", true, [](const char *v) { g_srv.port = (int)number(v, "--port"); }},
    {"--log", true, [](const char *v) { g_srv.log_path = v; }},
    {"--ver", true, [](const char *v) { g_srv.ver = v; }},
    {"--no-ver", false, [](const char *) { g_srv.no_ver = true; }},
    {"--plat", true, [](const char *v) { g_srv.plat = v; }},
    {"--login", true,
     [](const char *v) {
         if (!strcmp(v, "open")) g_srv.login = SRV_LOGIN_OPEN;
         else if (!strcmp(v, "legacy")) g_srv.login = SRV_LOGIN_LEGACY;
         else if (!strcmp(v, "challenge")) g_srv.login = SRV_LOGIN_CHALLENGE;
         else usage("--login takes open, legacy or challenge, not ", v);
     }},
    {"--user", true, [](const char *v) { g_srv.user = v; }},
    {"--pwd", true, [](const char *v) { g_srv.pwd = v; }},
    {"--cert", true, [](const char *v) { g_srv.cert = v; }},
    {"--cert-len", true,
     [](const char *v) {
         int64_t n = number(v, "--cert-len");
         if (n < 0 || n > 1000000) usage("--cert-len out of range: ", v);
         g_srv.cert.clear();
         for (int64_t i = 0; i < n; i++) g_srv.cert += (char)('a' + i % 26);
     }},
    {"--key-prefix", true, [](const char *v) { g_srv.key_prefix = v; }},
    {"--proto", true, [](const char *v) { g_srv.proto = (int)number(v, "--proto") & 0xff; }},
    {"--sector", true, [](const char *v) { g_srv.sector = (int32_t)number(v, "--sector"); }},
    {"--ping", true,
     [](const char *v) {
         if (!strcmp(v, "ok")) g_srv.ping = SRV_PING_OK;
         else if (!strcmp(v, "unsupported")) g_srv.ping = SRV_PING_UNSUPPORTED;
         else if (!strcmp(v, "fail")) g_srv.ping = SRV_PING_FAIL;
         else usage("--ping takes ok, unsupported or fail, not ", v);
     }},
    {"--ping-delay-ms", true, [](const char *v) { g_srv.ping_delay_ms = (int)number(v, "--ping-delay-ms"); }},
    {"--fault", true, add_fault},
    {"--read-error", true, add_read_error},
    {"--refuse-first", true, [](const char *v) { g_srv.refuse_first = (int)number(v, "--refuse-first"); }},
    {"--refuse-after", true,
     [](const char *v) {
         std::vector<std::string> p = split(v, ':');
         if (p.size() != 2) usage("--refuse-after needs K:N: ", v);
         g_srv.refuse_after_k = (int)number(p[0].c_str(), "--refuse-after");
         g_srv.refuse_after_n = (int)number(p[1].c_str(), "--refuse-after");
     }},
    {"--dump", true, [](const char *v) { g_srv.dump_dir = v; }},
    {"--hash-algo", true, [](const char *v) { g_srv.hash_algo = (uint64_t)number(v, "--hash-algo"); }},
    {"--resolve", true,
     [](const char *v) {
         if (!strcmp(v, "beneath")) g_srv.lexical = false;
         else if (!strcmp(v, "lexical")) g_srv.lexical = true;
         else usage("--resolve takes beneath or lexical, not ", v);
     }},
};

void parse_args(int argc, char **argv)
{
    for (int i = 1; i < argc; i++) {
        const opt_row *row = nullptr;
        for (const opt_row &o : opts)
            if (!strcmp(argv[i], o.name)) row = &o;
        if (!row) usage("unknown option ", argv[i]);
        if (row->has_value && i + 1 >= argc) usage("missing value of ", argv[i]);
        row->apply(row->has_value ? argv[++i] : nullptr);
    }
    if (g_srv.root.empty()) usage("--root DIR is required");
    if (g_srv.proto < 0) g_srv.proto = g_srv.login == SRV_LOGIN_LEGACY ? 1 : 2;
}

int listen_loopback(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons((uint16_t)port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void conn_thread(int sock, int id)
{
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto *c = new srv_conn;
    c->sock = sock;
    c->id = id;
    srv_serve(c);
    for (srv_file &f : c->files) {
        srv_work_free(&f);
        if (f.fd >= 0) close(f.fd);
    }
    zcomp_close(&c->codec);
    blobmsg_buf_free(&c->rsp);
    os_free(c->req);
    os_free(c->scratch);
    close(sock);
    delete c;
}

}  // namespace

int main(int argc, char **argv)
{
    // A test that dies leaves no server behind holding its output pipe.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    parse_args(argc, argv);
    g_srv.root_fd = open(g_srv.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (g_srv.root_fd < 0) usage("cannot open the root folder ", g_srv.root.c_str());
    if (!g_srv.log_path.empty()) {
        g_srv.log = fopen(g_srv.log_path.c_str(), "a");
        if (!g_srv.log) usage("cannot open the request log ", g_srv.log_path.c_str());
    }
    zcomp_init();
    // Random fills come from the framework's generator, seeded here as
    // the program's start seeds it.
    prng_seed((uint64_t)time(nullptr) * 2654435761u + (uint64_t)getpid() + 2);
    int lfd = listen_loopback(g_srv.port);
    if (lfd < 0) {
        fprintf(stderr, "qvsd_test_server: cannot listen on 127.0.0.1:%d: %s\n", g_srv.port, strerror(errno));
        return 1;
    }
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &alen);
    printf("port=%d\n", ntohs(a.sin_port));
    fflush(stdout);

    int refused = 0, served = 0, refused_after = 0;
    for (int id = 1;; id++) {
        int sock = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            fprintf(stderr, "qvsd_test_server: accept: %s\n", strerror(errno));
            return 1;
        }
        if (refused < g_srv.refuse_first) {
            refused++;
            close(sock);
            continue;
        }
        if (served >= g_srv.refuse_after_k && refused_after < g_srv.refuse_after_n) {
            refused_after++;
            close(sock);
            continue;
        }
        served++;
        std::thread(conn_thread, sock, id).detach();
    }
}
