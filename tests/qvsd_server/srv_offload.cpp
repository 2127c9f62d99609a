// The server's side of the offload requests: ioctl2 (command 8) with its
// set-up, range and fetch texts and chain requests, and the fill write
// (command 50). Every answer is made by the hashing framework the client
// uses locally (range hasher, byte counter, fill writer, chain serving),
// so a remote job prints what a local job of the same bytes prints. The
// state a set-up creates stays with the open file until it closes.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "srv.h"

// The offload state of one open file. The framework reads and writes
// through the descriptor copied here: the file table may move.
struct srv_work {
    // work_of copies this from the file table, and pwritex_run copies it again. The hash and byte
    // count ranges go through the copy their last work_of call left.
    int fd = -1;
    int eno = 0;  // errno of the last failed read or write
    // The framework's calls report into this one parcel. It is cleared before each new piece of
    // work, so an old failure can't be sent as the answer to a later request.
    pl_err err{};
    // Null until a set-up succeeds, and null again after one that fails at the open. The later
    // requests test it to detect a call out of order.
    file_hash *hasher = nullptr;
    file_bcount *counter = nullptr;
    pwritex fill{};
    // Result of the last fill_setup. Both PWRITEX_INIT and command 50 go through it, so the newer
    // of the two decides which fill is in force.
    bool fill_ready = false;
};

namespace {

// These codes go to the client as they stand; system errors take the way through srv_errno_code
// instead.
constexpr int32_t NOT_SUPPORTED = -37;
constexpr int32_t INVALID = -2;
constexpr int32_t BAD_HANDLE = -4;
constexpr int32_t CALL_ORDER = -22;
// The most output a request builds before the cut to its room.
constexpr int64_t OUT_MAX = BLOBMSG_LEN_LIMIT - 1024;

// Gates compare the configured version, so --ver makes the server answer like an older one: with
// 1.6.0 the 1.5.9 gate passes and the 1.6.2 gate refuses.
bool ver_at_least(const char *v)
{
    return str_ver_cmp(g_srv.ver.c_str(), v) >= 0;
}

// Read callback for the framework. A short count, or 0 at the end of the file, is handed back as
// it is; only an interrupted call is repeated. The errno is saved because work_vperror is called
// separately, when errno may have changed.
int64_t work_read(void *src, void *buf, int64_t len, int64_t offset)
{
    auto *w = static_cast<srv_work *>(src);
    for (;;) {
        ssize_t r = pread(w->fd, buf, (size_t)len, offset);
        if (r >= 0) return r;
        if (errno != EINTR) {
            w->eno = errno;
            return -1;
        }
    }
}

// Counterpart of work_read: a partial write returns its count and isn't continued here.
int64_t work_write(void *dst, const void *buf, int64_t len, int64_t offset)
{
    auto *w = static_cast<srv_work *>(dst);
    for (;;) {
        ssize_t r = pwrite(w->fd, buf, (size_t)len, offset);
        if (r >= 0) return r;
        if (errno != EINTR) {
            w->eno = errno;
            return -1;
        }
    }
}

// Turns the errno that work_read or work_write saved into a reply code and message, so it has
// meaning only after one of them returned -1.
int work_vperror(void *src, pl_err *err)
{
    auto *w = static_cast<srv_work *>(src);
    PL_ERR_SET(err, srv_errno_code(w->eno), "%s", strerror(w->eno));
    return 0;
}

// Only chain requests take the callbacks as this table; hashers, counters and fills get the same
// functions one by one. All of them expect a srv_work as their first argument.
const file_chain_io work_io = {work_read, work_write, work_vperror};

// Creates the state on first use and refreshes its descriptor and error. The state lives on the
// heap because hashers, counters and fills keep its address, which must hold even when the file
// table moves its entries.
srv_work *work_of(srv_file *h)
{
    if (!h->work) h->work = new srv_work;
    h->work->fd = h->fd;
    h->work->err = pl_err{};
    return h->work;
}

// The fallback covers a failure that left no code in the parcel; without it the error reply would
// carry 0, the code the successful replies use.
void reply_parcel(srv_conn *c, const pl_err &e, int32_t fallback)
{
    int32_t code = e.code ? e.code : fallback;
    srv_reply_error(c, code, e.msg[0] ? e.msg : nullptr);
}

// The tab-separated fields of a text; the last one takes the rest.
std::vector<std::string> fields(const char *text, size_t count)
{
    std::vector<std::string> out;
    const char *p = text;
    // Stops one short of count so the last field keeps its tabs: "3", tab, "5", tab, "7" with
    // count 2 gives "3" and "5<tab>7". Too few tabs give fewer fields, which is why callers check
    // the size.
    while (out.size() + 1 < count) {
        const char *tab = strchr(p, '\t');
        if (!tab) break;
        out.emplace_back(p, (size_t)(tab - p));
        p = tab + 1;
    }
    out.emplace_back(p);
    return out;
}

// Whole-text numbers: false for anything else.
bool num_s64(const std::string &s, int64_t *v, int base = 10)
{
    // strtoll alone would skip a leading blank, take a plus sign and read an empty text as 0. A
    // minus still passes, so callers that need a sign check make their own.
    if (s.empty() || s[0] == ' ' || s[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    long long x = strtoll(s.c_str(), &end, base);
    // errno catches values beyond 64 bits, and the rest of the text catches endings such as "12x".
    // The result is left unset on failure.
    if (errno || *end) return false;
    *v = x;
    return true;
}

bool num_u32(const std::string &s, uint32_t *v)
{
    int64_t x;
    // The range is checked in 64 bits before narrowing: 4294967295 passes, while 4294967296 and -1
    // are refused instead of wrapping.
    if (!num_s64(s, &x) || x < 0 || x > (int64_t)UINT32_MAX) return false;
    *v = (uint32_t)x;
    return true;
}

// The handle a set-up text names must be the request's own.
bool same_handle(const std::string &s, int64_t fd)
{
    // The text is lower-case hexadecimal without a prefix: handle 26 matches "1a", but neither
    // "1A" nor "0x1a".
    if (s.empty() || s.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
    return strtoull(s.c_str(), nullptr, 16) == (unsigned long long)fd;
}

// One decoded ioctl2 request, filled by cmd_ioctl2. The handle is the client's number, not a
// descriptor, and text is the same pointer as data, so it lives no longer than data does.
struct ioctl2_req {
    int64_t fd;
    int32_t code;
    const uint8_t *data;
    int32_t data_len;
    int64_t room;
    const char *text;  // the data as a text (NUL inside it), or NULL
};

// The reply's data: the output cut to the room (and to a cut-data fault).
void reply_out(srv_conn *c, const ioctl2_req &q, const void *out, int64_t n)
{
    // The smaller limit wins: 100 bytes of output with room for 64 and a cut-data fault of 10 send
    // 10 bytes.
    if (n > q.room) n = q.room;
    if (c->fault && c->fault->action == SRV_FAULT_CUT_DATA && n > c->fault->arg) n = c->fault->arg;
    // A negative fault argument would otherwise become a negative length. With n at 0 the copy is
    // skipped, which lets the set-up replies pass a null pointer.
    if (n < 0) n = 0;
    srv_reply_begin(c, 0);
    void *data = nullptr;
    int64_t at = srv_reply_reserve(c, "data", (int)n, &data);
    if (at >= 0 && n > 0) memcpy(data, out, (size_t)n);
}

void reply_text(srv_conn *c, const ioctl2_req &q, const char *text)
{
    // The closing NUL is counted, so "fff" needs 4 bytes of room; with room for 3 it arrives
    // without its end.
    reply_out(c, q, text, (int64_t)strlen(text) + 1);
}

// ---- hashing ----

void hash_init(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    if (!ver_at_least("1.5.9")) return srv_reply_error(c, NOT_SUPPORTED);
    // Handle, modes, block size, parallel flag and saved state. The state comes last because that
    // field may itself hold tabs.
    std::vector<std::string> f = fields(q.text, 5);
    uint32_t modes = 0, bs = 0, parallel = 0;
    if (f.size() != 5 || !same_handle(f[0], q.fd) || !num_u32(f[1], &modes) || !num_u32(f[2], &bs) ||
        !num_u32(f[3], &parallel) || parallel > 1)
        return srv_reply_error(c, INVALID, "bad hash set-up text");
    // The whole number is compared, so any value from FILE_HASH_XXH3 upwards needs the newer
    // version.
    if (modes >= FILE_HASH_XXH3 && !ver_at_least("1.6.3")) return srv_reply_error(c, NOT_SUPPORTED);
    srv_work *w = work_of(h);
    // The old hasher goes before anything below can fail. Clearing the pointer keeps a failed
    // set-up from leaving a closed hasher for hash_cal to use or srv_work_free to close again.
    file_hash_close(w->hasher);
    w->hasher = nullptr;
    struct stat st;
    if (fstat(h->fd, &st) != 0) return srv_reply_error(c, srv_errno_code(errno));
    file_hash_param p{};
    p.modes = modes;
    p.source = w;
    p.read = work_read;
    p.vperror = work_vperror;
    // The size is taken once, here; hash_cal doesn't renew it if the file changes later.
    p.size_limit = st.st_size;
    p.bs = bs;
    p.parallel = (uint8_t)parallel;
    p.parallel_reads = 1;
    p.saved = f[4].empty() ? nullptr : f[4].c_str();
    w->hasher = file_hash_open(&p, &w->err);
    if (!w->hasher) return reply_parcel(c, w->err, INVALID);
    reply_out(c, q, nullptr, 0);
}

bool range(srv_conn *c, const ioctl2_req &q, int64_t *off, uint32_t *len)
{
    // A false return means the error reply has already been made, so callers just return. "4096",
    // tab, "65536" asks for 65536 bytes from offset 4096.
    std::vector<std::string> f = fields(q.text, 2);
    if (f.size() == 2 && num_s64(f[0], off) && *off >= 0 && num_u32(f[1], len)) return true;
    srv_reply_error(c, INVALID, "bad range text");
    return false;
}

// Room for a text of at most the request's room (and a frame).
std::vector<char> text_room(const ioctl2_req &q, int64_t least)
{
    // At least the caller's minimum, at most OUT_MAX, whatever olen the client sends: room for 100
    // with a minimum of 65536 gives 65536, unless OUT_MAX is lower. The zero fill leaves a valid
    // empty text if nothing is written.
    int64_t n = q.room > least ? q.room : least;
    return std::vector<char>((size_t)(n < OUT_MAX ? n : OUT_MAX), '\0');
}

void hash_cal(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    // Taken straight from the file, since work_of would create an empty state and hide that no
    // set-up was made.
    srv_work *w = h->work;
    if (!w || !w->hasher) return srv_reply_error(c, CALL_ORDER, "hash range before its set-up");
    int64_t off;
    uint32_t len;
    if (!range(c, q, &off, &len)) return;
    w->err = pl_err{};
    if (file_hash_cal(w->hasher, off, len) != 0) return reply_parcel(c, w->err, -1);
    // Formed whole, then cut to the room like every output.
    std::vector<char> out = text_room(q, 65536);
    file_hash_get_ctx(w->hasher, out.data(), out.size());
    reply_text(c, q, out.data());
}

void hash_get(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    srv_work *w = h->work;
    if (!w || !w->hasher) return srv_reply_error(c, CALL_ORDER, "hash digest before its set-up");
    uint32_t mode = 0;
    const file_hash_mode_info *m = nullptr;
    // Building a string from q.text needs it non-null, which cmd_ioctl2 has checked for this code.
    if (!num_u32(q.text, &mode) || !(m = file_hash_mode_find(mode)))
        return srv_reply_error(c, INVALID, "bad hash mode text");
    uint8_t d[FILE_HASH_MAX_DIGEST];
    if (file_hash_final(w->hasher, mode, d, sizeof d) != 0) return srv_reply_error(c, INVALID, "no such digest");
    // Raw digest bytes, not text; their number comes from the mode's table entry.
    reply_out(c, q, d, m->len);
}

void hash_get2(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    // This request needs no text, so q.text may be null here and must not be read.
    if (!ver_at_least("1.6.8")) return srv_reply_error(c, NOT_SUPPORTED);
    srv_work *w = h->work;
    if (!w || !w->hasher) return srv_reply_error(c, CALL_ORDER, "block digests before their set-up");
    std::vector<char> out = text_room(q, 65536);
    file_hash_get_record(w->hasher, out.data(), out.size());
    reply_text(c, q, out.data());
}

void hash_algo(srv_conn *c, const ioctl2_req &q)
{
    if (!ver_at_least("1.6.3")) return srv_reply_error(c, NOT_SUPPORTED);
    char text[32];
    // Hexadecimal without a prefix: the default 0xfff is sent as "fff".
    snprintf(text, sizeof text, "%" PRIx64, g_srv.hash_algo);
    reply_text(c, q, text);
}

// ---- byte counts ----

void bcount_init(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    if (!ver_at_least("1.6.2")) return srv_reply_error(c, NOT_SUPPORTED);
    std::vector<std::string> f = fields(q.text, 5);
    int64_t mode = 0, parallel = 0;
    uint32_t bs = 0;
    if (f.size() != 5 || !same_handle(f[0], q.fd) || !num_s64(f[1], &mode) || !num_u32(f[2], &bs) ||
        !num_s64(f[3], &parallel) || parallel < 0 || parallel > 1)
        return srv_reply_error(c, INVALID, "bad byte count set-up text");
    srv_work *w = work_of(h);
    // Same order as in hash_init: close, clear, then open, so a failed open leaves no stale
    // counter.
    file_bcount_close(w->counter);
    w->counter = nullptr;
    file_bcount_param p{};
    p.source = w;
    p.read = work_read;
    p.vperror = work_vperror;
    p.chunk = bs;
    p.parallel = (uint8_t)parallel;
    p.read_mt = 1;
    // An empty last field is passed on as an empty text here, whereas hash_init turns it into
    // null.
    p.ctx = f[4].c_str();
    w->counter = file_bcount_open(&p, &w->err);
    if (!w->counter) return reply_parcel(c, w->err, INVALID);
    reply_out(c, q, nullptr, 0);
}

void bcount_cal(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    if (!ver_at_least("1.6.2")) return srv_reply_error(c, NOT_SUPPORTED);
    srv_work *w = h->work;
    if (!w || !w->counter) return srv_reply_error(c, CALL_ORDER, "byte count range before its set-up");
    int64_t off;
    uint32_t len;
    if (!range(c, q, &off, &len)) return;
    w->err = pl_err{};
    if (file_bcount_cal(w->counter, off, len) != 0) return reply_parcel(c, w->err, -1);
    // Asks for at least a full context, so a small olen shortens the reply rather than the buffer
    // the context is formed in.
    std::vector<char> out = text_room(q, FILE_BCOUNT_CTX_SIZE);
    if (file_bcount_get_ctx(w->counter, out.data(), out.size()) != 0) return reply_parcel(c, w->err, -1);
    reply_text(c, q, out.data());
}

// ---- fills ----

bool fill_setup(srv_work *w, int32_t mode, uint64_t bs)
{
    // The callbacks and the error target are set before pwritex_init, so they are in place when it
    // runs. Its result overwrites fill_ready either way: a failed set-up also ends the use of an
    // earlier fill.
    w->fill.pwrite = work_write;
    w->fill.vperror = work_vperror;
    w->fill.errp = &w->err;
    w->fill_ready = pwritex_init(&w->fill, w, mode, bs) == 0;
    return w->fill_ready;
}

void pwritex_setup(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    if (!ver_at_least("1.6.2")) return srv_reply_error(c, NOT_SUPPORTED);
    std::vector<std::string> f = fields(q.text, 3);
    uint32_t mode = 0, bs = 0;
    if (f.size() != 3 || !same_handle(f[0], q.fd) || !num_u32(f[1], &mode) || !num_u32(f[2], &bs))
        return srv_reply_error(c, INVALID, "bad fill set-up text");
    srv_work *w = work_of(h);
    if (!fill_setup(w, (int32_t)mode, bs)) return reply_parcel(c, w->err, INVALID);
    reply_out(c, q, nullptr, 0);
}

void pwritex_run(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    if (!ver_at_least("1.6.2")) return srv_reply_error(c, NOT_SUPPORTED);
    srv_work *w = h->work;
    if (!w || !w->fill_ready) return srv_reply_error(c, CALL_ORDER, "fill write before its set-up");
    int64_t off;
    uint32_t len;
    if (!range(c, q, &off, &len)) return;
    // Does by hand what work_of would do, because work_of would create the state whose absence the
    // check above must notice.
    w->fd = h->fd;
    w->err = pl_err{};
    int64_t n = pwritex_exec(&w->fill, len, off);
    if (n < 0) return reply_parcel(c, w->err, -1);
    char text[32];
    // The reply is the count pwritex_exec returned, in decimal.
    snprintf(text, sizeof text, "%" PRId64, n);
    reply_text(c, q, text);
}

// ---- chain requests ----

void chain(srv_conn *c, srv_file *h, const ioctl2_req &q)
{
    if (!ver_at_least("1.8.2")) return srv_reply_error(c, NOT_SUPPORTED);
    srv_work *w = work_of(h);
    int64_t room = q.room < OUT_MAX ? q.room : OUT_MAX;
    // With an olen of 0 a buffer of one byte is still requested, while the serving call is told
    // the true room of 0.
    uint8_t *reply = srv_scratch(c, room > 0 ? room : 1);
    if (!reply) return srv_reply_error(c, -8);
    // Reads and writes differ only in the function chosen here; both take the request as binary
    // data and build their reply in the connection's scratch memory.
    auto serve = q.code == QVSD_IOCTL2_CHAIN_PREAD ? file_chain_cpread_buf : file_chain_cpwrite_buf;
    int64_t n = serve(w, &work_io, q.data, q.data_len, reply, room, &w->err);
    if (n < 0) return reply_parcel(c, w->err, INVALID);
    reply_out(c, q, reply, n);
}

srv_file *file_of(srv_conn *c, int64_t fd)
{
    // Handles count from 1, so handle 3 is files[2]. A slot whose descriptor is negative counts as
    // not open. The pointer leads into the table and mustn't be kept across a change to it.
    if (fd < 1 || fd > (int64_t)c->files.size()) return nullptr;
    srv_file *h = &c->files[(size_t)fd - 1];
    return h->fd >= 0 ? h : nullptr;
}

}  // namespace

void srv_work_free(srv_file *h)
{
    // Does nothing for a file without offload requests, or on a second call. The users of the
    // state go before the state itself, as they hold its address; conn_thread calls this before it
    // closes the descriptor.
    if (!h->work) return;
    file_hash_close(h->work->hasher);
    file_bcount_close(h->work->counter);
    pwritex_exit(&h->work->fill);
    delete h->work;
    h->work = nullptr;
}

void cmd_ioctl2(srv_conn *c, const blobmsg_field *children, int len)
{
    static const blobmsg_rule rules[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"cmd", BLOBMSG_TYPE_INT32},
                                         {"data", BLOBMSG_TYPE_BINARY},
                                         {"olen", BLOBMSG_TYPE_INT32}};
    blobmsg_field *r[4];
    // All four fields are required, and r follows the order of the rules.
    if (blobmsg_parse(rules, 4, r, children, len) != 0 || !r[0] || !r[1] || !r[2] || !r[3])
        return srv_reply_error(c, INVALID, "malformed ioctl2 request");
    ioctl2_req q{};
    q.fd = (int64_t)blobmsg_get_u64(r[0]);
    q.code = (int32_t)blobmsg_get_u32(r[1]);
    q.data = static_cast<const uint8_t *>(blobmsg_field_data(r[2]));
    q.data_len = blobmsg_data_len(r[2]);
    // Read as signed, so 0xffffffff becomes -1 and is refused below rather than taken as a huge
    // room.
    q.room = (int32_t)blobmsg_get_u32(r[3]);
    if (q.room < 0) return srv_reply_error(c, INVALID, "negative olen");
    // The NUL must lie within the data; otherwise the strchr in fields would run past its end.
    q.text = q.data_len > 0 && memchr(q.data, 0, (size_t)q.data_len) ? reinterpret_cast<const char *>(q.data)
                                                                      : nullptr;
    // Answered before the handle lookup, because it concerns the server and not a file: any fd
    // value will do.
    if (q.code == QVSD_IOCTL2_HASH_ALGO) return hash_algo(c, q);
    srv_file *h = file_of(c, q.fd);
    if (!h) return srv_reply_error(c, BAD_HANDLE);
    // These three codes carry binary data or need none. Every other code must bring a text, so an
    // unknown one without a NUL gets INVALID and not NOT_SUPPORTED.
    bool wants_text = q.code != QVSD_IOCTL2_HASH_GET2 && q.code != QVSD_IOCTL2_CHAIN_PREAD &&
                      q.code != QVSD_IOCTL2_CHAIN_PWRITE;
    if (wants_text && !q.text) return srv_reply_error(c, INVALID, "the request's text has no end");
    switch (q.code) {
    case QVSD_IOCTL2_HASH_INIT: return hash_init(c, h, q);
    case QVSD_IOCTL2_HASH_CAL: return hash_cal(c, h, q);
    case QVSD_IOCTL2_HASH_GET: return hash_get(c, h, q);
    case QVSD_IOCTL2_HASH_GET2: return hash_get2(c, h, q);
    case QVSD_IOCTL2_BCOUNT_INIT: return bcount_init(c, h, q);
    case QVSD_IOCTL2_BCOUNT_CAL: return bcount_cal(c, h, q);
    case QVSD_IOCTL2_PWRITEX_INIT: return pwritex_setup(c, h, q);
    case QVSD_IOCTL2_PWRITEX: return pwritex_run(c, h, q);
    case QVSD_IOCTL2_CHAIN_PREAD:
    case QVSD_IOCTL2_CHAIN_PWRITE: return chain(c, h, q);
    default: return srv_reply_error(c, NOT_SUPPORTED);
    }
}

void cmd_fill_write(srv_conn *c, const blobmsg_field *children, int len)
{
    if (!ver_at_least("1.5.2")) return srv_reply_error(c, NOT_SUPPORTED);
    static const blobmsg_rule rules[] = {{"fd", BLOBMSG_TYPE_INT64},
                                         {"mode", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT32},
                                         {"offset", BLOBMSG_TYPE_INT64}};
    blobmsg_field *r[4];
    if (blobmsg_parse(rules, 4, r, children, len) != 0 || !r[0] || !r[1] || !r[2] || !r[3])
        return srv_reply_error(c, INVALID, "malformed fill write");
    srv_file *h = file_of(c, (int64_t)blobmsg_get_u64(r[0]));
    if (!h) return srv_reply_error(c, BAD_HANDLE);
    int32_t mode = (int32_t)blobmsg_get_u32(r[1]);
    int32_t n = (int32_t)blobmsg_get_u32(r[2]);
    int64_t off = (int64_t)blobmsg_get_u64(r[3]);
    if (n < 0 || off < 0) return srv_reply_error(c, INVALID);
    // The pattern block below is the length itself up to 1 MiB: 4096 bytes use a block of 4096, 5
    // MiB use 1048576. A length of 0 skips the set-up and leaves an earlier fill as it was.
    srv_work *w = work_of(h);
    // Every command 50 names its mode: the pattern is made for it.
    if (n > 0 && !fill_setup(w, mode, n < (1 << 20) ? (uint64_t)n : (1u << 20)))
        return reply_parcel(c, w->err, INVALID);
    // A zero length writes nothing and succeeds with len 0.
    int64_t done = n > 0 ? pwritex_exec(&w->fill, (uint64_t)n, off) : 0;
    if (done < 0) return reply_parcel(c, w->err, -1);
    srv_reply_begin(c, 0);
    srv_reply_u32(c, "len", (uint32_t)done);
}

int32_t srv_request_code(const uint8_t *children, int len)
{
    static const blobmsg_rule rules[] = {{"cmd", BLOBMSG_TYPE_INT32}};
    blobmsg_field *r[1] = {};
    // Looks for "cmd" alone and ignores whether the rest of the request is complete; 0 stands for
    // a missing field or a failed parse.
    if (blobmsg_parse(rules, 1, r, children, len) != 0 || !r[0]) return 0;
    return (int32_t)blobmsg_get_u32(r[0]);
}
