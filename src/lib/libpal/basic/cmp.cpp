// Comparator tables: by value type of the typed records and by the mode
// of a pointer array. Each comparator gets pointers to two elements; the
// descending form swaps its arguments, which flips the sign.
#include <cstring>

#include "basic/pl_basic.h"

namespace {

// Byte-wise text order; a missing text sorts first.
int text_cmp(const char *a, const char *b)
{
    if (!a || !b) return (a != NULL) - (b != NULL);
    return strcmp(a, b);
}

template <class T>
int cmp_val(const void *a, const void *b)
{
    T x = *static_cast<const T *>(a), y = *static_cast<const T *>(b);
    return x < y ? -1 : x > y;
}

template <class T>
int cmp_pval(const void *a, const void *b)
{
    const T *x = *static_cast<const T *const *>(a), *y = *static_cast<const T *const *>(b);
    return cmp_val<T>(x, y);
}

int cmp_text(const void *a, const void *b)
{
    return text_cmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

int cmp_ptext(const void *a, const void *b)
{
    return text_cmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// Elements point to records whose first field is a text.
const char *rec_text(const void *elem)
{
    auto *rec = *static_cast<const char *const *const *>(elem);
    return rec ? *rec : NULL;
}

int cmp_rec_text(const void *a, const void *b)
{
    return text_cmp(rec_text(a), rec_text(b));
}

template <pl_cmp_fn F>
int cmp_desc(const void *a, const void *b)
{
    return F(b, a);
}

struct cmp_row {
    int32_t type;
    pl_cmp_fn asc;
    pl_cmp_fn desc;
};

#define CMP_ROW(type, fn) {type, fn, cmp_desc<fn>}

const cmp_row cmp_val_tab[] = {
    CMP_ROW(14, cmp_val<uint64_t>),
    CMP_ROW(15, cmp_pval<uint64_t>),
    CMP_ROW(16, cmp_val<int8_t>),
    CMP_ROW(17, cmp_pval<int8_t>),
    CMP_ROW(22, cmp_val<int32_t>),
    CMP_ROW(23, cmp_pval<int32_t>),
    CMP_ROW(24, cmp_val<uintptr_t>),
    CMP_ROW(25, cmp_pval<uintptr_t>),
    CMP_ROW(28, cmp_text),
    CMP_ROW(29, cmp_ptext),
};

// Array modes in the order they are tried.
const cmp_row cmp_mode_tab[] = {
    CMP_ROW(0x1 | 0x2, cmp_ptext),
    CMP_ROW(0x4, cmp_val<uintptr_t>),
    CMP_ROW(0x8, cmp_rec_text),
};

#undef CMP_ROW

} // namespace

pl_cmp_fn cmp_val_get_proc(int val_type, int desc)
{
    for (const cmp_row &r : cmp_val_tab)
        if (r.type == val_type) return desc ? r.desc : r.asc;
    pl_log(LOG2_ERR, "val_type=%d not support\n", val_type);
    pl_dump_stack();
    return NULL;
}

pl_cmp_fn cmp_array_get_proc(uint32_t mode, pl_cmp_fn cmp, int desc)
{
    if (cmp) return cmp;
    for (const cmp_row &r : cmp_mode_tab)
        if (mode & static_cast<uint32_t>(r.type)) return desc ? r.desc : r.asc;
    pl_log(LOG2_ERR, "mode=0x%x not support\n", mode);
    pl_dump_stack();
    return NULL;
}

int cmp_str_pstr(const void *key, const void *elem)
{
    return text_cmp(static_cast<const char *>(key), *static_cast<const char *const *>(elem));
}

int cmp_str_prec(const void *key, const void *elem)
{
    return text_cmp(static_cast<const char *>(key), rec_text(elem));
}
