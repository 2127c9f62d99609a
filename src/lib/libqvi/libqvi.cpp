// Opening a cache by its device URL (the query item "wcache") or by its
// project file, the project file's text, the default cache name, and the
// operations of the plugin driver's table over the cache operations.
//
// The project file never holds a secret: no key, password, cookie or
// proxy_url item and no password of the URL's user. A device that needs
// one gets it on the project's URL (its items go to the raw device), or is
// named by a client-configuration session, which the file keeps as given.
#include <cerrno>
#include <cstring>
#include <memory>

#include "conf.h"
#include "qvi.h"

namespace {

struct qvi_image {
    const qvi_cache_ops *ops;
    qvi_wcache *cache;
};

// Items that are no part of the device's own name: the cache's, flags, and
// those the engine adds to every copy output.
const char *const name_drop_keys[] = {"wcache", "wcache_read", "wcache_max_size", "flags",
                                      "fsize", "sector_size", "acquiry_soft_ver"};
// The project file's raw_file also loses the cipher: the project's URL
// carries it.
const char *const proj_drop_keys[] = {"wcache", "wcache_read", "wcache_max_size", "flags",
                                      "fsize", "sector_size", "acquiry_soft_ver", "alg"};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The key of a query item, trimmed as the readers trim it, compared with key.
bool key_is(const char *item, size_t klen, const char *key)
{
    while (klen && is_blank(*item)) item++, klen--;
    while (klen && is_blank(item[klen - 1])) klen--;
    return strlen(key) == klen && memcmp(item, key, klen) == 0;
}

// "scheme://user:password@host...": the password goes.
void drop_user_password(char *url)
{
    char *auth = strstr(url, "://");
    if (!auth) return;
    auth += 3;
    size_t alen = strcspn(auth, "/?#");
    char *at = static_cast<char *>(memrchr(auth, '@', alen));
    if (!at) return;
    char *colon = static_cast<char *>(memchr(auth, ':', static_cast<size_t>(at - auth)));
    if (colon) memmove(colon, at, strlen(at) + 1);
}

// An ini value that loads back as the same text: quoted where the parser
// would cut, trim or unquote it. -1 for a text no quoting keeps.
int proj_value(const char *v, char *out, size_t size)
{
    if (strpbrk(v, "\r\n")) return -1;
    size_t len = strlen(v);
    bool plain = len > 0 && !strpbrk(v, " \t#;") && v[0] != '"' && v[0] != '\'' && v[len - 1] != '\\';
    if (plain) return str_safecopy(out, size, v) == 0 ? 0 : -1;
    char q = !strchr(v, '"') ? '"' : !strchr(v, '\'') ? '\'' : 0;
    if (!q) return -1;
    return str_sprintf_s(out, size, "%c%s%c", q, v, q) < static_cast<int>(size) ? 0 : -1;
}

struct image_work {
    char url[URL_MAX_LEN];
    char val[URL_MAX_LEN];
    char path[URL_MAX_LEN];
};

qvi_image *image_of(void *h)
{
    return static_cast<qvi_image *>(h);
}

}  // namespace

void qvi_url_drop_items(char *url, const char *const *keys, size_t n, bool secrets)
{
    char *q = strchr(url, '?');
    if (!q) return;
    char *w = q;
    const char *p = q + 1;
    bool first = true;
    for (;;) {
        size_t len = strcspn(p, "&");
        if (len) {
            size_t klen = strcspn(p, "=&");
            bool drop = secrets && url_query_key_is_secret(p, klen);
            for (size_t i = 0; i < n && !drop; i++) drop = key_is(p, klen, keys[i]);
            if (!drop) {
                // The kept text never outruns the text read.
                *w++ = first ? '?' : '&';
                memmove(w, p, len);
                w += len;
                first = false;
            }
        }
        if (!p[len]) break;
        p += len + 1;
    }
    *w = '\0';
}

bool qvi_is_cache_url(const char *url)
{
    if (!url) return false;
    if (strchr(url, '?') && url_has_query(url, "wcache")) return true;
    if (url_get_type(url) != URL_TYPE_FILE) return false;
    char path[URL_MAX_LEN];
    return url_get_path(url, path, sizeof(path)) == 0 && str_iendswith(path, ".qvi");
}

int qvi_cache_name(const char *url, char *buf, size_t size)
{
    chk_assert_ret(url && buf && size > 0, -1);
    char text[URL_MAX_LEN];
    if (strlen(url) >= sizeof(text)) {
        buf[0] = '\0';
        return -1;
    }
    str_safecopy2(text, sizeof(text), url);
    qvi_url_drop_items(text, name_drop_keys, sizeof(name_drop_keys) / sizeof(name_drop_keys[0]), false);
    uint32_t crc = hash_crc32(text, strlen(text), 0);
    return str_sprintf_s(buf, size, "%x.cache", crc) < static_cast<int>(size) ? 0 : -1;
}

int qvi_proj_raw_file(char *url, size_t size)
{
    qvi_url_drop_items(url, proj_drop_keys, sizeof(proj_drop_keys) / sizeof(proj_drop_keys[0]), true);
    drop_user_password(url);
    if (!url_is_plain_path(url)) return 0;
    // A relative path would be read back from the project's folder.
    char *q = strchr(url, '?');
    std::unique_ptr<char, void (*)(void *)> query(os_strdup(q ? q : ""), os_free);
    if (!query) return -1;
    if (q) *q = '\0';
    if (path_is_absolute(url)) {
        if (q) *q = '?';
        return 0;
    }
    char abs[PL_PATH_MAX];
    if (path_get_abs(url, nullptr, abs, sizeof(abs)) != 0) return -1;
    return str_sprintf_s(url, size, "%s%s", abs, query.get()) < static_cast<int>(size) ? 0 : -1;
}

int qvi_create_wcache_proj(const char *proj, const char *raw_url, const char *cache_path)
{
    chk_assert_ret(proj && raw_url && cache_path, -1);
    const char *cache = path_is_same_dir(proj, cache_path) ? path_basename(cache_path) : cache_path;
    char raw_v[URL_MAX_LEN + 2];
    char cache_v[PL_PATH_MAX + 2];
    if (proj_value(raw_url, raw_v, sizeof(raw_v)) != 0 || proj_value(cache, cache_v, sizeof(cache_v)) != 0) {
        errno = EINVAL;
        return -1;
    }
    char *text = nullptr;
    if (os_asprintf(&text, "[base]\ntype=cache_wfile\n\n[cache_wfile]\nraw_file=%s\ncache_file=%s\n", raw_v, cache_v) < 0) {
        errno = ENOMEM;
        return -1;
    }
    int rc = os_write_file_str(proj, text);
    int eno = errno;
    os_free(text);
    errno = eno;
    return rc;
}

void *qvi_open(const char *url, uint32_t flags, net_abort_ops *abort, pl_err *err, const char *dev_url)
{
    chk_assert_ret(url && err, nullptr);
    std::unique_ptr<image_work, void (*)(void *)> w(static_cast<image_work *>(os_malloc(sizeof(image_work))), os_free);
    if (!w) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    if (str_safecopy(w->url, sizeof(w->url), url) != 0) {
        PL_ERR_SET(err, -2, "device URL too long");
        return nullptr;
    }
    qvi_cache_param p{};
    p.flags = flags;
    p.abort = abort;
    p.err = err;
    std::unique_ptr<conf_handle, int (*)(conf_handle *)> conf(nullptr, conf_free);
    if (strchr(w->url, '?') && url_has_query(w->url, "wcache")) {
        url_get_query(w->url, "wcache", "", w->val, sizeof(w->val));
        p.raw_url = w->url;
        p.dev_url = dev_url ? dev_url : url;
        p.cache_file = w->val;
        p.proj_query = "";
        p.cache_read = url_get_query_int(w->url, "wcache_read", 0) != 0;
        p.max_size = url_get_query_size(w->url, "wcache_max_size", 0);
    } else {
        if (url_get_path(w->url, w->path, sizeof(w->path)) != 0) {
            PL_ERR_SET(err, -2, "Invalid parameter.");
            return nullptr;
        }
        errno = 0;
        conf.reset(conf_load(w->path));
        if (!conf) {
            int eno = errno;
            qvi_log(LOG2_ERR, "conf_load [%s] failed\n", w->path);
            char text[256];
            if (eno == 0)
                PL_ERR_SET(err, -2, "conf_load [%s] failed", w->path);
            else
                PL_ERR_SET(err, os_verr_get(eno), "%s", os_errno_str_r(eno, text, sizeof(text)));
            return nullptr;
        }
        const char *type = conf_get_str(conf.get(), "base", "type", "");
        if (strcmp(type, QVI_PROJ_TYPE) != 0) {
            PL_ERR_SET(err, -2, "Unsupported type=[%s]", type);
            return nullptr;
        }
        p.raw_url = conf_get_str(conf.get(), QVI_PROJ_TYPE, "raw_file", "");
        if (!p.raw_url[0]) {
            PL_ERR_SET(err, -2, "[%s] names no raw_file", w->path);
            return nullptr;
        }
        p.dev_url = p.raw_url;
        p.cache_file = conf_get_str(conf.get(), QVI_PROJ_TYPE, "cache_file", "");
        p.proj_path = w->path;
        const char *q = strchr(w->url, '?');
        p.proj_query = q ? q + 1 : "";
    }
    const qvi_cache_ops *ops = qvi_wfile_ops();
    qvi_wcache *c = ops->open(&p);
    if (!c) return nullptr;
    auto *img = static_cast<qvi_image *>(os_malloc(sizeof(qvi_image)));
    if (!img) {
        ops->close(c);
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    img->ops = ops;
    img->cache = c;
    return img;
}

int qvi_close(void *h)
{
    qvi_image *img = image_of(h);
    int rc = img->ops->close(img->cache);
    os_free(img);
    return rc;
}

int64_t qvi_get_size(void *h)
{
    return image_of(h)->ops->size(image_of(h)->cache);
}

int32_t qvi_get_sector_size(void *h)
{
    return image_of(h)->ops->sector_size(image_of(h)->cache);
}

int32_t qvi_pread(void *h, void *buf, int32_t len, int64_t offset)
{
    return static_cast<int32_t>(image_of(h)->ops->pread(image_of(h)->cache, buf, len, offset));
}

int32_t qvi_pwrite(void *h, const void *buf, int32_t len, int64_t offset)
{
    return static_cast<int32_t>(image_of(h)->ops->pwrite(image_of(h)->cache, buf, len, offset));
}

int32_t qvi_sync(void *h)
{
    return image_of(h)->ops->fsync(image_of(h)->cache);
}
