// Proxy choice: a proxy URL, a named section of the proxy file, or the
// http_proxy variable, turned into the settings a connect uses.
//
// The proxy file (QV_PROXY_FILE, ini) has one section per proxy name with
// proto ("http", "socks4", "socks5"), ip, port, user and pwd, the password's
// bytes in hex. Its password is a secret: messages name the section, never
// the text, and the proxy's URL appears only in its display form.
#include <cstdio>
#include <cstring>

#include "conf.h"
#include "libnet.h"

namespace {

struct proto_row {
    const char *name;
    conf_proxy_id id;
};

const proto_row proto_tab[] = {
    {"http", CONF_PROXY_HTTP},
    {"socks4", CONF_PROXY_SOCKS4},
    {"socks5", CONF_PROXY_SOCKS5},
};

// Scheme, host, port and credentials of a parsed proxy URL. A field too
// long for its place fails rather than being dropped.
int parts_from_url(const str_url *u, conf_proxy *out, pl_err *err)
{
    int id = conf_proxy_2_id(u->scheme, err);
    if (id < 0) return -1;
    if (str_safecopy2(out->proto, sizeof out->proto, u->scheme) != 0 ||
        strlen(u->host) >= sizeof out->host || strlen(u->user) >= sizeof out->user ||
        strlen(u->passwd) >= sizeof out->pwd) {
        PL_ERR_SET(err, -2, "proxy url field too long");
        return -1;
    }
    conf_proxy p;
    memset(&p, 0, sizeof p);
    p.id = (uint32_t)id;
    memcpy(p.proto, out->proto, sizeof p.proto);
    memcpy(p.host, u->host, strlen(u->host) + 1);
    p.port = u->port;
    memcpy(p.user, u->user, strlen(u->user) + 1);
    memcpy(p.pwd, u->passwd, strlen(u->passwd) + 1);
    *out = p;
    return 0;
}

// The checks every source of settings passes.
int check_parts(const conf_proxy *p, pl_err *err)
{
    if (!p->host[0]) {
        PL_ERR_SET(err, -2, "proxy ip is empty");
        return -1;
    }
    if (p->port == 0) {
        PL_ERR_SET(err, -2, "proxy port is empty");
        return -1;
    }
    if (p->port > 65535) {
        PL_ERR_SET(err, -2, "proxy port %u is out of range", (unsigned)p->port);
        return -1;
    }
    return 0;
}

// Percent-escapes every byte but the unreserved ones into out (whole
// escapes only, cut at size), so that a user or password holding '/', '?',
// '#', '@' or ':' neither ends the URL's authority early nor shows through
// its display form.
void escape_userinfo(const char *s, char *out, size_t size)
{
    static const char hex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; p++) {
        bool plain = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
                     *p == '-' || *p == '.' || *p == '_' || *p == '~';
        if (o + (plain ? 1 : 3) >= size) break;
        if (plain) {
            out[o++] = (char)*p;
        } else {
            out[o++] = '%';
            out[o++] = hex[*p >> 4];
            out[o++] = hex[*p & 0xf];
        }
    }
    out[o] = '\0';
}

}  // namespace

int conf_proxy_2_id(const char *proto, pl_err *err)
{
    for (const proto_row &r : proto_tab)
        if (proto && strcmp(proto, r.name) == 0) return r.id;
    if (err) PL_ERR_SET(err, -2, "proxy protocol [%s] Unsupported\n", proto ? proto : "");
    return -1;
}

// The section's settings into p; 0 or -1 with err filled when given.
static int read_section(conf_handle *h, const char *name, conf_proxy *p, pl_err *err)
{
    if (!conf_has_section(h, name)) {
        if (err) PL_ERR_SET(err, -2, "proxy name [%s] does not exist", name);
        return -1;
    }
    const char *proto = conf_get_str(h, name, "proto", "");
    int id = conf_proxy_2_id(proto, err);  // no known name is too long for its field
    if (id < 0) return -1;
    p->id = (uint32_t)id;
    str_safecopy2(p->proto, sizeof p->proto, proto);
    str_safecopy2(p->host, sizeof p->host, conf_get_str(h, name, "ip", ""));
    p->port = (uint32_t)conf_get_int(h, name, "port", 0);
    // (an ini line holds at most 1023 characters: any user fits its field)
    str_safecopy2(p->user, sizeof p->user, conf_get_str(h, name, "user", ""));
    // A pwd too long for its field is refused, never read as empty: that
    // would connect without the credentials.
    const char *pwd = conf_get_str(h, name, "pwd", "");
    if (strlen(pwd) > CONF_PROXY_TEXT_MAX || str_hex_decode_bin(pwd, 1, p->pwd, sizeof p->pwd) < 0) {
        if (err) PL_ERR_SET(err, -2, "proxy pwd [%s] invalid", name);
        return -1;
    }
    return 0;
}

int conf_proxy_load(const char *path, const char *name, conf_proxy *out, char *url, pl_err *err)
{
    chk_assert_ret(path && name && out && url, -1);
    url[0] = '\0';
    conf_handle *h = conf_load(path);
    if (!h) {
        if (err) PL_ERR_SET(err, -2, "conf_load [%s] failed", path);
        return -1;
    }
    auto *p = static_cast<conf_proxy *>(os_zalloc(sizeof(conf_proxy)));
    int rc = -1;
    if (!p) {
        if (err) PL_ERR_SET(err, -8, "%s", verr2str(-8));
    } else if (read_section(h, name, p, err) == 0) {
        if (p->user[0] && p->pwd[0]) {
            // (an ini line's user, escaped, and a pwd of at most 127 bytes fit)
            char user[URL_MAX_LEN / 2], pwd[3 * (CONF_PROXY_TEXT_MAX / 2) + 1];
            escape_userinfo(p->user, user, sizeof user);
            escape_userinfo(p->pwd, pwd, sizeof pwd);
            str_sprintf_s(url, URL_MAX_LEN, "%s://%s:%s@%s:%d", p->proto, user, pwd, p->host, (int)p->port);
            explicit_bzero(user, sizeof user);
            explicit_bzero(pwd, sizeof pwd);
        } else
            str_sprintf_s(url, URL_MAX_LEN, "%s://%s:%d", p->proto, p->host, (int)p->port);
        *out = *p;
        rc = 0;
    }
    if (p) {
        memset(p, 0, sizeof *p);
        os_free(p);
    }
    conf_free(h);
    return rc;
}

int conf_proxy_get(const char *proxy_url, const char *proxy_name, conf_proxy *out, pl_err *err)
{
    chk_assert_ret(out && err, -1);
    char shown[URL_MAX_LEN];
    char buf[URL_MAX_LEN];
    str_url u;
    if (proxy_url && proxy_url[0]) {
        if (url_parser(&u, buf, sizeof buf, proxy_url) != 0) {
            PL_ERR_SET(err, -2, "proxy url [%s] invalid", url_safe_hide_fmt(proxy_url, shown));
            return -1;
        }
    } else if (proxy_name && proxy_name[0]) {
        const char *file = os_getenv("QV_PROXY_FILE");
        if (!file || !file[0]) {
            PL_ERR_SET(err, -2, "%%QV_ENV_PROXY_FILE%% Is NULL");
            return -1;
        }
        conf_proxy *p = static_cast<conf_proxy *>(os_zalloc(sizeof(conf_proxy)));
        if (!p) {
            PL_ERR_SET(err, -8, "%s", verr2str(-8));
            return -1;
        }
        int rc = conf_proxy_load(file, proxy_name, p, buf, err);
        if (rc == 0) {
            net_log(LOG2_DBG, "use proxy=%s [%s]\n", proxy_name, url_safe_hide_fmt(buf, shown));
            rc = check_parts(p, err);
        }
        if (rc == 0) *out = *p;
        memset(buf, 0, sizeof buf);
        memset(p, 0, sizeof *p);
        os_free(p);
        return rc;
    } else {
        const char *env = os_getenv("http_proxy");
        if (!env || !env[0]) return 1;
        if (url_parser(&u, buf, sizeof buf, env) != 0) {
            PL_ERR_SET(err, -2, "env url [%s] invalid", url_safe_hide_fmt(env, shown));
            return -1;
        }
        net_log(LOG2_DBG, "use http_proxy=%s\n", url_safe_hide_fmt(env, shown));
    }
    conf_proxy *p = static_cast<conf_proxy *>(os_zalloc(sizeof(conf_proxy)));
    if (!p) {
        PL_ERR_SET(err, -8, "%s", verr2str(-8));
        return -1;
    }
    int rc = parts_from_url(&u, p, err);
    if (rc == 0) rc = check_parts(p, err);
    if (rc == 0) *out = *p;
    memset(buf, 0, sizeof buf);
    memset(p, 0, sizeof *p);
    os_free(p);
    return rc;
}
