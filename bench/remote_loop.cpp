// The bound of bench/remote: the storage protocol at its plainest, as any
// client of it moves a file. Plain blocking socket calls, frames built by
// hand, lz4 called directly (acceleration 17, as the session codec), one
// 2 MiB request in flight (the protocol answers one reply per request).
// The connect does what every connect does: the login probe, the codec,
// the server information and three pings 100 ms apart.
//
//   remote_loop read PORT PATH OUT CODEC    positioned reads of PATH from
//                                           the server into the file OUT
//   remote_loop write PORT IN PATH CODEC    the file IN to PATH on the
//                                           server, in positioned writes
// CODEC is lz4 or none. Exit status 0, or 1 with a line on stderr.
#include <arpa/inet.h>
#include <fcntl.h>
#include <lz4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Moves a file by strict request and reply over one connection. The helpers append fields to a
// string, conn wraps that string in a frame, sends it and parses the answer, and the two transfer
// routines loop over this in CHUNK steps. A request is built by clearing req, adding fields, then
// calling send_frame and recv_frame in that order. Both buffers are reused, so a pointer into a
// reply holds only until the next recv_frame.
constexpr int64_t CHUNK = 2 << 20;

// Ends the process at once, so callers need no error paths; open descriptors are left to the
// system.
[[noreturn]] void die(const char *what)
{
    fprintf(stderr, "remote_loop: %s\n", what);
    exit(1);
}

void put32(std::string &b, uint32_t v)
{
    v = htonl(v);
    b.append(reinterpret_cast<const char *>(&v), 4);
}

// Pads by the size of the whole buffer, which aligns the last field only because each earlier
// field also ended on a multiple of 4.
void pad4(std::string &b)
{
    while (b.size() % 4) b.push_back('\0');
}

// A named field: header, name length, name, NUL, zeros to the payload.
void field_head(std::string &b, uint32_t type, const std::string &name, size_t payload)
{
    // Rounds 2 length bytes, the name and at least one NUL up to a multiple of 4: "fd" needs 5 and
    // takes 8, "offset" needs 9 and takes 12.
    size_t name_part = (name.size() + 6) & ~size_t{3};
    // The top bit marks a named field, the type sits above the low 24 bits, and those hold the
    // length with this header but without trailing padding. A u64 named "fd" gives 4 + 8 + 8 = 20.
    // Lengths must stay below 16 MiB or they would run into the type bits.
    put32(b, 0x80000000u | type << 24 | (uint32_t)(4 + name_part + payload));
    uint16_t n = htons((uint16_t)name.size());
    b.append(reinterpret_cast<const char *>(&n), 2);
    b += name;
    b.append(name_part - 2 - name.size(), '\0');
}

void add_u32(std::string &b, const std::string &name, uint32_t v)
{
    field_head(b, 6, name, 4);
    put32(b, v);
}

void add_u64(std::string &b, const std::string &name, uint64_t v)
{
    field_head(b, 5, name, 8);
    // High word first, so the eight bytes are big-endian as a whole: 0x200000 goes out as the
    // words 0 and 0x200000.
    put32(b, (uint32_t)(v >> 32));
    put32(b, (uint32_t)v);
}

void add_str(std::string &b, const std::string &name, const std::string &v)
{
    // The payload length counts the NUL but not the padding; an empty string has payload 1 and is
    // followed by three zeros.
    field_head(b, 4, name, v.size() + 1);
    b += v;
    b.push_back('\0');
    pad4(b);
}

struct conn {
    int fd = -1;
    std::string req;
    std::vector<uint8_t> rsp;

    void send_all(const void *p, size_t n)
    {
        auto *c = static_cast<const uint8_t *>(p);
        while (n) {
            // MSG_NOSIGNAL turns a closed peer into an error return; otherwise SIGPIPE could kill
            // the process before die prints its line.
            ssize_t r = send(fd, c, n, MSG_NOSIGNAL);
            if (r <= 0) die("send failed");
            c += r;
            n -= (size_t)r;
        }
    }
    void recv_all(void *p, size_t n)
    {
        auto *c = static_cast<uint8_t *>(p);
        while (n) {
            ssize_t r = recv(fd, c, n, 0);
            // A result of 0 means the peer closed before the n bytes were complete, which is as
            // fatal as an error.
            if (r <= 0) die("receive failed");
            c += r;
            n -= (size_t)r;
        }
    }
    // req holds the children; data (len bytes) goes last as the field
    // "data" whose header the caller already added.
    void send_frame(uint8_t cmd, const void *data = nullptr, size_t len = 0)
    {
        // Counts the root header's 4 bytes but not the 4 bytes before it. A read request has
        // fields of 20, 16 and 24 bytes, so total is 64 and 68 bytes are sent. Unlike a field's
        // length, the root's includes the padding.
        size_t total = 4 + req.size() + len;
        size_t padded = (total + 3) & ~size_t{3};
        uint8_t head[8] = {'Q', 'V', 1, cmd};
        uint32_t root = htonl(0x02000000u | (uint32_t)padded);
        memcpy(head + 4, &root, 4);
        send_all(head, 8);
        send_all(req.data(), req.size());
        // Bulk data is sent straight from the caller's buffer, which saves copying up to 2 MiB
        // into req.
        if (len) send_all(data, len);
        static const uint8_t zeros[4] = {};
        if (padded > total) send_all(zeros, padded - total);
    }
    // The reply's children; errno must be 0.
    void recv_frame()
    {
        uint8_t head[8];
        recv_all(head, 8);
        if (head[0] != 'Q' || head[1] != 'V') die("bad magic");
        uint32_t root;
        memcpy(&root, head + 4, 4);
        size_t len = ntohl(root) & 0xffffff;
        size_t padded = (len + 3) & ~size_t{3};
        // The root length includes its own 4 bytes, which were already read with the head.
        rsp.resize(padded - 4);
        recv_all(rsp.data(), rsp.size());
        const uint8_t *f = field("errno");
        if (!f || get32(f) != 0) die("request refused");
    }
    // The payload of the reply field of that name, or NULL.
    const uint8_t *field(const char *name, size_t *payload = nullptr) const
    {
        size_t at = 0, n = strlen(name);
        // Walks the fields from one header to the next; at + 8 keeps the header and name length
        // inside the reply.
        while (at + 8 <= rsp.size()) {
            uint32_t h;
            memcpy(&h, rsp.data() + at, 4);
            h = ntohl(h);
            size_t flen = h & 0xffffff;
            uint16_t nl;
            memcpy(&nl, rsp.data() + at + 4, 2);
            nl = ntohs(nl);
            size_t off = 4 + ((nl + 6u) & ~3u);
            if (nl == n && memcmp(rsp.data() + at + 6, name, n) == 0) {
                // The field's length covers header and name part too, so taking off their size
                // leaves the unpadded payload.
                if (payload) *payload = flen - off;
                return rsp.data() + at + off;
            }
            // A zero length would leave at unchanged and loop forever.
            if (flen == 0) break;
            at += (flen + 3) & ~size_t{3};
        }
        return nullptr;
    }
    // Copies through memcpy because p points into a byte buffer and need not be aligned for a
    // 32-bit load.
    static uint32_t get32(const uint8_t *p)
    {
        uint32_t v;
        memcpy(&v, p, 4);
        return ntohl(v);
    }
    static uint64_t get64(const uint8_t *p) { return (uint64_t)get32(p) << 32 | get32(p + 4); }

    void ioctl(int32_t cmd, const std::string &data)
    {
        req.clear();
        add_u64(req, "fd", 0);
        add_u32(req, "cmd", (uint32_t)cmd);
        add_u32(req, "len", (uint32_t)data.size());
        // Here the data is part of req, so it is padded here and send_frame gets no separate
        // block.
        field_head(req, 3, "data", data.size());
        req += data;
        pad4(req);
        send_frame(20);
        recv_frame();
    }
};

conn connect_to(int port, const std::string &codec)
{
    conn c;
    c.fd = socket(AF_INET, SOCK_STREAM, 0);
    int buf = 0x200000, one = 1;
    // Set before connect, since TCP settles its window scaling in the handshake and a larger
    // receive buffer set later may not be fully used.
    setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    setsockopt(c.fd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    // A frame goes out in several small sends; with Nagle's algorithm a later one could wait for
    // the acknowledgement of an earlier one.
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons((uint16_t)port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(c.fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("connect failed");
    c.req.clear();
    add_str(c.req, "user", ":");
    add_str(c.req, "passwd", "");
    c.send_frame(1);
    c.recv_frame();
    // The terminating NUL is sent and counted, so "lz4" travels as 4 bytes.
    c.ioctl(10001, codec + std::string(1, '\0'));
    c.req.clear();
    add_str(c.req, "param", "");
    c.send_frame(4);
    c.recv_frame();
    for (int i = 0; i < 3; i++) {
        c.ioctl(10002, "");
        // Sleeps only between pings, adding about 200 ms to each connect.
        if (i < 2) usleep(100000);
    }
    return c;
}

uint64_t open_remote(conn &c, const std::string &path, uint64_t mode)
{
    c.req.clear();
    add_str(c.req, "path", path);
    add_u64(c.req, "mode", mode);
    c.send_frame(10);
    c.recv_frame();
    const uint8_t *fd = c.field("fd");
    if (!fd) die("no fd");
    return conn::get64(fd);
}

void close_remote(conn &c, uint64_t fd)
{
    c.req.clear();
    add_u64(c.req, "fd", fd);
    c.send_frame(11);
    c.recv_frame();
}

int do_read(int port, const char *path, const char *out, bool lz4)
{
    conn c = connect_to(port, lz4 ? "lz4" : "none");
    uint64_t fd = open_remote(c, path, 0x1);
    int ofd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (ofd < 0) die("cannot open the output");
    std::vector<char> buf(CHUNK);
    for (int64_t off = 0;; off += CHUNK) {
        c.req.clear();
        add_u64(c.req, "fd", fd);
        add_u32(c.req, "len", CHUNK);
        add_u64(c.req, "offset", (uint64_t)off);
        c.send_frame(29);
        c.recv_frame();
        size_t plen = 0;
        const uint8_t *data = c.field("data", &plen);
        const uint8_t *len = c.field("len");
        if (!data || !len) die("no data");
        // The unpacked byte count, while plen is the size as transferred; with lz4 the two differ
        // and unpacking must yield exactly n.
        int n = (int)conn::get32(len);
        const char *src = reinterpret_cast<const char *>(data);
        if (lz4) {
            if (LZ4_decompress_safe(src, buf.data(), (int)plen, CHUNK) != n) die("unpack failed");
            src = buf.data();
        }
        if (n > 0 && write(ofd, src, (size_t)n) != n) die("write failed");
        // Only a short block ends the loop. A 5 MiB file takes requests at 0, 2 and 4 MiB, the
        // last giving 1 MiB; an exact multiple of CHUNK needs one more request.
        if (n < CHUNK) break;
    }
    close(ofd);
    close_remote(c, fd);
    return 0;
}

int do_write(int port, const char *in, const char *path, bool lz4)
{
    conn c = connect_to(port, lz4 ? "lz4" : "none");
    uint64_t fd = open_remote(c, path, 0x4 | 0x8 | 0x20);
    int ifd = open(in, O_RDONLY);
    if (ifd < 0) die("cannot open the input");
    // LZ4_compressBound is the worst case, so even incompressible input fits in packed.
    std::vector<char> buf(CHUNK), packed(LZ4_compressBound(CHUNK));
    // One state serves all blocks, sparing an allocation per call; each call resets it, so blocks
    // unpack independently.
    void *state = malloc((size_t)LZ4_sizeofState());
    for (int64_t off = 0;; off += CHUNK) {
        ssize_t n = read(ifd, buf.data(), CHUNK);
        if (n < 0) die("read failed");
        if (n == 0) break;
        const char *data = buf.data();
        int plen = (int)n;
        if (lz4) {
            plen = LZ4_compress_fast_extState(state, buf.data(), packed.data(), (int)n, (int)packed.size(), 17);
            data = packed.data();
        }
        c.req.clear();
        add_u64(c.req, "fd", fd);
        add_u32(c.req, "flags", 0);
        // The unpacked length; the packed one is carried by the header of "data".
        add_u32(c.req, "len", (uint32_t)n);
        add_u64(c.req, "offset", (uint64_t)off);
        // Must be the last field, because send_frame appends the bytes and their padding right
        // after req.
        field_head(c.req, 3, "data", (size_t)plen);
        c.send_frame(30, data, (size_t)plen);
        c.recv_frame();
    }
    free(state);
    close(ifd);
    close_remote(c, fd);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 6) die("usage: remote_loop read|write PORT FROM TO lz4|none");
    bool lz4 = strcmp(argv[5], "lz4") == 0;
    if (!lz4 && strcmp(argv[5], "none") != 0) die("codec must be lz4 or none");
    int port = atoi(argv[2]);
    // The third argument is the source in both modes: the server's path for a read, the local file
    // for a write.
    if (strcmp(argv[1], "read") == 0) return do_read(port, argv[3], argv[4], lz4);
    if (strcmp(argv[1], "write") == 0) return do_write(port, argv[3], argv[4], lz4);
    die("read or write");
}
