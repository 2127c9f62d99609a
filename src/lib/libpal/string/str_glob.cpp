// Glob matching with one back-track point: on a mismatch only the last '*'
// takes one more character, which is enough because an earlier star can
// never need to grow once a later one has matched. Linear memory, no
// recursion, so hostile patterns cannot exhaust the stack. Patterns are
// read up to an end pointer so "|"-lists match without copying.
#include <cstring>

#include "pal.h"

namespace {

unsigned char fold(unsigned char c, bool icase)
{
    return icase && c >= 'A' && c <= 'Z' ? (unsigned char)(c - 'A' + 'a') : c;
}

struct pat_reader {
    const char *end;
    unsigned char at(const char *p) const { return p < end ? (unsigned char)*p : 0; }
    // The character at p; p moves on unless it is at the end.
    unsigned char next(const char *&p) const
    {
        unsigned char c = at(p);
        if (p < end) p++;
        return c;
    }
};

bool glob_imp(const char *pat, const char *pend, const char *str, bool icase, bool log)
{
    const pat_reader r{pend};
    const char *back_pat = NULL, *back_str = NULL;
    for (;;) {
        unsigned char c = fold((unsigned char)*str++, icase);
        unsigned char d = r.next(pat);
        switch (d) {
        case '?':
            if (c == '\0') {
                if (log) pl_log(LOG2_DBG, "Wildcard: anything but nul\n");
                return false;
            }
            continue;
        case '*':
            if (r.at(pat) == '\0') return true;
            back_pat = pat;
            back_str = --str;  // the star may match nothing
            continue;
        case '[': {
            if (c == '\0') {
                if (log) pl_log(LOG2_DBG, "Character class: No possible match\n");
                return false;
            }
            const char *cls = pat;
            bool inverted = r.at(cls) == '!';
            if (inverted) cls++;
            bool match = false, malformed = false;
            unsigned char a = r.next(cls);
            do {
                if (a == '\0') {
                    malformed = true;
                    break;
                }
                unsigned char b = a;
                if (r.at(cls) == '-' && r.at(cls + 1) != ']') {
                    b = r.at(cls + 1);
                    if (b == '\0') {
                        malformed = true;
                        break;
                    }
                    cls += 2;
                }
                if (fold(a, icase) <= c && c <= fold(b, icase)) match = true;
            } while ((a = r.next(cls)) != ']');
            if (malformed) break;  // an unclosed class: '[' is an ordinary character
            if (match != inverted) {
                pat = cls;
                continue;
            }
            goto backtrack;  // no literal to compare
        }
        case '\\':
            // A trailing backslash stands for itself.
            d = r.at(pat) ? r.next(pat) : '\\';
            break;
        default:
            break;
        }

        if (c == fold(d, icase)) {
            if (d == '\0') return true;
            continue;
        }
    backtrack:
        if (c == '\0' || !back_pat) {
            if (log)
                pl_log(LOG2_DBG, "d=[%c] c=[%c] back_pat=%d return false\n", d, c, back_pat != NULL);
            return false;
        }
        pat = back_pat;
        str = ++back_str;
    }
}

} // namespace

bool pl_glob_match(const char *pattern, const char *text, int icase, int log)
{
    if (!pattern || !text) return false;
    return glob_imp(pattern, pattern + strlen(pattern), text, icase != 0, log != 0);
}

bool pl_glob_match_list_imp(const char *text, const char *patterns, int icase, int log)
{
    if (!patterns) return true;
    if (!text) return false;
    for (const char *p = patterns;;) {
        const char *e = strchrnul(p, '|');
        if (glob_imp(p, e, text, icase != 0, log != 0)) return true;
        if (!*e) return false;
        p = e + 1;
    }
}

bool pl_glob_match_list(const char *text, const char *patterns)
{
    return pl_glob_match_list_imp(text, patterns, 0, 0);
}

bool pl_glob_match_list_nocase(const char *text, const char *patterns)
{
    return pl_glob_match_list_imp(text, patterns, 1, 0);
}
