// Frames and the typed-field codec: the field accessors and their check,
// the request builder, the walk that matches reply fields to a table, and
// the send and receive of frames over the connection's transport.
#include <cstring>

#include "libqvsd.h"

namespace {

// Encodes requests and decodes replies as big-endian fields padded to 4 bytes, each starting with
// a word that packs a named flag, a type and a length. A request grows inside one buffer:
// blobmsg_buf_init opens the root table, the add functions append children through new_attr, and a
// failure there stays in the buffer's err, which stops the send. A frame is an 8-byte head, whose
// last 4 bytes are the root's own header word, followed by the rest of the root. Received replies
// land in a buffer the connection reuses, and parsing returns pointers into it, so they last only
// until the next receive.
uint32_t load_be32(const void *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return __builtin_bswap32(v);
}

// Fields are aligned to 4 bytes only, so an 8-byte value may sit on an address unfit for a direct
// load; memcpy avoids that. The swap assumes a little-endian host.
uint64_t load_be64(const void *p)
{
    uint64_t v;
    memcpy(&v, p, 8);
    return __builtin_bswap64(v);
}

uint16_t load_be16(const void *p)
{
    uint16_t v;
    memcpy(&v, p, 2);
    return __builtin_bswap16(v);
}

void store_be32(void *p, uint32_t v)
{
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
}

void store_be64(void *p, uint64_t v)
{
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
}

void store_be16(void *p, uint16_t v)
{
    v = __builtin_bswap16(v);
    memcpy(p, &v, 2);
}

const uint8_t *bytes(const blobmsg_field *f)
{
    return reinterpret_cast<const uint8_t *>(f);
}

void set_id_len(blobmsg_field *f, uint32_t id_len)
{
    store_be32(&f->id_len, id_len);
}

// The header word with a new length, named flag and type kept.
void set_len(blobmsg_field *f, uint32_t len)
{
    // Masking len keeps an oversized value from spilling into the type and flag bits.
    set_id_len(f, (blobmsg_id_len(f) & ~BLOBMSG_LEN_MASK) | (len & BLOBMSG_LEN_MASK));
}

// Padding goes out with the message, so it is zeroed rather than left holding earlier buffer
// contents. A length of 22 pads to 24 and clears 2 bytes.
void fill_pad(blobmsg_field *f)
{
    uint32_t len = blobmsg_len(f);
    uint32_t pad = blobmsg_pad(len) - len;
    if (pad) memset(reinterpret_cast<uint8_t *>(f) + len, 0, pad);
}

// The error stays set until the next blobmsg_buf_init, so later adds that succeed do not make the
// request sendable.
void too_long(blobmsg_buf *b, int64_t len)
{
    sd_log(LOG2_ERR, "message len=%lld reaches the frame limit %d\n", (long long)len, BLOBMSG_LEN_LIMIT);
    b->err = BLOBMSG_TOO_LONG_CODE;
}

// A field of payload bytes after the current table's children; the
// current table grows by its padded length.
blobmsg_field *new_attr(blobmsg_buf *b, int type, int64_t payload)
{
    chk_assert_ret(b && b->head && payload >= 0, nullptr);
    // Kept as an offset because growing may move the buffer and leave b->head pointing at the old
    // block.
    int64_t table_off = reinterpret_cast<uint8_t *>(b->head) - b->buf;
    int64_t off = table_off + blobmsg_pad_len(b->head);
    int64_t field_len = payload + 4;
    // For a fresh table of length 4 and a payload of 9, off is 4, field_len is 13 and table_len is
    // 4 + 16 = 20.
    int64_t table_len = off - table_off + ((field_len + 3) & ~3LL);
    // Checked before growing, so a refused field leaves both the buffer and the table as they
    // were.
    if (table_len >= BLOBMSG_LEN_LIMIT) {
        too_long(b, table_len);
        return nullptr;
    }
    int64_t end = off + field_len;
    // Compares the unpadded end. Grown from zero by blobmsg_buf_grow, the capacity is a multiple
    // of 256, so the padding of a 4-aligned field still fits.
    if (end > b->buflen) {
        if (b->grow(b, (int)(end - b->buflen)) != 0 || end > b->buflen) {
            b->err = -8;
            return nullptr;
        }
        b->head = reinterpret_cast<blobmsg_field *>(b->buf + table_off);
    }
    auto *f = reinterpret_cast<blobmsg_field *>(b->buf + off);
    set_id_len(f, (((uint32_t)type & BLOBMSG_TYPE_MASK) << BLOBMSG_TYPE_SHIFT) | (uint32_t)field_len);
    fill_pad(f);
    set_len(b->head, (uint32_t)table_len);
    return f;
}

}  // namespace

// ---- fields -------------------------------------------------------------------------

uint32_t blobmsg_id_len(const blobmsg_field *f)
{
    return load_be32(&f->id_len);
}

uint32_t blobmsg_type(const blobmsg_field *f)
{
    return (blobmsg_id_len(f) >> BLOBMSG_TYPE_SHIFT) & BLOBMSG_TYPE_MASK;
}

uint32_t blobmsg_len(const blobmsg_field *f)
{
    return blobmsg_id_len(f) & BLOBMSG_LEN_MASK;
}

// Rounds up to a multiple of 4: 13 gives 16, and 16 stays 16.
uint32_t blobmsg_pad(uint32_t len)
{
    return (len + 3) & ~3u;
}

uint32_t blobmsg_pad_len(const blobmsg_field *f)
{
    return blobmsg_pad(blobmsg_len(f));
}

bool blobmsg_is_named(const blobmsg_field *f)
{
    return (blobmsg_id_len(f) & BLOBMSG_NAMED_FLAG) != 0;
}

// Counts the header word, then the 2-byte name length, the name and its NUL, rounded up to 4. For
// a 2-letter name that is 4 + ((2 + 6) & ~3) = 12.
uint32_t blobmsg_hdr_len(uint32_t name_len)
{
    return 4 + ((name_len + 6) & ~3u);
}

// Reads bytes 4 and 5 whether or not the field is named, so the field must be at least 6 bytes
// long.
uint16_t blobmsg_name_len(const blobmsg_field *f)
{
    return load_be16(bytes(f) + 4);
}

const char *blobmsg_name(const blobmsg_field *f)
{
    return reinterpret_cast<const char *>(bytes(f) + 6);
}

void *blobmsg_field_data(const blobmsg_field *f)
{
    uint32_t off = blobmsg_is_named(f) ? blobmsg_hdr_len(blobmsg_name_len(f)) : 4;
    return const_cast<uint8_t *>(bytes(f) + off);
}

// Signed on purpose: on a field that has not been checked, the header can exceed the length and
// the result is negative.
int32_t blobmsg_data_len(const blobmsg_field *f)
{
    uint32_t off = blobmsg_is_named(f) ? blobmsg_hdr_len(blobmsg_name_len(f)) : 4;
    return (int32_t)blobmsg_len(f) - (int32_t)off;
}

// Handles plain values only; arrays and tables return false here and are accepted by
// blobmsg_check_field instead. A string must carry its NUL, so an empty string has length 1 and
// length 0 fails.
bool blobmsg_check_type_len(uint32_t type, const void *data, int64_t len)
{
    if (len < 0) return false;
    switch (type) {
    case BLOBMSG_TYPE_UNSPEC:
    case BLOBMSG_TYPE_BINARY: return true;
    case BLOBMSG_TYPE_STRING: return len >= 1 && static_cast<const uint8_t *>(data)[len - 1] == 0;
    case BLOBMSG_TYPE_INT64: return len == 8;
    case BLOBMSG_TYPE_INT32: return len == 4;
    case BLOBMSG_TYPE_INT16: return len == 2;
    case BLOBMSG_TYPE_INT8: return len == 1;
    default: return false;
    }
}

// Decides whether the accessors may be used on a received field. With name set, a field with an
// empty name is refused.
bool blobmsg_check_field(const blobmsg_field *f, bool name)
{
    uint32_t len = blobmsg_len(f);
    // Six bytes are the header word plus the name length read next.
    if (len < 6) return false;
    uint32_t name_len = blobmsg_name_len(f);
    if (name && name_len == 0) return false;
    if (name_len > len - 6) return false;
    // The name's NUL may sit in the padding, never past it: for a field
    // whose length is a multiple of 4 that byte is the next field's, or
    // lies past the reply.
    if (6 + name_len >= blobmsg_pad_len(f)) return false;
    // A name that fills the field would put the payload past the field's
    // end (and its NUL into the padding): the payload must start inside.
    uint32_t off = blobmsg_is_named(f) ? blobmsg_hdr_len(name_len) : 4;
    // With a 2-letter name and a field length of 9 the payload would start at 12, so the field is
    // refused.
    if (off > len) return false;
    if (bytes(f)[6 + name_len] != 0) return false;
    uint32_t type = blobmsg_type(f);
    if (type > BLOBMSG_TYPE_LAST) return false;
    // Containers pass without a look at their children, which need their own walk.
    if (type == BLOBMSG_TYPE_ARRAY || type == BLOBMSG_TYPE_TABLE) return true;
    return blobmsg_check_type_len(type, bytes(f) + off, (int64_t)len - off);
}

// Reads 4 bytes without testing type or length, so the field must have passed the check as an
// INT32.
uint32_t blobmsg_get_u32(const blobmsg_field *f)
{
    return load_be32(blobmsg_field_data(f));
}

uint64_t blobmsg_get_u64(const blobmsg_field *f)
{
    return load_be64(blobmsg_field_data(f));
}

const char *blobmsg_get_string(const blobmsg_field *f)
{
    return static_cast<const char *>(blobmsg_field_data(f));
}

// ---- request builder ------------------------------------------------------------------

int blobmsg_buf_grow(blobmsg_buf *b, int shortfall)
{
    chk_assert_ret(b && shortfall > 0, -1);
    int64_t add = (int64_t)(shortfall / 256) * 256 + 256;
    int64_t cap = (int64_t)b->buflen + add;
    // buflen is a 32-bit signed count, so a larger capacity could not be recorded.
    if (cap > INT32_MAX) return -1;
    auto *nb = static_cast<uint8_t *>(os_realloc(b->buf, (size_t)cap));
    if (!nb) {
        sd_log(LOG2_ERR, "realloc [%lld] erorr\n", (long long)cap);
        return -1;
    }
    memset(nb + b->buflen, 0, (size_t)add);
    b->buf = nb;
    b->buflen = (int32_t)cap;
    return 0;
}

// Starts a new message in the same buffer, keeping its capacity and dropping the previous fields
// and error. The root begins with length 4, its own header word.
int blobmsg_buf_init(blobmsg_buf *b, int type)
{
    chk_assert_ret(b, -1);
    if (!b->grow) b->grow = blobmsg_buf_grow;
    b->err = 0;
    if (b->buflen < 4 && b->grow(b, 4 - b->buflen) != 0) {
        b->err = -8;
        return -1;
    }
    b->head = reinterpret_cast<blobmsg_field *>(b->buf);
    set_id_len(b->head, (((uint32_t)type & BLOBMSG_TYPE_MASK) << BLOBMSG_TYPE_SHIFT) | 4);
    return 0;
}

void blobmsg_buf_free(blobmsg_buf *b)
{
    if (!b) return;
    os_free(b->buf);
    b->buf = nullptr;
    b->head = nullptr;
    b->buflen = 0;
}

// Padded length of the whole message including the root header; 0 before blobmsg_buf_init has run.
int blobmsg_buf_len(const blobmsg_buf *b)
{
    chk_assert_ret(b && b->head, 0);
    return (int)blobmsg_pad_len(b->head);
}

// Returns the field and, through data, where its payload goes. Both pointers are good only until
// the next add, which may move the buffer. A null name is stored as an empty one.
blobmsg_field *blobmsg_new_field(blobmsg_buf *b, int type, const char *name, int len, void **data)
{
    chk_assert_ret(b && len >= 0, nullptr);
    if (!name) name = "";
    size_t name_len = strlen(name);
    chk_assert_ret(name_len <= UINT16_MAX, nullptr);
    // The bytes between the header word and the payload. For the name "fd" this is 8: 2 for the
    // length, 2 for the letters, and 4 zero bytes that include the NUL.
    uint32_t name_part = blobmsg_hdr_len((uint32_t)name_len) - 4;
    blobmsg_field *f = new_attr(b, type, (int64_t)name_part + len);
    if (!f) return nullptr;
    // new_attr writes the header without the flag, and without it readers would take the name
    // bytes for payload.
    set_id_len(f, blobmsg_id_len(f) | BLOBMSG_NAMED_FLAG);
    uint8_t *p = reinterpret_cast<uint8_t *>(f) + 4;
    store_be16(p, (uint16_t)name_len);
    memcpy(p + 2, name, name_len);
    memset(p + 2 + name_len, 0, name_part - 2 - name_len);
    if (data) *data = p + name_part;
    return f;
}

int blobmsg_add_field(blobmsg_buf *b, int type, const char *name, const void *data, int len)
{
    void *dst = nullptr;
    if (!blobmsg_new_field(b, type, name, len, &dst)) return -1;
    if (len > 0) memcpy(dst, data, (size_t)len);
    return 0;
}

// For payloads written in place: reserve the largest size, fill it, then cut the field with
// blobmsg_set_field_len.
blobmsg_field *blobmsg_reserve_data(blobmsg_buf *b, const char *name, int len, void **data)
{
    return blobmsg_new_field(b, BLOBMSG_TYPE_BINARY, name, len, data);
}

// Can only shorten, and only the last field in the root, as nothing behind it is moved. Cutting a
// 100-byte payload with a 12-byte header to 10 takes the field from 112 to 22, padded 24, so the
// root shrinks by 88.
int blobmsg_set_field_len(blobmsg_buf *b, blobmsg_field *f, int len)
{
    chk_assert_ret(b && b->head && f && len >= 0, -1);
    uint32_t before = blobmsg_pad_len(f);
    auto *end = reinterpret_cast<uint8_t *>(b->head) + blobmsg_pad_len(b->head);
    chk_assert_ret(reinterpret_cast<uint8_t *>(f) + before == end, -1);
    chk_assert_ret(len <= blobmsg_data_len(f), -1);
    uint32_t off = blobmsg_len(f) - (uint32_t)blobmsg_data_len(f);
    set_len(f, off + (uint32_t)len);
    fill_pad(f);
    uint32_t after = blobmsg_pad_len(f);
    set_len(b->head, blobmsg_len(b->head) - before + after);
    return 0;
}

int blobmsg_add_u64(blobmsg_buf *b, const char *name, uint64_t v)
{
    void *dst = nullptr;
    if (!blobmsg_new_field(b, BLOBMSG_TYPE_INT64, name, 8, &dst)) return -1;
    store_be64(dst, v);
    return 0;
}

int blobmsg_add_u32(blobmsg_buf *b, const char *name, uint32_t v)
{
    void *dst = nullptr;
    if (!blobmsg_new_field(b, BLOBMSG_TYPE_INT32, name, 4, &dst)) return -1;
    store_be32(dst, v);
    return 0;
}

int blobmsg_add_string(blobmsg_buf *b, const char *name, const char *text)
{
    chk_assert_ret(text, -1);
    size_t n = strlen(text) + 1;
    // Tested while still a size_t, because the cast to int below could not hold a huge length.
    if (n >= BLOBMSG_LEN_LIMIT) {
        too_long(b, (int64_t)n);
        return -1;
    }
    return blobmsg_add_field(b, BLOBMSG_TYPE_STRING, name, text, (int)n);
}

// ---- reply check ----------------------------------------------------------------------

int blobmsg_parse(const blobmsg_rule *rules, int count, blobmsg_field **results, const void *data, int len)
{
    chk_assert_ret(rules && results && count >= 0 && count <= QVSD_RULES_MAX, -1);
    size_t name_lens[QVSD_RULES_MAX];
    for (int i = 0; i < count; i++) {
        results[i] = nullptr;
        name_lens[i] = rules[i].name ? strlen(rules[i].name) : 0;
    }
    // An empty reply is not an error here; it simply leaves every result null.
    if (!data || len <= 0) return 0;
    auto *p = static_cast<const uint8_t *>(data);
    int64_t left = len;
    while (left >= 4) {
        auto *f = reinterpret_cast<const blobmsg_field *>(p);
        int64_t pad = blobmsg_pad_len(f);
        // A zero length would never advance the walk, and one larger than the remaining bytes
        // would run past the data. Either ends the walk, keeping what was found so far.
        if (pad == 0 || pad > left) break;
        uint32_t type = blobmsg_type(f);
        for (int i = 0; i < count; i++) {
            if (!rules[i].name) continue;
            if (rules[i].type != BLOBMSG_TYPE_UNSPEC && rules[i].type != type) continue;
            // A field too short to hold a name length is never read for one.
            if (blobmsg_len(f) < 6) return -1;
            if (blobmsg_name_len(f) != name_lens[i]) continue;
            // Runs before the name is compared, so the memcmp below stays inside a checked field.
            if (!blobmsg_check_field(f, true)) return -1;
            if (results[i]) continue;
            if (memcmp(blobmsg_name(f), rules[i].name, name_lens[i]) == 0)
                results[i] = const_cast<blobmsg_field *>(f);
        }
        p += pad;
        left -= pad;
    }
    return 0;
}

// The first two rules must be the error number and its text, required in every reply. The rest are
// required only when the error number is 0, so a failing server may leave them out.
int cli_blobmsg_parse(const blobmsg_rule *rules, int count, blobmsg_field **results, const void *data, int len)
{
    chk_assert_ret(count >= 2, -1);
    if (blobmsg_parse(rules, count, results, data, len) != 0) return -1;
    for (int i = 0; i < 2; i++) {
        if (!results[i]) {
            sd_log(LOG2_VERB, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    if (blobmsg_get_u32(results[QVSD_RESULT_ERRNO]) != 0) return 0;
    for (int i = 2; i < count; i++) {
        if (!results[i]) {
            sd_log(LOG2_ERR, "ba[%d]=NULL error\n", i);
            return -1;
        }
    }
    return 0;
}

// ---- statuses -----------------------------------------------------------------------------

const char *qvsd_status_str(int status)
{
    static const pl_idname names[] = {
        {QVSD_OK, "ok"},
        {QVSD_NET_ERR, "net error"},
        {QVSD_NET_DATA_ERR, "net data error"},
        {QVSD_TIMEOUT_ERR, "timeout error"},
        {QVSD_SRV_ERR, "qvsd srv error"},
        {QVSD_MEM_ERR, "memory error"},
        {QVSD_USER_STOP_ERR, "user stop error"},
        {QVSD_UNPACK_ERR, "unpack data error"},
        {QVSD_DATA_LEN_ERR, "data len error"},
        {QVSD_MSG_TOO_LONG, "message too long"},
    };
    for (const auto &n : names)
        if (n.id == status) return n.name;
    return "unkown error";
}

// Any build error other than the length limit, and a null buffer, reports as a memory error.
int qvsd_build_status(const blobmsg_buf *b)
{
    return b && b->err == BLOBMSG_TOO_LONG_CODE ? QVSD_MSG_TOO_LONG : QVSD_MEM_ERR;
}

// ---- frames -------------------------------------------------------------------------------

void qvsd_frame_head(uint8_t head[8], uint8_t proto, uint8_t cmd, const void *msg)
{
    head[0] = 'Q';
    head[1] = 'V';
    head[2] = proto;
    head[3] = cmd;
    memcpy(head + 4, msg, 4);
}

// Nonzero means only that the message reaches the frame limit. A failed write is logged and still
// returns 0, so callers learn the outcome from the receive that follows.
int qvsd_send_request(qvsd_cli *cli, int cmd, const void *msg, int len)
{
    chk_assert_ret(cli && (msg || len < 4), 0);
    if (len < 4) {
        sd_log(LOG2_DBG, "reqest need len >= 4 [len=%d]\n", len);
        return 0;
    }
    if (len >= BLOBMSG_LEN_LIMIT) {
        sd_log(LOG2_ERR, "reqest len=%d reaches the frame limit %d\n", len, BLOBMSG_LEN_LIMIT);
        return -1;
    }
    uint8_t head[8];
    qvsd_frame_head(head, 1, (uint8_t)cmd, msg);
    if (net_write(&cli->net, head, 8) != 8) {
        sd_log(LOG2_VERB, "net_write head len=%d error\n", 8);
        return 0;
    }
    // The head already carried the first 4 bytes: a 20-byte message goes out as 8 + 16 bytes.
    int rest = len - 4;
    if (net_write(&cli->net, static_cast<const uint8_t *>(msg) + 4, rest) != rest)
        sd_log(LOG2_VERB, "net_write data len=%d error\n", rest);
    return 0;
}

int client_recv_response_imp(qvsd_cli *cli, int *len)
{
    chk_assert_ret(cli && len, QVSD_NET_ERR);
    uint8_t head[8];
    int64_t n = net_read(&cli->net, head, 8);
    if (n < 0) return QVSD_NET_ERR;
    // No bytes at all counts as a timeout, while a partial head is a length error.
    if (n == 0) return QVSD_TIMEOUT_ERR;
    if (n != 8) {
        sd_log(LOG2_VERB, "net_read head len=%d need=%d\n", (int)n, 8);
        return QVSD_DATA_LEN_ERR;
    }
    if (head[0] != 'Q' || head[1] != 'V') {
        sd_log(LOG2_VERB, "magic error %02x %02x\n", head[0], head[1]);
        return QVSD_NET_DATA_ERR;
    }
    // Keeps the first nonzero protocol number the server sends; later frames do not change it.
    if (cli->srv_proto == 0) cli->srv_proto = head[2];
    int32_t root = (int32_t)(load_be32(head + 4) & BLOBMSG_LEN_MASK);
    // The length includes the root's own 4-byte header, so a smaller one cannot be valid.
    if (root < 4) return QVSD_DATA_LEN_ERR;
    int32_t pad = (int32_t)blobmsg_pad((uint32_t)root);
    // The buffer only grows and is reused between replies. Old contents are not needed, hence a
    // fresh malloc instead of a realloc that would copy them.
    if (cli->rsp_cap < pad + 4) {
        auto *nb = static_cast<uint8_t *>(os_malloc((size_t)pad + 4));
        if (!nb) {
            sd_log(LOG2_ERR, "malloc [%d] erorr\n", pad);
            os_free(cli->rsp);
            cli->rsp = nullptr;
            cli->rsp_cap = 0;
            return QVSD_MEM_ERR;
        }
        os_free(cli->rsp);
        cli->rsp = nb;
        cli->rsp_cap = pad + 4;
    }
    // Reads what the head did not bring: for a root of 20 bytes, 16 more, placed behind the space
    // for the header word.
    n = net_read(&cli->net, cli->rsp + 4, pad - 4);
    if (n < 0) return QVSD_NET_ERR;
    if (n != pad - 4) {
        sd_log(LOG2_DBG, "net_read len=%d need=%d\n", (int)n, pad - 4);
        return QVSD_DATA_LEN_ERR;
    }
    // Puts the header word back in front, because qvsd_cli_parse takes the length from there.
    memcpy(cli->rsp, head + 4, 4);
    *len = pad;
    return QVSD_OK;
}

int client_recv_response(qvsd_cli *cli, int *len)
{
    int ret = client_recv_response_imp(cli, len);
    // A memory error is left out because the receive has already logged it.
    if (ret != QVSD_OK && ret != QVSD_MEM_ERR) sd_log(LOG2_VERB, "ret=%d error:[%s]\n", ret, qvsd_status_str(ret));
    return ret;
}

int qvsd_cli_parse(qvsd_cli *cli, const qvsd_reply_table *tab, blobmsg_field **results)
{
    chk_assert_ret(cli && tab && results && cli->rsp, -1);
    // The root length minus its header: 20 gives 16 bytes of children. Using the length from rsp
    // is valid only after a successful receive.
    int children = (int)(load_be32(cli->rsp) & BLOBMSG_LEN_MASK) - 4;
    return cli_blobmsg_parse(tab->rules, tab->count, results, cli->rsp + 4, children);
}

// Needs results from a successful qvsd_cli_parse, which ensures both error fields are present. The
// text is copied because the next reply overwrites the buffer it lies in.
int qvsd_cli_reply_errno(qvsd_cli *cli, blobmsg_field **results)
{
    int32_t e = (int32_t)blobmsg_get_u32(results[QVSD_RESULT_ERRNO]);
    cli->srv_errno = e;
    if (e == 0) return QVSD_OK;
    str_safecopy2(cli->srv_err_str, sizeof cli->srv_err_str, blobmsg_get_string(results[QVSD_RESULT_ERRNO_STR]));
    return QVSD_SRV_ERR;
}

// One round trip for a request already built in cli->req. QVSD_SRV_ERR means the exchange worked
// but the server refused, with its number and text kept in the connection.
int qvsd_cli_call(qvsd_cli *cli, int cmd, const qvsd_reply_table *tab, blobmsg_field **results)
{
    chk_assert_ret(cli && tab && results && cli->req.head, QVSD_NET_ERR);
    // A request missing a field that could not be added is never sent.
    if (cli->req.err) return qvsd_build_status(&cli->req);
    if (qvsd_send_request(cli, cmd, cli->req.buf, blobmsg_buf_len(&cli->req)) != 0) return QVSD_MSG_TOO_LONG;
    int len = 0;
    int ret = client_recv_response(cli, &len);
    if (ret != QVSD_OK) return ret;
    if (qvsd_cli_parse(cli, tab, results) != 0) return QVSD_NET_DATA_ERR;
    return qvsd_cli_reply_errno(cli, results);
}

// Zeroing rsp_cap along with the pointer makes a later receive allocate again instead of writing
// through null.
void qvsd_cli_buf_free(qvsd_cli *cli)
{
    if (!cli) return;
    blobmsg_buf_free(&cli->req);
    os_free(cli->rsp);
    cli->rsp = nullptr;
    cli->rsp_cap = 0;
}
