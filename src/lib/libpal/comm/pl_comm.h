// Common ground of the platform layer: allocation through the process
// allocator table, error parcels with the status-code table, errno maps,
// and the two check conventions (soft check, fatal assert).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "log2.h"

#define PL_PRINTF(f, a) __attribute__((format(printf, f, a)))

// Log through the process-wide logger with the platform's tag.
#define pl_log(level, ...) log2_printf(NULL, (level), "pal", __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- allocation -------------------------------------------------------
struct os_alloc_ops {
    void *(*malloc)(size_t size);
    void *(*realloc)(void *ptr, size_t size);
    void (*free)(void *ptr);
};
extern os_alloc_ops g_os_alloc_ops;

void *os_malloc(size_t size);
void *os_realloc(void *ptr, size_t size);
void os_free(void *ptr);
void *os_zalloc(size_t size);
void *os_calloc(size_t count, size_t size);
void *os_realloc0(void *ptr, size_t size);
void *os_memdup(const void *src, size_t len);
char *os_strdup(const char *text);
int os_vsnprintf(char *buf, size_t size, const char *fmt, va_list ap) PL_PRINTF(3, 0);
typedef void *(*os_vasprintf_alloc)(size_t size);
typedef void *(*os_vasprintf_alloc_user)(void *user, size_t size);
// cb is called as cb(len + 1) when user is NULL, else as cb(user, len + 1)
// (then it must be an os_vasprintf_alloc_user cast to os_vasprintf_alloc).
int os_vasprintf_imp(char **out, const char *fmt, va_list ap, os_vasprintf_alloc cb, void *user) PL_PRINTF(2, 0);
int os_vasprintf(char **out, const char *fmt, va_list ap) PL_PRINTF(2, 0);
int os_asprintf(char **out, const char *fmt, ...) PL_PRINTF(2, 3);
void *os_malloc_align(size_t size, size_t alignment);
void *os_zalloc_align(size_t size, size_t alignment);
void os_free_align(void *ptr);

// ---- error parcels and status codes -----------------------------------
#define PL_ERR_MSG_SIZE 4096
struct pl_err {
    const char *file;
    const char *func;
    int32_t line;
    int32_t code;
    char msg[PL_ERR_MSG_SIZE];
};

void pl_err_set(pl_err *err, const char *file, int line, const char *func, int code, const char *fmt, ...)
    PL_PRINTF(6, 7);
#define PL_ERR_SET(err, code, ...) pl_err_set((err), __FILE__, __LINE__, __func__, (code), __VA_ARGS__)
const char *pl_err_msg(const pl_err *err);
void pl_err_copy(pl_err *dst, const pl_err *src);

const char *verr2str(int code);
int verr_2_posix(int code);
int os_verr_get(int eno);
void os_errno_set_verr(int code);
void os_last_error_set_verr(int code);
const char *os_errno_str(void);
const char *os_last_error_str(void);
void os_last_error_clear(void);
char *os_errno_str_r(int eno, char *buf, size_t size);

// ---- checks -------------------------------------------------------------
// Soft check: logs "expr[%s]: chk_assert failed\n", dumps the stack text
// and makes the calling function return ret.
void pl_chk_failed(const char *expr, const char *file, int line, const char *func);
#define chk_assert_ret(cond, ret)                                         \
    do {                                                                  \
        if (!(cond)) {                                                    \
            pl_chk_failed(#cond, __FILE__, __LINE__, __func__);           \
            return ret;                                                   \
        }                                                                 \
    } while (0)
#define chk_assert_void(cond)                                             \
    do {                                                                  \
        if (!(cond)) {                                                    \
            pl_chk_failed(#cond, __FILE__, __LINE__, __func__);           \
            return;                                                       \
        }                                                                 \
    } while (0)

// Fatal assert: logs "expr[%s]: assert failed\n" and ends the process
// through the crash path (status 254).
[[noreturn]] void pl_assert_failed(const char *expr, const char *file, int line, const char *func);
#define pl_assert(cond)                                                   \
    do {                                                                  \
        if (!(cond)) pl_assert_failed(#cond, __FILE__, __LINE__, __func__); \
    } while (0)

// Logs "[%s]\n" at err level with the stack text.
void pl_dump_stack(void);
// Ends the process the way a crash signal does (exit status 254).
[[noreturn]] void pl_assert_abort(void);
// The crash end shared by the fatal assert and the crash-signal handler:
// writes its fixed lines to standard error with write(2) only and leaves
// with _exit(254). Safe to call from a signal handler.
[[noreturn]] void sig_panic_handler(int signo);

// ---- id-name tables -------------------------------------------------------
// A table is direct when row i holds id i; lookups try that row first.
struct pl_idname {
    int32_t id;
    const char *name;
};
void pl_idtab_sort(pl_idname *tab, size_t count);
// Unknown ids give "unkown(<id>)" in a per-thread buffer that the next miss
// on the same thread overwrites.
const char *pl_idtab_name(int id, const pl_idname *tab, size_t count);
const char *pl_idtab_name_sorted(int id, const pl_idname *tab, size_t count);
int pl_idtab_set(int id, pl_idname *tab, size_t count, const char *name);
int pl_idtab_id(const char *name, const pl_idname *tab, size_t count);
