// Bounded strings: copy, concatenate and format into buffers that travel
// with their size, in-place edits, strict number parsers, byte sizes with
// unit suffixes, hex conversion and allocation that never returns NULL.
//
// Copy and concatenation answer 0, or ERANGE (34, errno set too) after
// logging the overflow and emptying the destination; the "2" forms cut the
// text at size - 1 without a log. A NULL destination or source and a zero
// size are programming errors and end the process (status 254).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

// max count for the workers: copy up to the source's NUL
#define STR_MAX_ALL ((size_t)-1)

// ---- copy, concatenate, format ----------------------------------------
int str_safecopy(char *dst, size_t size, const char *src);
int str_safecopy2(char *dst, size_t size, const char *src);
size_t str_safecopy_len(char *dst, const char *src, size_t size);
// err 1: overflow is an error (logged, dst emptied, ERANGE); 0: truncate
int str_safecopy_imp(char *dst, size_t size, const char *src, size_t max, int err);

int str_safecat(char *dst, size_t size, const char *src);
int str_safecat2(char *dst, size_t size, const char *src);
int str_safecat_chr(char *dst, size_t size, char c);
int str_safecat_imp(char *dst, size_t size, const char *src, size_t max, int err);

// Answer the length of the complete formatted text (>= size: overflow).
int str_sprintf_s(char *dst, size_t size, const char *fmt, ...) PL_PRINTF(3, 4);
int str_vsprintf_s(char *dst, size_t size, const char *fmt, va_list ap) PL_PRINTF(3, 0);
int str_vsprintf_s_imp(char *dst, size_t size, const char *fmt, va_list ap, int err) PL_PRINTF(3, 0);

// Append formatted text; answer the new length, -1 when dst holds no NUL.
int strcat_printf(char *dst, size_t size, const char *fmt, ...) PL_PRINTF(3, 4);
int strcat_printf2(char *dst, size_t size, const char *fmt, ...) PL_PRINTF(3, 4);
int strcat_vprintf(char *dst, size_t size, const char *fmt, va_list ap, int err) PL_PRINTF(3, 0);

int str_add_chr_not_exist_tail(char *s, size_t size, char c);
char *str_get_head(const char *s, char *out, size_t size);

// ---- in-place edits (each answers s) ------------------------------------
char *str_trim(char *s);
char *str_trim_if(char *s, int (*test)(int), char c);
char *str_tolower(char *s);
char *str_del_chrs(char *s, const char *set);
char *str_squeeze_chr(char *s, char c);
char *str_strip_ends(char *s);
char *str_strip_pair(char *s, char open, char close);
char *str_del_at(char *s, size_t pos, size_t n);
char *str_sep_str(char **cursor, const char *sep);

// ---- numbers ------------------------------------------------------------
// All answer 0 for bad text after a log line; callers that must tell 0
// from an error check the text themselves.
int str_atoi(const char *s);
int64_t str_atoll(const char *s);
uint64_t str_ato64u(const char *s);
uint64_t str_ato64x(const char *s);
uint32_t str_ato32x(const char *s);
uint8_t str_ato8x(const char *s);

enum str_class : int {
    STR_CLASS_ALPHA = 1,
    STR_CLASS_DIGIT = 2,
    STR_CLASS_XDIGIT = 4,
};
int str_all_in_class(const char *s, int classes);

// ---- byte sizes -----------------------------------------------------------
struct str_size_unit {
    const char *suffix;
    uint64_t mul;
};
// Ends with a row whose suffix is "".
extern const str_size_unit str_size_units[];

uint64_t str_atosize_tab(const char *s, const str_size_unit *tab);
uint64_t str_atosize(const char *s);
// Strict form for texts a user typed: true and *out only when the whole
// text is a size (the number read to its end, every suffix known, below
// 2^64).
bool str_size_parse(const char *s, uint64_t *out);
// div 0: scaled with a unit letter ("1.5K"); else rounded v / div
char *str_size_fmt(uint64_t v, uint32_t div, char *buf, size_t size);
// One shared static buffer: use the text before the next call.
char *str_size_fmt_static(uint64_t v, uint32_t div);

// ---- hex ------------------------------------------------------------------
int64_t str_bin_encode_hex(const void *bin, size_t len, char *out, size_t out_size);
int64_t str_hex_decode_bin(const char *hex, int nul, void *out, size_t out_size);
int str_bin_to_hex(const void *bin, size_t len, char *out, size_t out_size);
uint8_t str_hex_digit_val(char c);

// ---- allocation (failure ends the process) -------------------------------
void *safe_malloc(size_t size);
char *safe_strdup(const char *s);
