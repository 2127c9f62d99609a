// The challenge login: command 90 names the user and answers a cert text;
// command 91 carries the login key built from the shared prefix, the user,
// the password and that cert (libpwd).
#include <cstring>

#include "libpwd.h"
#include "libqvsd.h"

namespace {

constexpr size_t CERT_SIZE = 257;  // at most 256 characters

// Receive and parse failures of a step, logged under the step's name.
int step_status(int st, bool parse_failed, const char *step)
{
    if (parse_failed)
        log2_printf(NULL, LOG2_VERB, QVSD_TAG, __FILE__, __LINE__, step, "blobmsg_parse ret=%d\n", -1);
    else if (st != QVSD_OK && st != QVSD_SRV_ERR)
        log2_printf(NULL, LOG2_VERB, QVSD_TAG, __FILE__, __LINE__, step, "client_recv_response ret=%d error: %s\n", st,
                    qvsd_status_str(st));
    return st;
}

int cli_init3(qvsd_cli *cli)
{
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&cli->req, "lkey", cli->lkey);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_CHALLENGE2, &qvsd_reply_none, r, &parse_failed);
    return step_status(st, parse_failed, "cli_init3");
}

}  // namespace

int cli_init2(qvsd_cli *cli, const char *user, const char *pwd)
{
    chk_assert_ret(cli, QVSD_NET_ERR);
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&cli->req, "user", user ? user : "");
    blobmsg_add_u32(&cli->req, "ver", 1);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = step_status(qvsd_cli_request(cli, QVSD_CMD_CHALLENGE1, &qvsd_reply_challenge, r, &parse_failed),
                         parse_failed, "cli_init2");
    if (st != QVSD_OK) return st;
    // A cert longer than the field takes is no cert at all.
    char cert[CERT_SIZE];
    const char *text = blobmsg_get_string(r[3]);
    if (strlen(text) < sizeof cert)
        memcpy(cert, text, strlen(text) + 1);
    else
        cert[0] = '\0';
    if (libpwd_build_key(user, pwd, cert, cli->lkey, sizeof cli->lkey) != 0) return QVSD_MEM_ERR;
    st = cli_init3(cli);
    // The key is only needed for the step that sent it.
    explicit_bzero(cli->lkey, sizeof cli->lkey);
    return st;
}
