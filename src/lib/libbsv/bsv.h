// Typed binary records and "bsv" telemetry packets: record schemas and
// the descriptor that reads fields through them, the record-type registry,
// the log record that every logged message becomes, the packets that carry
// records to a telemetry receiver (CRC-8, optionally RC4), and the two
// process-wide output hooks that the log sinks set (UDP packets, pcap log).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal.h"

// ---- field types and schemas --------------------------------------------------
enum bsv_value_type : int32_t {
    VALUE_TYPE_U8 = 2,
    VALUE_TYPE_U16 = 6,
    VALUE_TYPE_U32 = 10,
    VALUE_TYPE_U64 = 14,
    VALUE_TYPE_STRING = 28,
};

#define BSV_VAL_NAME_SIZE 32

// One field: size -1 for strings; offset -1 for a string field after the
// first until a record was walked.
struct bsv_val {
    char name[BSV_VAL_NAME_SIZE];
    int32_t type;
    int32_t size;
    int32_t offset;
};

// A parsed schema. Fixed fields lie back to back from offset 0, string
// fields follow them as NUL-ended texts.
struct bsv_value {
    const void *last_rec;  // the record last read through this descriptor
    char *schema;
    int32_t count_idx;     // number of fields
    int32_t str_idx;       // index of the first string field, -1 without one
    int32_t swap;          // numbers of 16 bits and more are byte-swapped
    bsv_val *val;
    str_map names;         // field name -> index + 1, sorted
};

// A field as bsv_value_get_by_name answers it.
struct bsv_field {
    int32_t type;
    uint64_t num;     // numbers
    const char *str;  // strings (NULL when the record does not hold it whole)
};

// Counts the fields of schema (ctx NULL) or fills ctx; the number of fields,
// or -1 after "buf=[%s] info=[%s] error\n" or "type=[%s] error\n".
int value_get_info(bsv_value *ctx, const char *schema);
// NULL after "value_get_info failed\n" for a bad schema, or when memory is
// short.
bsv_value *bsv_value_init(const char *schema, int swap);
void bsv_value_exit(bsv_value *ctx);
// A number's value, or a string's address in rec (0 when the record does
// not hold it whole). A bad index fails the soft check and gives 0.
uint64_t bsv_value_get(bsv_value *ctx, const void *rec, size_t len, int idx);
uint32_t bsv_value_get_u32(bsv_value *ctx, const void *rec, size_t len, int idx);
uint64_t bsv_value_get_u64(bsv_value *ctx, const void *rec, size_t len, int idx);
// 0 with out filled, -1 for an unknown name.
int bsv_value_get_by_name(bsv_value *ctx, const void *rec, size_t len, const char *name, bsv_field *out);

// ---- record types ---------------------------------------------------------------
#define BSV_TYPE_LOG 1
#define BSV_TYPE_PKT 5
#define BSV_TYPE_MAX 8
#define BSV_LOG_SCHEMA "sec-u64,usec-u32,pid-u32,tid-u32,level-u8,tag|tid_name|file|line|func|msg-str"

// The schema of a known type id (1, 2, 3, 5, 6), or NULL after
// "type=%d error: not found\n".
bsv_value *bsv_type_open_value(int type_id);
// 0 host order, 1 swapped; ids 1 to 3 only (others are logged and give 0).
int bsv_type_get_os_endian(int type_id);

// A subscriber of a record type. The system makes none; the record layer
// only hands records to those it finds. drop stands for the filter
// expression (NULL keeps every record), write for the ring buffer.
struct bsv_sub {
    int32_t state;  // 1 active
    bool (*drop)(bsv_sub *sub, const void *rec, size_t len);
    void (*write)(bsv_sub *sub, const void *rec, size_t len);
    void *user;
};

struct bsv_type {
    const char *name;
    const char *schema;
    int32_t type_id;
    int32_t max_size;
    int32_t sub_slots;
    int32_t sub_count;
    bsv_sub **subs;
};

// Adds a type to a free slot (0, also when it is registered already), or -1
// when every slot is taken or memory is short.
int bsv_reg_type(bsv_type *type);
int bsv_reg_log(void);     // the "log" type, once; 0
int bsv_reg_log_id(void);  // the same; its type id
// Hands a record to the active subscribers of type whose filter keeps it.
void bsv_sub_dispatch(bsv_type *type, const void *rec, size_t len);
void bsv_sub_free(bsv_sub *sub);
// The "log" type's registry entry, and whether it has subscribers now.
bsv_type *bsv_log_type(void);
bool bsv_log_has_subs(void);
// Frees every subscriber, the registry slots and their arrays.
void bsv_exit(void);

// ---- log records --------------------------------------------------------------------
#define BSV_LOG_REC_FIXED 21
#define BSV_LOG_REC_MAX 1470
#define BSV_LOG_TYPE_SIZE 1472  // the registered maximum record size
// Fills rec (BSV_LOG_REC_MAX bytes) from one message; its length, or -1.
int bsv_log_rec_build(void *rec, int level, const char *tag, const char *file, int line, const char *func,
                      const char *msg);
// The logger's telemetry hook (bsv_log_hook points here): the message as a
// log record to the UDP hook (when its level word asks for telemetry), the
// pcap hook and the subscribers.
void bsv_log_hook_imp(uint32_t level, const char *tag, const char *file, int line, const char *func,
                      const char *msg);

// ---- packets --------------------------------------------------------------------------
#define BSV_PKT_MAX 1472
#define BSV_PKT_HEAD 42
#define BSV_PKT_STR_ROOM 1430
#define BSV_PKT_F_CRC 2
#define BSV_PKT_F_RC4 4
#define BSV_PKT_KEY_SIZE 16

// Magic, flags byte (2, or 6 under the encryption switch) and packet type.
void bsv_pkt_init(uint8_t *pkt, int pkt_type);
// Length field, CRC byte and encipherment over content_len bytes; the
// packet's length, or -1 when it would not fit (or is to be enciphered
// without a key).
int bsv_pkt_seal(uint8_t *pkt, int content_len);
// RC4 from byte 4 to the end, the keystream started afresh.
void bsv_pkt_encrypt(uint8_t *pkt, int len);
// A packet (BSV_PKT_MAX bytes) carrying rec; type id 0 is the log type.
// Its length, or -1.
int bsv_net_pkt_build(uint8_t *pkt, int type_id, const void *rec, size_t rec_len);

struct rc4_state {
    uint8_t s[256];
    uint8_t i;
    uint8_t j;
};
void rc4_schedule_key(rc4_state *st, const uint8_t *key, size_t key_len);
void rc4_stream_xor(rc4_state *st, const uint8_t *in, uint8_t *out, size_t len);

// The application id of a program name: 11 for "qvdd", 0 for an empty or
// unknown name.
int bsv_app_id(const char *name);

// ---- output hooks and switches ---------------------------------------------------------
// (level word, bytes, length, sink). One process-wide slot each: a later
// registration replaces an earlier one. fn NULL clears the slot; with a
// sink given, only when that sink holds it.
typedef int (*bsv_out_fn)(uint32_t level, const void *data, size_t len, void *sink);
void bsv_set_udp_hook(bsv_out_fn fn, void *sink);
void bsv_set_pcap_hook(bsv_out_fn fn, void *sink);
// Encryption of the packets; the sinks only ever switch it on.
void bsv_set_udps(int on);
// The 16-byte packet key; enciphered packets are refused until it is set.
void bsv_set_pkt_key(const uint8_t *key, size_t len);
