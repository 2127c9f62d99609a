// The handle control entry: the block information, and the file ioctls
// (codec agreement, ping, a Windows server's time-outs); then the offload
// requests that have the server hash, count, fill and move chains.
#include <cstring>

#include "libqvsd.h"

// Sends one ioctl on the file and returns the raw status; qvsd_cli_ioctl records it and folds it
// to 0 or -1. For QVSD_IOCTL_SET_PACK the data must be a NUL-terminated codec name, because it is
// read again as a string after the server has accepted it.
int cli_file_ioctl(qvsd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len)
{
    chk_assert_ret(cli && len >= 0 && (data || len == 0), QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_add_u32(&cli->req, "cmd", (uint32_t)cmd);
    blobmsg_add_u32(&cli->req, "len", (uint32_t)len);
    blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, "data", data, len);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_FILE_IOCTL, &qvsd_reply_none, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK || cmd != QVSD_IOCTL_SET_PACK) return st;
    // The server packs with the codec now: the client opens the same one.
    const char *name = static_cast<const char *>(data);
    // Equal names need no copy, which also covers a caller that passes codec.name itself, where
    // source and destination would be the same memory.
    if (strncmp(name, cli->codec.name, sizeof cli->codec.name) != 0)
        str_safecopy2(cli->codec.name, sizeof cli->codec.name, name);
    int rc = zcomp_open_ex(&cli->codec);
    if (rc != 0) {
        sd_log(LOG2_DBG, "cli_ioctl_imp ret=%d\n", rc);
        return rc;
    }
    return QVSD_OK;
}

// The handle may be a connection, as in qvsd_cli_ping, or an open file, as in set_timeout;
// cli_get_ctx finds the connection and the fd behind it. The result is only 0 or -1, and the cause
// stays in the connection's error.
int qvsd_cli_ioctl(void *handle, int code, const void *data, int32_t len)
{
    uint64_t fd = 0;
    qvsd_cli *cli = cli_get_ctx(handle, &fd);
    if (!cli) return -1;
    int st;
    switch (code) {
    case QVSD_CLI_GET_INFO:
        chk_assert_ret(data && len >= (int32_t)sizeof(os_file_info), -1);
        // Here data is the output: the block information is written through it, so the caller must
        // pass a writable os_file_info in spite of the const in the signature.
        st = cli_block_info(cli, fd, static_cast<os_file_info *>(const_cast<void *>(data)));
        break;
    case 1:
    case 2:
    case 6:
    case 7:
        // Refused locally, with nothing sent. The direct return matters: st has no value on this
        // path, and the code after the switch reads it.
        PL_ERR_SET(cli->err, -37, "%s", verr2str(-37));
        return -1;
    default:
        // A length of -1 marks data as text and counts its NUL, so "30" is sent as 3 bytes; null
        // data becomes length 0. Other negative lengths are left for the check in cli_file_ioctl.
        if (len == -1) len = data ? (int32_t)strlen(static_cast<const char *>(data)) + 1 : 0;
        st = cli_file_ioctl(cli, fd, code, data, len);
        break;
    }
    qvsd_cli_set_last_error(cli, st);
    return st == QVSD_OK ? 0 : -1;
}

int qvsd_cli_get_pack_type(const qvsd_cli_file *f)
{
    chk_assert_ret(f && f->cli, 0);
    // The id counts only while a codec instance is open; without one the answer is 0, whatever id
    // the struct still holds.
    return f->cli->codec.inst ? f->cli->codec.id : 0;
}

namespace {

// The time-out travels as decimal text, not as a binary number: 5000 becomes "5000", 5 bytes with
// its NUL. The 16-byte buffer holds any int32, the longest being "-2147483648" with 11 characters.
// A failure is logged and also returned.
int set_timeout(qvsd_cli_file *f, int32_t cmd, int32_t ms, const char *what)
{
    char text[16];
    str_sprintf_s(text, sizeof text, "%d", ms);
    int rc = qvsd_cli_ioctl(f, cmd, text, -1);
    if (rc < 0) sd_log(LOG2_WARN, "warn: %s %s\n", what, qvsd_cli_get_error_str(f));
    return rc;
}

}  // namespace

int qvsd_cli_set_fd_read_timeout(qvsd_cli_file *f, int32_t ms)
{
    return set_timeout(f, QVSD_IOCTL_SET_READ_TIMEOUT, ms, "set_read_timeout");
}

int qvsd_cli_set_fd_write_timeout(qvsd_cli_file *f, int32_t ms)
{
    return set_timeout(f, QVSD_IOCTL_SET_WRITE_TIMEOUT, ms, "set_write_timeout");
}

// ---- server-side offload -----------------------------------------------------------------
// Hashing, counting, fills and chain requests as ioctl2 requests (and the
// older fill write, command 50). The server keeps the state a set-up
// creates with the open file; the client keeps none beyond the version
// flags of its connection.

namespace {

// The most an ioctl2 output may take: a frame's payload.
constexpr int64_t IOCTL2_ROOM_MAX = BLOBMSG_LEN_LIMIT - 1024;

// Limits a caller's 64-bit buffer size to what one reply may carry. The comparison comes before
// the narrowing, since a size of 4294967296 cast straight to int32 would turn into 0.
int32_t room_of(int64_t size)
{
    if (size <= 0) return 0;
    return size > IOCTL2_ROOM_MAX ? (int32_t)IOCTL2_ROOM_MAX : (int32_t)size;
}

int upgrade(qvsd_cli *cli)
{
    PL_ERR_SET(cli->err, QVSD_UPGRADE_CODE, QVSD_UPGRADE_MSG);
    return -1;
}

int bad_param(qvsd_cli *cli, const char *what)
{
    PL_ERR_SET(cli->err, -2, "%s: Invalid parameter.", what);
    return -1;
}

// A text output as it came: its NUL is where the server put it, or the
// client ends it after the bytes received. One that fills the room
// without its NUL was cut, and is no text.
int text_done(qvsd_cli *cli, char *out, int32_t room, int32_t n, const char *what)
{
    // With room 8, "abc" plus NUL (n = 4) passes as it is, "abc" alone (n = 3) gets its NUL at
    // out[3], and 8 bytes without a NUL fail. cli_ioctl2 cuts replies to the room, so a full
    // buffer without a NUL cannot be told from a longer text.
    if (n > 0 && memchr(out, 0, (size_t)n)) return 0;
    if (n < room) {
        out[n] = '\0';
        return 0;
    }
    // Even a rejected text is left terminated. With room 0 this writes out[0], so out needs at
    // least one byte in every case.
    out[room > 0 ? room - 1 : 0] = '\0';
    PL_ERR_SET(cli->err, -466, "%s: the server's text does not fit %d bytes", what, (int)room);
    return -1;
}

// A set-up or range text into buf; false (error recorded) when it does
// not fit, since a cut text would make the server work on something else.
bool text_fits(qvsd_cli *cli, int n, size_t room, const char *what)
{
    // n is the formatted length without the NUL, hence the strict comparison: a 64-byte buffer
    // takes at most 63 characters. A negative n, a failed format, is refused too.
    if (n >= 0 && (size_t)n < room) return true;
    PL_ERR_SET(cli->err, -2, "%s text of %d bytes does not fit its %u-byte request: nothing sent", what, n,
               (unsigned)room);
    return false;
}

// An ioctl2 on the file whose output is a text. The caller's buffer holds
// the running text a retried job resumes from, so a reply reaches it only
// once it has checked out.
int text_request(qvsd_cli_file *f, int32_t code, const char *in, char *out, int64_t size, const char *what)
{
    int32_t room = room_of(size);
    if (room <= 0) return bad_param(f->cli, what);
    char *reply = static_cast<char *>(os_malloc((size_t)room));
    if (!reply) {
        PL_ERR_SET(f->cli->err, -8, "%s", verr2str(-8));
        return -1;
    }
    int32_t n = 0;
    int rc = qvsd_cli_ioctl2(f, code, in, -1, reply, room, &n);
    if (rc == 0) rc = text_done(f->cli, reply, room, n, what);
    // text_done has put a NUL within room bytes, and room is never more than size, so this copy
    // stays inside the caller's buffer. Bytes the server sent after the NUL are dropped.
    if (rc == 0) memcpy(out, reply, strlen(reply) + 1);
    os_free(reply);
    return rc;
}

bool range_ok(qvsd_cli *cli, int64_t offset, int64_t len, const char *what)
{
    // The length is later printed as a 32-bit unsigned number. Without the upper bound, 4294967296
    // would be sent as 0 and the server would be asked for an empty range.
    if (offset >= 0 && len >= 0 && len <= (int64_t)UINT32_MAX) return true;
    bad_param(cli, what);
    return false;
}

// Builds the request "offset, tab, length", so offset 1048576 with length 65536 gives
// "1048576\t65536". All checks come before the request, and on failure the caller's text is left
// as it was.
int range_request(qvsd_cli_file *f, int32_t code, int64_t offset, int64_t len, char *out, int64_t size,
                  const char *what)
{
    if (!range_ok(f->cli, offset, len, what)) return -1;
    if (!out || size <= 0) return bad_param(f->cli, what);
    char text[QVSD_RANGE_TEXT_SIZE];
    int n = str_sprintf_s(text, sizeof text, "%lld\t%u", (long long)offset, (unsigned)len);
    if (!text_fits(f->cli, n, sizeof text, what)) return -1;
    return text_request(f, code, text, out, size, what);
}

// The caller formats text into a buffer of QVSD_SETUP_TEXT_SIZE and passes the formatted length as
// n; another buffer size would make the check meaningless. No output is asked for, so the status
// alone tells the outcome.
int setup_request(qvsd_cli_file *f, int32_t code, const char *text, int n, const char *what)
{
    if (!text_fits(f->cli, n, QVSD_SETUP_TEXT_SIZE, what)) return -1;
    return qvsd_cli_ioctl2(f, code, text, -1, nullptr, 0, nullptr);
}

}  // namespace

int cli_ioctl2(qvsd_cli *cli, uint64_t fd, int32_t code, const void *in, int32_t len, void *out, int32_t room,
               int32_t *out_len)
{
    chk_assert_ret(cli && len >= 0 && (in || len == 0) && room >= 0, QVSD_NET_ERR);
    // Cleared first, so that after a failed request the caller reads a length of 0 and not a stale
    // one.
    if (out_len) *out_len = 0;
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_add_u32(&cli->req, "cmd", (uint32_t)code);
    blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, "data", in, len);
    blobmsg_add_u32(&cli->req, "olen", (uint32_t)room);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_IOCTL2, &qvsd_reply_ioctl2, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK) return st;
    // A negative length must be caught before the cut below: it would pass as smaller than room
    // and be handed on as the output length.
    int32_t n = blobmsg_data_len(r[2]);
    if (n < 0) return QVSD_NET_DATA_ERR;
    // An output longer than the room is cut to it.
    if (n > room) n = room;
    if (out && n > 0) memcpy(out, blobmsg_field_data(r[2]), (size_t)n);
    if (out_len) *out_len = n;
    return QVSD_OK;
}

// The older fill write, which carries the fill mode in each request. Length and offset are sent as
// unsigned values, so the caller must have refused negative ones, as qvsd_cli_pwritex does. The
// count is written only on success.
int cli_pwritex(qvsd_cli *cli, uint64_t fd, int32_t mode, int32_t len, int64_t offset, int32_t *count)
{
    chk_assert_ret(cli && count, QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_add_u32(&cli->req, "mode", (uint32_t)mode);
    blobmsg_add_u32(&cli->req, "len", (uint32_t)len);
    blobmsg_add_u64(&cli->req, "offset", (uint64_t)offset);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_FILL_WRITE, &qvsd_reply_write, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK) return st;
    *count = (int32_t)blobmsg_get_u32(r[2]);
    return QVSD_OK;
}

// Common path of the ioctl2 requests. It records the status after success as well as failure, so a
// caller that finds fault with the reply must set its own error after this returns, as text_done
// does.
int qvsd_cli_ioctl2(void *handle, int32_t code, const void *in, int32_t len, void *out, int32_t room,
                    int32_t *out_len)
{
    uint64_t fd = 0;
    qvsd_cli *cli = cli_get_ctx(handle, &fd);
    if (!cli) return -1;
    if (len == -1) len = in ? (int32_t)strlen(static_cast<const char *>(in)) + 1 : 0;
    if (len < 0 || room < 0) return bad_param(cli, "ioctl2");
    int st = cli_ioctl2(cli, fd, code, in, len, out, room, out_len);
    qvsd_cli_set_last_error(cli, st);
    return st == QVSD_OK ? 0 : -1;
}

int qvsd_cli_chain_supported(const void *handle)
{
    qvsd_cli *cli = cli_get_ctx(handle, nullptr);
    // Answers from the flag that qvsd_cli_set_server_info derives from the server version (1.8.2
    // or later), without a request. An unusable handle counts as no support.
    return cli && cli->chain ? 1 : 0;
}

namespace {

int64_t chain_request(qvsd_cli_file *f, int32_t code, const void *req, int64_t req_len, void *reply, int64_t room)
{
    chk_assert_ret(f && f->cli, -1);
    // The upper bound on req_len protects the cast below: 4294967295 would narrow to -1, which
    // qvsd_cli_ioctl2 takes as "measure this as text", and a binary request would be cut at its
    // first zero byte.
    if (!req || req_len < 0 || req_len > INT32_MAX || !reply || room <= 0) return bad_param(f->cli, "chain request");
    int32_t n = 0;
    if (qvsd_cli_ioctl2(f, code, req, (int32_t)req_len, reply, room_of(room), &n) != 0) return -1;
    // Chain replies are binary, so they skip text_done and the byte count is the result. A reply
    // that fills the room may have been cut.
    return n;
}

}  // namespace

int64_t qvsd_cli_chain_pread(qvsd_cli_file *f, const void *req, int64_t req_len, void *reply, int64_t room)
{
    return chain_request(f, QVSD_IOCTL2_CHAIN_PREAD, req, req_len, reply, room);
}

int64_t qvsd_cli_chain_pwrite(qvsd_cli_file *f, const void *req, int64_t req_len, void *reply, int64_t room)
{
    return chain_request(f, QVSD_IOCTL2_CHAIN_PWRITE, req, req_len, reply, room);
}

int qvsd_cli_hash_init(qvsd_cli_file *f, uint32_t modes, int64_t bs, uint8_t parallel, const char *saved)
{
    chk_assert_ret(f && f->cli, -1);
    qvsd_cli *cli = f->cli;
    if (!qvsd_cli_ver_at_least(cli, "1.5.9")) return upgrade(cli);
    // The comparison is numeric: any value from FILE_HASH_XXH3 upward needs the newer server.
    if (modes >= FILE_HASH_XXH3 && !qvsd_cli_ver_at_least(cli, "1.6.3")) return upgrade(cli);
    if (bs <= 0 || bs > (int64_t)UINT32_MAX) return bad_param(cli, "hash set-up");
    char *text = static_cast<char *>(os_malloc(QVSD_SETUP_TEXT_SIZE));
    if (!text) {
        PL_ERR_SET(cli->err, -8, "%s", verr2str(-8));
        return -1;
    }
    // The fields are fd in hex, modes, block size, parallel flag and saved text. For fd 31, modes
    // 1, block size 1048576, parallel and nothing saved this gives "1f\t1\t1048576\t1\t"; the last
    // tab stays even when no text follows.
    int n = str_sprintf_s(text, QVSD_SETUP_TEXT_SIZE, "%llx\t%u\t%u\t%u\t%s", (unsigned long long)f->fd, modes,
                          (unsigned)bs, parallel ? 1u : 0u, saved ? saved : "");
    int rc = setup_request(f, QVSD_IOCTL2_HASH_INIT, text, n, "hash set-up");
    os_free(text);
    return rc;
}

// Needs a successful qvsd_cli_hash_init on the same open file, since the state it works on lives
// at the server.
int qvsd_cli_hash_cal(qvsd_cli_file *f, int64_t offset, int64_t len, char *text, int64_t size)
{
    chk_assert_ret(f && f->cli, -1);
    return range_request(f, QVSD_IOCTL2_HASH_CAL, offset, len, text, size, "hash range");
}

int qvsd_cli_hash_get(qvsd_cli_file *f, uint32_t mode, void *buf, int64_t size)
{
    chk_assert_ret(f && f->cli, -1);
    qvsd_cli *cli = f->cli;
    const file_hash_mode_info *m = file_hash_mode_find(mode);
    if (!m || !buf || size < (int64_t)m->len) return bad_param(cli, "hash digest");
    char text[QVSD_RANGE_TEXT_SIZE];
    str_sprintf_s(text, sizeof text, "%u", mode);
    int32_t n = 0;
    // The digest goes straight into buf as raw bytes, without the intermediate copy of
    // text_request, so buf may already be changed when the length check below fails.
    if (qvsd_cli_ioctl2(f, QVSD_IOCTL2_HASH_GET, text, -1, buf, room_of(size), &n) != 0) return -1;
    // A digest of any other length is none: zeros behind a short one
    // would be printed as the digest.
    if (n != (int32_t)m->len) {
        PL_ERR_SET(cli->err, -466, "the %s digest from the server has %d bytes, not %u", m->name, (int)n,
                   (unsigned)m->len);
        return -1;
    }
    return 0;
}

int qvsd_cli_hash_get2(qvsd_cli_file *f, char *buf, int64_t size)
{
    chk_assert_ret(f && f->cli, -1);
    if (!qvsd_cli_ver_at_least(f->cli, "1.6.8")) return upgrade(f->cli);
    // A null buffer makes the call a plain version test: 0 means the server has block digests, and
    // nothing is sent.
    if (!buf) return 0;
    if (size <= 0) return bad_param(f->cli, "block digests");
    int32_t room = room_of(size);
    int32_t n = 0;
    if (qvsd_cli_ioctl2(f, QVSD_IOCTL2_HASH_GET2, nullptr, 0, buf, room, &n) != 0) return -1;
    return text_done(f->cli, buf, room, n, "block digests");
}

int qvsd_cli_get_hash_algo(qvsd_cli_file *f, uint64_t *algo)
{
    chk_assert_ret(f && f->cli && algo, -1);
    // Servers before 1.6.3 are not asked; they get a fixed set of modes, and the call still
    // succeeds.
    if (!qvsd_cli_ver_at_least(f->cli, "1.6.3")) {
        *algo = QVSD_HASH_ALGO_OLD;
        return 0;
    }
    char out[QVSD_ALGO_OUT_SIZE];
    int32_t n = 0;
    if (qvsd_cli_ioctl2(f, QVSD_IOCTL2_HASH_ALGO, nullptr, 0, out, sizeof out, &n) != 0) return -1;
    if (text_done(f->cli, out, sizeof out, n, "hash modes") != 0) return -1;
    *algo = str_ato64x(out);
    return 0;
}

int qvsd_cli_bcount_init(qvsd_cli_file *f, uint32_t mode, int64_t bs, uint8_t parallel, const char *saved)
{
    chk_assert_ret(f && f->cli, -1);
    qvsd_cli *cli = f->cli;
    if (!qvsd_cli_ver_at_least(cli, "1.6.2")) return upgrade(cli);
    // Unlike the hash set-up, a block size of 0 is accepted here and passed on to the server.
    if (bs < 0 || bs > (int64_t)UINT32_MAX) return bad_param(cli, "byte count set-up");
    char *text = static_cast<char *>(os_malloc(QVSD_SETUP_TEXT_SIZE));
    if (!text) {
        PL_ERR_SET(cli->err, -8, "%s", verr2str(-8));
        return -1;
    }
    int n = str_sprintf_s(text, QVSD_SETUP_TEXT_SIZE, "%llx\t%d\t%u\t%d\t%s", (unsigned long long)f->fd, (int)mode,
                          (unsigned)bs, parallel ? 1 : 0, saved ? saved : "");
    int rc = setup_request(f, QVSD_IOCTL2_BCOUNT_INIT, text, n, "byte count set-up");
    os_free(text);
    return rc;
}

int qvsd_cli_bcount_cal(qvsd_cli_file *f, int64_t offset, int64_t len, char *text, int64_t size)
{
    chk_assert_ret(f && f->cli, -1);
    return range_request(f, QVSD_IOCTL2_BCOUNT_CAL, offset, len, text, size, "byte count range");
}

int qvsd_cli_pwritex_init(qvsd_cli_file *f, int32_t fill, int64_t bs)
{
    chk_assert_ret(f && f->cli, -1);
    qvsd_cli *cli = f->cli;
    // Older servers take the fill mode with every command 50 instead.
    if (!qvsd_cli_ver_at_least(cli, "1.6.2")) return 0;
    if (fill < 0 || bs <= 0 || bs > (int64_t)UINT32_MAX) return bad_param(cli, "fill set-up");
    char text[QVSD_FILL_TEXT_SIZE];
    int n = str_sprintf_s(text, sizeof text, "%llx\t%u\t%u", (unsigned long long)f->fd, (unsigned)fill,
                          (unsigned)bs);
    if (!text_fits(cli, n, sizeof text, "fill set-up")) return -1;
    return qvsd_cli_ioctl2(f, QVSD_IOCTL2_PWRITEX_INIT, text, -1, nullptr, 0, nullptr);
}

// Servers from 1.5.2 up to 1.6.2 get command 50 with fill in each call. From 1.6.2 on, only offset
// and length are sent and fill is ignored here, so qvsd_cli_pwritex_init must have set it before.
int64_t qvsd_cli_pwritex(qvsd_cli_file *f, int32_t fill, int64_t len, int64_t offset)
{
    chk_assert_ret(f && f->cli, -1);
    qvsd_cli *cli = f->cli;
    if (!qvsd_cli_ver_at_least(cli, "1.5.2")) return upgrade(cli);
    if (offset < 0 || len < 0 || len > INT32_MAX) return bad_param(cli, "fill write");
    // Comes after the version and range checks, so a refused call does not count as a write, and
    // before the request on both paths.
    qvsd_cli_first_write(f);
    int64_t done;
    if (qvsd_cli_ver_at_least(cli, "1.6.2")) {
        char text[QVSD_FILL_TEXT_SIZE];
        str_sprintf_s(text, sizeof text, "%lld\t%u", (long long)offset, (unsigned)len);
        char out[QVSD_FILL_OUT_SIZE];
        if (text_request(f, QVSD_IOCTL2_PWRITEX, text, out, sizeof out, "fill write") != 0) return -1;
        done = str_atoll(out);
    } else {
        int32_t count = 0;
        int st = cli_pwritex(cli, f->fd, fill, (int32_t)len, offset, &count);
        // cli_pwritex bypasses qvsd_cli_ioctl2, which records the status on the other path, so it
        // has to be recorded here.
        qvsd_cli_set_last_error(cli, st);
        if (st != QVSD_OK) return -1;
        done = count;
    }
    // A short count is valid and returned as it is: of 1048576 bytes, 524288 is accepted and the
    // caller has to continue from there, while 1048577 or a negative count is an error.
    if (done < 0 || done > len) {
        PL_ERR_SET(cli->err, -466, "fill write of %lld bytes: the server reports %lld written", (long long)len,
                   (long long)done);
        return -1;
    }
    return done;
}
