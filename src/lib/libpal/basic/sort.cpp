// In-place quicksort, binary search and integer log2 over arrays of
// fixed-size elements. Elements are swapped byte by byte, so any element
// size works and nothing is allocated.
#include <algorithm>

#include "basic/pl_basic.h"

namespace {

struct qs_ctx {
    size_t size;
    pl_cmp_adapter_fn adapter;
    void *cmp;

    char *at(char *base, size_t i) const { return base + i * size; }
    int compare(const char *a, const char *b) const { return adapter(cmp, a, b); }
};

void swap_bytes(char *a, char *b, size_t n)
{
    if (a == b) return;
    for (size_t i = 0; i < n; i++) {
        char t = a[i];
        a[i] = b[i];
        b[i] = t;
    }
}

// Swaps n elements starting at i with n elements starting at j.
void swap_block(const qs_ctx &c, char *base, size_t i, size_t j, size_t n)
{
    if (n) swap_bytes(c.at(base, i), c.at(base, j), n * c.size);
}

void insertion_sort(const qs_ctx &c, char *base, size_t n)
{
    for (size_t i = 1; i < n; i++)
        for (size_t j = i; j > 0 && c.compare(c.at(base, j - 1), c.at(base, j)) > 0; j--)
            swap_bytes(c.at(base, j - 1), c.at(base, j), c.size);
}

size_t median3(const qs_ctx &c, char *base, size_t a, size_t b, size_t d)
{
    const char *pa = c.at(base, a), *pb = c.at(base, b), *pd = c.at(base, d);
    if (c.compare(pa, pb) < 0) {
        if (c.compare(pb, pd) < 0) return b;
        return c.compare(pa, pd) < 0 ? d : a;
    }
    if (c.compare(pb, pd) > 0) return b;
    return c.compare(pa, pd) > 0 ? d : a;
}

void qsort_imp(const qs_ctx &c, char *base, size_t n)
{
    while (n > 9) {
        size_t last = n - 1;
        size_t m = median3(c, base, 1, n / 2, n - 2);
        swap_bytes(c.at(base, m), c.at(base, last), c.size);
        const char *pivot = c.at(base, last);

        // Three-way partition of [0, last): equal elements gather at both
        // outer ends, smaller ones on the left, greater ones on the right.
        size_t eq_l = 0, lo = 0;
        size_t hi = last, eq_r = last; // exclusive upper bounds
        for (;;) {
            int r;
            while (lo < hi && (r = c.compare(c.at(base, lo), pivot)) <= 0) {
                if (r == 0) swap_bytes(c.at(base, eq_l++), c.at(base, lo), c.size);
                lo++;
            }
            while (lo < hi && (r = c.compare(c.at(base, hi - 1), pivot)) >= 0) {
                if (r == 0) swap_bytes(c.at(base, hi - 1), c.at(base, --eq_r), c.size);
                hi--;
            }
            if (lo >= hi) break;
            swap_bytes(c.at(base, lo), c.at(base, hi - 1), c.size);
            lo++;
            hi--;
        }
        // Now [0,eq_l) equal, [eq_l,lo) smaller, [lo,eq_r) greater,
        // [eq_r,last) equal and the pivot at last: move the equal blocks
        // into the middle.
        size_t n_less = lo - eq_l;
        size_t n_greater = eq_r - lo;
        size_t s = std::min(eq_l, n_less);
        swap_block(c, base, 0, lo - s, s);
        s = std::min(n_greater, n - eq_r);
        swap_block(c, base, lo, n - s, s);

        // Recurse into the shorter side and loop on the longer one, so the
        // stack stays logarithmic whatever the input.
        char *greater = c.at(base, n - n_greater);
        if (n_less <= n_greater) {
            qsort_imp(c, base, n_less);
            base = greater;
            n = n_greater;
        } else {
            qsort_imp(c, greater, n_greater);
            n = n_less;
        }
    }
    insertion_sort(c, base, n);
}

int plain_adapter(void *cmp, const void *a, const void *b)
{
    return (*static_cast<pl_cmp_fn *>(cmp))(a, b);
}

} // namespace

void pl_qsort_r(void *base, size_t count, size_t size, pl_cmp_adapter_fn adapter, void *cmp)
{
    if (!base || count < 2 || size == 0 || !adapter) return;
    qs_ctx c{size, adapter, cmp};
    qsort_imp(c, static_cast<char *>(base), count);
}

void pl_qsort(void *base, size_t count, size_t size, pl_cmp_fn cmp)
{
    if (!cmp) return;
    pl_qsort_r(base, count, size, plain_adapter, &cmp);
}

int64_t pl_bsearch(const void *key, const void *base, size_t count, size_t size,
                   int (*cmp)(const void *key, const void *elem))
{
    if (!base || !cmp) return -1;
    const char *p = static_cast<const char *>(base);
    size_t start = 0, n = count;
    while (n > 0) {
        size_t mid = start + n / 2;
        int r = cmp(key, p + mid * size);
        if (r == 0) return static_cast<int64_t>(mid);
        if (r < 0) {
            n /= 2;
        } else {
            start = mid + 1;
            n -= n / 2 + 1;
        }
    }
    return -1;
}

int pl_ilog2(uint64_t v)
{
    int n = 0;
    while (v > 1) {
        v >>= 1;
        n++;
    }
    return n;
}
