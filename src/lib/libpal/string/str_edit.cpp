// In-place edits of NUL-terminated texts. None of them grows a text, so
// none needs the buffer size; each answers the text it was given.
#include <cstring>

#include "pal.h"

namespace {

bool is_space(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Moves the piece [from, from + n) to the start of s and ends it there.
char *keep(char *s, const char *from, size_t n)
{
    if (from != s) memmove(s, from, n);
    s[n] = '\0';
    return s;
}

} // namespace

char *str_trim(char *s)
{
    if (s == NULL) return NULL;
    const char *b = s;
    while (is_space((unsigned char)*b)) b++;
    size_t n = strlen(b);
    while (n > 0 && is_space((unsigned char)b[n - 1])) n--;
    return keep(s, b, n);
}

char *str_trim_if(char *s, int (*test)(int), char c)
{
    if (s == NULL) return NULL;
    // Bytes of 0x80 and above belong to multi-byte characters and are never
    // handed to the classifier.
    auto drop = [&](unsigned char ch) { return ch < 0x80 && ((char)ch == c || (test != NULL && test(ch))); };
    const char *b = s;
    while (*b != '\0' && drop((unsigned char)*b)) b++;
    size_t n = strlen(b);
    while (n > 0 && drop((unsigned char)b[n - 1])) n--;
    return keep(s, b, n);
}

char *str_tolower(char *s)
{
    if (s == NULL) return NULL;
    for (char *p = s; *p != '\0'; p++)
        if (*p >= 'A' && *p <= 'Z') *p = (char)(*p - 'A' + 'a');
    return s;
}

char *str_del_chrs(char *s, const char *set)
{
    if (s == NULL || set == NULL || *set == '\0') return s;
    char *w = s;
    for (const char *r = s; *r != '\0'; r++)
        if (strchr(set, *r) == NULL) *w++ = *r;
    *w = '\0';
    return s;
}

char *str_squeeze_chr(char *s, char c)
{
    if (s == NULL || c == '\0') return s;
    char *w = s;
    for (const char *r = s; *r != '\0'; r++)
        if (*r != c || w == s || w[-1] != c) *w++ = *r;
    *w = '\0';
    return s;
}

char *str_strip_ends(char *s)
{
    if (s == NULL) return NULL;
    size_t n = strlen(s);
    if (n < 3) return keep(s, s, 0);
    return keep(s, s + 1, n - 2);
}

char *str_strip_pair(char *s, char open, char close)
{
    if (s == NULL) return NULL;
    size_t n = strlen(s);
    if (n >= 2 && s[0] == open && s[n - 1] == close) str_strip_ends(s);
    return s;
}

char *str_del_at(char *s, size_t pos, size_t n)
{
    if (s == NULL) return NULL;
    size_t len = strlen(s);
    if (pos >= len) return s;
    if (n > len - pos) n = len - pos;
    memmove(s + pos, s + pos + n, len - pos - n + 1);
    return s;
}

char *str_sep_str(char **cursor, const char *sep)
{
    if (cursor == NULL || *cursor == NULL || sep == NULL || *sep == '\0') return NULL;
    char *tok = *cursor;
    char *hit = strstr(tok, sep);
    if (hit == NULL) {
        *cursor = NULL;
    } else {
        *hit = '\0';
        *cursor = hit + strlen(sep);
    }
    return tok;
}
