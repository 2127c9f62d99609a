// The commands the server answers: login (open, legacy, challenge),
// server information, the file requests and the file ioctls (the offload
// requests are in srv_offload.cpp). Commands it does not serve, and those
// above its version, answer -37.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "srv.h"

namespace {

// Status codes for the reply's errno field. They are not system errno values, so a failed file
// call has to go through reply_errno, which translates it first.
constexpr int32_t NOT_SUPPORTED = -37;
constexpr int32_t INVALID = -2;
constexpr int32_t BAD_HANDLE = -4;
constexpr int32_t DENIED = -38;

// Open flags of the protocol.
constexpr uint64_t OPEN_READ = 0x1, OPEN_WRITE = 0x2, OPEN_RDWR = 0x4, OPEN_CREATE = 0x8, OPEN_APPEND = 0x10,
                   OPEN_TRUNC = 0x20, OPEN_VSS = 0x10000, OPEN_XATTR_SPEC = 0x80000, OPEN_VARIANT = 0x100000;

// Gates a request on the configured version. With the default 1.8.2 the checks in this file pass;
// with an older version set, the newer requests and open flags answer -37.
bool ver_at_least(const char *v)
{
    return str_ver_cmp(g_srv.ver.c_str(), v) >= 0;
}

// The request's fields by name; false (and an error reply) when one is
// missing or malformed.
struct req_fields {
    // Indexed in the order of the rules given to parse. Just the first count entries may be read,
    // and only after parse returned true, since the array starts uninitialised.
    blobmsg_field *f[QVSD_RULES_MAX];
};

// count may be smaller than the caller's rule array: cmd_read and cmd_write use one array for both
// forms and leave its last rule, the offset, out of the sequential one. On false the error reply
// is already built, so the caller has only to return.
bool parse(srv_conn *c, const blobmsg_field *children, int len, const blobmsg_rule *rules, int count,
           req_fields *out)
{
    if (blobmsg_parse(rules, count, out->f, children, len) != 0) {
        srv_reply_error(c, INVALID, "malformed request field");
        return false;
    }
    // A field that is absent is no parse failure and just leaves a null pointer, so it needs this
    // second pass. The handlers rely on it and use r.f[i] without a check.
    for (int i = 0; i < count; i++) {
        if (!out->f[i]) {
            std::string t = std::string("missing field ") + rules[i].name;
            srv_reply_error(c, INVALID, t.c_str());
            return false;
        }
    }
    return true;
}

// Declares rules and r in the calling handler and returns from that handler on failure, so it fits
// once per function and needs parameters named c, children and len. The order of the arguments
// fixes the indexes into r.f.
#define PARSE(...)                                                                      \
    static const blobmsg_rule rules[] = {__VA_ARGS__};                                  \
    req_fields r;                                                                       \
    if (!parse(c, children, len, rules, (int)(sizeof rules / sizeof rules[0]), &r)) return

// Integer fields are read as unsigned; the cast restores the sign, so 0xffffffffffffffff is -1 and
// the handlers' range checks can refuse it.
int64_t s64(const blobmsg_field *f)
{
    return (int64_t)blobmsg_get_u64(f);
}

int32_t s32(const blobmsg_field *f)
{
    return (int32_t)blobmsg_get_u32(f);
}

// A data field's text: NUL-ended within its payload, else NULL.
const char *data_text(const blobmsg_field *f)
{
    // The payload comes from the client and may lack its NUL. The search is bounded by the field's
    // length, so the strcmp of a caller cannot run past the field.
    auto *s = static_cast<const char *>(blobmsg_field_data(f));
    int32_t n = blobmsg_data_len(f);
    return n > 0 && memchr(s, 0, (size_t)n) ? s : nullptr;
}

// Handles are slot numbers plus one: handle 3 is files[2], and 0 is no file. A closed slot gives
// null as well. The pointer goes into the vector, so it must not be kept across an open, which may
// make the vector grow and move.
srv_file *file_of(srv_conn *c, int64_t fd)
{
    if (fd < 1 || fd > (int64_t)c->files.size()) return nullptr;
    srv_file *h = &c->files[(size_t)fd - 1];
    return h->fd >= 0 ? h : nullptr;
}

// Declares h in the calling handler and returns from it when the handle is not open. Like PARSE,
// it can't stand as the body of an if.
#define FILE_ARG(field)                           \
    srv_file *h = file_of(c, s64(field));         \
    if (!h) {                                     \
        srv_reply_error(c, BAD_HANDLE);           \
        return;                                   \
    }

void reply_errno(srv_conn *c, int eno)
{
    srv_reply_error(c, srv_errno_code(eno));
}

// ---- login ----

std::string sha1_hex(const std::string &s)
{
    uint8_t d[PL_SHA1_LEN];
    pl_sha1_calc(s.data(), (uint32_t)s.size(), d);
    // Two hex digits per digest byte and the NUL, 41 characters for the 20 bytes of SHA-1.
    char hex[2 * PL_SHA1_LEN + 1];
    str_bin_to_hex(d, sizeof d, hex, sizeof hex);
    return hex;
}

// An empty password stays empty and is not hashed. Any other becomes {SHA} followed by the base64
// of the raw digest, not of its hex form.
std::string legacy_form(const std::string &pwd)
{
    if (pwd.empty()) return "";
    uint8_t d[PL_SHA1_LEN];
    pl_sha1_calc(pwd.data(), (uint32_t)pwd.size(), d);
    char b64[PL_BASE64_ENCODE_LEN(PL_SHA1_LEN)];
    str_base64_encode(d, sizeof d, b64, sizeof b64);
    return std::string("{SHA}") + b64;
}

// Sets the flag that srv_handle checks for the commands behind the login. It belongs to the
// connection, so each new connection has to log in for itself.
void login_ok(srv_conn *c)
{
    c->admitted = true;
    srv_reply_begin(c, 0);
    srv_reply_u32(c, "os_type", g_srv.plat == "windows" ? 1 : 2);
}

void cmd_login(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"user", BLOBMSG_TYPE_STRING}, {"passwd", BLOBMSG_TYPE_STRING});
    std::string user = blobmsg_get_string(r.f[0]);
    std::string passwd = blobmsg_get_string(r.f[1]);
    // The user ":" with an empty password is answered apart from real credentials: errno 1 says
    // that a login is needed, where a wrong password gets DENIED. It has to come before the
    // switch, which would treat it as an ordinary login.
    if (user == ":" && passwd.empty()) {
        if (g_srv.login == SRV_LOGIN_OPEN)
            login_ok(c);
        else
            srv_reply_error(c, 1, "login required");
        return;
    }
    switch (g_srv.login) {
    // Open mode takes whatever user and password were sent.
    case SRV_LOGIN_OPEN: login_ok(c); return;
    case SRV_LOGIN_LEGACY:
        if (user == g_srv.user && passwd == legacy_form(g_srv.pwd))
            login_ok(c);
        else
            srv_reply_error(c, DENIED, "wrong user or password");
        return;
    case SRV_LOGIN_CHALLENGE: srv_reply_error(c, NOT_SUPPORTED, "challenge login required"); return;
    }
}

void cmd_challenge1(srv_conn *c, const blobmsg_field *children, int len)
{
    if (g_srv.login != SRV_LOGIN_CHALLENGE) return srv_reply_error(c, NOT_SUPPORTED);
    PARSE({"user", BLOBMSG_TYPE_STRING}, {"ver", BLOBMSG_TYPE_INT32});
    // Set anew by each step 1, so a later one with another user withdraws the earlier match. The
    // reply is the same either way; a wrong user shows up at step 2 only.
    c->challenged = g_srv.user == blobmsg_get_string(r.f[0]);
    srv_reply_begin(c, 0);
    srv_reply_u32(c, "ver", 1);
    srv_reply_string(c, "cert", g_srv.cert.c_str());
}

void cmd_challenge2(srv_conn *c, const blobmsg_field *children, int len)
{
    if (g_srv.login != SRV_LOGIN_CHALLENGE) return srv_reply_error(c, NOT_SUPPORTED);
    PARSE({"lkey", BLOBMSG_TYPE_STRING});
    // The key is the hex SHA-1 of prefix, user, password and certificate text joined without
    // separators. The client has to use the same order and the cert text that step 1 sent.
    std::string want = sha1_hex(g_srv.key_prefix + g_srv.user + g_srv.pwd + g_srv.cert);
    // Both are needed: a step 1 on this connection that named the configured user, and the
    // matching key. A right key without that step is denied.
    if (c->challenged && want == blobmsg_get_string(r.f[0])) {
        c->admitted = true;
        srv_reply_begin(c, 0);
    } else {
        srv_reply_error(c, DENIED, "wrong login key");
    }
}

void cmd_info(srv_conn *c, const blobmsg_field *children, int len)
{
    // The param field must be present, but its value does not change the answer.
    PARSE({"param", BLOBMSG_TYPE_STRING});
    std::string info;
    // With the defaults the text has two lines, ver=[1.8.2] and plat=[linux]. With no_ver set the
    // first is left out, which is not the same as an empty version.
    if (!g_srv.no_ver) info += "ver=[" + g_srv.ver + "]\n";
    info += "plat=[" + g_srv.plat + "]\n";
    srv_reply_begin(c, 0);
    srv_reply_string(c, "info", info.c_str());
}

// ---- files ----

void cmd_open(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"path", BLOBMSG_TYPE_STRING}, {"mode", BLOBMSG_TYPE_INT64});
    uint64_t mode = blobmsg_get_u64(r.f[1]);
    // OPEN_VSS and OPEN_VARIANT are checked against the version and otherwise have no effect on
    // the open; OPEN_XATTR_SPEC is refused at any version.
    if (((mode & OPEN_VSS) && !ver_at_least("1.6.7")) || ((mode & OPEN_VARIANT) && !ver_at_least("1.8.2")) ||
        (mode & OPEN_XATTR_SPEC))
        return srv_reply_error(c, NOT_SUPPORTED);
    // The bits are tested in order and the first one set wins: 0x4 opens for reading and writing,
    // 0x3 read-only, and no access bit at all read-only too.
    int acc = (mode & OPEN_READ) ? O_RDONLY : (mode & OPEN_WRITE) ? O_WRONLY : (mode & OPEN_RDWR) ? O_RDWR : O_RDONLY;
    int oflags = acc | O_CLOEXEC | O_NOCTTY;
    if (mode & OPEN_CREATE) oflags |= O_CREAT;
    // O_TRUNC with O_RDONLY is unspecified in POSIX and may truncate the file, so the flag is
    // dropped for a read-only open.
    if ((mode & OPEN_TRUNC) && acc != O_RDONLY) oflags |= O_TRUNC;
    int fd = srv_open_beneath(blobmsg_get_string(r.f[0]), oflags);
    // srv_open_beneath already returns a status code, so it is passed on as it is and not
    // translated by reply_errno.
    if (fd < 0) return srv_reply_error(c, fd);
    // Takes the lowest free slot, so handles are reused after a close: with slots 0 and 2 in use
    // the new file gets slot 1 and the client sees handle 2.
    size_t slot = 0;
    while (slot < c->files.size() && c->files[slot].fd >= 0) slot++;
    if (slot == c->files.size()) c->files.emplace_back();
    // Append is kept as a flag of the slot and not passed on as O_APPEND: on Linux a pwrite to an
    // O_APPEND descriptor ignores its offset, which would break positioned writes. The assignment
    // also resets the position and the work pointer of a reused slot.
    c->files[slot] = srv_file{fd, 0, (mode & OPEN_APPEND) != 0};
    srv_reply_begin(c, 0);
    srv_reply_u64(c, "fd", slot + 1);
}

void cmd_close(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"fd", BLOBMSG_TYPE_INT64});
    FILE_ARG(r.f[0]);
    // Goes before the slot is released, since the offload state hangs on the slot and the next
    // open overwrites that pointer.
    srv_work_free(h);
    int rc = close(h->fd);
    // The slot is freed even when close failed: Linux has released the descriptor by then, and
    // closing it again could hit a file another connection's thread has just opened.
    h->fd = -1;
    if (rc != 0) return reply_errno(c, errno);
    srv_reply_begin(c, 0);
}

// The read-error range a read of [off, off + n) touches, counted as used.
int32_t read_error(int64_t off, int64_t n)
{
    std::lock_guard<std::mutex> g(g_srv.lock);
    for (srv_read_error &e : g_srv.read_errors) {
        // Skips ranges that are used up and those that don't overlap. For a range of 512 bytes at
        // 4096, a read of 100 bytes at 4000 ends at 4100 and matches, while a read at 4608 starts
        // right behind it and does not.
        if (e.times == 0 || off >= e.off + e.len || off + n <= e.off) continue;
        // A negative count is left alone, so such a range keeps failing reads.
        if (e.times > 0) e.times--;
        return e.eno;
    }
    return 0;
}

// Returns less than n only at the end of the file. On failure it gives -1 with errno still set for
// the caller, even if some bytes had been read.
int64_t pread_all(int fd, uint8_t *buf, int64_t n, int64_t off)
{
    int64_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, buf + done, (size_t)(n - done), off + done);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        if (r == 0) break;
        done += r;
    }
    return done;
}

int64_t pwrite_all(int fd, const uint8_t *buf, int64_t n, int64_t off)
{
    int64_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, buf + done, (size_t)(n - done), off + done);
        if (r < 0 && errno == EINTR) continue;
        // A write that takes no bytes counts as a failure; going round again could loop without
        // end.
        if (r <= 0) return -1;
        done += r;
    }
    return done;
}

// --dump: the data field as it came, for tests that decode it themselves.
void dump_data(const uint8_t *data, int64_t len)
{
    if (g_srv.dump_dir.empty()) return;
    int64_t n;
    {
        // The lock covers just the counter, so parallel connections get different numbers and the
        // file is written outside it. The first dump is w1.bin.
        std::lock_guard<std::mutex> g(g_srv.lock);
        n = ++g_srv.dumped;
    }
    std::string path = g_srv.dump_dir + "/w" + std::to_string(n) + ".bin";
    FILE *f = fopen(path.c_str(), "wb");
    // A dump that can't be opened is passed over and the write request goes on; its number stays
    // used.
    if (!f) return;
    if (len > 0) fwrite(data, 1, (size_t)len, f);
    fclose(f);
}

// What a read reply holds besides its data: root, errno, errno_str "",
// len, flags and the data field's header and name.
constexpr int64_t READ_REPLY_OVERHEAD = 4 + 16 + 20 + 16 + 16 + 12;

// Serves both the sequential and the positioned read. The sequential one starts at the handle's
// position and moves it; the positioned one takes the offset from the request and leaves the
// position alone.
void cmd_read(srv_conn *c, const blobmsg_field *children, int len)
{
    bool positioned = c->cmd == QVSD_CMD_PREAD;
    if (positioned && !ver_at_least("1.6.4")) return srv_reply_error(c, NOT_SUPPORTED);
    static const blobmsg_rule rules[] = {
        {"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT32}, {"offset", BLOBMSG_TYPE_INT64}};
    req_fields r;
    if (!parse(c, children, len, rules, positioned ? 3 : 2, &r)) return;
    FILE_ARG(r.f[0]);
    int64_t n = s32(r.f[1]);
    int64_t off = positioned ? s64(r.f[2]) : h->pos;
    if (n < 0 || off < 0) return srv_reply_error(c, INVALID);
    bool packed = c->codec.id != ZCOMP_NONE;
    // Packing can make data larger, so the size check uses the codec's worst case and not n. This
    // refuses a reply that might not fit before the file is read.
    int64_t room = packed ? (int64_t)zcomp_bound((uint64_t)n) : n;
    if (n >= BLOBMSG_LEN_LIMIT || READ_REPLY_OVERHEAD + room >= BLOBMSG_LEN_LIMIT)
        return srv_reply_error(c, BLOBMSG_TOO_LONG_CODE);
    // Comes before the file is touched, so a planned read error leaves the handle's position where
    // it was.
    if (int32_t e = read_error(off, n)) return srv_reply_error(c, e);

    bool oversize = c->fault && c->fault->action == SRV_FAULT_OVERSIZE_PACK;
    srv_reply_begin(c, 0);
    // The len field goes ahead of the data, but the count is known only after the read. It is
    // written as 0 and patched through its offset at the end.
    int64_t len_at = srv_reply_u32(c, "len", 0);
    srv_reply_u32(c, "flags", 0);
    int64_t got;
    void *data = nullptr;
    if (!packed && !oversize) {
        // Straight into the reply's data field, then cut to what was read.
        int64_t at = srv_reply_reserve(c, "data", (int)n, &data);
        // Two cases give -1. With rsp.err set the buffer failed, and send_reply turns that into an
        // error reply. Without it the data field was dropped by a fault, and the read goes on into
        // scratch so that len and the position still come out right.
        if (at < 0 && c->rsp.err) return;
        got = pread_all(h->fd, static_cast<uint8_t *>(data ? data : srv_scratch(c, n)), n, off);
        // Building the error reply starts the buffer over, so the fields added so far are
        // discarded.
        if (got < 0) return reply_errno(c, errno);
        if (at >= 0) blobmsg_set_field_len(&c->rsp, srv_reply_field(c, at), (int)got);
    } else {
        // At least one byte is asked for: with nothing allocated yet, a request for 0 bytes would
        // return the null scratch pointer and be taken for out of memory.
        uint8_t *buf = srv_scratch(c, n ? n : 1);
        if (!buf) return srv_reply_error(c, -8);
        got = pread_all(h->fd, buf, n, off);
        if (got < 0) return reply_errno(c, errno);
        // The space is sized by the bytes really read, not by those asked for. The oversize fault
        // takes 2 x n + 1 instead: for n = 512 the field holds 1025 filler bytes while len still
        // gives the true count.
        int64_t cap = oversize ? 2 * n + 1 : (int64_t)zcomp_bound((uint64_t)got);
        int64_t at = srv_reply_reserve(c, "data", (int)cap, &data);
        if (at < 0 && c->rsp.err) return;
        if (at >= 0) {
            int64_t p = cap;
            if (oversize) {
                memset(data, 0x5a, (size_t)cap);
            } else {
                p = zcomp_pack(&c->codec, buf, got, data, cap);
                if (p <= 0) return srv_reply_error(c, -1, "pack failed");
            }
            blobmsg_set_field_len(&c->rsp, srv_reply_field(c, at), (int)p);
        }
    }
    srv_reply_set_u32(c, len_at, (uint32_t)got);
    // Advances by what was read: asking for 512 bytes at 1000 in a file of 1100 moves the position
    // to 1100.
    if (!positioned) h->pos = off + got;
}

void cmd_write(srv_conn *c, const blobmsg_field *children, int len)
{
    bool positioned = c->cmd == QVSD_CMD_PWRITE;
    if (positioned && !ver_at_least("1.6.4")) return srv_reply_error(c, NOT_SUPPORTED);
    static const blobmsg_rule rules[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"flags", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY},
                                         {"offset", BLOBMSG_TYPE_INT64}};
    req_fields r;
    if (!parse(c, children, len, rules, positioned ? 5 : 4, &r)) return;
    FILE_ARG(r.f[0]);
    int64_t n = s32(r.f[2]);
    if (n < 0 || (positioned && s64(r.f[4]) < 0)) return srv_reply_error(c, INVALID);
    if (n >= BLOBMSG_LEN_LIMIT) return srv_reply_error(c, BLOBMSG_TOO_LONG_CODE);
    auto *src = static_cast<const uint8_t *>(blobmsg_field_data(r.f[3]));
    int64_t src_len = blobmsg_data_len(r.f[3]);
    // Runs before the data is unpacked or its size compared with len, so a write refused for
    // either reason is dumped too.
    dump_data(src, src_len);
    if (c->codec.id != ZCOMP_NONE) {
        uint8_t *buf = srv_scratch(c, n ? n : 1);
        if (!buf) return srv_reply_error(c, -8);
        int64_t u = zcomp_unpack(&c->codec, src, src_len, buf, n);
        // Unpacking must give exactly len bytes. A shorter result would send stale scratch bytes
        // to the file.
        if (u != n) return srv_reply_error(c, INVALID, "unpacked size differs from len");
        src = buf;
    } else if (src_len != n) {
        return srv_reply_error(c, INVALID, "data length differs from len");
    }
    // The start is chosen in three ways: the request's offset, the file's end for an append
    // handle, or the handle's position. An append write asks for the size each time, so an earlier
    // seek does not matter; a positioned write ignores the append flag.
    int64_t off = h->pos;
    if (positioned) {
        off = s64(r.f[4]);
    } else if (h->append) {
        struct stat st;
        if (fstat(h->fd, &st) != 0) return reply_errno(c, errno);
        off = st.st_size;
    }
    int64_t done = pwrite_all(h->fd, src, n, off);
    if (done < 0) return reply_errno(c, errno);
    if (!positioned) h->pos = off + done;
    srv_reply_begin(c, 0);
    srv_reply_u32(c, "len", (uint32_t)done);
}

void cmd_flush(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"fd", BLOBMSG_TYPE_INT64});
    FILE_ARG(r.f[0]);
    if (fsync(h->fd) != 0) return reply_errno(c, errno);
    srv_reply_begin(c, 0);
}

void cmd_seek(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"fd", BLOBMSG_TYPE_INT64}, {"offset", BLOBMSG_TYPE_INT64}, {"mode", BLOBMSG_TYPE_INT64});
    FILE_ARG(r.f[0]);
    int64_t off = s64(r.f[1]), mode = s64(r.f[2]), base = 0;
    if (mode == 1) {
        base = h->pos;
    } else if (mode == 2) {
        struct stat st;
        if (fstat(h->fd, &st) != 0) return reply_errno(c, errno);
        base = st.st_size;
    } else if (mode != 0) {
        return srv_reply_error(c, INVALID);
    }
    int64_t to;
    // Base is 0, the position or the file size by mode: for a size of 1000, mode 2 with offset
    // -200 gives 800. The sum is refused if it overflows or is negative, but it may lie past the
    // end, where a read gets 0 bytes.
    if (__builtin_add_overflow(base, off, &to) || to < 0) return srv_reply_error(c, INVALID);
    h->pos = to;
    srv_reply_begin(c, 0);
    srv_reply_u64(c, "offset", (uint64_t)to);
}

void cmd_set_len(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"fd", BLOBMSG_TYPE_INT64}, {"len", BLOBMSG_TYPE_INT64});
    FILE_ARG(r.f[0]);
    int64_t n = s64(r.f[1]);
    if (n < 0) return srv_reply_error(c, INVALID);
    // The handle's position is not changed, so after a cut it may lie past the new end.
    if (ftruncate(h->fd, n) != 0) return reply_errno(c, errno);
    srv_reply_begin(c, 0);
}

void cmd_block_info(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"fd", BLOBMSG_TYPE_INT64});
    FILE_ARG(r.f[0]);
    struct stat st;
    if (fstat(h->fd, &st) != 0) return reply_errno(c, errno);
    srv_reply_begin(c, 0);
    srv_reply_u32(c, "type", 2);
    srv_reply_u64(c, "len", (uint64_t)st.st_size);
    // The fault changes the reported offset alone; the position that reads and writes use stays as
    // it was.
    bool pos = c->fault && c->fault->action == SRV_FAULT_POS;
    srv_reply_u64(c, "offset", (uint64_t)(pos ? c->fault->arg : h->pos));
    srv_reply_u32(c, "sector_bytes", (uint32_t)g_srv.sector);
    srv_reply_string(c, "info", "qvsd_test_server file");
}

void cmd_file_ioctl(srv_conn *c, const blobmsg_field *children, int len)
{
    PARSE({"fd", BLOBMSG_TYPE_INT64}, {"cmd", BLOBMSG_TYPE_INT32}, {"len", BLOBMSG_TYPE_INT32},
          {"data", BLOBMSG_TYPE_BINARY});
    // Handle 0 is accepted here, as the codec, ping and time-out requests concern the connection
    // and not a file. Any other value must be an open handle.
    if (s64(r.f[0]) != 0 && !file_of(c, s64(r.f[0]))) return srv_reply_error(c, BAD_HANDLE);
    switch (s32(r.f[1])) {
    case QVSD_IOCTL_SET_PACK: {
        const char *name = data_text(r.f[3]);
        if (!name || (strcmp(name, "lz4") != 0 && strcmp(name, "none") != 0))
            return srv_reply_error(c, NOT_SUPPORTED, "unknown codec");
        // The new codec is opened before the old one is closed, so a failed open leaves the
        // connection with the codec it had. The struct copy hands the opened state over to
        // c->codec, so next must not be closed. Reads and writes use the new codec from the
        // following request on.
        zcomp_ctx next{};
        str_safecopy(next.name, sizeof next.name, name);
        if (zcomp_open_ex(&next) != 0) return srv_reply_error(c, -1, "codec open failed");
        zcomp_close(&c->codec);
        c->codec = next;
        return srv_reply_begin(c, 0);
    }
    case QVSD_IOCTL_PING:
        // The delay comes before each of the outcomes, a failing ping included.
        if (g_srv.ping_delay_ms > 0) os_msleep(g_srv.ping_delay_ms);
        switch (g_srv.ping) {
        case SRV_PING_OK: return srv_reply_begin(c, 0);
        case SRV_PING_UNSUPPORTED: return srv_reply_error(c, NOT_SUPPORTED, "ping unsupported");
        case SRV_PING_FAIL: return srv_reply_error(c, -1, "ping failed");
        }
        return;
    // The text needs its NUL, but its value is not applied: this server sets no time-out. The
    // request log is where a test can see what was sent.
    case QVSD_IOCTL_SET_READ_TIMEOUT:
    case QVSD_IOCTL_SET_WRITE_TIMEOUT:
        if (!data_text(r.f[3])) return srv_reply_error(c, INVALID);
        return srv_reply_begin(c, 0);
    default: return srv_reply_error(c, NOT_SUPPORTED);
    }
}

typedef void (*cmd_proc)(srv_conn *c, const blobmsg_field *children, int len);

struct cmd_row {
    uint8_t cmd;
    cmd_proc proc;
    bool before_login;
};

// Both reads share a handler, as do both writes, and the handler tells them apart by c->cmd. The
// last column lets a command through before the login, which the login steps themselves need.
const cmd_row cmds[] = {
    {QVSD_CMD_LOGIN, cmd_login, true},
    {QVSD_CMD_CHALLENGE1, cmd_challenge1, true},
    {QVSD_CMD_CHALLENGE2, cmd_challenge2, true},
    {QVSD_CMD_INFO, cmd_info, false},
    {QVSD_CMD_OPEN, cmd_open, false},
    {QVSD_CMD_CLOSE, cmd_close, false},
    {QVSD_CMD_READ, cmd_read, false},
    {QVSD_CMD_PREAD, cmd_read, false},
    {QVSD_CMD_WRITE, cmd_write, false},
    {QVSD_CMD_PWRITE, cmd_write, false},
    {QVSD_CMD_FLUSH, cmd_flush, false},
    {QVSD_CMD_SEEK, cmd_seek, false},
    {QVSD_CMD_SET_LEN, cmd_set_len, false},
    {QVSD_CMD_BLOCK_INFO, cmd_block_info, false},
    {QVSD_CMD_FILE_IOCTL, cmd_file_ioctl, false},
    {QVSD_CMD_IOCTL2, cmd_ioctl2, false},
    {QVSD_CMD_FILL_WRITE, cmd_fill_write, false},
};

}  // namespace

void srv_handle(srv_conn *c, const blobmsg_field *children, int len)
{
    for (const cmd_row &row : cmds) {
        if (row.cmd != c->cmd) continue;
        // In open mode the flag is not asked for, so a client may skip the login. A command
        // missing from the table falls through to -37 even before the login.
        if (!row.before_login && !c->admitted && g_srv.login != SRV_LOGIN_OPEN)
            return srv_reply_error(c, DENIED, "login required");
        return row.proc(c, children, len);
    }
    srv_reply_error(c, NOT_SUPPORTED);
}
