// Reads and writes: chunked transfers packed with the session codec on
// the wire, and the packed forms that hand one block through unchanged.
// Servers before 1.6.4 know no positioned requests: a seek goes first.
// A Windows server gets its time-outs for a file before the first transfer.
#include <cstring>

#include "libqvsd.h"

namespace {

// Read reply fields after errno and errno_str.
constexpr int R_LEN = 2;
constexpr int R_DATA = 4;
constexpr int W_LEN = 2;

bool first_read_ok(qvsd_cli_file *f)
{
    if (!f->first_read) return true;
    if (qvsd_cli_set_fd_read_timeout(f, f->cli->read_timeout_ms - 1000) < 0) return false;
    f->first_read = 0;
    return true;
}

// Where a transfer at offset goes: a positioned request, or (offset -1, or
// a server without them) a plain one after a seek when an offset was given.
// False when the seek failed (recorded).
bool place(qvsd_cli_file *f, int64_t offset, int64_t *at)
{
    *at = -1;
    if (offset == -1) return true;
    if (f->cli->pio) {
        *at = offset;
        return true;
    }
    int64_t got = 0;
    int st = cli_seek(f->cli, f->fd, offset, 0, &got);
    qvsd_cli_set_last_error(f->cli, st);
    return st == QVSD_OK;
}

// Moves len bytes in requests of the session's chunk size, one at a time;
// a chunk the server moved short ends the transfer. step(bytes done, chunk,
// offset or -1, &moved) answers the request's status. Answers the bytes
// moved, or -1 with the error recorded.
template <class Step>
int64_t chunked(qvsd_cli_file *f, int64_t len, int64_t at, Step step)
{
    int64_t done = 0, left = len;
    for (;;) {
        int64_t chunk = left < f->cli->chunk_size ? left : f->cli->chunk_size;
        int64_t n = 0;
        int st = step(done, chunk, at == -1 ? -1 : f->pos, &n);
        qvsd_cli_set_last_error(f->cli, st);
        if (st != QVSD_OK) return -1;
        f->pos += n;
        if (chunk == left || n < chunk) return done + n;
        left -= chunk;
        done += n;
    }
}

}  // namespace

void qvsd_cli_first_write(qvsd_cli_file *f)
{
    if (!f->first_write) return;
    // A server that cannot take the time-out still takes the data.
    qvsd_cli_set_fd_write_timeout(f, f->cli->write_timeout_ms);
    f->first_write = 0;
}

int cli_read_imp(qvsd_cli *cli, uint64_t fd, void *buf, int64_t len, int64_t *count, int64_t *plen, bool packed,
                 int64_t offset)
{
    chk_assert_ret(cli && buf && count && len >= 0 && len <= INT32_MAX, QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_add_u32(&cli->req, "len", (uint32_t)len);
    if (offset != -1) blobmsg_add_u64(&cli->req, "offset", (uint64_t)offset);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, offset != -1 ? QVSD_CMD_PREAD : QVSD_CMD_READ, &qvsd_reply_read, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK) return st;
    const void *data = blobmsg_field_data(r[R_DATA]);
    int64_t p = blobmsg_data_len(r[R_DATA]);
    if (!packed) {
        int64_t n = zcomp_unpack(&cli->codec, data, p, buf, len);
        if (n < 0) {
            sd_log(LOG2_DBG, "sdcomp_unpack pack_len=%d buf_len=%d ret=%d\n", (int)p, (int)len, (int)n);
            return QVSD_UNPACK_ERR;
        }
        *count = n;
        return QVSD_OK;
    }
    if (p > 2 * len) {
        sd_log(LOG2_DBG, "pack_len=%u > 2*len=%u\n", (unsigned)p, (unsigned)(2 * len));
        return QVSD_UNPACK_ERR;
    }
    int64_t n = (int32_t)blobmsg_get_u32(r[R_LEN]);
    if (n < 0 || n > len) {
        sd_log(LOG2_DBG, "len=%lld outside 0..%lld\n", (long long)n, (long long)len);
        return QVSD_DATA_LEN_ERR;
    }
    memcpy(buf, data, (size_t)p);
    *count = n;
    if (plen) *plen = p;
    return QVSD_OK;
}

int cli_write_imp(qvsd_cli *cli, uint64_t fd, const void *data, int64_t len, int64_t *count, int64_t plen,
                  bool packed, int64_t offset)
{
    chk_assert_ret(cli && (data || len == 0) && count && len >= 0 && len <= INT32_MAX, QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_add_u32(&cli->req, "flags", 0);
    blobmsg_add_u32(&cli->req, "len", (uint32_t)len);
    if (offset != -1) blobmsg_add_u64(&cli->req, "offset", (uint64_t)offset);
    if (packed) {
        chk_assert_ret(plen >= 0 && plen <= INT32_MAX && (data || plen == 0), QVSD_NET_ERR);
        blobmsg_add_field(&cli->req, BLOBMSG_TYPE_BINARY, "data", data, (int)plen);
    } else {
        uint32_t room = zcomp_bound((uint64_t)len);
        void *dst = nullptr;
        blobmsg_field *field = blobmsg_reserve_data(&cli->req, "data", (int)room, &dst);
        if (field) {
            int64_t p = zcomp_pack(&cli->codec, data, len, dst, room);
            if (p < 0) return QVSD_UNPACK_ERR;
            blobmsg_set_field_len(&cli->req, field, (int)p);
        }
    }
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, offset != -1 ? QVSD_CMD_PWRITE : QVSD_CMD_WRITE, &qvsd_reply_write, r,
                              &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK) return st;
    int64_t n = (int32_t)blobmsg_get_u32(r[W_LEN]);
    if (n < 0 || n > len) {
        sd_log(LOG2_DBG, "len=%lld outside 0..%lld\n", (long long)n, (long long)len);
        return QVSD_DATA_LEN_ERR;
    }
    *count = n;
    return QVSD_OK;
}

int64_t qvsd_cli_pread(qvsd_cli_file *f, void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(f && f->cli && f->cli->chunk_size > 0 && (buf || len == 0) && len >= 0, -1);
    if (!first_read_ok(f)) return -1;
    int64_t at;
    if (!place(f, offset, &at)) return -1;
    if (offset != -1) f->pos = offset;
    auto *p = static_cast<uint8_t *>(buf);
    return chunked(f, len, at, [&](int64_t done, int64_t chunk, int64_t pos, int64_t *n) {
        return cli_read_imp(f->cli, f->fd, p + done, chunk, n, nullptr, false, pos);
    });
}

int64_t qvsd_cli_pwrite(qvsd_cli_file *f, const void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(f && f->cli && f->cli->chunk_size > 0 && (buf || len == 0) && len >= 0, -1);
    qvsd_cli_first_write(f);
    int64_t at;
    if (!place(f, offset, &at)) return -1;
    if (offset != -1) f->pos = offset;
    auto *p = static_cast<const uint8_t *>(buf);
    return chunked(f, len, at, [&](int64_t done, int64_t chunk, int64_t pos, int64_t *n) {
        return cli_write_imp(f->cli, f->fd, p + done, chunk, n, 0, false, pos);
    });
}

int64_t qvsd_cli_preadz(qvsd_cli_file *f, void *buf, int64_t len, int64_t *plen, int64_t offset)
{
    chk_assert_ret(f && f->cli && buf && plen && len >= 0, -1);
    *plen = 0;
    if (!first_read_ok(f)) return -1;
    int64_t at;
    if (!place(f, offset, &at)) return -1;
    int64_t n = 0;
    int st = cli_read_imp(f->cli, f->fd, buf, len, &n, plen, true, at);
    qvsd_cli_set_last_error(f->cli, st);
    return st == QVSD_OK ? n : -1;
}

int64_t qvsd_cli_pwritez(qvsd_cli_file *f, const void *buf, int64_t len, int64_t plen, int64_t offset)
{
    chk_assert_ret(f && f->cli && (buf || plen == 0) && len >= 0, -1);
    qvsd_cli_first_write(f);
    int64_t at;
    if (!place(f, offset, &at)) return -1;
    int64_t n = 0;
    int st = cli_write_imp(f->cli, f->fd, buf, len, &n, plen, true, at);
    qvsd_cli_set_last_error(f->cli, st);
    return st == QVSD_OK ? n : -1;
}
