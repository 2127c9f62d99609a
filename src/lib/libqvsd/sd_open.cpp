// Opening and closing files on a connection, with the version gates of
// the open flags.
#include <cstring>

#include "libqvsd.h"

namespace {

constexpr int QVSD_EMPTY_LIST = 9;  // an empty double-NUL path list: nothing sent

// Ties an open flag to the lowest server version that takes it; a flag without an entry in the
// table is sent ungated.
struct open_gate {
    int32_t flag;
    const char *ver;
};
const open_gate open_gates[] = {
    {QVSD_OPEN_VSS, "1.6.7"},
    {QVSD_OPEN_VARIANT, "1.8.2"},
};

// Frees the local record alone; the server's handle must have been closed before, or never opened.
void file_free(qvsd_cli_file *f)
{
    os_free(f->path);
    os_free(f);
}

// The close request's status (0 when none was sent); the handle is freed.
int close_status(qvsd_cli_file *f, int remove, int tell)
{
    qvsd_cli *cli = f->cli;
    int st = QVSD_OK;
    // With no socket left there is nobody to tell, so closing on a dropped connection counts as
    // QVSD_OK.
    if (tell && cli->net.sock) {
        st = cli_close(cli, f->fd);
        qvsd_cli_set_last_error(cli, st);
    }
    // The list entry goes before the record is freed, or cli->files would keep a dangling pointer.
    if (remove && cli->files) ptr_vector_erase(cli->files, f);
    file_free(f);
    return st;
}

}  // namespace

// Answers a status and sets *fd only on QVSD_OK; recording the error on the connection is left to
// the caller.
int cli_open(qvsd_cli *cli, const char *path, int32_t flags, uint64_t *fd)
{
    chk_assert_ret(cli && path && fd, QVSD_NET_ERR);
    sd_log(LOG2_VERB, "%s mode=%d\n", path, flags);
    char list[QVSD_PATH_SIZE];
    if (flags & QVSD_OPEN_XATTR) {
        str_escape_tab_zz_buf(path, 0, list, sizeof list);
        // The literal is the four characters backslash, 0, backslash, 0, the escaped spelling of
        // two NULs, not two NUL bytes.
        if (strcmp(list, "\\0\\0") == 0) return QVSD_EMPTY_LIST;
        path = list;
    }
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&cli->req, "path", path);
    // Going through uint32_t stops sign extension: flags with bit 31 set travel as 0x80000000, not
    // 0xFFFFFFFF80000000.
    blobmsg_add_u64(&cli->req, "mode", (uint64_t)(uint32_t)flags);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_OPEN, &qvsd_reply_open, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    if (st != QVSD_OK) return st;
    *fd = blobmsg_get_u64(r[2]);
    return QVSD_OK;
}

int cli_close(qvsd_cli *cli, uint64_t fd)
{
    chk_assert_ret(cli, QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_u64(&cli->req, "fd", fd);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_CLOSE, &qvsd_reply_none, r, &parse_failed);
    if (parse_failed) sd_log(LOG2_ERR, "parse data error\n");
    return st;
}

// The version gates come first, then the local record, then the server's open, and the list entry
// last, so each failure has only the earlier steps to undo. Null is returned on failure.
qvsd_cli_file *qvsd_cli_open(qvsd_cli *cli, const char *path, int32_t flags)
{
    chk_assert_ret(cli && path, nullptr);
    for (const open_gate &g : open_gates) {
        if ((flags & g.flag) && !qvsd_cli_ver_at_least(cli, g.ver)) {
            PL_ERR_SET(cli->err, -12, "not supported, please upgrade qvsd to the latest version");
            return nullptr;
        }
    }
    auto *f = static_cast<qvsd_cli_file *>(os_zalloc(sizeof(qvsd_cli_file)));
    if (!f || !(f->path = os_strdup(path))) {
        os_free(f);
        qvsd_cli_set_last_error(cli, QVSD_MEM_ERR);
        return nullptr;
    }
    f->kind = QVSD_KIND_FILE;
    f->cli = cli;
    f->mode = flags;
    // Nonzero marks make the first read and the first write set their time-outs on the server
    // before any data moves.
    f->first_read = f->first_write = cli->windows;
    int st = cli_open(cli, path, flags, &f->fd);
    // qvsd_cli_open_done
    qvsd_cli_set_last_error(cli, st);
    if (st == QVSD_OK && cli->files && ptr_vector_push_back(cli->files, f) != 0) {
        // The server's handle is closed again: the connection could not keep it.
        close_status(f, 0, 1);
        // Set after close_status, which records the status of its own close request and would
        // otherwise hide the memory error.
        qvsd_cli_set_last_error(cli, QVSD_MEM_ERR);
        return nullptr;
    }
    if (st != QVSD_OK) {
        file_free(f);
        return nullptr;
    }
    return f;
}

int qvsd_cli_close_imp(qvsd_cli_file *f, int remove, int tell)
{
    if (!f) return 0;
    return close_status(f, remove, tell) == QVSD_OK ? 0 : -1;
}

// Gives the close request's own status where qvsd_cli_close folds it into 0 or -1; the record is
// freed whatever the status.
int qvsd_cli_close_status(qvsd_cli_file *f)
{
    chk_assert_ret(f, QVSD_OK);
    return close_status(f, 1, 1);
}

int qvsd_cli_close(qvsd_cli_file *f)
{
    return qvsd_cli_close_imp(f, 1, 1);
}
