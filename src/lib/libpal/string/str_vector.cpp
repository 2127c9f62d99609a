// String vector: a pointer array of texts, either copies it owns or
// borrowed pointers (typically into its own copy of the last text split).
// Its head has the shape of ptr_vector; the array always ends in NULL.
#include <cstring>
#include <strings.h>

#include "basic/pl_basic.h"
#include "string/pl_str.h"
#include "string/pl_str2.h"

namespace {

const uint64_t k_first_cap = 16;

// Makes room for one more item and its NULL terminator.
int grow(str_vector *v)
{
    if (v->items != NULL && v->count < v->cap) return 0;
    uint64_t cap = v->items == NULL ? k_first_cap : v->cap * 2;
    if (cap < v->count + 1) cap = v->count + 1;
    void *p = os_realloc(v->items, (cap + 1) * sizeof(char *));
    if (p == NULL) return -1;
    v->items = (char **)p;
    memset(v->items + v->count, 0, (cap + 1 - v->count) * sizeof(char *));
    v->cap = cap;
    return 0;
}

void drop_items(str_vector *v)
{
    if (v->flags & STR_VEC_COPY) {
        for (uint64_t i = 0; i < v->count; i++) os_free(v->items[i]);
    }
    v->count = 0;
    if (v->items) v->items[0] = NULL;
}

}  // namespace

void str_vector_init(str_vector *v, uint32_t flags)
{
    pl_assert(v!=NULL);
    memset(v, 0, sizeof *v);
    if ((flags & 0xf) == 0) flags |= STR_VEC_BORROW;
    v->flags = flags;
}

str_vector *str_vector_new(uint32_t flags)
{
    str_vector *v = (str_vector *)os_malloc(sizeof *v);
    if (v == NULL) return NULL;
    str_vector_init(v, flags);
    v->heap = 1;
    return v;
}

void str_vector_clear(str_vector *v)
{
    if (v == NULL) return;
    drop_items(v);
    os_free(v->items);
    os_free(v->split_buf);
    v->items = NULL;
    v->cap = 0;
    v->split_buf = NULL;
    v->split_size = 0;
}

void str_vector_free(str_vector *v)
{
    if (v == NULL) return;
    str_vector_clear(v);
    if (v->heap) os_free(v);
}

int str_vector_push_back(str_vector *v, const char *str)
{
    pl_assert(v!=NULL);
    chk_assert_ret(str!=NULL, -1);
    if ((v->flags & STR_VEC_NO_EMPTY) && str[0] == '\0') return 0;
    if (grow(v)) return -1;
    if ((v->flags & STR_VEC_UNIQUE) && str_vector_find(v, str) >= 0) return 0;
    char *item = (char *)str;
    if (v->flags & STR_VEC_COPY) {
        item = os_strdup(str);
        if (item == NULL) return -1;
    }
    v->items[v->count++] = item;
    v->items[v->count] = NULL;
    return 0;
}

int64_t str_vector_find(const str_vector *v, const char *text)
{
    if (v == NULL || text == NULL) return -1;
    bool icase = v->flags & STR_VEC_ICASE;
    for (uint64_t i = 0; i < v->count; i++) {
        if ((icase ? strcasecmp(v->items[i], text) : strcmp(v->items[i], text)) == 0) return (int64_t)i;
    }
    return -1;
}

int str_vector_split_imp(str_vector *v, const char *text, size_t len, const char *sep, int sep_is_text, int max)
{
    pl_assert(v!=NULL);
    chk_assert_ret(text!=NULL, -1);
    chk_assert_ret(sep!=NULL, -1);
    // Earlier borrowed items may point into the buffer reused below.
    drop_items(v);
    if (v->split_buf == NULL || v->split_size < len + 1) {
        char *p = (char *)os_realloc(v->split_buf, len + 1);
        if (p == NULL) return -1;
        v->split_buf = p;
        v->split_size = len + 1;
    }
    memcpy(v->split_buf, text, len);
    v->split_buf[len] = '\0';

    char *cur = v->split_buf;
    while (cur != NULL) {
        if (max > 0 && v->count + 1 >= (uint64_t)max) {  // the last item takes the rest
            if (str_vector_push_back(v, cur)) return -1;
            break;
        }
        char *tok;
        if (sep_is_text) {
            if (sep[0] == '\0') {  // an empty separator never matches: one item
                tok = cur;
                cur = NULL;
            } else {
                tok = str_sep_str(&cur, sep);
            }
        } else {
            tok = cur;
            char *e = strpbrk(cur, sep);
            if (e) {
                *e = '\0';
                cur = e + 1;
            } else {
                cur = NULL;
            }
        }
        if (str_vector_push_back(v, tok)) return -1;
    }
    str_vector_end(v);
    return (int)v->count;
}

int str_vector_split_ex(const char *text, const char *sep, int sep_is_text, int max, str_vector *v)
{
    chk_assert_ret(text!=NULL, -1);
    return str_vector_split_imp(v, text, strlen(text), sep, sep_is_text, max);
}

int str_vector_split(const char *text, const char *seps, str_vector *v)
{
    return str_vector_split_ex(text, seps, 0, 0, v);
}

void str_vector_end(str_vector *v)
{
    if (v == NULL) return;
    // items has room for cap + 1 entries, so only a vector without an
    // array yet needs one
    if (v->items == NULL && grow(v) != 0) return;
    v->items[v->count] = NULL;
}

int str_vector_sort(str_vector *v)
{
    pl_assert(v!=NULL);
    pl_cmp_fn cmp = cmp_array_get_proc(v->flags & 0xf, NULL, 0);
    if (cmp == NULL) return -1;
    if (v->count > 1) pl_qsort(v->items, v->count, sizeof(char *), cmp);
    return 0;
}
