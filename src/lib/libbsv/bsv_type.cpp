// The record types: the fixed table of known schemas with their byte
// order, the registry of types that records are made of (with their
// subscribers), and the application ids of program names.
#include <atomic>
#include <cstring>
#include <mutex>

#include "bsv.h"

#define bsv_log(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

#define BSV_PKT_SCHEMA "sid-u64,bid-u64,stime-u64,ver_id-u32,app_id-u16,os_id-u8,arch_id-u8,type_id-u16,hostname|data-str"

struct bsv_known_type {
    int type_id;
    const char *schema;
    int endian;  // 0 host order, 1 swapped; -1 unknown to the byte-order query
};
static const bsv_known_type bsv_known_types[] = {
    {1, BSV_LOG_SCHEMA, 0},
    {2, BSV_LOG_SCHEMA, 1},
    {3, "sec-u64,usec-u32,pid-u32,tid-u32,cpu_num-u16,irql-u8,level-u8,tag|tid_name|file|line|func|msg-str", 0},
    {5, BSV_PKT_SCHEMA, -1},
    {6, BSV_PKT_SCHEMA, -1},
};
// The packet header types are read in host order and in swapped order.
static int known_swap(const bsv_known_type &t)
{
    return t.endian >= 0 ? t.endian : t.type_id == 6;
}

static const bsv_known_type *known_type(int type_id)
{
    for (const bsv_known_type &t : bsv_known_types)
        if (t.type_id == type_id) return &t;
    return NULL;
}

bsv_value *bsv_type_open_value(int type_id)
{
    const bsv_known_type *t = known_type(type_id);
    if (!t) {
        bsv_log(LOG2_ERR, "type=%d error: not found\n", type_id);
        return NULL;
    }
    return bsv_value_init(t->schema, known_swap(*t));
}

int bsv_type_get_os_endian(int type_id)
{
    const bsv_known_type *t = known_type(type_id);
    if (!t || t->endian < 0) {
        bsv_log(LOG2_ERR, "type=%d error: not found\n", type_id);
        return 0;
    }
    return t->endian;
}

// ---- application ids -----------------------------------------------------------------
// Only this tool's own row is known; the ids below it belong to programs
// of the same family that this system does not ship.
static const pl_idname bsv_app_ids[] = {
    {11, "qvdd"},
};

int bsv_app_id(const char *name)
{
    if (!name || !*name) return 0;
    for (const pl_idname &row : bsv_app_ids)
        if (strcmp(row.name, name) == 0) return row.id;
    return 0;
}

// ---- registry ----------------------------------------------------------------------------
static std::mutex g_bsv_reg_mu;
static bsv_type *g_bsv_types[BSV_TYPE_MAX];
static std::atomic<bool> g_bsv_log_registered{false};

static bsv_type g_bsv_log_type = {
    .name = "log",
    .schema = BSV_LOG_SCHEMA,
    .type_id = BSV_TYPE_LOG,
    .max_size = BSV_LOG_TYPE_SIZE,
    .sub_slots = 8,
    .sub_count = 0,
    .subs = NULL,
};

static int reg_type_locked(bsv_type *type)
{
    int free_slot = -1;
    for (int i = 0; i < BSV_TYPE_MAX; i++) {
        if (g_bsv_types[i] == type) return 0;
        if (!g_bsv_types[i] && free_slot < 0) free_slot = i;
    }
    if (free_slot < 0) return -1;
    int slots = type->sub_slots > 0 ? type->sub_slots : 1;
    type->subs = (bsv_sub **)os_zalloc(sizeof(bsv_sub *) * (size_t)slots);
    if (!type->subs) return -1;
    type->sub_count = 0;
    g_bsv_types[free_slot] = type;
    return 0;
}

int bsv_reg_type(bsv_type *type)
{
    chk_assert_ret(type != NULL, -1);
    std::lock_guard<std::mutex> g(g_bsv_reg_mu);
    return reg_type_locked(type);
}

int bsv_reg_log(void)
{
    if (g_bsv_log_registered.load(std::memory_order_acquire)) return 0;
    std::lock_guard<std::mutex> g(g_bsv_reg_mu);
    if (g_bsv_log_registered.load(std::memory_order_relaxed)) return 0;
    if (reg_type_locked(&g_bsv_log_type) != 0) return -1;
    // The packets carry it from now on; looked up once per registration.
    g_app.app_id = (uint16_t)bsv_app_id(g_app.app_name);
    g_bsv_log_registered.store(true, std::memory_order_release);
    return 0;
}

int bsv_reg_log_id(void)
{
    bsv_reg_log();
    return g_bsv_log_type.type_id;
}

bool bsv_log_has_subs(void)
{
    if (!g_bsv_log_registered.load(std::memory_order_acquire)) return false;
    std::lock_guard<std::mutex> g(g_bsv_reg_mu);
    return g_bsv_log_type.sub_count > 0;
}

bsv_type *bsv_log_type(void)
{
    return &g_bsv_log_type;
}

void bsv_sub_dispatch(bsv_type *type, const void *rec, size_t len)
{
    if (!type) return;
    std::lock_guard<std::mutex> g(g_bsv_reg_mu);
    if (!type->subs) return;
    for (int i = 0; i < type->sub_count && i < type->sub_slots; i++) {
        bsv_sub *sub = type->subs[i];
        if (!sub || sub->state != 1) continue;
        if (sub->drop && sub->drop(sub, rec, len)) continue;
        if (sub->write) sub->write(sub, rec, len);
    }
}

void bsv_sub_free(bsv_sub *sub)
{
    os_free(sub);
}

void bsv_exit(void)
{
    std::lock_guard<std::mutex> g(g_bsv_reg_mu);
    for (bsv_type *&t : g_bsv_types) {
        if (!t) continue;
        for (int i = 0; t->subs && i < t->sub_count && i < t->sub_slots; i++) bsv_sub_free(t->subs[i]);
        os_free(t->subs);
        t->subs = NULL;
        t->sub_count = 0;
        t = NULL;
    }
    g_bsv_log_registered.store(false, std::memory_order_release);
}
