// Variable references in configured names: $NAME, ${NAME} and %NAME%.
//
// Names and literal runs are taken as slices of the input and appended to a
// growable buffer, so no input length can overrun a work area.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "os/pl_os.h"
#include "string/pl_str.h"
#include "string/pl_str2.h"
#include "string/pl_str_buf.h"

namespace {

struct buf_del {
    void operator()(str_buf *b) const { str_buf_free(b); }
};
using buf_ptr = std::unique_ptr<str_buf, buf_del>;

struct text_del {
    void operator()(char *p) const { os_free(p); }
};

// The buffer's text as a new string; an empty result is "" rather than NULL.
char *detach_text(buf_ptr &b)
{
    if (b->len == 0) return os_strdup("");
    return str_buf_detach(b.release());
}

int add(str_buf *b, std::string_view s)
{
    return s.empty() ? 0 : str_buf_add(b, s.data(), s.size());
}

// The characters that end an unbraced name (and are copied after it).
bool ends_name(char c)
{
    return c == '$' || c == '-' || c == '/' || c == ':' || c == '=' || c == '\\';
}

// Shared tail of the _s forms.
int copy_out(char *text, char *out, size_t size)
{
    std::unique_ptr<char, text_del> hold(text);
    if (text == NULL) {
        out[0] = '\0';
        return -1;
    }
    return str_safecopy(out, size, text);
}

}  // namespace

int str_var_get(str_buf *out, const char *text, const char *name, str_var_get_fn get, void *user)
{
    std::unique_ptr<char, text_del> val(get(name, user));
    if (!val) {
        pl_log(LOG2_ERR, "[%s] var=[%s] get_failed", text, name);
        if (add(out, "${") || add(out, name) || add(out, "}")) return -1;
        return 1;
    }
    return add(out, val.get());
}

char *str_expand_vars_imp(const char *text, str_var_get_fn get, void *user)
{
    pl_assert(get!=NULL);
    if (text == NULL) text = "";
    buf_ptr out(str_buf_new());
    if (!out) return NULL;

    enum { NORMAL, DOLLAR, BRACED } state = NORMAL;
    const char *p = text;
    const char *name = NULL;  // start of the name being collected
    bool ok = true;

    auto lookup = [&](const char *end) {
        std::string n(name, end - name);
        if (str_var_get(out.get(), text, n.c_str(), get, user) < 0) ok = false;
    };

    while (*p && ok) {
        char c = *p;
        switch (state) {
        case NORMAL: {
            const char *d = strchr(p, '$');
            size_t run = d ? (size_t)(d - p) : strlen(p);
            if (add(out.get(), std::string_view(p, run))) ok = false;
            p += run;
            if (d) {
                state = DOLLAR;
                name = ++p;
            }
            continue;
        }
        case DOLLAR:
            if (c == '{' && p == name) {
                state = BRACED;
                name = ++p;
                continue;
            }
            if (ends_name(c)) {
                if (p != name) lookup(p);
                if (c == '$') {
                    name = ++p;
                    continue;
                }
                if (str_buf_add_chr(out.get(), c)) ok = false;
                state = NORMAL;
            }
            ++p;
            continue;
        case BRACED:
            if (c == '}') {
                if (p != name) lookup(p);
                state = NORMAL;
            }
            ++p;
            continue;
        }
    }
    if (!ok) return NULL;

    if (state == DOLLAR && p != name) {
        lookup(p);
        if (!ok) return NULL;
    } else if (state == BRACED) {
        pl_log(LOG2_ERR, "[%s] syntax error", text);
        if (add(out.get(), "${") || add(out.get(), std::string_view(name, p - name))) return NULL;
    }
    return detach_text(out);
}

char *str_var_get_env(const char *name, void *)
{
    const char *v = os_getenv(name);
    return v ? os_strdup(v) : NULL;
}

char *str_var_get_glob(const char *, void *)
{
    return os_strdup("?*");
}

char *str_expand_vars(const char *text)
{
    return str_expand_vars_imp(text, str_var_get_env, NULL);
}

int str_expand_vars_s(const char *text, char *out, size_t size)
{
    return copy_out(str_expand_vars(text), out, size);
}

char *str_vars_2_glob(const char *text)
{
    return str_expand_vars_imp(text, str_var_get_glob, NULL);
}

int str_vars_2_glob_s(const char *text, char *out, size_t size)
{
    return copy_out(str_vars_2_glob(text), out, size);
}

char *str_expand_pct_vars_imp(const char *text, str_var_get_fn get, void *user)
{
    pl_assert(get!=NULL);
    if (text == NULL) text = "";
    buf_ptr out(str_buf_new());
    if (!out) return NULL;

    const char *p = text;
    while (*p) {
        const char *open = strchr(p, '%');
        const char *close = open ? strchr(open + 1, '%') : NULL;
        if (!close) {  // no reference left: the rest, a lone '%' included
            if (add(out.get(), p)) return NULL;
            break;
        }
        if (add(out.get(), std::string_view(p, open - p))) return NULL;
        if (close > open + 1) {
            std::string n(open + 1, close - open - 1);
            std::unique_ptr<char, text_del> val(get(n.c_str(), user));
            if (add(out.get(), val ? std::string_view(val.get()) : std::string_view(open, close + 1 - open)))
                return NULL;
        }
        p = close + 1;
    }
    return detach_text(out);
}

char *str_expand_pct_vars(const char *text)
{
    return str_expand_pct_vars_imp(text, str_var_get_env, NULL);
}

int str_expand_pct_vars_s(const char *text, char *out, size_t size)
{
    return copy_out(str_expand_pct_vars(text), out, size);
}
