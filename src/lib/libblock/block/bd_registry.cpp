// The driver registry: start and end of the block layer, registration and
// the probing order that picks a driver for a URL.
//
// Probing asks the image-cache driver first, then the registered drivers
// from the last registered back to the first. The file driver is
// registered first and is the fallback for plain paths, "/dev/" names and
// file URLs; a URL of any other scheme must be claimed by a driver that
// serves it, or the open fails.

#include <cstring>
#include <mutex>

#include "bd_int.h"

bd_hooks g_bd_hooks;

namespace {

constexpr size_t BD_DRV_MAX = 32;

struct bd_registry {
    const bd_drv *drvs[BD_DRV_MAX];
    size_t count;
    const bd_drv *cache;
    bool started;
};

bd_registry g_reg;
std::mutex g_reg_lock;

}  // namespace

int bd_register(const bd_drv *drv)
{
    chk_assert_ret(drv && drv->name && drv->bdrv_probe && drv->bdrv_open, -1);
    std::lock_guard<std::mutex> g(g_reg_lock);
    if (g_reg.count >= BD_DRV_MAX) {
        bd_log(LOG2_ERR, "driver list full, [%s] not registered\n", drv->name);
        return -1;
    }
    g_reg.drvs[g_reg.count++] = drv;
    return 0;
}

void bd_set_cache_drv(const bd_drv *drv)
{
    std::lock_guard<std::mutex> g(g_reg_lock);
    g_reg.cache = drv;
}

int bd_init(void)
{
    std::lock_guard<std::mutex> g(g_reg_lock);
    if (g_reg.started) return 0;
    pl_init();
    g_reg.count = 0;
    g_reg.cache = nullptr;
    if (g_bd_hooks.client_init) g_bd_hooks.client_init();
    // Registration order is probing order reversed: the file driver last.
    for (const bd_drv *d : {bd_file_drv(), bd_mem_drv(), bd_kmem_drv(), bd_qvsd_drv(), bd_qvz_drv(), bd_qvi_drv(),
                            bd_curl_drv(), bd_vdi_drv(), bd_smif_drv(), bd_vmdk2_drv(), bd_aff4_drv()})
        g_reg.drvs[g_reg.count++] = d;
    // The image cache is asked before every other driver, so it can be
    // laid over any of them (what bd_set_cache_drv sets, under the lock held).
    g_reg.cache = bd_qvi_drv();
    g_reg.started = true;
    return 0;
}

int bd_exit(void)
{
    std::lock_guard<std::mutex> g(g_reg_lock);
    if (!g_reg.started) return 0;
    for (size_t i = 0; i < g_reg.count; i++)
        if (g_reg.drvs[i]->bdrv_exit) g_reg.drvs[i]->bdrv_exit();
    g_reg.count = 0;
    g_reg.cache = nullptr;
    g_reg.started = false;
    if (g_bd_hooks.net_exit) g_bd_hooks.net_exit();
    return 0;
}

const bd_drv *bd_probe_drv(const char *url, uint32_t flags)
{
    chk_assert_ret(url, nullptr);
    // Probes run outside the lock: a probe may look at other devices.
    bd_registry reg;
    {
        std::lock_guard<std::mutex> g(g_reg_lock);
        reg = g_reg;
    }
    const bd_drv *c = reg.cache;
    if (c && c->bdrv_probe(url, flags, c->plugin) == 0) return c;
    for (size_t i = reg.count; i-- > 0;) {
        const bd_drv *d = reg.drvs[i];
        if (d->bdrv_probe(url, flags, d->plugin) == 0) return d;
    }
    return nullptr;
}

const bd_drv *bd_find_drv(const char *text)
{
    chk_assert_ret(text, nullptr);
    char url[URL_MAX_LEN];
    if (g_bd_hooks.resolve_url) {
        pl_err err{};
        if (g_bd_hooks.resolve_url(text, url, &err) != 0) return nullptr;
    } else if (str_safecopy(url, sizeof(url), text) != 0) {
        return nullptr;
    }
    const bd_drv *d = bd_probe_drv(url, OS_FILE_RDONLY);
    // A session's URL carries its password.
    explicit_bzero(url, sizeof(url));
    return d;
}

uint32_t bd_get_type(const char *text)
{
    const bd_drv *d = bd_find_drv(text);
    return d ? d->id : 0;
}

const char *bd_get_type_name(const char *text)
{
    const bd_drv *d = bd_find_drv(text);
    return d ? d->name : "unkown";
}
