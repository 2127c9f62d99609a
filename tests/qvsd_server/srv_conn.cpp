// One connection: reads request frames, logs each request, draws its
// fault, has it carried out and sends the reply frame (or plays the
// fault's break of it).
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "srv.h"

namespace {

// Whole reads; false when the peer closed or the socket failed first.
bool recv_all(int fd, void *buf, int64_t n)
{
    auto *p = static_cast<uint8_t *>(buf);
    while (n > 0) {
        ssize_t r = recv(fd, p, (size_t)n, 0);
        // A signal that interrupts the call is no failure; the read goes on where it stopped. A
        // result of 0 means that the peer has closed.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= r;
    }
    return true;
}

// Sends all entries through partial writes. It changes the caller's iov array as it goes, so the
// array can't be used for a second send.
bool send_iov(int fd, iovec *iov, int count)
{
    while (count > 0) {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = (size_t)count;
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and by default
        // end the whole process with its other connections.
        ssize_t r = sendmsg(fd, &m, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // Steps over the entries that went out whole. With entries of 8 and 100 bytes and 50 sent,
        // the first is done, 42 remain, and the second goes on at byte 42 with 58 to go.
        while (count > 0 && (size_t)r >= iov->iov_len) {
            r -= (ssize_t)iov->iov_len;
            iov++;
            count--;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + r;
            iov->iov_len -= (size_t)r;
        }
    }
    return true;
}

// Sleeps ms, or less when the peer closes first.
void wait_ms(int fd, int64_t ms)
{
    int64_t end = os_clock_ms() + ms;
    for (;;) {
        int64_t left = end - os_clock_ms();
        if (left <= 0) return;
        // Watches for the peer's close and not for readable data, so bytes already waiting on the
        // socket don't cut the wait short.
        pollfd p = {fd, POLLRDHUP, 0};
        // Waits in slices of at most a second, which also keeps a long wait within poll's int. An
        // interrupted poll goes round again against the same end time.
        int r = poll(&p, 1, (int)(left > 1000 ? 1000 : left));
        if (r > 0) return;
    }
}

bool dropped(const srv_conn *c, const char *name)
{
    return c->fault && c->fault->action == SRV_FAULT_DROP_FIELD && c->fault->name == name;
}

// ---- the request log ----

void log_text(std::string &line, const char *s, size_t n)
{
    char t[8];
    for (size_t i = 0; i < n; i++) {
        unsigned char ch = (unsigned char)s[i];
        // The space is escaped as well because it separates the fields of a log line, and the
        // backslash so that escapes stay unambiguous: "a b" is logged as a\x20b.
        if (ch > 0x20 && ch < 0x7f && ch != '\\') {
            line += (char)ch;
        } else {
            snprintf(t, sizeof t, "\\x%02x", ch);
            line += t;
        }
    }
}

uint32_t load_le32(const uint8_t *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// " chain=BASE:OFF+LEN,..." of a chain request (little-endian base, then
// offset and length per entry, with the data behind each for writes).
void log_chain(std::string &line, const blobmsg_field *data, bool with_data)
{
    auto *p = static_cast<const uint8_t *>(blobmsg_field_data(data));
    int64_t n = blobmsg_data_len(data);
    if (n < 8) return;
    uint64_t base = (uint64_t)load_le32(p) | (uint64_t)load_le32(p + 4) << 32;
    line += " chain=" + std::to_string(base) + ":";
    int64_t at = 8;
    bool first = true;
    // An entry with offset 0 and length 512 behind base 4096 gives chain=4096:0+512. For writes
    // the length is also used to step over the data; one that is negative or larger than what is
    // left ends the list, after the entry itself was logged.
    while (n - at >= 8) {
        int32_t off = (int32_t)load_le32(p + at), len = (int32_t)load_le32(p + at + 4);
        at += 8;
        if (!first) line += ',';
        first = false;
        line += std::to_string(off) + "+" + std::to_string(len);
        if (with_data) {
            if (len < 0 || len > n - at) break;
            at += len;
        }
    }
}

void log_request(const srv_conn *c, const uint8_t *children, int len)
{
    if (!g_srv.log) return;
    std::string line = "conn=" + std::to_string(c->id) + " cmd=" + std::to_string(c->cmd);
    int32_t ioctl_cmd = 0;
    const blobmsg_field *data = nullptr;
    int64_t left = len;
    const uint8_t *p = children;
    char num[32];
    while (left >= 4) {
        auto *f = reinterpret_cast<const blobmsg_field *>(p);
        int64_t pad = blobmsg_pad_len(f);
        // A padded length of 0 would keep the loop on the same field for ever, and one above what
        // is left would run past the request.
        if (pad == 0 || pad > left) break;
        // The log runs before any handler has parsed the request, so each field is checked here
        // before its name and payload are read.
        if (!blobmsg_check_field(f, true)) {
            line += " ?=bad";
            break;
        }
        line += ' ';
        log_text(line, blobmsg_name(f), blobmsg_name_len(f));
        line += '=';
        switch (blobmsg_type(f)) {
        case BLOBMSG_TYPE_STRING: log_text(line, blobmsg_get_string(f), (size_t)blobmsg_data_len(f) - 1); break;
        case BLOBMSG_TYPE_INT64:
            snprintf(num, sizeof num, "%" PRId64, (int64_t)blobmsg_get_u64(f));
            line += num;
            break;
        case BLOBMSG_TYPE_INT32:
            snprintf(num, sizeof num, "%" PRId32, (int32_t)blobmsg_get_u32(f));
            line += num;
            // Kept for after the loop: how the data field is shown depends on this code, and the
            // two fields may come in either order.
            if (strcmp(blobmsg_name(f), "cmd") == 0) ioctl_cmd = (int32_t)blobmsg_get_u32(f);
            break;
        default:
            line += "<" + std::to_string(blobmsg_data_len(f)) + ">";
            if (strcmp(blobmsg_name(f), "data") == 0) data = f;
            break;
        }
        p += pad;
        left -= pad;
    }
    // The time-out texts of the file ioctls and the texts of the offload
    // requests are shown as well, and the entries of chain requests.
    bool chain = c->cmd == QVSD_CMD_IOCTL2 &&
                 (ioctl_cmd == QVSD_IOCTL2_CHAIN_PREAD || ioctl_cmd == QVSD_IOCTL2_CHAIN_PWRITE);
    bool text = (c->cmd == QVSD_CMD_FILE_IOCTL &&
                 (ioctl_cmd == QVSD_IOCTL_SET_READ_TIMEOUT || ioctl_cmd == QVSD_IOCTL_SET_WRITE_TIMEOUT)) ||
                (c->cmd == QVSD_CMD_IOCTL2 && !chain);
    if (data && text) {
        auto *s = static_cast<const char *>(blobmsg_field_data(data));
        line += " text=";
        log_text(line, s, strnlen(s, (size_t)blobmsg_data_len(data)));
    }
    if (data && chain) log_chain(line, data, ioctl_cmd == QVSD_IOCTL2_CHAIN_PWRITE);
    line += '\n';
    // The line is built without the lock and written in one go under it, so lines of parallel
    // connections don't mix. The flush lets a test read the line while the server still runs.
    std::lock_guard<std::mutex> g(g_srv.lock);
    fputs(line.c_str(), g_srv.log);
    fflush(g_srv.log);
}

// The fault this request draws: the first whose window holds it.
const srv_fault *draw_fault(uint8_t cmd, int32_t code)
{
    std::lock_guard<std::mutex> g(g_srv.lock);
    const srv_fault *hit = nullptr;
    // Goes on after a hit so that the other matching faults count this request too. With nth = 3
    // and times = 2 a fault is drawn by the third and fourth match. The pointer returned outlives
    // the lock, so the fault list must not change while connections run.
    for (srv_fault &f : g_srv.faults) {
        if (f.cmd != cmd || (f.code != 0 && f.code != code)) continue;
        f.seen++;
        if (!hit && f.seen >= f.nth && f.seen < f.nth + f.times) hit = &f;
    }
    return hit;
}

void store_be32(uint8_t *p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// Sends the reply built in c->rsp, or the break its fault asks for.
// False when the connection must end.
bool send_reply(srv_conn *c)
{
    const srv_fault *f = c->fault;
    if (f && f->action == SRV_FAULT_DUP_ERRNO) {
        uint32_t first = 0;
        // Offset 4 is the first field behind the root's header word, where srv_reply_begin puts
        // errno. The second errno contradicts the first: -1 after a success, 0 after an error.
        blobmsg_field *e = srv_reply_field(c, 4);
        if (e) first = blobmsg_get_u32(e);
        blobmsg_add_u32(&c->rsp, "errno", first ? 0 : (uint32_t)-1);
    }
    if (c->rsp.err) {
        // Never a wrapped length: the reply that does not fit becomes an error.
        int32_t code = c->rsp.err;
        // Cleared so that no field fault spoils the error reply built next. The local f is kept,
        // so a fault of the frame itself, such as a cut, still applies.
        c->fault = nullptr;
        srv_reply_error(c, code);
    }
    int len = blobmsg_buf_len(&c->rsp);
    uint8_t head[8];
    qvsd_frame_head(head, (uint8_t)g_srv.proto, c->cmd, c->rsp.buf);
    if (f && f->action == SRV_FAULT_BAD_MAGIC) head[1] = 'X';
    // Replaces the length bits of the root word and keeps the others. The body still goes out at
    // its real size, so head and body disagree.
    if (f && f->action == SRV_FAULT_ROOT_LEN)
        store_be32(head + 4, (blobmsg_id_len(c->rsp.head) & ~BLOBMSG_LEN_MASK) | ((uint32_t)f->arg & BLOBMSG_LEN_MASK));
    // The 8-byte head already carries the root's header word in its last 4 bytes, so the body
    // starts 4 bytes into the buffer.
    iovec iov[2] = {{head, 8}, {c->rsp.buf + 4, (size_t)len - 4}};
    if (f && f->action == SRV_FAULT_SHORT_HEAD) {
        iov[0].iov_len = 5;
        send_iov(c->sock, iov, 1);
        return false;
    }
    if (f && f->action == SRV_FAULT_CLOSE_MID) {
        // Counted from the start of the frame: 20 sends the head and 12 bytes of the body, 5 sends
        // part of the head alone, and a value beyond the reply sends all of it before the close.
        int64_t cut = f->arg;
        if (cut < 8) {
            iov[0].iov_len = (size_t)(cut < 0 ? 0 : cut);
            iov[1].iov_len = 0;
        } else if (cut - 8 < len - 4) {
            iov[1].iov_len = (size_t)(cut - 8);
        }
        send_iov(c->sock, iov, 2);
        return false;
    }
    return send_iov(c->sock, iov, 2);
}

}  // namespace

// ---- replies ----

void srv_reply_begin(srv_conn *c, int32_t eno, const char *text)
{
    // Starts the buffer over, so a handler may call this again midway to replace a half-built
    // reply. Both fields go through the fault-aware adds and can be dropped or spoiled like any
    // other.
    blobmsg_buf_init(&c->rsp, BLOBMSG_TYPE_TABLE);
    srv_reply_u32(c, "errno", (uint32_t)eno);
    srv_reply_string(c, "errno_str", text ? text : "");
}

void srv_reply_error(srv_conn *c, int32_t eno, const char *text)
{
    srv_reply_begin(c, eno, text ? text : verr2str(eno));
}

// Gives null for the -1 of a dropped field and for offsets outside the buffer. The pointer holds
// only until the next add, which may move the buffer.
blobmsg_field *srv_reply_field(srv_conn *c, int64_t off)
{
    if (off < 0 || off + 4 > blobmsg_buf_len(&c->rsp)) return nullptr;
    return reinterpret_cast<blobmsg_field *>(c->rsp.buf + off);
}

int64_t srv_reply_u32(srv_conn *c, const char *name, uint32_t v)
{
    if (dropped(c, name)) return -1;
    // A new field lands at the buffer's present end, so its offset is taken before the add.
    int64_t off = blobmsg_buf_len(&c->rsp);
    return blobmsg_add_u32(&c->rsp, name, v) == 0 ? off : -1;
}

int64_t srv_reply_u64(srv_conn *c, const char *name, uint64_t v)
{
    if (dropped(c, name)) return -1;
    int64_t off = blobmsg_buf_len(&c->rsp);
    return blobmsg_add_u64(&c->rsp, name, v) == 0 ? off : -1;
}

int64_t srv_reply_string(srv_conn *c, const char *name, const char *text)
{
    if (dropped(c, name)) return -1;
    int64_t off = blobmsg_buf_len(&c->rsp);
    if (blobmsg_add_string(&c->rsp, name, text) != 0) return -1;
    if (c->fault && c->fault->action == SRV_FAULT_BAD_STRING && c->fault->name == name) {
        blobmsg_field *f = srv_reply_field(c, off);
        // Overwrites the last payload byte, the NUL, and leaves the field's length as it was.
        static_cast<char *>(blobmsg_field_data(f))[blobmsg_data_len(f) - 1] = 'X';
    }
    return off;
}

int64_t srv_reply_reserve(srv_conn *c, const char *name, int len, void **data)
{
    // Leaves *data untouched, so the caller has to set it to null beforehand to notice a dropped
    // field.
    if (dropped(c, name)) return -1;
    int64_t off = blobmsg_buf_len(&c->rsp);
    return blobmsg_reserve_data(&c->rsp, name, len, data) ? off : -1;
}

void srv_reply_set_u32(srv_conn *c, int64_t off, uint32_t v)
{
    blobmsg_field *f = srv_reply_field(c, off);
    // Writes the value in big-endian order straight into the field. A dropped field is passed
    // over.
    if (f) store_be32(static_cast<uint8_t *>(blobmsg_field_data(f)), v);
}

uint8_t *srv_scratch(srv_conn *c, int64_t n)
{
    if (n <= c->scratch_cap) return c->scratch;
    // When this fails, the old buffer and its size stay valid. When it succeeds, the block may
    // have moved, so pointers from earlier calls are void.
    auto *p = static_cast<uint8_t *>(os_realloc(c->scratch, (size_t)n));
    if (!p) return nullptr;
    c->scratch = p;
    c->scratch_cap = n;
    return p;
}

// ---- the request loop ----

void srv_serve(srv_conn *c)
{
    for (;;) {
        uint8_t head[8];
        if (!recv_all(c->sock, head, 8)) break;
        if (head[0] != 'Q' || head[1] != 'V') {
            fprintf(stderr, "qvsd_test_server: conn=%d magic error %02x %02x\n", c->id, head[0], head[1]);
            break;
        }
        uint32_t word;
        memcpy(&word, head + 4, 4);
        int64_t root = __builtin_bswap32(word) & BLOBMSG_LEN_MASK;
        // The root length counts its own 4-byte header word. Anything smaller would make the
        // children's length negative further down.
        if (root < 4) break;
        // The sender pads the message, so the padded size is read from the socket; otherwise the
        // next frame would start in the padding.
        int64_t pad = blobmsg_pad((uint32_t)root);
        if (c->req_cap < pad) {
            auto *p = static_cast<uint8_t *>(os_realloc(c->req, (size_t)pad));
            if (!p) break;
            c->req = p;
            c->req_cap = pad;
        }
        memcpy(c->req, head + 4, 4);
        if (!recv_all(c->sock, c->req + 4, pad - 4)) break;
        c->cmd = head[3];
        // Logged before the fault is drawn, so a request that is then cut off still shows in the
        // log. A quit is logged too, but gets no reply and counts for no fault.
        log_request(c, c->req + 4, (int)root - 4);
        if (c->cmd == QVSD_CMD_QUIT) break;

        int32_t code = 0;
        if (c->cmd == QVSD_CMD_IOCTL2 || c->cmd == QVSD_CMD_FILE_IOCTL)
            code = srv_request_code(c->req + 4, (int)root - 4);
        // Set anew for each request, with null clearing the last one's fault. The code stays 0 for
        // other commands, so a fault that names a code can't match them.
        c->fault = draw_fault(c->cmd, code);
        const srv_fault *f = c->fault;
        if (f && f->action == SRV_FAULT_CLOSE) break;
        if (f && f->action == SRV_FAULT_STALL) {
            wait_ms(c->sock, f->arg);
            break;
        }
        // Unlike a stall, a delay goes on to carry out the request and answer it.
        if (f && f->action == SRV_FAULT_DELAY) wait_ms(c->sock, f->arg);
        if (f && f->action == SRV_FAULT_ERRNO)
            srv_reply_error(c, (int32_t)f->arg, f->name.empty() ? nullptr : f->name.c_str());
        else
            srv_handle(c, reinterpret_cast<const blobmsg_field *>(c->req + 4), (int)root - 4);
        // Leaving the loop neither closes the socket nor frees the buffers and files; that is left
        // to the caller.
        if (!send_reply(c) || c->close_after) break;
    }
}
