// Console colours: the ANSI sequences behind the colour indexes.
#include <cstdio>

#include "pal.h"

static const char *const os_color_tab[] = {
    "\033[37m",        // 0: never used for output (plain)
    "\033[37m",        // 1
    "\033[07;37m",     // 2 reverse white
    "\033[32m",        // 3 green
    "\033[37m",        // 4
    "\033[36m",        // 5 cyan
    "\033[37m",        // 6
    "\033[01;33m",     // 7 bold yellow
    "\033[01;31m",     // 8 bold red
    "\033[01;07;31m",  // 9 bold reverse red
};
static const int os_color_count = (int)(sizeof os_color_tab / sizeof os_color_tab[0]);
static const char os_color_reset[] = "\033[0m";

const char *os_color_code(int color_index)
{
    if (color_index < 0 || color_index >= os_color_count) return "\033[37m";
    return os_color_tab[color_index];
}

int os_color_fputs(int color_index, const char *line, FILE *fp)
{
    if (color_index == 0)
        fputs(line, fp);
    else
        fprintf(fp, "%s%s%s", os_color_code(color_index), line, os_color_reset);
    return 0;
}

int os_color_fprintf(FILE *fp, int color_index, const char *fmt, ...)
{
    char buf[8192];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) buf[0] = 0;
    return os_color_fputs(color_index, buf, fp);
}
