// Growable text (str_buf), the fixed tail buffer that keeps the newest
// lines of a log (str_tail_buf), and the last-of-a-set search.
//
// Neither container locks; each belongs to one thread at a time (the
// logger serialises its own under its mutex).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

// ---- growable text ------------------------------------------------------
// data is NUL-ended and zero-filled beyond the text; cap counts its bytes.
struct str_buf {
    char *data;
    uint64_t len;
    uint64_t cap;
};

// Capacity 4096; NULL when out of memory.
str_buf *str_buf_new(void);
void str_buf_free(str_buf *b);
// Zero-fills the used bytes before freeing (key texts).
void str_buf_free_wipe(str_buf *b);
// Frees the record and hands the data to the caller (NULL, data freed, when
// the buffer is empty).
char *str_buf_detach(str_buf *b);
void str_buf_clear(str_buf *b);
// The text, NULL when empty.
char *str_buf_data(const str_buf *b);
// Appends answer 0, or -1 with the buffer unchanged when memory runs out.
int str_buf_add(str_buf *b, const void *bytes, size_t n);
int str_buf_add_str(str_buf *b, const char *s);
int str_buf_add_chr(str_buf *b, char c);
int str_buf_add_chr_not_exist_tail(str_buf *b, char c);
// Answer the formatted length; negative (nothing appended) when formatting
// or the append failed.
int str_buf_printf(str_buf *b, const char *fmt, ...) PL_PRINTF(2, 3);
int str_buf_vprintf(str_buf *b, const char *fmt, va_list ap) PL_PRINTF(2, 0);

// ---- tail buffer (caller storage, nothing to free) -----------------------
struct str_tail_buf {
    char *buf;      // always NUL-ended
    uint64_t size;  // bytes of buf
    uint64_t len;   // text length
};

// Empties buf; size must be at least 1.
void str_tail_buf_init(str_tail_buf *t, char *buf, size_t size);
// Appends text, first dropping just enough whole leading lines to make room.
// Answers 0, or -1 when no run of whole lines frees enough room (then the
// buffer stays as it was).
int str_tail_buf_add(str_tail_buf *t, const char *text);

// ---- search ---------------------------------------------------------------
// The last character of s that belongs to chars, NULL when none.
const char *str_rfind_any(const char *s, const char *chars);
