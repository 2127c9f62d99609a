// The login decision and the legacy login (command 1): a probe without
// credentials first; a server that asks for them gets the "{SHA}" form of
// the password from a legacy server (protocol byte 1) or the challenge
// login (sd_init2.cpp) from any other.
#include <cstring>

#include "libqvsd.h"

namespace {

constexpr int32_t ERRNO_CREDENTIALS = 1;
constexpr size_t PASSWD_FORM_SIZE = 4096;

}  // namespace

int cli_passwd_sha(const char *pwd, char *out, size_t size)
{
    chk_assert_ret(out && size > 0, -1);
    out[0] = '\0';
    if (!pwd || !*pwd) return 0;
    uint8_t digest[PL_SHA1_LEN];
    pl_sha1_calc(pwd, (uint32_t)strlen(pwd), digest);
    char b64[PL_BASE64_ENCODE_LEN(PL_SHA1_LEN)];
    int n = str_base64_encode(digest, sizeof digest, b64, sizeof b64);
    explicit_bzero(digest, sizeof digest);
    int rc = 0;
    if (n < 0 || 5 + strlen(b64) + 1 > size) {
        rc = -1;
    } else {
        memcpy(out, "{SHA}", 5);
        memcpy(out + 5, b64, strlen(b64) + 1);
    }
    explicit_bzero(b64, sizeof b64);
    return rc;
}

int cli_init1(qvsd_cli *cli, const char *user, const char *pwd)
{
    chk_assert_ret(cli, QVSD_NET_ERR);
    char form[PASSWD_FORM_SIZE];
    if (cli_passwd_sha(pwd, form, sizeof form) != 0) return QVSD_MEM_ERR;
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&cli->req, "user", user ? user : "");
    blobmsg_add_string(&cli->req, "passwd", form);
    explicit_bzero(form, sizeof form);
    blobmsg_field *r[QVSD_RULES_MAX];
    bool parse_failed = false;
    int st = qvsd_cli_request(cli, QVSD_CMD_LOGIN, &qvsd_reply_login, r, &parse_failed);
    if (parse_failed) {
        sd_log(LOG2_VERB, "blobmsg_parse ret=%d\n", -1);
        return st;
    }
    if (st != QVSD_OK && st != QVSD_SRV_ERR) {
        sd_log(LOG2_VERB, "client_recv_response ret=%d error: %s\n", st, qvsd_status_str(st));
        return st;
    }
    if (r[2]) cli->os_type = (int32_t)blobmsg_get_u32(r[2]);
    return st;
}

int cli_login(qvsd_cli *cli, const char *user, const char *pwd)
{
    chk_assert_ret(cli, QVSD_NET_ERR);
    int st = cli_init1(cli, ":", "");
    if (st != QVSD_SRV_ERR) return st;
    if (cli->srv_errno != ERRNO_CREDENTIALS) return st;
    if (cli->srv_proto == 1) return cli_init1(cli, user, pwd);
    return cli_init2(cli, user, pwd);
}
