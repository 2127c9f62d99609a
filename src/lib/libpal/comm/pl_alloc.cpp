// The process allocator table and every allocation call built on it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "comm/pl_comm.h"

namespace {

// The system allocator's report of a failed allocation of size bytes.
void malloc_failed(size_t size)
{
    pl_log(LOG2_ERR, "size=%lu malloc failed\n", (unsigned long)size);
    pl_dump_stack();
}

void *sys_malloc(size_t size)
{
    void *p = malloc(size);
    if (!p) malloc_failed(size);
    return p;
}

void *sys_realloc(void *ptr, size_t size)
{
    void *p = realloc(ptr, size);
    // realloc(ptr, 0) may free and answer NULL; that is not a failure.
    if (!p && size) {
        // A failed realloc leaves the old block untouched and still owned by the caller, so
        // callers must keep their old pointer until they have seen a non-NULL result.
        pl_log(LOG2_ERR, "ptr=%p size=%lu realloc failed\n", ptr, (unsigned long)size);
        pl_dump_stack();
    }
    return p;
}

void sys_free(void *ptr)
{
    free(ptr);
}

// Bytes kept in front of an aligned block for the block's own address.
constexpr size_t ALIGN_HEAD = sizeof(void *);

}  // namespace

// Replace the three entries as a set and before blocks are live: a block is released through
// whatever free entry is in place at that moment, not the one that matched its allocation.
os_alloc_ops g_os_alloc_ops = {sys_malloc, sys_realloc, sys_free};

void *os_malloc(size_t size)
{
    return g_os_alloc_ops.malloc(size);
}

void *os_realloc(void *ptr, size_t size)
{
    return g_os_alloc_ops.realloc(ptr, size);
}

void os_free(void *ptr)
{
    if (ptr) g_os_alloc_ops.free(ptr);
}

void *os_zalloc(size_t size)
{
    // With the system's allocator, calloc hands out large blocks as fresh
    // zero pages instead of writing every byte of them.
    if (g_os_alloc_ops.malloc == sys_malloc) {
        // This skips sys_malloc, so a failure has to be reported here.
        void *p = calloc(1, size);
        if (!p) malloc_failed(size);
        return p;
    }
    void *p = os_malloc(size);
    if (p) memset(p, 0, size);
    return p;
}

void *os_calloc(size_t count, size_t size)
{
    size_t total;
    // An unchecked product could wrap to a small block: 2^32 items of 2^32 bytes would come out as
    // 0.
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    return os_zalloc(total);
}

void *os_realloc0(void *ptr, size_t size)
{
    pl_log(LOG2_ERR, "_realloc not support extend mem clear 0");
    return os_realloc(ptr, size);
}

void *os_memdup(const void *src, size_t len)
{
    void *p = os_malloc(len);
    if (p && len) memcpy(p, src, len);
    return p;
}

char *os_strdup(const char *text)
{
    if (!text) return NULL;
    size_t len = strlen(text) + 1;
    // The limit is 33554431 bytes including the terminator; a longer text is only logged and is
    // still copied.
    if (len > 0x1ffffff) {
        pl_log(LOG2_ERR, "len=%d, str is too long, may invalid", (int)len);
        pl_dump_stack();
    }
    return (char *)os_memdup(text, len);
}

int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap)
{
    return vsnprintf(buf, size, fmt, ap);
}

// Formats twice: one pass measures, the second fills a block of exactly len + 1 bytes. Each pass
// consumes its own va_copy, since a va_list can't be walked twice. Returns the length without the
// terminator, or -1 with *out left NULL.
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, os_vasprintf_alloc cb, void *user)
{
    *out = NULL;
    va_list ap2;
    va_copy(ap2, ap);
    int len = vsnprintf(NULL, 0, fmt, ap2);
    va_end(ap2);
    if (len < 0) {
        pl_log(LOG2_ERR, "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        return -1;
    }
    size_t need = (size_t)len + 1;
    char *buf = (char *)(user ? ((os_vasprintf_alloc_user)(void *)cb)(user, need) : cb(need));
    if (!buf) return -1;
    va_copy(ap2, ap);
    int n = vsnprintf(buf, need, fmt, ap2);
    va_end(ap2);
    if (n != len) {
        pl_log(LOG2_ERR, "fmt=[%s] vsnprintf failed\n", fmt);
        pl_dump_stack();
        // Only a block of our own allocator can be given back here.
        if (!user && cb == os_malloc) os_free(buf);
        return -1;
    }
    *out = buf;
    return len;
}

int os_vasprintf(char **out, const char *fmt, va_list ap)
{
    return os_vasprintf_imp(out, fmt, ap, os_malloc, NULL);
}

int os_asprintf(char **out, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = os_vasprintf(out, fmt, ap);
    va_end(ap);
    return n;
}

void *os_malloc_align(size_t size, size_t alignment)
{
    chk_assert_ret(alignment && (alignment & (alignment - 1)) == 0, NULL);
    size_t total;
    // Reserves the worst case: room for the stored address plus up to alignment - 1 bytes of
    // padding.
    if (__builtin_add_overflow(size, alignment + ALIGN_HEAD - 1, &total)) {
        errno = ENOMEM;
        return NULL;
    }
    char *block = (char *)os_malloc(total);
    if (!block) return NULL;
    // With alignment 64 and a block at 0x1010, 0x1010 + 8 + 63 = 0x1057 rounds down to 0x1040, and
    // the block's address goes to 0x1038.
    uintptr_t p = ((uintptr_t)block + ALIGN_HEAD + alignment - 1) & ~(uintptr_t)(alignment - 1);
    memcpy((char *)p - ALIGN_HEAD, &block, sizeof block);
    return (void *)p;
}

void *os_zalloc_align(size_t size, size_t alignment)
{
    void *p = os_malloc_align(size, alignment);
    if (p) memset(p, 0, size);
    return p;
}

// Takes only pointers from the aligned calls above, because it reads the word in front of ptr to
// find the real block.
void os_free_align(void *ptr)
{
    if (!ptr) return;
    void *block;
    memcpy(&block, (char *)ptr - ALIGN_HEAD, sizeof block);
    os_free(block);
}
