// "bsv" telemetry packets: a 42-byte head with the program's identity, the
// host name and one record, a CRC-8 over the content and, under the
// encryption switch, RC4 over everything after the flags byte with a
// keystream started afresh for every packet. Fields are little-endian.
#include <atomic>
#include <cstring>

#include "bsv.h"

// A packet takes shape in the caller's buffer in a fixed order: bsv_pkt_init writes magic, flags
// and type, bsv_net_pkt_build fills in identity, host name and record, and bsv_pkt_seal adds
// length, CRC and encipherment. The flags byte written first decides what sealing does, so turning
// the switch later does not touch a packet already begun. The switch and the key are process-wide.
static std::atomic<bool> g_bsv_udps{false};
static std::atomic<bool> g_bsv_key_set{false};
static uint8_t g_bsv_key[BSV_PKT_KEY_SIZE];

void bsv_set_udps(int on)
{
    g_bsv_udps.store(on != 0);
}

void bsv_set_pkt_key(const uint8_t *key, size_t len)
{
    chk_assert_void(key != NULL && len == BSV_PKT_KEY_SIZE);
    // Set while the sinks are configured, before any thread logs.
    memcpy(g_bsv_key, key, BSV_PKT_KEY_SIZE);
    // Pairs with the acquire loads below: a thread that sees the flag set also sees the whole key.
    g_bsv_key_set.store(true, std::memory_order_release);
}

void rc4_schedule_key(rc4_state *st, const uint8_t *key, size_t key_len)
{
    chk_assert_void(st != NULL && key != NULL && key_len > 0);
    for (int i = 0; i < 256; i++) st->s[i] = (uint8_t)i;
    uint8_t j = 0;
    for (int i = 0; i < 256; i++) {
        j = (uint8_t)(j + st->s[i] + key[(size_t)i % key_len]);
        uint8_t t = st->s[i];
        st->s[i] = st->s[j];
        st->s[j] = t;
    }
    st->i = 0;
    st->j = 0;
}

void rc4_stream_xor(rc4_state *st, const uint8_t *in, uint8_t *out, size_t len)
{
    uint8_t i = st->i, j = st->j;
    for (size_t k = 0; k < len; k++) {
        i = (uint8_t)(i + 1);
        j = (uint8_t)(j + st->s[i]);
        uint8_t t = st->s[i];
        st->s[i] = st->s[j];
        st->s[j] = t;
        // XOR makes the same call encipher and decipher. Each input byte is read before its output
        // is written, so in and out may be one buffer.
        out[k] = in[k] ^ st->s[(uint8_t)(st->s[i] + st->s[j])];
    }
    st->i = i;
    st->j = j;
}

static void put16(uint8_t *p, uint16_t v)
{
    memcpy(p, &v, sizeof v);
}

static void put32(uint8_t *p, uint32_t v)
{
    memcpy(p, &v, sizeof v);
}

static void put64(uint8_t *p, uint64_t v)
{
    memcpy(p, &v, sizeof v);
}

void bsv_pkt_init(uint8_t *pkt, int pkt_type)
{
    memcpy(pkt, "bsv", 3);
    pkt[3] = BSV_PKT_F_CRC | (g_bsv_udps.load() ? BSV_PKT_F_RC4 : 0);
    put16(pkt + 4, 0);
    put16(pkt + 6, (uint16_t)pkt_type);
}

void bsv_pkt_encrypt(uint8_t *pkt, int len)
{
    // Bytes 0 to 3 stay readable. Without a key the packet is left unchanged and nothing is
    // reported, so bsv_pkt_seal checks the key itself first.
    if (len <= 4 || !g_bsv_key_set.load(std::memory_order_acquire)) return;
    rc4_state st;
    rc4_schedule_key(&st, g_bsv_key, sizeof g_bsv_key);
    rc4_stream_xor(&st, pkt + 4, pkt + 4, (size_t)len - 4);
}

int bsv_pkt_seal(uint8_t *pkt, int content_len)
{
    uint8_t flags = pkt[3];
    if (content_len < 8) return -1;
    int len = content_len;
    if (flags & BSV_PKT_F_CRC) {
        if (content_len > BSV_PKT_MAX - 1) return -1;
        len = content_len + 1;
        put16(pkt + 4, (uint16_t)len);
        // The length must be in place before this sum, which covers it. For 100 content bytes the
        // field holds 101, the CRC covers bytes 3 to 99 and lands at byte 100.
        pkt[content_len] = hash_crc8(pkt + 3, (size_t)content_len - 3, 0);
    } else {
        if (content_len > BSV_PKT_MAX) return -1;
        put16(pkt + 4, (uint16_t)len);
    }
    if (flags & BSV_PKT_F_RC4) {
        // Never in the clear and never under an empty key.
        if (!g_bsv_key_set.load(std::memory_order_acquire)) return -1;
        bsv_pkt_encrypt(pkt, len);
    }
    return len;
}

int bsv_net_pkt_build(uint8_t *pkt, int type_id, const void *rec, size_t rec_len)
{
    chk_assert_ret(pkt != NULL && (rec != NULL || rec_len == 0), -1);
    // Goes first because the first registration sets g_app.app_id, which is copied below.
    int log_id = bsv_reg_log_id();
    bsv_pkt_init(pkt, BSV_TYPE_PKT);
    put64(pkt + 8, g_app.machine_id);
    put64(pkt + 16, (uint64_t)g_app.uptime);
    put64(pkt + 24, (uint64_t)g_app.start_time);
    put32(pkt + 32, g_app.app_ver_num);
    put16(pkt + 36, g_app.app_id);
    pkt[38] = g_app.os_id;
    pkt[39] = g_app.arch_id;
    put16(pkt + 40, (uint16_t)(type_id ? type_id : log_id));
    const char *host = g_app.hostname[0] ? g_app.hostname : "none";
    const mem_str_item items[2] = {{host, strnlen(host, sizeof g_app.hostname - 1) + 1}, {rec, rec_len}};
    // Head and room add up to 1472, but the CRC needs one byte: a result of 1430 passes here and
    // is refused by bsv_pkt_seal.
    int64_t n = mem_add_str_list(pkt + BSV_PKT_HEAD, BSV_PKT_STR_ROOM, items, 2);
    if (n < 0) return -1;
    return bsv_pkt_seal(pkt, BSV_PKT_HEAD + (int)n);
}
