// Soft checks, fatal asserts and the stack text.
#include <unistd.h>

#include "pal.h"

// Logs a fixed text and walks no frames.
void pl_dump_stack(void)
{
    pl_log(LOG2_ERR, "[%s]\n", "release no stack info");
}

void pl_chk_failed(const char *expr, const char *file, int line, const char *func)
{
    log2_printf(NULL, LOG2_ERR, "pal", file, line, func, "expr[%s]: chk_assert failed\n", expr);
    pl_dump_stack();
}

// The caller's file and line come in from the macro, so the log names the failed check before the
// process ends.
void pl_assert_failed(const char *expr, const char *file, int line, const char *func)
{
    log2_printf(NULL, LOG2_ERR, "pal", file, line, func, "expr[%s]: assert failed\n", expr);
    pl_assert_abort();
}
