// The tables of expected reply fields, one per reply form. Each begins
// with errno and errno_str; the command code picks the table.
#include "libqvsd.h"

namespace {

// Fills indexes 0 and 1 of each table, so a reply's own fields start at index 2; that is why
// callers read the handle or the new offset as r[2].
#define QVSD_REPLY_HEAD {"errno", BLOBMSG_TYPE_INT32}, {"errno_str", BLOBMSG_TYPE_STRING}

const blobmsg_rule login_rules[] = {QVSD_REPLY_HEAD, {"os_type", BLOBMSG_TYPE_INT32}};
const blobmsg_rule info_rules[] = {QVSD_REPLY_HEAD, {"info", BLOBMSG_TYPE_STRING}};
const blobmsg_rule ioctl2_rules[] = {QVSD_REPLY_HEAD, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_rule open_rules[] = {QVSD_REPLY_HEAD, {"fd", BLOBMSG_TYPE_INT64}};
const blobmsg_rule none_rules[] = {QVSD_REPLY_HEAD};
// The order here is what R_LEN = 2 and R_DATA = 4 in sd_read.cpp index, with flags at 3 between
// them. A field put in the middle would shift those constants.
const blobmsg_rule read_rules[] = {
    QVSD_REPLY_HEAD, {"len", BLOBMSG_TYPE_INT32}, {"flags", BLOBMSG_TYPE_INT32}, {"data", BLOBMSG_TYPE_BINARY}};
const blobmsg_rule write_rules[] = {QVSD_REPLY_HEAD, {"len", BLOBMSG_TYPE_INT32}};
const blobmsg_rule seek_rules[] = {QVSD_REPLY_HEAD, {"offset", BLOBMSG_TYPE_INT64}};
// Indexes 2 to 6 must stay in step with B_TYPE to B_INFO in sd_seek.cpp.
const blobmsg_rule block_info_rules[] = {QVSD_REPLY_HEAD,
                                         {"type", BLOBMSG_TYPE_INT32},
                                         {"len", BLOBMSG_TYPE_INT64},
                                         {"offset", BLOBMSG_TYPE_INT64},
                                         {"sector_bytes", BLOBMSG_TYPE_INT32},
                                         {"info", BLOBMSG_TYPE_STRING}};
const blobmsg_rule challenge_rules[] = {QVSD_REPLY_HEAD, {"ver", BLOBMSG_TYPE_INT32}, {"cert", BLOBMSG_TYPE_STRING}};

// Takes the entry count from the array type, so it cannot drift from the rules: none_rules gives
// 2, block_info_rules gives 7.
template <size_t N>
constexpr qvsd_reply_table table(const blobmsg_rule (&rules)[N])
{
    // Callers pass result arrays of QVSD_RULES_MAX pointers, so a longer table has to fail at
    // compile time.
    static_assert(N <= QVSD_RULES_MAX);
    return {rules, (int)N};
}

}  // namespace

// These objects keep pointers to the rule arrays above, which live as long as the program.
const qvsd_reply_table qvsd_reply_login = table(login_rules);
const qvsd_reply_table qvsd_reply_info = table(info_rules);
const qvsd_reply_table qvsd_reply_ioctl2 = table(ioctl2_rules);
const qvsd_reply_table qvsd_reply_open = table(open_rules);
const qvsd_reply_table qvsd_reply_none = table(none_rules);
const qvsd_reply_table qvsd_reply_read = table(read_rules);
const qvsd_reply_table qvsd_reply_write = table(write_rules);
const qvsd_reply_table qvsd_reply_seek = table(seek_rules);
const qvsd_reply_table qvsd_reply_block_info = table(block_info_rules);
const qvsd_reply_table qvsd_reply_challenge = table(challenge_rules);

// Linear search by command code; an unlisted code gives null, which the caller has to handle.
const qvsd_reply_table *qvsd_reply_rules(int cmd)
{
    // Commands with the same reply form share a table: PREAD uses READ's, and PWRITE and
    // FILL_WRITE use WRITE's. A new command needs its entry here to be found.
    static const struct {
        int cmd;
        const qvsd_reply_table *tab;
    } by_cmd[] = {
        {QVSD_CMD_LOGIN, &qvsd_reply_login},      {QVSD_CMD_INFO, &qvsd_reply_info},
        {QVSD_CMD_IOCTL2, &qvsd_reply_ioctl2},    {QVSD_CMD_OPEN, &qvsd_reply_open},
        {QVSD_CMD_CLOSE, &qvsd_reply_none},       {QVSD_CMD_READ, &qvsd_reply_read},
        {QVSD_CMD_WRITE, &qvsd_reply_write},      {QVSD_CMD_FLUSH, &qvsd_reply_none},
        {QVSD_CMD_SEEK, &qvsd_reply_seek},        {QVSD_CMD_SET_LEN, &qvsd_reply_none},
        {QVSD_CMD_BLOCK_INFO, &qvsd_reply_block_info}, {QVSD_CMD_FILE_IOCTL, &qvsd_reply_none},
        {QVSD_CMD_PREAD, &qvsd_reply_read},       {QVSD_CMD_PWRITE, &qvsd_reply_write},
        {QVSD_CMD_FILL_WRITE, &qvsd_reply_write}, {QVSD_CMD_CHALLENGE1, &qvsd_reply_challenge},
        {QVSD_CMD_CHALLENGE2, &qvsd_reply_none},
    };
    for (const auto &r : by_cmd)
        if (r.cmd == cmd) return r.tab;
    return nullptr;
}
