// The AFF4 driver "aff4": forensic images whose local path ends in ".aff4"
// (in any case), read through an AFF4 reader library that is not part of
// qvdd. The library is loaded on the first open of an image: the file
// named by QV_AFF4_LIB (a path, or a name the dynamic loader looks up),
// else "libaff4.so". It is loaded once per process; a failed load is not
// retried, and a loaded library stays until the process ends.
//
// Read-only: an open whose access bits are not exactly read-only is
// refused, and there is no write operation. Fixed size (the library's
// object size), no position of its own, sector size 512, no packed
// transport. Reads at or past the size answer 0 without a library call;
// a read is cut at the size and at the longest length the library's
// 32-bit length carries, so a caller may get a short count.
//
// What the library answers is checked before use: its version text is
// logged bounded, a negative object size fails the open, and a read that
// answers more bytes than asked fails. Reads of one image are serialised:
// the hashing pool reads one device from several threads, and the
// library promises no thread safety.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include "bd_int.h"

namespace {

constexpr const char *AFF4_LIB_ENV = "QV_AFF4_LIB";
constexpr const char *AFF4_LIB_DEF = "libaff4.so";
// Longest version text logged; the library's text need not end in time.
constexpr size_t AFF4_VERSION_MAX = 128;
// Longest read handed to the library: its length is a 32-bit int. Whole
// 4096-byte sectors, so a cut read still ends on a sector boundary.
constexpr int64_t AFF4_READ_MAX = INT32_MAX / 4096 * 4096;

enum aff4_state : int { AFF4_NOT_LOADED = 0, AFF4_LOADED = 1, AFF4_FAILED = 2 };

// The library's entry points, as this driver calls them.
struct aff4_lib {
    int state;
    const char *(*version)(void);
    void (*init)(void);
    int (*open)(const char *path);
    void (*close)(int h);
    int64_t (*object_size)(int h);
    int (*read)(int h, uint64_t offset, void *buf, int len);
};

aff4_lib g_aff4;
// Devices may be opened from any thread; the load happens once.
std::mutex g_aff4_load;

struct aff4_handle {
    int h;             // the library's image handle; 0 is a valid one
    std::mutex lock;   // held around every read of the image
};

template <typename F>
bool aff4_sym(void *lib, const char *name, F *out)
{
    void *p = os_dlsym(lib, name);
    if (!p) {
        bd_log(LOG2_DBG, "os_dlsym %s failed\n", name);
        return false;
    }
    *out = reinterpret_cast<F>(p);
    return true;
}

bool aff4_load(aff4_lib *l)
{
    const char *name = os_getenv(AFF4_LIB_ENV);
    if (!name || !name[0]) name = AFF4_LIB_DEF;
    void *lib = os_dlopen2(name);
    if (!lib) {
        // The loader often leaves errno alone; its own text says why.
        int eno = errno;
        char etext[256] = "";
        if (eno != 0) os_errno_str_r(eno, etext, sizeof(etext));
        bd_log(LOG2_ERR, "os_dlopen2 %s error: %s%s%s%s\n", name, etext, eno ? " (" : "", os_dlerror(), eno ? ")" : "");
        return false;
    }
    if (!aff4_sym(lib, "AFF4_version", &l->version)) return false;
    const char *v = l->version();
    char text[AFF4_VERSION_MAX + 1] = "";
    if (v) {
        size_t n = strnlen(v, AFF4_VERSION_MAX);
        memcpy(text, v, n);
        text[n] = '\0';
    }
    bd_log(LOG2_DBG, "aff4_version=[%s]\n", text);
    if (!aff4_sym(lib, "AFF4_init", &l->init)) return false;
    l->init();
    return aff4_sym(lib, "AFF4_open", &l->open) && aff4_sym(lib, "AFF4_close", &l->close) &&
           aff4_sym(lib, "AFF4_object_size", &l->object_size) && aff4_sym(lib, "AFF4_read", &l->read);
}

void libaff4_init(void)
{
    g_aff4.state = AFF4_LOADED;
    bd_log(LOG2_DBG, "==>\n");
    if (!aff4_load(&g_aff4)) {
        g_aff4 = {};
        g_aff4.state = AFF4_FAILED;
    }
    bd_log(LOG2_DBG, "<==\n");
}

// The library's failure from its errno; one that gives no reason gets the
// layer's generic text, never "Success.".
void aff4_fail(bd_dev *dev, int eno, const char *op)
{
    if (eno == 0)
        PL_ERR_SET(&dev->err, -1, "%s failed on the aff4 device", op);
    else
        bd_err_errno(&dev->err, eno);
}

// A file URL naming a host other than this one is a file on that host.
bool names_other_host(const char *url)
{
    char host[4096];
    return url_get_host(url, host) == 0 && strcasecmp(host, "localhost") != 0;
}

int bdrv_aff4_probe(const char *url, uint32_t, const bd_plugin_ops *)
{
    if (url_get_type(url) != URL_TYPE_FILE || names_other_host(url)) return -1;
    char path[URL_MAX_LEN];
    if (url_get_path(url, path, sizeof(path)) != 0) return -1;
    size_t n = strlen(path);
    return n >= 5 && strcasecmp(path + n - 5, ".aff4") == 0 ? 0 : -1;
}

void *bdrv_aff4_open(const char *url, bd_open_args *a)
{
    bd_dev *dev = a->dev;
    bd_log(LOG2_DBG, "==>\n");
    if ((a->flags & (OS_FILE_RDONLY | OS_FILE_WRONLY | OS_FILE_RDWR)) != OS_FILE_RDONLY) {
        PL_ERR_SET(&dev->err, -1, "Only read-only operations are supported");
        return nullptr;
    }
    bool loaded;
    {
        std::lock_guard<std::mutex> g(g_aff4_load);
        if (g_aff4.state == AFF4_NOT_LOADED) libaff4_init();
        loaded = g_aff4.state == AFF4_LOADED;
    }
    if (!loaded) {
        PL_ERR_SET(&dev->err, -1, "libaff4 init failed\n");
        return nullptr;
    }
    char path[URL_MAX_LEN];
    // The layer gives a failure without a reason its generic text.
    if (url_get_type(url) != URL_TYPE_FILE || url_get_path(url, path, sizeof(path)) != 0) return nullptr;
    path_normalize(path);

    errno = 0;
    int h = g_aff4.open(path);
    int eno = errno;
    bd_log(LOG2_DBG, "open [%s] h=%d errno=%d\n", path, h, eno);
    if (h < 0) {
        aff4_fail(dev, eno, "open");
        return nullptr;
    }
    int64_t size = g_aff4.object_size(h);
    if (size < 0) {
        g_aff4.close(h);
        PL_ERR_SET(&dev->err, -1, "AFF4 image [%s] reports a negative size (%lld)", path, (long long)size);
        return nullptr;
    }
    void *mem = os_malloc(sizeof(aff4_handle));
    if (!mem) {
        g_aff4.close(h);
        PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
        return nullptr;
    }
    auto *ah = new (mem) aff4_handle;
    ah->h = h;
    dev->size = size;
    return ah;
}

int bdrv_aff4_close(void *h)
{
    auto *ah = static_cast<aff4_handle *>(h);
    g_aff4.close(ah->h);
    ah->~aff4_handle();
    os_free(ah);
    return 0;
}

int64_t bdrv_aff4_read(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len)
{
    auto *ah = static_cast<aff4_handle *>(h);
    if (offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    if (offset >= dev->size) return 0;
    int64_t count = std::min({len, dev->size - offset, AFF4_READ_MAX});
    if (count <= 0) return 0;
    int r, eno;
    {
        std::lock_guard<std::mutex> g(ah->lock);
        errno = 0;
        r = g_aff4.read(ah->h, static_cast<uint64_t>(offset), buf, static_cast<int>(count));
        eno = errno;
    }
    if (r < 0) {
        aff4_fail(dev, eno, "read");
        return -1;
    }
    if (r > count) {
        PL_ERR_SET(&dev->err, -1, "AFF4_read answered %d bytes for %lld asked at offset %lld", r, (long long)count,
                   (long long)offset);
        return -1;
    }
    return r;
}

int64_t bdrv_aff4_size(bd_dev *dev, void *)
{
    return dev->size;
}

int bdrv_aff4_ioctl(bd_dev *dev, void *, int code, void *arg, int64_t)
{
    return bd_basic_ioctl(dev, code, arg, "bd_type=aff4");
}

int bdrv_aff4_exit(void)
{
    return 0;
}

const bd_drv bd_aff4_desc = {
    .id = BD_DRV_AFF4, .plugin = nullptr, .name = "aff4",
    .bdrv_probe = bdrv_aff4_probe, .bdrv_open = bdrv_aff4_open, .bdrv_close = bdrv_aff4_close,
    .bdrv_read = bdrv_aff4_read, .bdrv_readz = nullptr, .bdrv_write = nullptr, .bdrv_writez = nullptr,
    .bdrv_size = bdrv_aff4_size, .bdrv_ioctl = bdrv_aff4_ioctl, .bdrv_exit = bdrv_aff4_exit,
};

}  // namespace

const bd_drv *bd_aff4_drv(void)
{
    return &bd_aff4_desc;
}
