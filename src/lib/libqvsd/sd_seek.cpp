// Positioning, flushing and cutting a file, and its block information.
#include <cstring>

#include "libqvsd.h"

namespace {

// Block information reply fields after errno and errno_str.
constexpr int B_TYPE = 2, B_LEN = 3, B_OFFSET = 4, B_SECTOR = 5, B_INFO = 6;

// Sends a request whose sole argument is the handle. r must have room for QVSD_RULES_MAX entries,
// and callers look at it only after QVSD_OK.
int fd_request(qvsd_cli *cli, int cmd, uint64_t fd, const qvsd_reply_table *tab, blobmsg_field **r)
{
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, cmd, tab, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    return st;
}

}  // namespace

// *out is set only on QVSD_OK and holds the position the server answered, which need not equal
// offset.
int cli_seek(qvsd_cli *cli, uint64_t fd, int64_t offset, int mode, int64_t *out)
{
    chk_assert_ret(cli && out, QVSD_NET_ERR);
    sd_log(LOG2_VERB, "offset=%llu mode=%d\n", (unsigned long long)offset, mode);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    // A negative offset crosses as its two's complement: -512 is sent as 0xFFFFFFFFFFFFFE00.
    blobmsg_add_u64(&cli->req, "offset", (uint64_t)offset);
    // Widened with its sign, unlike the open flags, which are widened as unsigned.
    blobmsg_add_u64(&cli->req, "mode", (uint64_t)(int64_t)mode);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_SEEK, &qvsd_reply_seek, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK) return st;
    *out = (int64_t)blobmsg_get_u64(r[2]);
    return QVSD_OK;
}

int cli_flush(qvsd_cli *cli, uint64_t fd)
{
    chk_assert_ret(cli, QVSD_NET_ERR);
    blobmsg_field *r[QVSD_RULES_MAX];
    return fd_request(cli, QVSD_CMD_FLUSH, fd, &qvsd_reply_none, r);
}

// Builds its own request because fd_request has no place for the length field.
int cli_set_len(qvsd_cli *cli, uint64_t fd, int64_t len)
{
    chk_assert_ret(cli, QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_add_u64(&cli->req, "len", (uint64_t)len);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_SET_LEN, &qvsd_reply_none, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    return st;
}

// info is left untouched unless the request succeeds, and then all five of the reply's own fields
// are copied.
int cli_block_info(qvsd_cli *cli, uint64_t fd, os_file_info *info)
{
    chk_assert_ret(cli && info, QVSD_NET_ERR);
    blobmsg_field *r[QVSD_RULES_MAX];
    int st = fd_request(cli, QVSD_CMD_BLOCK_INFO, fd, &qvsd_reply_block_info, r);
    if (st != QVSD_OK) return st;
    info->type = (int32_t)blobmsg_get_u32(r[B_TYPE]);
    info->len = (int64_t)blobmsg_get_u64(r[B_LEN]);
    info->offset = (int64_t)blobmsg_get_u64(r[B_OFFSET]);
    info->sector_bytes = (int32_t)blobmsg_get_u32(r[B_SECTOR]);
    // The server's text is cut to the record's field.
    str_safecopy2(info->info, sizeof info->info, blobmsg_get_string(r[B_INFO]));
    return QVSD_OK;
}

// f->pos follows the server's answer rather than offset, since what offset counts from depends on
// mode. On failure f->pos keeps its old value.
int64_t qvsd_cli_seek(qvsd_cli_file *f, int64_t offset, int mode)
{
    chk_assert_ret(f && f->cli, -1);
    int64_t to = 0;
    int st = cli_seek(f->cli, f->fd, offset, mode, &to);
    qvsd_cli_set_last_error(f->cli, st);
    if (st != QVSD_OK) return -1;
    f->pos = to;
    return to;
}

// Turns the flush status into 0 or -1; the status itself stays behind as the connection's last
// error.
int qvsd_cli_fsync(qvsd_cli_file *f)
{
    chk_assert_ret(f && f->cli, -1);
    int st = cli_flush(f->cli, f->fd);
    qvsd_cli_set_last_error(f->cli, st);
    return st == QVSD_OK ? 0 : -1;
}

int qvsd_cli_truncate(qvsd_cli_file *f, int64_t len)
{
    chk_assert_ret(f && f->cli && len >= 0, -1);
    int st = cli_set_len(f->cli, f->fd, len);
    qvsd_cli_set_last_error(f->cli, st);
    if (st != QVSD_OK) return -1;
    // The seek by 0 brings f->pos in line with the server after the cut. If it fails the answer is
    // -1 although the new length is already set.
    return qvsd_cli_seek(f, 0, 1) < 0 ? -1 : 0;
}

// Asks through the ioctl for the information record, so an error gives -1 and not a length of 0.
int64_t qvsd_cli_get_size(qvsd_cli_file *f)
{
    os_file_info info{};
    if (qvsd_cli_ioctl(f, QVSD_CLI_GET_INFO, &info, sizeof info) != 0) return -1;
    return info.len;
}

// Takes the offset from the information record and leaves f->pos as it is, unlike qvsd_cli_seek.
int64_t qvsd_cli_get_offset(qvsd_cli_file *f)
{
    os_file_info info{};
    if (qvsd_cli_ioctl(f, QVSD_CLI_GET_INFO, &info, sizeof info) != 0) return -1;
    return info.offset;
}
