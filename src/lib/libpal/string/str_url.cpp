// The URL record: parsing a plain path or a URL text into str_url, writing
// a record back, the display form for logs, and the small scheme helpers.
//
// The parser accepts almost any text (a plain path is a URL of scheme
// "file"); it refuses only what it cannot represent faithfully: a text too
// long for URL_MAX_LEN, fields that do not fit the record's buffer, and a
// port outside 1..65535. Refusing is safer than handing a driver a URL
// that silently lost its query or points at another port.
//
// No log line written here shows URL text: URLs carry credentials.
#include <strings.h>

#include <cstring>
#include <string_view>

#include "pal.h"
#include "string/str_url_int.h"

namespace {

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A slice of the cleaned work copy.
struct span {
    // Points at an empty text rather than null, so an unset field can go through memcpy and be
    // stored as "".
    const char *p = "";
    size_t n = 0;
};

span make_span(const char *b, const char *e)
{
    return span{b, (size_t)(e - b)};
}

// Lays the record's texts one after another into its buffer.
struct field_writer {
    char *buf;
    size_t size;
    size_t used = 0;
    bool overflow = false;

    // Copies one text with its terminator and returns its place in the buffer. A text that does
    // not fit sets overflow, which stays set, so the caller can test once after the last put.
    char *put(span s)
    {
        // The first test keeps size - used from wrapping below zero in the second.
        if (used >= size || s.n + 1 > size - used) {
            overflow = true;
            return nullptr;
        }
        char *d = buf + used;
        memcpy(d, s.p, s.n);
        d[s.n] = '\0';
        used += s.n + 1;
        return d;
    }
};

// The spans point into the parser's work copy or at static literals, so they must be copied out
// before that work copy goes away.
struct url_parts {
    span scheme, user, passwd, host, path, query, fragment;
    uint32_t port = 0;
};

// Points each text at the start of the buffer, so a failed parse leaves no null pointers. They
// read as empty only while the first byte there is zero.
void set_all_empty(str_url *u)
{
    char *e = u->buf;
    u->scheme = u->user = u->passwd = u->host = u->path = u->query = u->fragment = e;
    u->port = 0;
}

}  // namespace

// ---- cleaning ------------------------------------------------------------

char *str_trim_quotes(char *text)
{
    // Quotes and blanks may be nested, and taking off one layer can uncover another, so the passes
    // repeat until one leaves the length unchanged.
    if (!text) return text;
    size_t before;
    do {
        before = strlen(text);
        str_trim(text);
        str_strip_pair(text, '"', '"');
        str_strip_pair(text, '\'', '\'');
        str_trim(text);
        str_strip_pair(text, '"', '"');
        str_strip_pair(text, '\'', '\'');
    } while (strlen(text) != before);
    return text;
}

// Works in place and turns backslashes to slashes in the whole text, query included: "C:\a\b"
// becomes "C:/a/b".
char *url_clean(char *text)
{
    if (!text) return text;
    str_trim_quotes(text);
    for (char *p = text; *p; p++)
        if (*p == '\\') *p = '/';
    return text;
}

char *url_clean2(char *text)
{
    return url_clean(text);
}

// text[1] is read only once text[0] is known to be a digit, so an empty text is not read past its
// end.
bool str_is_digit_colon(const char *text)
{
    return text && text[0] >= '0' && text[0] <= '9' && text[1] == ':';
}

// Length of the scheme when the text begins with one followed by "://"
// ('\\' counted as '/'), else 0. Only a real scheme name counts, so a
// plain path whose query holds a URL stays a plain path.
static size_t scheme_len(const char *t)
{
    auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto slash = [](char c) { return c == '/' || c == '\\'; };
    if (!alpha(t[0])) return 0;
    size_t n = 1;
    while (alpha(t[n]) || (t[n] >= '0' && t[n] <= '9') || t[n] == '+' || t[n] == '-' || t[n] == '.') n++;
    return t[n] == ':' && slash(t[n + 1]) && slash(t[n + 2]) ? n : 0;
}

// NULL counts as a plain path. So does a text beginning with "///", since it carries no scheme
// name, although parse_text files it under "name".
bool url_is_plain_path(const char *text)
{
    if (!text) return true;
    char work[URL_MAX_LEN];
    if (strnlen(text, URL_MAX_LEN) < URL_MAX_LEN) {
        // Cleaning edits in place, so it is done on a copy and the caller's text stays as it was.
        memcpy(work, text, strlen(text) + 1);
        return scheme_len(url_clean(work)) == 0;
    }
    // too long to be a URL anyway; only its start matters here
    while (is_space(*text) || *text == '"' || *text == '\'') text++;
    return scheme_len(text) == 0;
}

// ---- parsing ---------------------------------------------------------------

// User information ends at the first '@' of the authority; an '@' further
// on (path, query) is plain data and must not turn the host into a user.
static int str_url_parse_passwd(const char *p, span *user, span *passwd, const char **host)
{
    chk_assert_ret(user && passwd && p, -1);
    const char *auth_end = p + strcspn(p, "/?");
    const char *at = (const char *)memchr(p, '@', (size_t)(auth_end - p));
    if (!at) {
        *host = p;
        return 0;
    }
    // The first colon splits, so a password may hold more of them: "u:a:b@h" gives user "u" and
    // password "a:b". In "u@h:80" the colon lies behind the '@' and belongs to the port.
    const char *colon = strchr(p, ':');
    if (colon && colon < at) {
        *user = make_span(p, colon);
        *passwd = make_span(colon + 1, at);
    } else {
        *user = make_span(p, at);
    }
    *host = at + 1;
    return 0;
}

// Reads the host and an optional port; answers -1 for a port outside
// 1..65535 (a silently wrapped port would reach some other service).
static int str_url_parse_host(const char *p, span *host, uint32_t *port, const char **next)
{
    chk_assert_ret(host && p, -1);
    bool has_port = false;
    // Brackets keep the colons of an IPv6 address apart from the port colon: "[::1]:80" gives host
    // "::1" and port 80. The brackets are not stored.
    if (*p == '[') {
        const char *rb = strchr(p + 1, ']');
        // Without a closing bracket the whole remainder becomes the host, and port, path and query
        // stay unset.
        if (!rb) {
            *host = make_span(p + 1, p + strlen(p));
            *next = p + strlen(p);
            return 0;
        }
        *host = make_span(p + 1, rb);
        p = rb + 1;
        has_port = *p == ':';
    } else {
        const char *e = p;
        while (*e && !is_space(*e) && !strchr("&/:?\\", *e)) e++;
        *host = make_span(p, e);
        p = e;
        has_port = *p == ':';
    }
    if (has_port) {
        p++;
        // At most 12 digits are taken, plus the terminator. The value then stays below 10^12, so
        // the sum in 64 bits cannot wrap before the range test.
        char digits[13];
        size_t n = 0;
        while (n < 12 && p[n] >= '0' && p[n] <= '9') {
            digits[n] = p[n];
            n++;
        }
        digits[n] = '\0';
        // A colon with no digits behind it is accepted and leaves the port at 0, which means none
        // given.
        if (n > 0) {
            uint64_t v = 0;
            for (size_t i = 0; i < n; i++) v = v * 10 + (uint64_t)(digits[i] - '0');
            if (v < 1 || v > 65535) {
                pl_log(LOG2_ERR, "url_parser invalid port [%s], valid 1-65535\n", digits);
                return -1;
            }
            *port = (uint32_t)v;
        }
        p += n;
    }
    *next = p;
    return 0;
}

static const char *str_url_parse_path(const char *p, span *path)
{
    chk_assert_ret(path && p, nullptr);
    while (is_space(*p)) p++;
    const char *e = p + strcspn(p, "#?");
    *path = make_span(p, e);
    return e;
}

static const char *str_url_parse_query(const char *p, span *query, span *fragment)
{
    chk_assert_ret(query && p, nullptr);
    const char *q = strchr(p, '?');
    if (!q) return p + strlen(p);
    while (*q == '?' || is_space(*q)) q++;
    const char *e = q + strcspn(q, "#");
    *query = make_span(q, e);
    // a fragment is recognised only behind a query
    if (*e == '#') *fragment = make_span(e + 1, e + strlen(e));
    return e;
}

static int parse_text(const char *t, url_parts *r)
{
    static const char file_scheme[] = "file";
    static const char name_scheme[] = "name";
    const char *rest;
    if (strncmp(t, "///", 3) == 0) {
        r->scheme = span{name_scheme, 4};
        rest = t + 3;
    } else if (size_t n = scheme_len(t)) {
        r->scheme = make_span(t, t + n);
        rest = t + n + 3;
    } else {
        // a plain path: '#' has no meaning here, the first '?' starts the query
        r->scheme = span{file_scheme, 4};
        const char *q = strchr(t, '?');
        if (q) {
            r->path = make_span(t, q);
            r->query = make_span(q + 1, q + strlen(q));
        } else {
            r->path = make_span(t, t + strlen(t));
        }
        return 0;
    }

    const char *host_at = rest;
    // The order is fixed: each step starts where the one before stopped, and the user part must go
    // first or its colon would be read as the start of a port.
    if (str_url_parse_passwd(rest, &r->user, &r->passwd, &host_at) != 0) return -1;
    const char *p = host_at;
    if (str_url_parse_host(host_at, &r->host, &r->port, &p) != 0) return -1;
    p = str_url_parse_path(p, &r->path);
    if (!p) return -1;
    if (r->path.n == 0) r->path = span{"/", 1};
    if (!str_url_parse_query(p, &r->query, &r->fragment)) return -1;
    return 0;
}

// Expects u->buf and u->buf_size to be set already; url_parser does that. Returns 0, or -1 with
// the texts of the record pointing at the buffer start.
int url_parser_imp(str_url *u, const char *text)
{
    const char *p = text;
    chk_assert_ret(p, -1);
    chk_assert_ret(u && u->buf && u->buf_size, -1);
    set_all_empty(u);

    // The length is capped so that work below also has room for the terminator: the longest
    // accepted text is URL_MAX_LEN - 1 bytes.
    size_t len = strnlen(text, URL_MAX_LEN);
    if (len >= URL_MAX_LEN) {
        pl_log(LOG2_ERR, "url_parser buf_size=%u need_size=%u\n", (unsigned)URL_MAX_LEN,
               (unsigned)(strlen(text) + 1));
        return -1;
    }
    char work[URL_MAX_LEN];
    memcpy(work, text, len + 1);
    url_clean(work);

    url_parts r;
    if (parse_text(work, &r) != 0) return -1;

    field_writer w{u->buf, (size_t)u->buf_size};
    char *scheme = w.put(r.scheme);
    char *user = w.put(r.user);
    char *passwd = w.put(r.passwd);
    char *host = w.put(r.host);
    char *path = w.put(r.path);
    char *query = w.put(r.query);
    char *fragment = w.put(r.fragment);
    // One test covers all seven puts; the 7 in the logged size stands for their terminators.
    if (w.overflow) {
        pl_log(LOG2_ERR, "url_parser buf_size=%u need_size=%u\n", (unsigned)u->buf_size,
               (unsigned)(r.scheme.n + r.user.n + r.passwd.n + r.host.n + r.path.n + r.query.n + r.fragment.n + 7));
        // Wipes the fields already copied, which may include a password, and makes the pointers
        // from set_all_empty read as "".
        memset(u->buf, 0, u->buf_size);
        return -1;
    }
    u->scheme = scheme;
    u->user = user;
    u->passwd = passwd;
    u->host = host;
    // The cast loses nothing: str_url_parse_host lets through only 1..65535, and 0 stands for no
    // port.
    u->port = (uint16_t)r.port;
    u->path = path;
    u->query = query;
    u->fragment = fragment;
    return 0;
}

// The record's texts live in buf, so buf must outlive u and must not be reused while u is read.
// Both are cleared first, so a failed parse leaves empty texts.
int url_parser(str_url *u, char *buf, uint64_t buf_size, const char *text)
{
    chk_assert_ret(u, -1);
    memset(u, 0, sizeof(*u));
    u->buf = buf;
    u->buf_size = buf_size;
    if (buf && buf_size) memset(buf, 0, buf_size);
    return url_parser_imp(u, text);
}

// ---- writing -----------------------------------------------------------------

char *url_build(const str_url *u, char *out)
{
    // out must hold URL_MAX_LEN bytes. It ends up empty when there is no scheme or the result does
    // not fit.
    pl_assert(out!=NULL);
    out[0] = '\0';
    chk_assert_ret(u && u->scheme, out);
    url_text_out o{out, URL_MAX_LEN};
    o.add(u->scheme);
    o.add("://");
    // For "file" only path and query are written; host, user, port and fragment are left out.
    if (strcmp(u->scheme, "file") == 0) {
        // keep the query: a device's options must survive a rebuild
        o.add(u->path ? u->path : "");
        if (u->query && *u->query) {
            o.add("?");
            o.add(u->query);
        }
    } else {
        if (u->user && *u->user) {
            o.add(u->user);
            if (u->passwd && *u->passwd) {
                o.add(":");
                o.add(u->passwd);
            }
            o.add("@");
        }
        const char *host = u->host ? u->host : "";
        // The parser stored the address without its brackets. They must come back, or a reader
        // would take the first colon of "::1" as the start of a port.
        bool v6 = strchr(host, ':') != nullptr;
        if (v6) o.add("[");
        o.add(host);
        if (v6) o.add("]");
        if (u->port) o.add_port(u->port);
        if (u->path && *u->path) o.add(u->path);
        if (u->query && *u->query) {
            o.add("?");
            o.add(u->query);
        }
        if (u->fragment && *u->fragment) {
            o.add("#");
            o.add(u->fragment);
        }
    }
    // A cut URL could name another resource, so nothing is returned instead of a part.
    if (o.overflow) {
        pl_log(LOG2_ERR, "url_build buf_size=%u: url too long\n", (unsigned)URL_MAX_LEN);
        out[0] = '\0';
    }
    return out;
}

// ---- display form --------------------------------------------------------------

bool url_query_key_is_secret(const char *key, size_t len)
{
    static const char *const secret_keys[] = {"password", "key", "cookie", "proxy_url", "username"};
    // compare the key as the readers see it: trimmed, and ignoring case to be safe
    while (len && is_space(*key)) key++, len--;
    while (len && is_space(key[len - 1])) len--;
    // Lengths must agree before the bytes are compared, so "key" does not match "keyframe". The
    // key is not terminated at len, hence the bounded compare.
    for (const char *k : secret_keys) {
        if (strlen(k) == len && strncasecmp(k, key, len) == 0) return true;
    }
    return false;
}

char *url_safe_hide_fmt(const char *text, char *out)
{
    pl_assert(out!=NULL);
    out[0] = '\0';
    if (!text) return out;
    char buf[URL_MAX_LEN];
    str_url u;
    if (url_parser(&u, buf, sizeof(buf), text) != 0) {
        // A fixed phrase, because text that could not be split into fields cannot be masked field
        // by field.
        str_safecopy(out, URL_MAX_LEN, "url parser error");
        return out;
    }
    // Too long a display text is cut, never refused: nothing secret is left in it.
    url_text_out o{out, URL_MAX_LEN};
    // "name" goes back to its "///" form and "file" gets no prefix, so a plain path is shown as a
    // path.
    if (strcmp(u.scheme, "name") == 0) {
        o.add("///");
    } else if (strcmp(u.scheme, "file") != 0) {
        o.add(u.scheme);
        o.add("://");
    }
    if (*u.user) o.add(*u.passwd ? "user:pwd@" : "user@");
    if (*u.host) o.add("host");
    if (u.port) o.add(":port");
    o.add(u.path);
    if (*u.query) {
        o.add("?");
        std::string_view q(u.query);
        bool first = true;
        while (true) {
            size_t amp = q.find('&');
            std::string_view item = q.substr(0, amp);
            if (!first) o.add("&");
            first = false;
            size_t eq = item.find('=');
            if (eq != std::string_view::npos && url_query_key_is_secret(item.data(), eq))
                o.add(item.substr(0, eq + 1));
            else
                o.add(item);
            // find gave npos, so substr took the whole remainder and this was the last item.
            if (amp == std::string_view::npos) break;
            q.remove_prefix(amp + 1);
        }
    }
    if (*u.fragment) o.add("#hash");
    return out;
}

// ---- scheme helpers ----------------------------------------------------------------

static bool copy_field(char *out, size_t out_size, const char *s)
{
    // Refuses instead of cutting, and leaves out empty. out_size must be at least 1 for that
    // write.
    if (strlen(s) + 1 > out_size) {
        pl_log(LOG2_ERR, "buf_size=%u need_size=%u\n", (unsigned)out_size, (unsigned)(strlen(s) + 1));
        out[0] = '\0';
        return false;
    }
    str_safecopy(out, out_size, s);
    return true;
}

// out must hold 4096 bytes, the size passed on below. A plain path answers "file" and a "///" text
// answers "name".
int url_get_scheme(const char *text, char *out)
{
    chk_assert_ret(out, -1);
    out[0] = '\0';
    char buf[URL_MAX_LEN];
    str_url u;
    if (!text || url_parser(&u, buf, sizeof(buf), text) != 0) return -1;
    return copy_field(out, 4096, u.scheme) ? 0 : -1;
}

int url_get_type(const char *text)
{
    static const struct {
        const char *scheme;
        int type;
    } kinds[] = {
        {"file", URL_TYPE_FILE}, {"http", URL_TYPE_HTTP}, {"https", URL_TYPE_HTTP}, {"qvp", URL_TYPE_QVP},
        {"qvps", URL_TYPE_QVP},  {"ftp", URL_TYPE_FTP},   {"ftps", URL_TYPE_FTP},   {"dev", URL_TYPE_DEV},
        {"net", URL_TYPE_NET},   {"name", URL_TYPE_NAME},
    };
    char buf[URL_MAX_LEN];
    str_url u;
    if (!text || url_parser(&u, buf, sizeof(buf), text) != 0) return URL_TYPE_OTHER;
    for (const auto &k : kinds)
        if (strcasecmp(k.scheme, u.scheme) == 0) return k.type;
    return URL_TYPE_OTHER;
}

// An empty host is a failure, so plain paths answer -1. An IPv6 host comes back without brackets,
// and out must hold 4096 bytes.
int url_get_host(const char *text, char *out)
{
    chk_assert_ret(out, -1);
    out[0] = '\0';
    char buf[URL_MAX_LEN];
    str_url u;
    if (!text || url_parser(&u, buf, sizeof(buf), text) != 0 || !*u.host) return -1;
    return copy_field(out, 4096, u.host) ? 0 : -1;
}

int url_get_path(const char *text, char *out, size_t out_size)
{
    chk_assert_ret(out && out_size, -1);
    out[0] = '\0';
    char buf[URL_MAX_LEN];
    str_url u;
    if (!text || url_parser(&u, buf, sizeof(buf), text) != 0 || !*u.path) return -1;
    return copy_field(out, out_size, u.path) ? 0 : -1;
}

// A port in the record wins over the default of the scheme; 0 means that neither is known.
int url_get_port(const str_url *u)
{
    chk_assert_ret(u && u->scheme, 0);
    if (u->port) return u->port;
    if (strcasecmp(u->scheme, "http") == 0) return 80;
    if (strcasecmp(u->scheme, "https") == 0) return 443;
    return 0;
}

static bool scheme_in(const str_url *u, const char *const *list, size_t n)
{
    if (!u || !u->scheme) return false;
    for (size_t i = 0; i < n; i++)
        if (strcmp(u->scheme, list[i]) == 0) return true;
    return false;
}

bool url_is_net(const str_url *u)
{
    static const char *const net[] = {"tcp", "tcps", "http", "https", "qvp", "qvps"};
    return scheme_in(u, net, sizeof(net) / sizeof(net[0]));
}

// Each scheme listed here is also in the list of url_is_net; a new TLS scheme belongs in both.
bool url_is_ssl(const str_url *u)
{
    static const char *const ssl[] = {"tcps", "https", "qvps"};
    return scheme_in(u, ssl, sizeof(ssl) / sizeof(ssl[0]));
}

// Splits "///cam/a" into name "cam" and rest "/a", or "a" without keep_slash. A text without "///"
// also returns 0, with an empty name and the whole cleaned text in rest. Both outputs must hold
// URL_MAX_LEN bytes.
int url_split_name(const char *text, char *name, char *rest, int keep_slash)
{
    chk_assert_ret(text && name && rest, -1);
    name[0] = rest[0] = '\0';
    if (strnlen(text, URL_MAX_LEN) >= URL_MAX_LEN) {
        pl_log(LOG2_ERR, "url_split_name buf_size=%u: text too long\n", (unsigned)URL_MAX_LEN);
        return -1;
    }
    char work[URL_MAX_LEN];
    str_safecopy(work, sizeof(work), text);
    url_clean2(work);
    if (strncmp(work, "///", 3) != 0) {
        str_safecopy(rest, URL_MAX_LEN, work);
        return 0;
    }
    char *n = work + 3;
    char *slash = strchr(n, '/');
    if (!slash) {
        str_safecopy(name, URL_MAX_LEN, n);
        str_safecopy(rest, URL_MAX_LEN, keep_slash ? "" : "/");
        return 0;
    }
    // rest is copied before the slash is overwritten; the other way round, keep_slash would yield
    // an empty text.
    str_safecopy(rest, URL_MAX_LEN, keep_slash ? slash : slash + 1);
    *slash = '\0';
    str_safecopy(name, URL_MAX_LEN, n);
    return 0;
}
