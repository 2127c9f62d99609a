// The configuration store: a handle over a driver table, and the registry
// of drivers that loads are dispatched through.
#include <mutex>

#include "conf.h"
#include "conf_int.h"
#include "pal.h"

// Routes each configuration call to the driver that opened the data. A load first sees that the
// ini driver is registered, then walks this table for a driver that takes the name or has the type
// id, and pairs the driver's handle with its operations in a conf_handle. Later calls go through
// that pair, and an operation the driver left NULL answers with the default, NULL or -1.
static const conf_ops *g_conf_drv[CONF_DRV_MAX];

// Slots fill from index 0 and are not cleared again, so registration order is the order in which
// loads try drivers. Only the pointer is kept: ops must outlive every later load and handle.
int conf_drv_register(const conf_ops *ops)
{
    if (!ops) return -1;
    for (const conf_ops *&slot : g_conf_drv) {
        if (!slot) {
            slot = ops;
            return 0;
        }
    }
    return -1;
}

// The ini driver takes the first free slot on the first load.
static void conf_drv_init(void)
{
    static conf_ops ini_ops;
    static std::once_flag once;
    // Registering on every load would use up a slot each time. A driver registered before the
    // first load sits ahead of the ini driver and is asked first.
    std::call_once(once, [] {
        ini_conf_get_ops(&ini_ops);
        conf_drv_register(&ini_ops);
    });
}

// Takes over h: when the wrapper cannot be allocated, h is closed here, so the loaders have
// nothing to clean up.
static conf_handle *conf_wrap(void *h, const conf_ops *ops)
{
    if (!h) return NULL;
    conf_handle *c = (conf_handle *)os_zalloc(sizeof *c);
    if (!c) {
        if (ops->close) ops->close(h);
        return NULL;
    }
    c->h = h;
    c->ops = ops;
    return c;
}

conf_handle *conf_load(const char *name)
{
    return conf_load_imp(name, 0);
}

conf_handle *conf_load_imp(const char *name, int create)
{
    chk_assert_ret(name != NULL, NULL);
    conf_drv_init();
    for (const conf_ops *ops : g_conf_drv) {
        // A driver without a probe is passed over here and can be reached only by its type id,
        // through conf_load_str.
        if (!ops || !ops->probe || ops->probe(name) != 0) continue;
        // The first driver to take the name decides: if its open fails, no later one is tried.
        return ops->open ? conf_wrap(ops->open(name, create), ops) : NULL;
    }
    return NULL;
}

conf_handle *conf_load_str(const char *text, int type)
{
    chk_assert_ret(text != NULL, NULL);
    conf_drv_init();
    for (const conf_ops *ops : g_conf_drv) {
        if (!ops || ops->type != type) continue;
        return ops->open_str ? conf_wrap(ops->open_str(text, type), ops) : NULL;
    }
    return NULL;
}

int conf_free(conf_handle *h)
{
    if (!h) return 0;
    if (h->ops && h->ops->close) h->ops->close(h->h);
    os_free(h);
    return 0;
}

const char *conf_get_str(conf_handle *h, const char *section, const char *key, const char *def)
{
    chk_assert_ret(h != NULL, def);
    return h->ops->get ? h->ops->get(h->h, section, key, def) : def;
}

// The value of a key that exists, else NULL.
static const char *conf_get_present(conf_handle *h, const char *section, const char *key)
{
    // The marker is told apart by address: a file may hold its text.
    static const char marker[] = CONF_NOT_EXIST_VAL;
    // This works only while a driver's get hands back the def pointer itself, as the ini driver
    // does; a copy would make an absent key look present.
    const char *v = conf_get_str(h, section, key, marker);
    return v == marker ? NULL : v;
}

int conf_get_int(conf_handle *h, const char *section, const char *key, int def)
{
    const char *v = conf_get_present(h, section, key);
    // A key that is present but empty goes to str_atoi, not to def.
    return v ? str_atoi(v) : def;
}

int64_t conf_get_int64(conf_handle *h, const char *section, const char *key, int64_t def)
{
    const char *v = conf_get_present(h, section, key);
    return v ? str_atoll(v) : def;
}

str_vector *conf_sections(conf_handle *h)
{
    chk_assert_ret(h != NULL, NULL);
    return h->ops->sections ? h->ops->sections(h->h) : NULL;
}

str_vector *conf_keys(conf_handle *h, const char *section)
{
    chk_assert_ret(h != NULL, NULL);
    return h->ops->keys ? h->ops->keys(h->h, section) : NULL;
}

int conf_has_section(conf_handle *h, const char *section)
{
    if (!section) return 0;
    str_vector *v = conf_sections(h);
    // A listing that failed for lack of memory also reads as "no such section".
    if (!v) return 0;
    int found = str_vector_find(v, section) >= 0;
    str_vector_free(v);
    return found;
}

int conf_set_str(conf_handle *h, const char *section, const char *key, const char *value)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->set ? h->ops->set(h->h, section, key, value) : -1;
}

int conf_del_section(conf_handle *h, const char *section)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->del_section ? h->ops->del_section(h->h, section) : -1;
}

int conf_del_key(conf_handle *h, const char *section, const char *key)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->del_key ? h->ops->del_key(h->h, section, key) : -1;
}

int conf_rename_section(conf_handle *h, const char *old_name, const char *new_name)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->rename_section ? h->ops->rename_section(h->h, old_name, new_name) : -1;
}

int conf_rename_key(conf_handle *h, const char *section, const char *old_key, const char *new_key)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->rename_key ? h->ops->rename_key(h->h, section, old_key, new_key) : -1;
}

int conf_dump(conf_handle *h)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->dump ? h->ops->dump(h->h) : -1;
}

int conf_save(conf_handle *h)
{
    chk_assert_ret(h != NULL, -1);
    return h->ops->save ? h->ops->save(h->h) : -1;
}
