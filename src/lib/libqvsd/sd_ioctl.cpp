// The handle control entry: the block information, and the file ioctls
// (codec agreement, ping, a Windows server's time-outs).
#include <cstring>

#include "libqvsd.h"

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
    if (strncmp(name, cli->codec.name, sizeof cli->codec.name) != 0)
        str_safecopy2(cli->codec.name, sizeof cli->codec.name, name);
    int rc = zcomp_open_ex(&cli->codec);
    if (rc != 0) {
        sd_log(LOG2_DBG, "cli_ioctl_imp ret=%d\n", rc);
        return rc;
    }
    return QVSD_OK;
}

int qvsd_cli_ioctl(void *handle, int code, const void *data, int32_t len)
{
    uint64_t fd = 0;
    qvsd_cli *cli = cli_get_ctx(handle, &fd);
    if (!cli) return -1;
    int st;
    switch (code) {
    case QVSD_CLI_GET_INFO:
        chk_assert_ret(data && len >= (int32_t)sizeof(os_file_info), -1);
        st = cli_block_info(cli, fd, static_cast<os_file_info *>(const_cast<void *>(data)));
        break;
    case 1:
    case 2:
    case 6:
    case 7:
        PL_ERR_SET(cli->err, -37, "%s", verr2str(-37));
        return -1;
    default:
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
    return f->cli->codec.inst ? f->cli->codec.id : 0;
}

namespace {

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
