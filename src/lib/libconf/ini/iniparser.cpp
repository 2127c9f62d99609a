// Ini parser and writer. The parser reads through a fixed line buffer and
// gives up on a line that does not fit, rather than splitting it into two
// lines with different meanings. Messages about a bad line name its number,
// never its text: the text may hold a password or a key.
#include <cctype>
#include <cstdarg>
#include <cstring>
#include <string>
#include <string_view>

#include "conf_int.h"
#include "ini/iniparser.h"
#include "pal.h"

iniparser_decode_fn iniparser_decode_hook;

static int iniparser_default_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vfprintf(stderr, fmt, ap);
    va_end(ap);
    return n;
}

static iniparser_error_fn iniparser_error = iniparser_default_error;

void iniparser_set_error_callback(iniparser_error_fn fn)
{
    iniparser_error = fn ? fn : iniparser_default_error;
}

void iniparser_freedict(ini_dict *d)
{
    dictionary_del(d);
}

// ---- line parser -------------------------------------------------------------
namespace {

enum ini_line_kind { INI_EMPTY, INI_COMMENT, INI_SECTION, INI_VALUE, INI_ERROR };

bool is_blank(char c)
{
    return isspace((unsigned char)c) != 0;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

// Classifies one right-trimmed line; name and value get a section name, or
// a key and its value.
ini_line_kind ini_parse_line(std::string_view line, std::string &name, std::string &value)
{
    std::string_view t = trim(line);
    if (t.empty()) return INI_EMPTY;
    if (t.front() == '#' || t.front() == ';') return INI_COMMENT;
    if (t.front() == '[' && t.back() == ']') {
        name = trim(t.substr(1, t.find(']', 1) - 1));
        return INI_SECTION;
    }
    size_t eq = t.find('=');
    if (eq == std::string_view::npos || eq == 0) return INI_ERROR;
    name = trim(t.substr(0, eq));
    std::string_view rest = t.substr(eq + 1);
    while (!rest.empty() && is_blank(rest.front())) rest.remove_prefix(1);

    if (rest.size() > 1 && is_quote(rest[0]) && rest[1] != rest[0]) {
        // Quoted: everything up to the closing quote, ";" and "#" included.
        size_t close = rest.find(rest[0], 1);
        value = rest.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    } else if (!rest.empty() && rest[0] != ';' && rest[0] != '#') {
        std::string_view v = trim(rest.substr(0, rest.find_first_of(";#")));
        if (v == "\"\"" || v == "''") v = {};
        value = v;
    } else {
        value.clear();
    }
    return INI_VALUE;
}

// Copy of a non-empty text, NULL for an empty one; *fail on no memory.
char *dup_nonempty(const std::string &s, bool *fail)
{
    if (s.empty()) return NULL;
    char *c = os_strdup(s.c_str());
    if (!c) *fail = true;
    return c;
}

// Bytes qvgets put at buf (the line without its terminating NUL), for a
// buffer that was filled with non-zero bytes before the call: a line may
// hold NUL bytes of its own, but the terminator is the last NUL there.
size_t got_len(const char *buf, size_t size)
{
    const void *nul = memrchr(buf, 0, size);
    return nul ? (size_t)((const char *)nul - buf) : size;
}

} // namespace

ini_dict *iniparser_load_all(VFILE *in)
{
    if (!in) return NULL;
    ini_dict *d = dictionary_new(0);
    if (!d) return NULL;

    char line[INI_LINE_SIZE];
    size_t last = 0;  // continuation: where the next part is read to
    int lineno = 0;
    std::string section, pending, name, value;
    bool failed = false;

    // Lengths count every byte read, NUL bytes too: a line of them (a file
    // of zeros, /dev/zero itself) is a line too long, not an endless run
    // of empty ones.
    for (;;) {
        memset(line + last, 0xff, sizeof line - last);
        if (!qvgets(line + last, (int)(sizeof line - last), in)) break;
        lineno++;
        size_t got = last + got_len(line + last, sizeof line - last);
        if (got <= 1) {
            pending += "\n";
            continue;
        }
        if (line[got - 1] != '\n' && !qveof(in)) {
            conf_log(LOG2_ERR, "input line too long in (%d): \n", lineno);
            dictionary_del(d);
            return NULL;
        }
        // What follows a NUL byte inside a line is not part of its text.
        size_t len = strlen(line);
        while (len > 0 && is_blank(line[len - 1])) line[--len] = 0;
        if (len > 0 && line[len - 1] == '\\') {
            conf_log(LOG2_DBG, "null_line_3\n");
            last = len - 1;  // the next part overwrites the backslash
            continue;
        }
        last = 0;

        int rc = 0;
        switch (ini_parse_line(std::string_view(line, len), name, value)) {
        case INI_EMPTY:
            pending += "\n";
            break;
        case INI_COMMENT: {
            // Leading blanks stay: the comment is written back as it was.
            pending.append(line, len);
            pending += "\n";
            break;
        }
        case INI_SECTION: {
            char *c = dup_nonempty(pending, &failed);
            rc = failed ? -1 : dictionary_set(d, name.c_str(), NULL, c);
            os_free(c);
            pending.clear();
            section = name;
            break;
        }
        case INI_VALUE: {
            std::string key = section + "\t" + name;
            char *c = dup_nonempty(pending, &failed);
            rc = failed ? -1 : dictionary_set(d, key.c_str(), value.c_str(), c);
            os_free(c);
            pending.clear();
            break;
        }
        case INI_ERROR:
            conf_log(LOG2_DBG, "syntax error in (%d):\n", lineno);
            break;
        }
        if (rc != 0 || failed) {
            conf_log(LOG2_ERR, "memory allocation failure\n");
            failed = true;
            break;
        }
    }
    // A read error looks like the end of the text to qvgets; a half-read
    // file must not pass for a complete one.
    if (!failed && qverror(in)) {
        conf_log(LOG2_ERR, "read error after line (%d)\n", lineno);
        dictionary_del(d);
        return NULL;
    }
    if (!pending.empty()) d->trailing = os_strdup(pending.c_str());
    return d;
}

// ---- loading -----------------------------------------------------------------------
// The whole file in a buffer of len + 1 bytes; NULL when it cannot be read.
static char *read_whole(const char *path, int64_t *len)
{
    VFILE *f = qvfopen(path, "rb");
    if (!f) return NULL;
    std::string data;
    char chunk[65536];
    size_t got;
    while ((got = qvread(chunk, 1, sizeof chunk, f)) > 0) data.append(chunk, got);
    bool bad = qverror(f) != 0;
    qvclose(f);
    if (bad) return NULL;
    char *buf = (char *)os_malloc(data.size() + 1);
    if (!buf) return NULL;
    memcpy(buf, data.data(), data.size());
    buf[data.size()] = 0;
    *len = (int64_t)data.size();
    return buf;
}

// Encoded files load only through an installed decoder.
static ini_dict *iniparser_load_encoded(const char *path)
{
    if (!iniparser_decode_hook) return NULL;
    int64_t len = 0;
    char *buf = read_whole(path, &len);
    if (!buf) {
        iniparser_error("iniparser: cannot open %s\n", path);
        return NULL;
    }
    ini_dict *d = NULL;
    if (len > 1) {
        int64_t n = iniparser_decode_hook(buf, len);
        if (n >= 0 && n <= len) {
            buf[n] = 0;
            d = iniparser_load_str(buf);
        }
    }
    os_free(buf);
    return d;
}

ini_dict *iniparser_load(const char *path)
{
    if (!path) return NULL;
    if (str_iendswith(path, ".dat")) return iniparser_load_encoded(path);
    VFILE *in = qvfopen(path, "r");
    if (!in) {
        iniparser_error("iniparser: cannot open %s\n", path);
        return NULL;
    }
    ini_dict *d = iniparser_load_all(in);
    qvclose(in);
    return d;
}

ini_dict *iniparser_load_str(const char *text)
{
    if (!text) return NULL;
    VFILE *in = qvopen_str(text);
    if (!in) {
        iniparser_error("iniparser: cannot open [str]\n");
        return NULL;
    }
    ini_dict *d = iniparser_load_all(in);
    qvclose(in);
    return d;
}

// ---- writing ---------------------------------------------------------------------------
// A value is written so that loading it again gives the same text: values
// the parser would cut (at ";" or "#"), trim, empty, or join with the next
// line go between quotes of a kind they do not contain.
static void write_value(FILE *out, const char *v)
{
    if (!v) return;
    size_t len = strlen(v);
    bool plain = len == 0 ||
                 (!strpbrk(v, ";#") && !is_blank(v[0]) && !is_blank(v[len - 1]) && v[len - 1] != '\\' &&
                  !is_quote(v[0]));
    if (!plain) {
        char q = !strchr(v, '"') ? '"' : !strchr(v, '\'') ? '\'' : 0;
        if (q) {
            fprintf(out, "%c%s%c", q, v, q);
            return;
        }
    }
    fputs(v, out);
}

static bool is_section_key(const char *key)
{
    return !strchr(key, '\t');
}

static void write_entry(FILE *out, const ini_dict *d, uint64_t i, const char *name)
{
    if (d->comment[i]) fputs(d->comment[i], out);
    fprintf(out, "%s=", name);
    write_value(out, d->val[i]);
    fputs("\n", out);
}

void iniparser_dump_ini(const ini_dict *d, FILE *out)
{
    if (!d || !out) return;
    bool has_section = false;
    for (uint64_t i = 0; i < d->size && !has_section; i++) has_section = d->key[i] && is_section_key(d->key[i]);

    if (!has_section) {
        for (uint64_t i = 0; i < d->size; i++) {
            if (!d->key[i]) continue;
            fprintf(out, "%s = ", d->key[i]);
            write_value(out, d->val[i]);
            fputs("\n", out);
        }
        return;
    }
    // Keys met before any section come first, where a reload finds them
    // outside every section again.
    for (uint64_t i = 0; i < d->size; i++) {
        if (d->key[i] && d->key[i][0] == '\t') write_entry(out, d, i, d->key[i] + 1);
    }
    bool first = true;
    for (uint64_t s = 0; s < d->size; s++) {
        const char *sec = d->key[s];
        if (!sec || !is_section_key(sec)) continue;
        if (d->comment[s])
            fputs(d->comment[s], out);
        else if (!first)
            fputs("\n", out);
        first = false;
        fprintf(out, "[%s]\n", sec);
        // Keys of a section with an empty name were written at the top.
        size_t slen = strlen(sec);
        if (slen == 0) continue;
        for (uint64_t i = 0; i < d->size; i++) {
            const char *k = d->key[i];
            if (k && strncmp(k, sec, slen) == 0 && k[slen] == '\t') write_entry(out, d, i, k + slen + 1);
        }
    }
    fputs(d->trailing ? d->trailing : "\n", out);
}
