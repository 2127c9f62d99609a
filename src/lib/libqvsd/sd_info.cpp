// Server information (command 4) with the version gates it sets, and the
// round-trip measurement that picks the chunk size of transfers.
#include <cstring>

#include "libqvsd.h"

namespace {

constexpr int PLAT_SIZE = 64;
constexpr int CHUNK_NEAR = 2 * 1024 * 1024;
constexpr int CHUNK_MID = 64 * 1024;
constexpr int CHUNK_FAR = 16 * 1024;
constexpr int RTT_ROUNDS = 3;
constexpr int RTT_GAP_MS = 100;

}  // namespace

int cli_info(qvsd_cli *cli, char *out, size_t size)
{
    chk_assert_ret(cli && out && size > 0, QVSD_NET_ERR);
    out[0] = '\0';
    blobmsg_buf_init(&cli->req, BLOBMSG_TYPE_TABLE);
    blobmsg_add_string(&cli->req, "param", "");
    blobmsg_field *r[QVSD_RULES_MAX];
    int st = qvsd_cli_request(cli, QVSD_CMD_INFO, &qvsd_reply_info, r, nullptr);
    if (st != QVSD_OK) {
        if (st != QVSD_SRV_ERR) sd_log(LOG2_DBG, "client_recv_response ret=%d\n", st);
        return st;
    }
    str_safecopy2(out, size, blobmsg_get_string(r[2]));
    return QVSD_OK;
}

int qvsd_cli_get_info(qvsd_cli *cli, char *out, size_t size)
{
    int st = cli_info(cli, out, size);
    qvsd_cli_set_last_error(cli, st);
    return st == QVSD_OK ? 0 : -1;
}

void qvsd_cli_set_server_info(qvsd_cli *cli, const char *info)
{
    chk_assert_void(cli && info);
    // A value too long for its field is no value: an empty version is
    // older than every gate.
    if (str_kv_get_bracket(info, "ver", cli->version, sizeof cli->version) != 0) cli->version[0] = '\0';
    char plat[PLAT_SIZE];
    if (str_kv_get_bracket(info, "plat", plat, sizeof plat) != 0) plat[0] = '\0';
    cli->pio = qvsd_cli_ver_at_least(cli, "1.6.4");
    cli->chain = qvsd_cli_ver_at_least(cli, "1.8.2");
    cli->windows = strcmp(plat, "windows") == 0;
}

bool qvsd_cli_ver_at_least(const qvsd_cli *cli, const char *ver)
{
    return str_ver_cmp(cli->version, ver) >= 0;
}

int qvsd_cli_ping(qvsd_cli *cli)
{
    if (qvsd_cli_ioctl(cli, QVSD_IOCTL_PING, nullptr, 0) == 0) return 0;
    // Servers without the ping still get a measured chunk size.
    if (strstr(qvsd_cli_get_error_str(cli), "unsupported")) {
        qvsd_cli_set_last_error(cli, QVSD_OK);
        return 0;
    }
    return -1;
}

int net_rtt_chunk_size(double mean_ms)
{
    if (mean_ms < 2) return CHUNK_NEAR;
    if (mean_ms > 100) return CHUNK_FAR;
    return CHUNK_MID;
}

int net_measure_rtt_bs(qvsd_probe_proc probe, qvsd_cli *cli, double *mean_ms)
{
    chk_assert_ret(probe, -1);
    int64_t sum = 0;
    for (int i = 0; i < RTT_ROUNDS; i++) {
        int64_t t0 = os_clock_ms();
        if (probe(cli) < 0) return -1;
        sum += os_clock_ms() - t0;
        if (i + 1 < RTT_ROUNDS) os_msleep(RTT_GAP_MS);
    }
    double mean = (double)sum / RTT_ROUNDS;
    if (mean_ms) *mean_ms = mean;
    return net_rtt_chunk_size(mean);
}
