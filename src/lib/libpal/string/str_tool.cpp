// Small text searches and edits: prefixes, suffixes, whole words, sets,
// list membership, tokens, and dotted version texts.
#include <cstring>
#include <string>
#include <string_view>

#include "string/pl_str.h"
#include "string/pl_str2.h"

namespace {

// ASCII only: these texts are protocol words and options, not prose, and
// the result must not depend on the process locale.
inline unsigned char lower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? (unsigned char)(c + ('a' - 'A')) : c;
}

inline bool blank(unsigned char c)
{
    return c == ' ' || c == '\t';
}

inline bool word_char(unsigned char c)
{
    // The underscore counts as part of a word, so "foo" is not a whole word in "foo_bar"; bytes of
    // 0x80 and up do not count.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

// n bytes of a and b equal, ignoring ASCII case; any blank is a difference.
bool iequal_n(const char *a, const char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (blank(x) || blank(y) || lower(x) != lower(y)) return false;
    }
    return true;
}

}  // namespace

int str_startswith(const char *s, const char *prefix)
{
    if (s == NULL || prefix == NULL) return 0;
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

// Unlike str_startswith, a prefix that holds a space or tab does not match, because iequal_n
// treats blanks as different.
int str_istartswith(const char *s, const char *prefix)
{
    if (s == NULL || prefix == NULL) return 0;
    size_t n = strlen(prefix);
    // iequal_n does not stop at a terminator, so s must be known to hold n bytes first.
    if (strnlen(s, n) < n) return 0;
    return iequal_n(s, prefix, n);
}

int str_endswith(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL) return 0;
    size_t n = strlen(s), m = strlen(suffix);
    // The length test comes first: with a suffix longer than s, s + n - m would point before the
    // text.
    return m <= n && memcmp(s + n - m, suffix, m) == 0;
}

int str_iendswith(const char *s, const char *suffix)
{
    if (s == NULL || suffix == NULL) return 0;
    size_t n = strlen(s), m = strlen(suffix);
    return m <= n && iequal_n(s + n - m, suffix, m);
}

// Returns the first match ignoring ASCII case. An empty psubstr matches at once and gives pstr
// itself.
const char *str_istr(const char *pstr, const char *psubstr)
{
    pl_assert(pstr!=NULL);
    pl_assert(psubstr!=NULL);
    size_t m = strlen(psubstr);
    for (const char *p = pstr;; p++) {
        size_t i = 0;
        while (i < m && lower((unsigned char)p[i]) == lower((unsigned char)psubstr[i])) i++;
        if (i == m) return p;
        if (p[i] == '\0') return NULL;  // the rest is shorter than psubstr
    }
}

// Finds word where neither neighbour is a word character. In "foobar foo" the hit at 0 fails
// because 'b' follows, and the search goes on to the hit at 7.
const char *str_find_word_imp(const char *s, const char *word, int icase)
{
    if (s == NULL || word == NULL || word[0] == '\0') return NULL;
    size_t m = strlen(word);
    for (const char *p = s; *p;) {
        const char *hit = icase ? str_istr(p, word) : strstr(p, word);
        if (hit == NULL) return NULL;
        // Compared with s, not p: after a rejected hit p stands inside the text, and the byte
        // before it must still be looked at.
        bool left = hit == s || !word_char((unsigned char)hit[-1]);
        bool right = !word_char((unsigned char)hit[m]);
        if (left && right) return hit;
        // One byte on, not m, so that an occurrence overlapping the rejected one is still found.
        p = hit + 1;
    }
    return NULL;
}

const char *str_find_word(const char *s, const char *word)
{
    return str_find_word_imp(s, word, 0);
}

const char *str_ifind_word(const char *s, const char *word)
{
    return str_find_word_imp(s, word, 1);
}

const char *str_find_any(const char *s, const char *set)
{
    if (s == NULL || set == NULL) return NULL;
    // Set order, not text order: callers list the characters by priority.
    for (const char *c = set; *c; c++) {
        const char *p = strchr(s, *c);
        if (p) return p;
    }
    return NULL;
}

// Answers 0 when found and -1 when not, so the result is not a truth value. An empty s matches an
// empty item, as in "a,,b".
int str_in_list(const char *s, const char *list, char sep)
{
    if (s == NULL || list == NULL) return -1;
    std::string_view want(s);
    std::string_view rest(list);
    while (true) {
        size_t e = rest.find(sep);
        if (rest.substr(0, e) == want) return 0;
        if (e == std::string_view::npos) return -1;
        rest.remove_prefix(e + 1);
    }
}

int str_is_all_chr(const char *s, char c)
{
    if (s == NULL || s[0] == '\0') return 0;
    for (const char *p = s; *p; p++) {
        if (*p != c) return 0;
    }
    return 1;
}

// Two colons decide: "::1" passes, "host:80" does not. Nothing else of the address is checked.
int str_is_ipv6(const char *host)
{
    if (host == NULL) return 0;
    const char *first = strchr(host, ':');
    return first != NULL && strchr(first + 1, ':') != NULL;
}

// Copies the text up to the first separator and returns a pointer to that separator or the
// terminator; the caller must step over it before asking for the next token. A token that does not
// fit gives NULL and an empty out.
const char *str_ctok(const char *s, const char *seps, char *out, size_t size)
{
    pl_assert(s!=NULL);
    pl_assert(out!=NULL);
    pl_assert(size>0);
    size_t n = seps ? strcspn(s, seps) : strlen(s);
    if (n >= size) {
        char head[32];
        pl_log(LOG2_ERR, "need_len=%d req_len=%d head=[%s]\n", (int)(n + 1), (int)size,
               str_get_head(s, head, sizeof head));
        pl_dump_stack();
        out[0] = '\0';
        return NULL;
    }
    memcpy(out, s, n);
    out[n] = '\0';
    return s + n;
}

// With to as '\0' the loop still runs on to the original terminator, since p has moved past the
// new zero before the next test.
char *str_replace_chr(char *s, char from, char to)
{
    if (s == NULL) return NULL;
    for (char *p = s; *p; p++) {
        if (*p == from) *p = to;
    }
    return s;
}

char *str_set_tail_chr(char *s, char c)
{
    if (s == NULL) return NULL;
    size_t n = strlen(s);
    if (n > 0) s[n - 1] = c;
    return s;
}

// Packs up to four parts, 16 bits each, first part highest: "1.2.3" gives 0x0001000200030000.
// Missing parts count as 0, and 0 as a result means no usable version.
uint64_t str_ver_to_u64(const char *ver)
{
    if (ver == NULL || ver[0] == '\0') return 0;
    std::string_view rest(ver);
    uint64_t parts[4] = {0, 0, 0, 0};
    for (int i = 0;; i++) {
        if (i == 4) return 0;  // a fifth part
        size_t e = rest.find('.');
        std::string part(rest.substr(0, e));
        int v = str_atoi(part.c_str());
        // Held to 16 bits so that one part never spills into the next.
        parts[i] = v < 0 ? 0 : v > 0xffff ? 0xffff : (uint64_t)v;
        if (e == std::string_view::npos) break;
        rest.remove_prefix(e + 1);
    }
    if (parts[0] == 0) return 0;
    return parts[0] << 48 | parts[1] << 32 | parts[2] << 16 | parts[3];
}

int str_ver_cmp(const char *a, const char *b)
{
    uint64_t x = str_ver_to_u64(a), y = str_ver_to_u64(b);
    return x > y ? 1 : x < y ? -1 : 0;
}
