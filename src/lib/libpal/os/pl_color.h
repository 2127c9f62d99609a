// ANSI-coloured console output by colour index. Index 0 means plain text;
// 2 to 9 are the logger's level colours; any other index is white.
#pragma once

#include <cstdio>

#include "comm/pl_comm.h"

// The escape sequence of an index.
const char *os_color_code(int color_index);
// Index 0 writes line as it is; any other index wraps it in the index's
// sequence and the reset "\033[0m". Answers 0.
int os_color_fputs(int color_index, const char *line, FILE *fp);
// Formats into 8192 bytes (longer output is cut), then os_color_fputs.
// Answers 0.
int os_color_fprintf(FILE *fp, int color_index, const char *fmt, ...) PL_PRINTF(3, 4);
