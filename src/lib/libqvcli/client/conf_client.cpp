// Finding the client configuration file, the values of its section "conf",
// and sessions turned into the URLs the block layer opens.
#include <strings.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "conf.h"
#include "libqvcli.h"
#include "log2.h"

#define CLIENT_TAG "client"
#define client_log(level, ...) LOG2_AT((level), CLIENT_TAG, __VA_ARGS__)

namespace {

// The file taken by the search; empty while none was found. Written on the
// main thread at block-layer start, read afterwards.
char g_conf_path[OS_PATH_SIZE];

// Work texts of one resolution, kept off the stack (opens may run on
// threads with small stacks) and wiped afterwards: they hold the session's
// password.
struct resolve_work {
    char text[URL_MAX_LEN];
    char name[URL_MAX_LEN];
    char rest[URL_MAX_LEN];
    conf_client_info info;
};

struct work_free {
    void operator()(resolve_work *w) const
    {
        explicit_bzero(w, sizeof(*w));
        os_free(w);
    }
};
using work_ptr = std::unique_ptr<resolve_work, work_free>;

struct conf_free_h {
    void operator()(conf_handle *h) const { conf_free(h); }
};
using conf_ptr = std::unique_ptr<conf_handle, conf_free_h>;

struct timeout_row {
    const char *key;
    int def;
};
const timeout_row timeout_rows[] = {
    {"connect_timeout", CONF_CLIENT_CONNECT_TIMEOUT_DEF},
    {"read_timeout", CONF_CLIENT_READ_TIMEOUT_DEF},
    {"write_timeout", CONF_CLIENT_WRITE_TIMEOUT_DEF},
};

// The text keys of a qvp session. A value too long for its field is
// refused where dropping it would change where or as whom the device is
// opened (the host, its port, the credentials, the proxy); the kept-only
// fields become empty.
struct field_row {
    const char *key;
    size_t off;
    size_t size;
    const char *def;
    bool must_fit;
};
const field_row field_rows[] = {
    {"port", offsetof(conf_client_info, port), sizeof(conf_client_info::port), "", true},
    {"user", offsetof(conf_client_info, user), sizeof(conf_client_info::user), "", true},
    {"pwd", offsetof(conf_client_info, pwd), sizeof(conf_client_info::pwd), "", true},
    {"bs", offsetof(conf_client_info, bs), sizeof(conf_client_info::bs), "2M", false},
    {"fmod", offsetof(conf_client_info, fmod), sizeof(conf_client_info::fmod), "644", false},
    {"dmod", offsetof(conf_client_info, dmod), sizeof(conf_client_info::dmod), "755", false},
    {"proxy", offsetof(conf_client_info, proxy), sizeof(conf_client_info::proxy), "", true},
};

// The value of a key that is there, else NULL.
const char *present(conf_handle *h, const char *section, const char *key)
{
    const char *v = conf_get_str(h, section, key, CONF_NOT_EXIST_VAL);
    return v == NULL || strcmp(v, CONF_NOT_EXIST_VAL) == 0 ? NULL : v;
}

// Copies a value that fits; false (dst emptied) when it does not. Values
// may be secret: nothing is logged.
bool fits(char *dst, size_t size, const char *v)
{
    size_t n = strlen(v);
    if (n >= size) {
        dst[0] = '\0';
        return false;
    }
    memcpy(dst, v, n + 1);
    return true;
}

// use_ssl as an integer. A value that is not one would turn TLS off
// unseen, so it is refused; any non-zero value stays non-zero in the
// field's 8 bits.
int read_use_ssl(conf_handle *h, const char *section, conf_client_info *out, pl_err *err)
{
    const char *v = present(h, section, "use_ssl");
    out->use_ssl = 0;
    if (v == NULL || v[0] == '\0') return 0;
    char *end = NULL;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    while (*end == ' ' || *end == '\t') end++;
    if (end == v || *end != '\0' || errno == ERANGE) {
        PL_ERR_SET(err, -1, "session [%s]: use_ssl [%s] is not a number", out->name, v);
        return -1;
    }
    out->use_ssl = n == 0 ? 0 : (n >= 1 && n <= 255 ? (uint8_t)n : 255);
    return 0;
}

int read_qvp(conf_handle *h, const char *section, conf_client_info *out, pl_err *err)
{
    const char *ip = present(h, section, "ip");
    if (ip == NULL || ip[0] == '\0') {
        PL_ERR_SET(err, -1, "Failed to get ip");
        return -1;
    }
    if (!fits(out->ip, sizeof(out->ip), ip)) {
        PL_ERR_SET(err, -1, "session [%s]: ip is longer than %zu characters", out->name, sizeof(out->ip) - 1);
        return -1;
    }
    if (read_use_ssl(h, section, out, err) != 0) return -1;
    for (const field_row &f : field_rows) {
        char *dst = reinterpret_cast<char *>(out) + f.off;
        if (!fits(dst, f.size, conf_get_str(h, section, f.key, f.def)) && f.must_fit) {
            PL_ERR_SET(err, -1, "session [%s]: %s is longer than %zu characters", out->name, f.key, f.size - 1);
            return -1;
        }
    }
    return 0;
}

// The URL parser ends the user at the first ':', the credentials at the
// first '@' and the authority at '/' or '?', and cleaning turns '\' into
// '/': a user or password holding one of them would send the rest of the
// credentials, or the open, to another host. '#' ends the authority for
// other readers of the URL.
bool carries(const conf_client_info *s)
{
    return strpbrk(s->user, "@/?#\\:") == NULL && strpbrk(s->pwd, "@/?#\\") == NULL;
}

}  // namespace

int conf_client_try_dir(const char *dir)
{
    chk_assert_ret(dir != NULL, -1);
    char file[OS_PATH_SIZE];
    char proxy[OS_PATH_SIZE];
    if (path_join(file, sizeof(file), dir, CONF_CLIENT_FILE_NAME) != 0) return -1;
    if (os_is_file(file) != 1) return -1;
    if (path_join(proxy, sizeof(proxy), dir, CONF_CLIENT_PROXY_FILE_NAME) != 0) return -1;
    memcpy(g_conf_path, file, strlen(file) + 1);
    os_setenv("QV_PROXY_FILE", proxy, 1);
    char cache[OS_PATH_SIZE];
    conf_client_get_conf("cache_dir", cache, sizeof(cache));
    if (cache[0]) os_setenv("QV_CACHE", cache, 1);
    client_log(LOG2_DBG, "client conf [%s] proxy file [%s] cache [%s]\n", g_conf_path, proxy, cache);
    return 0;
}

int conf_client_init(void)
{
    if (g_conf_path[0]) return 0;
    const char *env = os_getenv(CONF_CLIENT_ENV_DIR);
    if (env && env[0] && conf_client_try_dir(env) == 0) return 0;
    char dir[OS_PATH_SIZE];
    if (os_getcwd(dir, sizeof(dir)) && conf_client_try_dir(dir) == 0) return 0;
    if (os_exe_get_dir(dir, sizeof(dir)) > 0 && conf_client_try_dir(dir) == 0) return 0;
    g_conf_path[0] = '\0';
    client_log(LOG2_DBG, "no %s found, defaults apply\n", CONF_CLIENT_FILE_NAME);
    return -1;
}

int conf_client_get_conf(const char *key, char *out, size_t out_size)
{
    chk_assert_ret(key && out && out_size > 0, 0);
    out[0] = '\0';
    const char *cache = os_getenv("QV_CACHE");
    if (strcmp(key, "cache_dir") == 0 && cache && cache[0]) {
        fits(out, out_size, cache);
    } else if (conf_ptr h{conf_load(g_conf_path)}) {
        fits(out, out_size, conf_get_str(h.get(), "conf", key, ""));
    }
    path_normalize(out);
    return 0;
}

int conf_client_set_url_timeouts(char *url)
{
    chk_assert_ret(url != NULL, 0);
    conf_ptr h{conf_load(g_conf_path)};
    for (const timeout_row &t : timeout_rows) {
        int v = h ? conf_get_int(h.get(), "conf", t.key, t.def) : t.def;
        url_set_query_int_mode(url, t.key, v, URL_SET_NOT_EXIST);
    }
    return 0;
}

int conf_client_get_info(const char *name, conf_client_info *out, pl_err *err)
{
    chk_assert_ret(name && out && err, -1);
    memset(out, 0, sizeof(*out));
    conf_ptr h{conf_load(g_conf_path)};
    if (!h) {
        PL_ERR_SET(err, -1, "conf_load [%s] failed", g_conf_path);
        return -1;
    }
    char section[4096];
    int n = str_sprintf_s(section, sizeof(section), "session/%s", name);
    const char *prot = NULL;
    // A name too long for its field cannot name a section of the file.
    if (fits(out->name, sizeof(out->name), name) && n > 0 && (size_t)n < sizeof(section))
        prot = present(h.get(), section, "prot");
    if (prot == NULL) {
        PL_ERR_SET(err, -1, "'%s' does not exist", name);
        return -1;
    }
    if (strcmp(prot, "net") == 0) {
        out->kind = CONF_CLIENT_NET;
    } else if (strcmp(prot, "loc") == 0) {
        out->kind = CONF_CLIENT_LOC;
    } else if (strcmp(prot, "qvp") == 0) {
        out->kind = CONF_CLIENT_QVP;
        if (read_qvp(h.get(), section, out, err) != 0) {
            explicit_bzero(out->pwd, sizeof(out->pwd));
            return -1;
        }
    } else {
        PL_ERR_SET(err, -1, "Unsupported protocol [%s]", prot);
        return -1;
    }
    return 0;
}

void conf_client_info_to_url(const conf_client_info *s, char *out, size_t out_size)
{
    chk_assert_ret(s && out && out_size > 0, );
    if (s->kind == CONF_CLIENT_LOC) {
        str_safecopy2(out, out_size, "loc://");
        return;
    }
    if (s->kind == CONF_CLIENT_NET) {
        str_sprintf_s(out, out_size, "net://%s", s->name);
        return;
    }
    if (s->kind != CONF_CLIENT_QVP) return;
    str_safecopy2(out, out_size, s->use_ssl ? "qvps://" : "qvp://");
    if (s->user[0]) {
        str_safecat2(out, out_size, s->user);
        if (s->pwd[0]) {
            str_safecat2(out, out_size, ":");
            str_safecat2(out, out_size, s->pwd);
        }
        str_safecat2(out, out_size, "@");
    }
    char host[sizeof(s->ip)];
    memcpy(host, s->ip, sizeof(host));
    str_replace_chr(host, '_', ':');
    bool v6 = strchr(host, ':') != NULL;
    if (v6) str_safecat2(out, out_size, "[");
    str_safecat2(out, out_size, host);
    if (v6) str_safecat2(out, out_size, "]");
    const char *def = s->use_ssl == 1 ? CONF_CLIENT_QVPS_DEF_PORT : s->use_ssl == 0 ? CONF_CLIENT_QVP_DEF_PORT : NULL;
    if (s->port[0] && (def == NULL || strcmp(s->port, def) != 0)) {
        str_safecat2(out, out_size, ":");
        str_safecat2(out, out_size, s->port);
    }
    if (s->proxy[0] && out_size >= URL_MAX_LEN) url_set_query_str(out, "proxy", s->proxy);
}

int conf_client_session_url(const char *name, char *out, pl_err *err)
{
    chk_assert_ret(name && out && err, -1);
    out[0] = '\0';
    if (name[0] == '\0') return 0;
    auto *s = static_cast<conf_client_info *>(os_zalloc(sizeof(conf_client_info)));
    if (!s) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    int rc = conf_client_get_info(name, s, err);
    if (rc == 0 && s->kind == CONF_CLIENT_NET) {
        // No driver serves net://; the file driver would open the rest as
        // a local path.
        PL_ERR_SET(err, -37, "session [%s]: prot net is not supported", name);
        rc = -1;
    } else if (rc == 0 && s->kind == CONF_CLIENT_QVP && !carries(s)) {
        PL_ERR_SET(err, -2,
                   "session [%s]: user or pwd holds a character a URL cannot carry ('@', '/', '?', '#', '\\', "
                   "or ':' in the user)",
                   name);
        rc = -1;
    }
    if (rc == 0) conf_client_info_to_url(s, out, URL_MAX_LEN);
    explicit_bzero(s, sizeof(*s));
    os_free(s);
    return rc;
}

int conf_client_resolve_url(const char *text, char *out, pl_err *err)
{
    chk_assert_ret(text && out && err, -1);
    out[0] = '\0';
    work_ptr w{static_cast<resolve_work *>(os_zalloc(sizeof(resolve_work)))};
    if (!w) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    if (strlen(text) >= sizeof(w->text)) {
        PL_ERR_SET(err, -2, "device text too long (%zu bytes)", strlen(text));
        return -1;
    }
    memcpy(w->text, text, strlen(text) + 1);
    url_clean2(w->text);
    if (strncmp(w->text, "///", 3) != 0) {
        memcpy(out, w->text, strlen(w->text) + 1);
        url_clean2(out);
        return 0;
    }
    if (url_split_name(w->text, w->name, w->rest, 1) != 0) {
        PL_ERR_SET(err, -2, "device text too long (%zu bytes)", strlen(text));
        return -1;
    }
    if (conf_client_session_url(w->name, out, err) != 0) return -1;
    if (strncasecmp(out, "loc://", 6) == 0) out[0] = '\0';
    char *q = strchr(w->rest, '?');
    if (q) {
        *q = '\0';
        if (q[1] && url_add_query(out, q + 1) != 0) goto too_long;
    }
    if (url_add_path(out, w->rest) != 0) goto too_long;
    url_clean2(out);
    return 0;
too_long:
    explicit_bzero(out, URL_MAX_LEN);
    PL_ERR_SET(err, -2, "session [%s]: URL too long", w->name);
    return -1;
}
