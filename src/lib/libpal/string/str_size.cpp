// Byte sizes with unit suffixes, both ways.
//
// Parsing matches suffix pieces case-blind in table order, so the order of
// the rows decides the meaning: "kB" must come before "k" or 4kB would read
// as 4k followed by an unknown "B"; "b" before "kB" makes "B" mean 512.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "pal.h"

const str_size_unit str_size_units[] = {
    {"c", 1},
    {"w", 2},
    {"b", 512},
    {"kB", 1000},
    {"kD", 1000},
    {"k", 1024},
    {"KB", 1000},
    {"KD", 1000},
    {"K", 1024},
    {"MB", 1000ULL * 1000},
    {"MD", 1000ULL * 1000},
    {"M", 1ULL << 20},
    {"GB", 1000ULL * 1000 * 1000},
    {"GD", 1000ULL * 1000 * 1000},
    {"G", 1ULL << 30},
    {"TB", 1000ULL * 1000 * 1000 * 1000},
    {"T", 1ULL << 40},
    {"PB", 1000ULL * 1000 * 1000 * 1000 * 1000},
    {"P", 1ULL << 50},
    {"", 0},
};

namespace {

constexpr size_t max_size_text = 256;
constexpr size_t max_suffix = 2;

bool is_letter(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The first row whose suffix begins rest, or NULL.
const str_size_unit *match_unit(const char *rest, const str_size_unit *tab)
{
    for (const str_size_unit *u = tab; u->suffix[0] != '\0'; u++)
        if (strncasecmp(rest, u->suffix, strlen(u->suffix)) == 0) return u;
    return NULL;
}

// A whole decimal number times its suffix pieces, exactly: a double holds
// only 53 bits, so 2^53 + 1 or 2^63 - 1 would come back rounded. A product
// of 2^64 or more is no size.
uint64_t exact_size(const char *num, const char *rest, const str_size_unit *tab, bool *ok)
{
    errno = 0;
    unsigned long long n = strtoull(num, NULL, 10);
    if (errno == ERANGE) return 0;
    uint64_t v = n;
    while (*rest != '\0') {
        const str_size_unit *u = match_unit(rest, tab);
        if (u == NULL || __builtin_mul_overflow(v, u->mul, &v)) return 0;
        rest += strlen(u->suffix);
    }
    *ok = true;
    return v;
}

// The size a text gives, or 0 with *ok false when it is not one. Lenient
// (the library's form): the number part counts up to where strtod stops,
// so "12x3" reads as 12. Strict: the number part must be read whole, and
// nothing is logged (the caller says what was wrong).
uint64_t parse_size(const char *s, const str_size_unit *tab, bool strict, bool *ok)
{
    *ok = false;
    if (s == NULL || tab == NULL) return 0;
    if (strchr(" +-\t\n\v\f\r", s[0]) != NULL && s[0] != '\0') return 0;
    size_t len = strnlen(s, max_size_text + 1);
    if (len > max_size_text) return 0;

    size_t letters = 0;
    while (letters < len && is_letter(s[len - 1 - letters])) letters++;
    if (letters > max_suffix || (letters > 0 && letters == len)) return 0;

    // The number part is read on its own: strtod would otherwise take
    // suffix letters as part of the number (0x1b, 1e...).
    char num[max_size_text + 1];
    memcpy(num, s, len - letters);
    num[len - letters] = '\0';
    char *end = NULL;
    double v = strtod(num, &end);
    if (strict && (end == num || *end != '\0')) return 0;
    if (strict && str_all_in_class(num, STR_CLASS_DIGIT)) return exact_size(num, s + len - letters, tab, ok);

    for (const char *rest = s + len - letters; *rest != '\0';) {
        const str_size_unit *u = match_unit(rest, tab);
        if (u == NULL) return 0;
        v *= (double)u->mul;
        rest += strlen(u->suffix);
    }

    if (std::isnan(v)) return 0;
    // 2^64 and more has no 64-bit value: answer 0 like any other text that
    // is not a size, but say why, since the text itself looked fine.
    if (v >= 0x1p64) {
        if (strict) return 0;
        pl_log(LOG2_ERR, "overflow [%s]", s);
        pl_dump_stack();
        return 0;
    }
    *ok = true;
    return (uint64_t)v;
}

} // namespace

uint64_t str_atosize_tab(const char *s, const str_size_unit *tab)
{
    bool ok;
    return parse_size(s, tab, false, &ok);
}

uint64_t str_atosize(const char *s)
{
    return str_atosize_tab(s, str_size_units);
}

bool str_size_parse(const char *s, uint64_t *out)
{
    bool ok;
    uint64_t v = parse_size(s, str_size_units, true, &ok);
    if (ok && out) *out = v;
    return ok;
}

char *str_size_fmt(uint64_t v, uint32_t div, char *buf, size_t size)
{
    if (v == 0) {
        str_sprintf_s(buf, size, "0");
    } else if (div != 0) {
        // one bit wider so that rounding near 2^64 cannot wrap
        auto q = (uint64_t)(((unsigned __int128)v + div / 2) / div);
        str_sprintf_s(buf, size, "%llu", (unsigned long long)q);
    } else {
        static const char units[] = "KMGTPEZY";
        int unit = -1;
        unsigned r = 0;
        while (v >= 1024 && units[unit + 1] != '\0') {
            r = (unsigned)(((v % 1024) * 10 + 512) / 1024);
            v /= 1024;
            unit++;
        }
        if (unit < 0) {
            str_sprintf_s(buf, size, "%llu", (unsigned long long)v);
        } else {
            if (r == 10) {
                v++;
                r = 0;
            }
            str_sprintf_s(buf, size, "%llu.%u%c", (unsigned long long)v, r, units[unit]);
        }
    }
    return buf;
}

char *str_size_fmt_static(uint64_t v, uint32_t div)
{
    static char buf[21];
    return str_size_fmt(v, div, buf, sizeof buf);
}
