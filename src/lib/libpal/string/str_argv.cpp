// Command lines and quoting: joining arguments into one line, splitting a
// line back into an argument array (the backslash-and-quote rules of
// Windows-style command lines, with ' and " alike), and quoting a value
// when it holds characters that would end it (ini values).
#include <cerrno>
#include <cstring>

#include "pal.h"

namespace {

constexpr size_t max_arg_len = 4095;

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

bool is_quote(char c)
{
    return c == '"' || c == '\'';
}

int sprintf_rc(int n, size_t size)
{
    if (n >= 0 && (size_t)n < size) return 0;
    errno = ERANGE;
    return ERANGE;
}

// Writes the arguments of line into buf (when fill) and their starts into
// argv; counts them and their bytes either way, so the same walk serves
// the counting and the filling pass.
struct argv_writer {
    char **argv;
    char *buf;
    bool fill;
    int n = 0;
    size_t chars = 0;

    void begin()
    {
        if (fill) argv[n] = buf + chars;
    }
    void put(char c)
    {
        if (fill) buf[chars] = c;
        chars++;
    }
    void put_n(char c, size_t k)
    {
        while (k--) put(c);
    }
    void end()
    {
        put('\0');
        n++;
    }
};

// The program name: quotes only switch quoting and vanish; backslashes
// are path separators and stay literal.
const char *split_first(const char *p, argv_writer &w)
{
    bool inq = false;
    w.begin();
    for (; *p; p++) {
        if (is_quote(*p)) {
            inq = !inq;
            continue;
        }
        if (!inq && is_blank(*p)) break;
        w.put(*p);
    }
    w.end();
    return p;
}

const char *split_next(const char *p, argv_writer &w)
{
    bool inq = false;
    w.begin();
    while (*p && (inq || !is_blank(*p))) {
        if (*p == '\\') {
            size_t k = strspn(p, "\\");
            if (!is_quote(p[k])) {
                w.put_n('\\', k);
                p += k;
                continue;
            }
            w.put_n('\\', k / 2);
            p += k;
            if (k & 1) w.put(*p++);  // an escaped quote is literal
            continue;                // else the quote acts normally below
        }
        if (is_quote(*p)) {
            if (inq && p[1] == p[0]) {
                w.put(*p);
                p += 2;
                continue;
            }
            inq = !inq;
            p++;
            continue;
        }
        w.put(*p++);
    }
    w.end();
    return p;
}

} // namespace

int str_quote_if(const char *text, const char *set, char quote, char *out, size_t size)
{
    chk_assert_ret(out && size > 0, -1);
    if (!text || !*text) return sprintf_rc(str_sprintf_s(out, size, "%c%c", quote, quote), size);
    if (set && strpbrk(text, set) && text[0] != quote)
        return sprintf_rc(str_sprintf_s(out, size, "%c%s%c", quote, text, quote), size);
    return str_safecopy(out, size, text);
}

int str_quote_if_need(const char *text, char *out, size_t size)
{
    return str_quote_if(text, " #;", '"', out, size);
}

int str_join_argv(int argc, const char *const *argv, char *out, size_t size)
{
    chk_assert_ret(out && size > 0, -1);
    out[0] = '\0';
    for (int i = 0; i < argc; i++) {
        const char *a = argv && argv[i] ? argv[i] : "";
        size_t len = strlen(a);
        if (len > max_arg_len) {
            // Cutting an argument would change the command; refuse instead.
            pl_log(LOG2_ERR, "buf_size=%u need_size=%u head=[%.31s]\n", (unsigned)(max_arg_len + 1),
                   (unsigned)(len + 1), a);
            pl_dump_stack();
            out[0] = '\0';
            errno = ERANGE;
            return ERANGE;
        }
        bool q = strchr(a, ' ') != NULL;
        int rc = 0;
        if (q) rc = str_safecat(out, size, "\"");
        if (rc == 0) rc = str_safecat(out, size, a);
        if (rc == 0) rc = str_safecat(out, size, q ? "\" " : " ");
        if (rc != 0) return rc;
    }
    return 0;
}

int str_split_argv(const char *line, char **argv, char *buf, int *argc_out, size_t *chars_out)
{
    if (!line) return -1;
    argv_writer w{argv, buf, argv != NULL && buf != NULL};
    const char *p = line;
    while (is_blank(*p)) p++;
    if (*p) p = split_first(p, w);
    for (;;) {
        while (is_blank(*p)) p++;
        if (!*p) break;
        p = split_next(p, w);
    }
    if (w.fill) argv[w.n] = NULL;
    if (argc_out) *argc_out = w.n + 1;
    if (chars_out) *chars_out = w.chars;
    return w.n;
}
