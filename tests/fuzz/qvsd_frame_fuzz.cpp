// libFuzzer target over the client's receive and parse path: the input is
// what a server sends, read through the memory transport as a run of reply
// frames; each frame that arrives whole is checked against every reply
// table and the fields the check let through are read as the commands
// read them. Built apart from the g++ build by scripts/fuzz.sh.
#include <cstdint>
#include <cstring>

#include "libqvsd.h"

namespace {

const qvsd_reply_table *const tables[] = {
    &qvsd_reply_login, &qvsd_reply_info, &qvsd_reply_ioctl2, &qvsd_reply_open,  &qvsd_reply_none,
    &qvsd_reply_read,  &qvsd_reply_write, &qvsd_reply_seek,  &qvsd_reply_block_info, &qvsd_reply_challenge,
};

// Reads every field the way a command would; the sum keeps it from being
// optimised away.
volatile uint64_t sink;

void use(const qvsd_reply_table *tab, blobmsg_field **r)
{
    uint64_t s = 0;
    for (int i = 0; i < tab->count; i++) {
        if (!r[i]) continue;
        switch (tab->rules[i].type) {
        case BLOBMSG_TYPE_INT32: s += blobmsg_get_u32(r[i]); break;
        case BLOBMSG_TYPE_INT64: s += blobmsg_get_u64(r[i]); break;
        case BLOBMSG_TYPE_STRING: s += strlen(blobmsg_get_string(r[i])); break;
        default: {
            auto *p = static_cast<const uint8_t *>(blobmsg_field_data(r[i]));
            int32_t n = blobmsg_data_len(r[i]);
            for (int32_t k = 0; k < n; k++) s += p[k];
        }
        }
    }
    sink = s;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    log2_ioctl(nullptr, LOG2_IOCTL_SET_LEVEL, LOG2_NUM(LOG2_CRIT), 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qvsd_cli cli{};
    pl_err err{};
    if (net_open3(&cli.net, "net://mem", nullptr, &err) != 0) return 0;
    net_write(&cli.net, data, (int64_t)size);
    for (int frame = 0; frame < 64; frame++) {
        int len = 0;
        if (client_recv_response(&cli, &len) != QVSD_OK) break;
        for (const qvsd_reply_table *tab : tables) {
            blobmsg_field *r[QVSD_RULES_MAX];
            if (qvsd_cli_parse(&cli, tab, r) != 0) continue;
            qvsd_cli_reply_errno(&cli, r);
            use(tab, r);
        }
    }
    qvsd_cli_buf_free(&cli);
    net_close(&cli.net);
    return 0;
}
