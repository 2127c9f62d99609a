// Small tables of {id, name} rows: names of log levels, value types, URL
// kinds, stream backends and record fields.
#include <cstdio>
#include <cstring>

#include "basic/pl_basic.h"
#include "comm/pl_comm.h"

namespace {

// The text sits in one buffer per thread, so the next miss on the same thread overwrites it; copy
// it to keep it.
const char *idtab_miss(int id)
{
    static thread_local char buf[32];
    snprintf(buf, sizeof buf, "unkown(%d)", id);
    return buf;
}

// Tries the row whose index equals the id, which answers dense tables without a search. Sparse ids
// fail the id check and fall through to the caller's search.
const pl_idname *idtab_direct(int id, const pl_idname *tab, size_t count)
{
    if (id >= 0 && (size_t)id < count && tab[id].id == id) return &tab[id];
    return NULL;
}

int idtab_cmp(const void *a, const void *b)
{
    int32_t x = ((const pl_idname *)a)->id, y = ((const pl_idname *)b)->id;
    // Comparing instead of subtracting avoids overflow for ids far apart.
    return (x > y) - (x < y);
}

}  // namespace

void pl_idtab_sort(pl_idname *tab, size_t count)
{
    pl_qsort(tab, count, sizeof *tab, idtab_cmp);
}

const char *pl_idtab_name(int id, const pl_idname *tab, size_t count)
{
    if (const pl_idname *r = idtab_direct(id, tab, count)) return r->name;
    for (size_t i = 0; i < count; i++)
        if (tab[i].id == id) return tab[i].name;
    return idtab_miss(id);
}

// Needs rows in ascending id order, as pl_idtab_sort leaves them. With ids 10, 20, 30 and id 30,
// mid 1 holds 20, so lo becomes 2 and row 2 matches.
const char *pl_idtab_name_sorted(int id, const pl_idname *tab, size_t count)
{
    if (const pl_idname *r = idtab_direct(id, tab, count)) return r->name;
    size_t lo = 0, hi = count;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        if (tab[mid].id == id) return tab[mid].name;
        if (tab[mid].id < id) lo = mid + 1;
        else hi = mid;
    }
    return idtab_miss(id);
}

int pl_idtab_set(int id, pl_idname *tab, size_t count, const char *name)
{
    if (id >= 0 && (size_t)id < count && tab[id].id == id) {
        // Only the pointer is stored, so the name must outlive its use in the table.
        tab[id].name = name;
        return 0;
    }
    for (size_t i = 0; i < count; i++) {
        if (tab[i].id == id) {
            tab[i].name = name;
            return 0;
        }
    }
    return -1;
}

int pl_idtab_id(const char *name, const pl_idname *tab, size_t count)
{
    if (!name) return -1;
    // Rows without a name are skipped, and the first exact match wins.
    for (size_t i = 0; i < count; i++)
        if (tab[i].name && strcmp(tab[i].name, name) == 0) return tab[i].id;
    return -1;
}
