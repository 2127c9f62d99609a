// The connection: the once-per-process start, the connect with its login,
// codec agreement, server information and chunk size, the status-to-error
// table, handle resolution, and the end of a connection.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "libqvsd.h"

namespace {

// Sets up, reports on and tears down a connection handle. Connecting parses the URL into a wiped
// scratch block, opens the transport, logs in, then agrees the codec, reads the server information
// and measures a chunk size, each step relying on the one before. Requests built in the handle's
// own buffer go out through qvsd_cli_request, whose status qvsd_cli_set_last_error turns into a
// code and text in the caller's pl_err. Ending closes the open files first, sends a quit, and then
// releases everything through the same routine that a failed connect uses.
bool g_cli_started;

// Limits in seconds. The largest value becomes 600 * 1000 = 600000 ms in connect, well within an
// int.
constexpr int TIMEOUT_MIN = 1;
constexpr int TIMEOUT_MAX = 600;

struct timeout_item {
    const char *key;
    const char *name;  // shown by the range check
    int def;
};
// The URL key and the name shown by the check differ here: the URL says connect_timeout, the check
// says conn_timeout.
const timeout_item connect_item = {"connect_timeout", "conn_timeout", 6};
const timeout_item read_item = {"read_timeout", "read_timeout", 15};
const timeout_item write_item = {"write_timeout", "write_timeout", 8};

// The default serves twice: as the value when the URL lacks the key, and as the fallback handed to
// the range check. A URL without read_timeout therefore starts from 15 seconds.
int timeout_s(const char *url, const timeout_item &t)
{
    return var_int_check(url_get_query_int(url, t.key, t.def), t.name, TIMEOUT_MIN, TIMEOUT_MAX, t.def);
}

// Wipes up to the terminating NUL before the free. explicit_bzero is used because a plain memset
// just before a free may be optimised away.
void wipe_free(char *s)
{
    if (!s) return;
    explicit_bzero(s, strlen(s));
    os_free(s);
}

// Also runs on a half-built connection from connect's fail(), where members not yet set are still
// zero from os_zalloc. It sends nothing and closes no file handles; qvsd_cli_exit_imp does that
// beforehand.
void qvsd_cli_free(qvsd_cli *cli)
{
    if (!cli) return;
    // A NET_MEM_TYPE transport is closed even when its sock is zero, so testing sock alone would
    // skip it.
    if (cli->net.sock || cli->net.type == NET_MEM_TYPE) net_close(&cli->net);
    zcomp_close(&cli->codec);
    // Must come before qvsd_cli_buf_free, which releases the buffer and zeroes its length.
    if (cli->req.buf) explicit_bzero(cli->req.buf, (size_t)cli->req.buflen);
    qvsd_cli_buf_free(cli);
    wipe_free(cli->user);
    wipe_free(cli->passwd);
    os_free(cli->host);
    ptr_vector_free(cli->files);
    ptr_vector_free(cli->dirs);
    explicit_bzero(cli->lkey, sizeof cli->lkey);
    // The connection URL carries the user and the password.
    explicit_bzero(cli->url, sizeof cli->url);
    os_free(cli);
}

// The parsed URL of one connect, off the stack: connects run on threads
// with small stacks.
struct connect_work {
    char buf[URL_MAX_LEN];
    str_url u;
    char info[QVSD_INFO_SIZE];
};

}  // namespace

// Repeated calls return at once, so zcomp_init runs once until qvsd_cli_uninit clears the flag.
int qvsd_cli_init(void)
{
    if (g_cli_started) return 0;
    sd_log(LOG2_VERB, "==>\n");
    zcomp_init();
    g_cli_started = true;
    return 0;
}

// Does nothing unless a start came before. Clearing the flag lets a later qvsd_cli_init start
// again.
void qvsd_cli_uninit(void)
{
    if (!g_cli_started) return;
    g_cli_started = false;
    libnet_exit();
}

// ---- statuses and handles ----------------------------------------------------------------

void qvsd_cli_set_last_error(qvsd_cli *cli, int status)
{
    chk_assert_void(cli && cli->err);
    pl_err *err = cli->err;
    switch (status) {
    case QVSD_OK:
        err->code = 0;
        err->msg[0] = '\0';
        return;
    case QVSD_NET_ERR: {
        // errno is copied first because the calls below could change it. qvsd_cli_request sets it
        // from the transport's error; zero means no cause is known and selects the fixed -400
        // text.
        int eno = errno;
        if (eno != 0) {
            char text[256];
            PL_ERR_SET(err, os_verr_get(eno), "%s", os_errno_str_r(eno, text, sizeof text));
        } else {
            PL_ERR_SET(err, -400, "read data net error");
        }
        return;
    }
    case QVSD_NET_DATA_ERR:
    case QVSD_DATA_LEN_ERR: PL_ERR_SET(err, -466, "read data content error"); return;
    case QVSD_TIMEOUT_ERR: PL_ERR_SET(err, -40, "read data timeout"); return;
    // Valid only after qvsd_cli_reply_errno has stored the server's number and text in the
    // connection.
    case QVSD_SRV_ERR: PL_ERR_SET(err, cli->srv_errno, "%s", cli->srv_err_str); return;
    case QVSD_MEM_ERR: PL_ERR_SET(err, -8, "memory allocation failed"); return;
    case QVSD_MSG_TOO_LONG: PL_ERR_SET(err, BLOBMSG_TOO_LONG_CODE, "%s", verr2str(BLOBMSG_TOO_LONG_CODE)); return;
    default: PL_ERR_SET(err, -1, "unkown error=%d", status); return;
    }
}

// Tells the handle types apart by their first four bytes, so the kind must stay the first member
// of both structures. fd is written only for a file handle; for a connection it keeps the caller's
// value.
qvsd_cli *cli_get_ctx(const void *handle, uint64_t *fd)
{
    if (!handle) return nullptr;
    switch (*static_cast<const uint32_t *>(handle)) {
    case QVSD_KIND_CLI: return const_cast<qvsd_cli *>(static_cast<const qvsd_cli *>(handle));
    case QVSD_KIND_FILE: {
        auto *f = static_cast<const qvsd_cli_file *>(handle);
        if (fd) *fd = f->fd;
        return f->cli;
    }
    default: sd_log(LOG2_ERR, "invalid handle\n"); return nullptr;
    }
}

const char *qvsd_cli_get_error_str(const void *handle)
{
    qvsd_cli *cli = cli_get_ctx(handle, nullptr);
    if (!cli || !cli->err) return "invalid handle";
    return pl_err_msg(cli->err);
}

// Sends the request already built in cli->req and waits for its reply. On success r points into
// cli->rsp, so the fields must be used before the next receive. parse_failed separates a reply
// that did not fit the table from a bad frame, as both return QVSD_NET_DATA_ERR.
int qvsd_cli_request(qvsd_cli *cli, int cmd, const qvsd_reply_table *tab, blobmsg_field **r, bool *parse_failed)
{
    chk_assert_ret(cli && tab && r, QVSD_NET_ERR);
    if (parse_failed) *parse_failed = false;
    // A request missing a field that could not be added is never sent.
    if (cli->req.err) return qvsd_build_status(&cli->req);
    chk_assert_ret(cli->req.head, QVSD_NET_ERR);
    // Cleared so that an error left by an earlier exchange is not taken for the cause of this one.
    cli->net.err = pl_err{};
    if (qvsd_send_request(cli, cmd, cli->req.buf, blobmsg_buf_len(&cli->req)) != 0) return QVSD_MSG_TOO_LONG;
    int len = 0;
    int st = client_recv_response(cli, &len);
    if (st == QVSD_NET_ERR) {
        // The transport said why; the error table reads it from errno.
        errno = cli->net.err.code != 0 ? verr_2_posix(cli->net.err.code) : 0;
    }
    if (st != QVSD_OK) return st;
    if (qvsd_cli_parse(cli, tab, r) != 0) {
        if (parse_failed) *parse_failed = true;
        return QVSD_NET_DATA_ERR;
    }
    return qvsd_cli_reply_errno(cli, r);
}

// ---- connect ----------------------------------------------------------------------------

qvsd_cli *qvsd_cli_connect3_imp(const char *url, net_abort_ops *abort, pl_err *errp)
{
    pl_assert(errp!=NULL);
    chk_assert_ret(url, nullptr);
    // Holds the parsed user and password, so each way out below wipes it before freeing it.
    auto *w = static_cast<connect_work *>(os_zalloc(sizeof(connect_work)));
    if (!w) {
        PL_ERR_SET(errp, -8, "%s", verr2str(-8));
        return nullptr;
    }
    if (url_parser(&w->u, w->buf, sizeof w->buf, url) != 0) {
        PL_ERR_SET(errp, -2, "%s", verr2str(-2));
        explicit_bzero(w, sizeof *w);
        os_free(w);
        return nullptr;
    }
    str_url &u = w->u;
    // The transport goes by the scheme's own spelling.
    for (char *p = u.scheme; *p; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    // The comparison is exact, so it relies on the lowercasing above: QVPS becomes qvps and gets
    // QVSD_PORT_TLS. A port given in the URL wins over both defaults.
    uint16_t port = u.port ? u.port : (strcmp(u.scheme, "qvps") == 0 ? QVSD_PORT_TLS : QVSD_PORT);
    // Written back so that url_build puts the chosen port into cli->url.
    u.port = port;
    int conn_s = timeout_s(url, connect_item);
    int read_s = timeout_s(url, read_item);
    int write_s = timeout_s(url, write_item);

    auto *cli = static_cast<qvsd_cli *>(os_zalloc(sizeof(qvsd_cli)));
    if (!cli) {
        PL_ERR_SET(errp, -8, "%s", verr2str(-8));
        explicit_bzero(w, sizeof *w);
        os_free(w);
        return nullptr;
    }
    // From here on a failure leaves through this lambda, which releases both the connection and
    // the scratch block. It writes no error itself.
    auto fail = [&]() -> qvsd_cli * {
        qvsd_cli_free(cli);
        explicit_bzero(w, sizeof *w);
        os_free(w);
        return nullptr;
    };

    cli->kind = QVSD_KIND_CLI;
    cli->net.type = NET_TCP_TYPE;
    cli->net.timeout_ms = read_s * 1000;
    cli->net.abort = abort;
    url_build(&u, cli->url);
    net_open_opts opts{};
    opts.connect_timeout_ms = conn_s * 1000;
    opts.sock_buf_size = 0x200000;
    opts.abort = abort;
    if (net_open3(&cli->net, cli->url, &opts, errp) != 0) {
        sd_log(LOG2_VERB, "connect ip=%s port=%d failed\n", u.host, (int)port);
        return fail();
    }
    char pack[URL_MAX_LEN];
    url_get_query(url, "pack", "lz4", pack, sizeof pack);
    str_safecopy2(cli->codec.name, sizeof cli->codec.name, pack);

    // The connection keeps the caller's pointer, and qvsd_cli_get_error_str reads it later, so the
    // pl_err must outlive the connection.
    cli->err = errp;
    cli->host = os_strdup(u.host);
    cli->user = os_strdup(u.user);
    cli->passwd = os_strdup(u.passwd);
    if (!cli->host || !cli->user || !cli->passwd) {
        PL_ERR_SET(errp, -8, "%s", verr2str(-8));
        return fail();
    }
    cli->port = port;
    cli->read_timeout_ms = read_s * 1000;
    cli->write_timeout_ms = write_s * 1000;

    int st = cli_login(cli, cli->user, cli->passwd);
    if (st != QVSD_OK) {
        sd_log(LOG2_VERB, "cli_init ret=%d\n", st);
        qvsd_cli_set_last_error(cli, st);
        return fail();
    }
    // The length counts the NUL: "lz4" is sent as 4 bytes.
    if (qvsd_cli_ioctl(cli, QVSD_IOCTL_SET_PACK, cli->codec.name, (int32_t)strlen(cli->codec.name) + 1) != 0)
        return fail();
    if (qvsd_cli_get_info(cli, w->info, sizeof w->info) != 0) return fail();
    qvsd_cli_set_server_info(cli, w->info);

    double mean = 0;
    // Times the link with qvsd_cli_ping, so it needs the logged-in connection. A negative result
    // fails the connect.
    cli->chunk_size = net_measure_rtt_bs(qvsd_cli_ping, cli, &mean);
    if (cli->chunk_size < 0) return fail();
    sd_log(LOG2_DBG, "net_measure_rtt_bs=%d rtt_ms=%0.2f\n", cli->chunk_size, mean);

    cli->files = ptr_vector_new(4);
    cli->dirs = ptr_vector_new(1);
    if (!cli->files || !cli->dirs) {
        PL_ERR_SET(errp, -8, "%s", verr2str(-8));
        return fail();
    }
    sd_log(LOG2_VERB, "ip=%s port=%d read_timeout=%d write_timeout=%d block_size=%d pack=[%s]\n", cli->host,
           (int)cli->port, cli->read_timeout_ms, cli->write_timeout_ms, cli->chunk_size, cli->codec.name);
    explicit_bzero(w, sizeof *w);
    os_free(w);
    return cli;
}

qvsd_cli *qvsd_cli_connect(const char *url, net_abort_ops *abort, pl_err *err)
{
    return qvsd_cli_connect3_imp(url, abort, err);
}

// ---- end ----------------------------------------------------------------------------------

int qvsd_cli_exit_imp(qvsd_cli *cli, int tell)
{
    if (!cli) return 0;
    sd_log(LOG2_VERB, "==>\n");
    // Without a socket nothing is sent, and the files are released locally only.
    bool talk = tell && cli->net.sock;
    // Files go before the quit, while the connection they talk over is still open.
    if (cli->files) {
        // The walk leaves the list alone; it goes with the connection.
        for (uint64_t i = 0; i < cli->files->count; i++)
            qvsd_cli_close_imp(static_cast<qvsd_cli_file *>(cli->files->items[i]), 0, talk);
    }
    int rc = 0;
    if (talk && blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE) == 0)
        rc = qvsd_send_request(cli, QVSD_CMD_QUIT, cli->req.buf, blobmsg_buf_len(&cli->req));
    qvsd_cli_free(cli);
    sd_log(LOG2_VERB, "<==\n");
    return rc;
}

int qvsd_cli_exit(qvsd_cli *cli)
{
    return qvsd_cli_exit_imp(cli, 1);
}
