// Query items inside URL texts: finding key=value items in a delimited
// list, reading them decoded, and editing a URL's query in place.
//
// Values can be secrets (password, key, cookie, proxy_url), so no log line
// here shows a value or a raw URL: sizes and keys only, URLs in their
// display form.
#include <cstdio>
#include <cstring>
#include <string_view>

#include "pal.h"
#include "string/str_url_int.h"

namespace {

// Copies a found value into the caller's buffer; an overflow is logged by
// size only and leaves out empty.
bool copy_value(char *out, size_t out_size, const char *key, const char *val)
{
    size_t need = strlen(val) + 1;
    if (need > out_size) {
        pl_log(LOG2_ERR, "key=[%s] buf_size=%u need_size=%u\n", key, (unsigned)out_size, (unsigned)need);
        out[0] = '\0';
        return false;
    }
    memcpy(out, val, need);
    return true;
}

// Copies the token at s (up to any delimiter) into tok; answers the
// delimiter or the final NUL, or NULL for a token that does not fit.
const char *kv_token(const char *s, const char *delims, char sep, char *tok, size_t tok_size)
{
    size_t n = strcspn(s, delims);
    if (n >= tok_size) {
        // the head stops at the separator: what follows may be a secret
        char head[32];
        size_t h = 0;
        for (size_t i = 0; i < n && h < sizeof(head) - 1 && s[i] != sep; i++)
            if (s[i] != '\r' && s[i] != '\n') head[h++] = s[i];
        head[h] = '\0';
        pl_log(LOG2_ERR, "need_len=%d req_len=%d head=[%s]\n", (int)(n + 1), (int)tok_size, head);
        pl_dump_stack();
        return nullptr;
    }
    memcpy(tok, s, n);
    tok[n] = '\0';
    return s + n;
}

const char *query_of(const char *url)
{
    const char *q = strchr(url, '?');
    return q ? q + 1 : url;
}

}  // namespace

// ---- finding items ---------------------------------------------------------

int str_kv_get_chr(const char *list, const char *delims, const char *key, char *out, size_t out_size, char sep)
{
    chk_assert_ret(list && delims && key && out && out_size, -1);
    out[0] = '\0';
    char tok[URL_MAX_LEN];
    const char *p = list;
    while (*p) {
        const char *e = kv_token(p, delims, sep, tok, sizeof(tok));
        if (!e) return -1;
        p = *e ? e + 1 : e;
        if (!tok[0]) continue;
        char *s = strchr(tok, sep);
        // a bare flag item is not key=value; the items after it still count
        if (!s) continue;
        *s = '\0';
        if (strcmp(str_trim(tok), key) != 0) continue;
        return copy_value(out, out_size, key, str_trim(s + 1)) ? 0 : -1;
    }
    return -1;
}

int str_kv_get(const char *list, const char *delims, const char *key, char *out, size_t out_size)
{
    return str_kv_get_chr(list, delims, key, out, out_size, '=');
}

int str_kv_get_bracket(const char *text, const char *key, char *out, size_t out_size)
{
    chk_assert_ret(text && key && out && out_size, -1);
    out[0] = '\0';
    char raw[URL_MAX_LEN];
    if (str_kv_get(text, "\n", key, raw, sizeof(raw)) != 0) return -1;
    char *open = strchr(raw, '[');
    char *close = strrchr(raw, ']');
    if (!open || !close || close < open) return -1;
    size_t n = (size_t)(close - open - 1);
    if (n + 1 > out_size) return -1;
    memcpy(out, open + 1, n);
    out[n] = '\0';
    return 0;
}

// ---- reading items from a URL -------------------------------------------------

int url_query_get(const char *query, const char *key, char *out, size_t out_size)
{
    chk_assert_ret(query && key && out && out_size, -1);
    out[0] = '\0';
    char raw[URL_MAX_LEN];
    char dec[URL_MAX_LEN];
    if (str_kv_get(query, "&", key, raw, sizeof(raw)) != 0) return -1;
    if (str_unescape_url_args(raw, dec, sizeof(dec)) != 0) return -1;
    return copy_value(out, out_size, key, dec) ? 0 : -1;
}

int url_get_query_imp(const char *url, const char *key, const char *def, char *out, size_t out_size)
{
    chk_assert_ret(out && out_size, -1);
    out[0] = '\0';
    if (url && key && url_query_get(query_of(url), key, out, out_size) == 0) return 0;
    if (url && key && url_has_query(url, key)) return 0;  // found, but did not fit out
    if (def) str_safecopy(out, out_size, def);
    return 0;
}

char *url_get_query(const char *url, const char *key, const char *def, char *out, size_t out_size)
{
    url_get_query_imp(url, key, def, out, out_size);
    return out;
}

// Reads a number's text: false for an absent, empty or over-long value.
static bool query_number_text(const char *url, const char *key, char (&v)[64])
{
    char raw[URL_MAX_LEN];
    url_get_query(url, key, NULL, raw, sizeof(raw));
    if (!raw[0] || strlen(raw) >= sizeof(v)) return false;
    memcpy(v, raw, strlen(raw) + 1);
    return true;
}

int url_get_query_int(const char *url, const char *key, int def)
{
    char v[64];
    return query_number_text(url, key, v) ? str_atoi(v) : def;
}

int64_t url_get_query_int64(const char *url, const char *key, int64_t def)
{
    char v[64];
    return query_number_text(url, key, v) ? str_atoll(v) : def;
}

uint64_t url_get_query_size(const char *url, const char *key, uint64_t def)
{
    char v[64];
    return query_number_text(url, key, v) ? str_atosize(v) : def;
}

bool url_has_query(const char *url, const char *key)
{
    if (!url || !key) return false;
    char raw[URL_MAX_LEN];
    // a match whose value did not fit raw cannot happen: tokens fit raw
    return str_kv_get(query_of(url), "&", key, raw, sizeof(raw)) == 0;
}

// ---- editing the query -----------------------------------------------------------

const char *url_set_query_mode_name(int mode)
{
    static const char *const names[] = {nullptr, "set_always", "set_not_exist", "set_exist", "del_exist"};
    if (mode >= URL_SET_ALWAYS && mode <= URL_DEL_EXIST) return names[mode];
    static thread_local char unknown[32];
    str_sprintf_s(unknown, sizeof(unknown), "unkown(%d)", mode);
    return unknown;
}

static int set_query_fail(const char *url, const char *key, const char *val, int escape, int mode, const char *err)
{
    char shown[URL_MAX_LEN];
    url_safe_hide_fmt(url, shown);
    bool secret = key && url_query_key_is_secret(key, strlen(key));
    // long texts are cut so the error at the end of the line survives the logger's line limit
    pl_log(LOG2_ERR, "url=[%.1024s] key=[%.256s] val=[%.1024s] escape=[%d] mode=[%s] error: %s\n", shown, key ? key : "",
           secret || !val ? "" : val, escape, url_set_query_mode_name(mode), err);
    return -1;
}

namespace {
struct item {
    const char *p;
    size_t n;
};
struct item_list {
    item *v = nullptr;
    ~item_list()
    {
        if (v) os_free(v);
    }
};
}  // namespace

int url_set_query(char *url, const char *key, const char *val, int escape, int mode)
{
    static const char key_bad[] = ";/\\\"'?:@# &=";
    chk_assert_ret(url, -1);
    if (!key || !val) return set_query_fail(url, key, val, escape, mode, "key or val cannot be null");
    if (!*key) return set_query_fail(url, key, val, escape, mode, "key cannot be empty");
    if (strpbrk(key, key_bad)) {
        char err[64];
        str_sprintf_s(err, sizeof(err), "key cannot contain [%s]", key_bad);
        return set_query_fail(url, key, val, escape, mode, err);
    }
    if (mode < URL_SET_ALWAYS || mode > URL_DEL_EXIST) return set_query_fail(url, key, val, escape, mode, "mode invalid");

    char esc[URL_MAX_LEN];
    if (escape) {
        if (str_escape_url_args(val, esc, sizeof(esc)) != 0) esc[0] = '\0';
    } else {
        if (strchr(val, '&')) return set_query_fail(url, key, val, escape, mode, "escape_val cannot contain [&]");
        if (strlen(val) >= sizeof(esc)) return set_query_fail(url, key, val, escape, mode, "val too long");
        str_safecopy(esc, sizeof(esc), val);
    }
    if (!esc[0] && mode != URL_DEL_EXIST) return set_query_fail(url, key, val, escape, mode, "val cannot be empty");

    size_t url_len = strnlen(url, URL_MAX_LEN);
    if (url_len >= URL_MAX_LEN) return set_query_fail(url, key, val, escape, mode, "url not terminated");
    const char *qm = strchr(url, '?');
    size_t base_len = qm ? (size_t)(qm - url) : url_len;
    const char *query = qm ? qm + 1 : "";
    bool add = mode == URL_SET_ALWAYS || mode == URL_SET_NOT_EXIST;
    bool replace = mode == URL_SET_ALWAYS || mode == URL_SET_EXIST;

    char res[URL_MAX_LEN];
    url_text_out o{res, sizeof(res)};
    o.add(std::string_view(url, base_len));

    if (*query) {
        size_t count = 1;
        for (const char *c = query; *c; c++) count += *c == '&';
        item_list items;
        items.v = (item *)os_malloc(count * sizeof(item));
        if (!items.v) return set_query_fail(url, key, val, escape, mode, "memory allocation failed");
        size_t n = 0;
        for (const char *c = query;;) {
            size_t len = strcspn(c, "&");
            bool dup = false;
            for (size_t i = 0; i < n && !dup; i++) dup = items.v[i].n == len && memcmp(items.v[i].p, c, len) == 0;
            if (!dup) items.v[n++] = item{c, len};
            if (!c[len]) break;
            c += len + 1;
        }

        size_t key_len = strlen(key);
        bool found = false;
        bool first = true;
        for (size_t i = 0; i < n; i++) {
            std::string_view it(items.v[i].p, items.v[i].n);
            bool match = it.size() > key_len && it.compare(0, key_len, key) == 0 && it[key_len] == '=';
            if (match) found = true;
            if (match && mode == URL_DEL_EXIST) continue;
            o.add(first ? "?" : "&");
            first = false;
            if (match && replace) {
                o.add(key);
                o.add("=");
                o.add(esc);
            } else {
                o.add(it);
            }
        }
        if (add && !found) {
            o.add(first ? "?" : "&");
            o.add(key);
            o.add("=");
            o.add(esc);
        }
    } else if (add) {
        o.add("?");
        o.add(key);
        o.add("=");
        o.add(esc);
    }
    if (o.overflow) return set_query_fail(url, key, val, escape, mode, "url too long");
    memcpy(url, res, o.len + 1);
    return 0;
}

int url_set_query_str(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, 1, URL_SET_ALWAYS);
}

int url_set_query_str2(char *url, const char *key, const char *val)
{
    return url_set_query(url, key, val, 1, URL_SET_ALWAYS);
}

int url_set_query_str_mode(char *url, const char *key, const char *val, int mode)
{
    return url_set_query(url, key, val, 1, mode);
}

int url_set_query_int_mode(char *url, const char *key, int val, int mode)
{
    char v[32];
    str_sprintf_s(v, sizeof(v), "%d", val);
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_int(char *url, const char *key, int val)
{
    return url_set_query_int_mode(url, key, val, URL_SET_ALWAYS);
}

int url_set_query_int64_mode(char *url, const char *key, int64_t val, int mode)
{
    char v[32];
    str_sprintf_s(v, sizeof(v), "%lli", (long long)val);
    return url_set_query(url, key, v, 1, mode);
}

int url_set_query_int64(char *url, const char *key, int64_t val)
{
    return url_set_query_int64_mode(url, key, val, URL_SET_ALWAYS);
}

int url_set_query_base64(char *url, const char *key, const char *text)
{
    chk_assert_ret(url && key && text, -1);
    char b64[URL_MAX_LEN];
    // the NUL goes along so the reader gets a terminated text back
    if (str_base64url_encode(text, strlen(text) + 1, b64, sizeof(b64)) < 0) return -1;
    return url_set_query(url, key, b64, 1, URL_SET_ALWAYS);
}

int url_del_query(char *url, const char *key)
{
    return url_set_query(url, key, "", 1, URL_DEL_EXIST);
}

// Both answer -1, leaving url unchanged, when the result would not fit.
int url_add_query(char *url, const char *item)
{
    chk_assert_ret(url && item, -1);
    char res[URL_MAX_LEN];
    url_text_out o{res, sizeof(res)};
    o.add(std::string_view(url, strnlen(url, URL_MAX_LEN)));
    o.add(strchr(url, '?') ? "&" : "?");
    o.add(item);
    if (o.overflow) {
        pl_log(LOG2_ERR, "url_add_query buf_size=%u: url too long\n", (unsigned)URL_MAX_LEN);
        return -1;
    }
    memcpy(url, res, o.len + 1);
    return 0;
}

int url_add_path(char *url, const char *sub)
{
    chk_assert_ret(url && sub, -1);
    size_t len = strnlen(url, URL_MAX_LEN);
    const char *qm = (const char *)memchr(url, '?', len);
    size_t base = qm ? (size_t)(qm - url) : len;
    char res[URL_MAX_LEN];
    url_text_out o{res, sizeof(res)};
    o.add(std::string_view(url, base));
    if (*sub != '/' && *sub != '\\') o.add("/");
    o.add(sub);
    o.add(std::string_view(url + base, len - base));
    if (o.overflow || len >= URL_MAX_LEN) {
        pl_log(LOG2_ERR, "url_add_path buf_size=%u: url too long\n", (unsigned)URL_MAX_LEN);
        return -1;
    }
    memcpy(url, res, o.len + 1);
    return 0;
}
