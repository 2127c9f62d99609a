// More string tools: variable expansion for configured names, printable
// escaping of double-NUL lists, the string vector with splitting, prefix,
// suffix, word and set searches, tokens, dotted version texts, a reader of
// C-like number literals into typed numbers, and byte-pattern searches with
// hex patterns and wildcards. No shared state; every call is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

struct str_buf;
struct value2;

// ---- variable expansion ---------------------------------------------------
// A lookup answers a new text (os_malloc) for the name, or NULL when the
// name is unknown.
typedef char *(*str_var_get_fn)(const char *name, void *user);

// $NAME and ${NAME} through the lookup. The answer is a new text (never
// NULL unless memory runs out; a NULL text counts as ""); an unknown name
// stays as "${NAME}".
// Any input length is handled: nothing is collected in fixed buffers.
char *str_expand_vars_imp(const char *text, str_var_get_fn get, void *user);
// Looks one name up and appends its value (or "${NAME}") to out; text is
// only used in the failure log. Answers 0, 1 when the name is unknown
// (logged; the reference was kept), or -1 when the append failed.
int str_var_get(str_buf *out, const char *text, const char *name, str_var_get_fn get, void *user);
char *str_var_get_env(const char *name, void *user);   // copy of the value, NULL when unset
char *str_var_get_glob(const char *name, void *user);  // always "?*"
char *str_expand_vars(const char *text);
int str_expand_vars_s(const char *text, char *out, size_t size);
char *str_vars_2_glob(const char *text);
int str_vars_2_glob_s(const char *text, char *out, size_t size);
// %NAME% through the lookup; "%%" vanishes, an unknown name and a lone
// '%' stay as they are.
char *str_expand_pct_vars_imp(const char *text, str_var_get_fn get, void *user);
char *str_expand_pct_vars(const char *text);
int str_expand_pct_vars_s(const char *text, char *out, size_t size);
// The _s forms answer 0, ERANGE (out emptied, logged) or -1 (no memory).

// ---- double-NUL lists -------------------------------------------------------
// Printable form of a double-NUL list read within len bytes (0 = 65536):
// NUL as "\0", \b \t \n \f \r, other control bytes as '\' and the byte,
// '\' doubled. An empty list, and (logged) one without its double NUL
// within len, give "\0\0". Answers 0, -1 for a missing end, or ERANGE
// when out is too small (out then empty).
int str_escape_tab_zz_buf(const char *list, size_t len, char *out, size_t size);
// Escapes exactly len bytes into out (which it first empties).
int str_escape_tab_zz_imp(const char *bytes, size_t len, char *out, size_t size);
// Index of text among the list's strings, -1 if absent.
int64_t str_zz_index(const char *list, const char *text);

// ---- string vector ------------------------------------------------------------
enum str_vector_flag : uint32_t {
    STR_VEC_COPY = 0x1,      // items are copies owned by the vector
    STR_VEC_BORROW = 0x4,    // items are borrowed (set when the low 4 bits are 0)
    STR_VEC_ICASE = 0x10,    // find ignores ASCII case
    STR_VEC_NO_EMPTY = 0x20, // empty texts are not added
    STR_VEC_UNIQUE = 0x40,   // a text already present is not added again
};

struct str_vector {
    char **items;        // always NULL-terminated (room for cap + 1 entries)
    uint64_t count;
    uint64_t cap;        // 16 first, then doubled
    uint32_t flags;
    uint8_t heap;        // the record came from str_vector_new
    char *split_buf;     // own copy of the last text split (items point into it)
    uint64_t split_size;
};

void str_vector_init(str_vector *v, uint32_t flags);
str_vector *str_vector_new(uint32_t flags);
void str_vector_clear(str_vector *v);
void str_vector_free(str_vector *v);
// 0 (also when the flags skip the text) or -1 (NULL text, no memory).
int str_vector_push_back(str_vector *v, const char *str);
int64_t str_vector_find(const str_vector *v, const char *text);
// The split forms drop the vector's earlier items (they may point into
// the split buffer that is about to be reused) and answer the new item
// count, or -1. max 0: no limit; otherwise the max-th item takes the rest.
// With sep_is_text the separator is one text, else a set of characters.
int str_vector_split(const char *text, const char *seps, str_vector *v);
int str_vector_split_ex(const char *text, const char *sep, int sep_is_text, int max, str_vector *v);
int str_vector_split_imp(str_vector *v, const char *text, size_t len, const char *sep, int sep_is_text, int max);
void str_vector_end(str_vector *v);
// Sorts with the array-mode comparator of the vector's flags: copied items
// by text, borrowed items by address. -1 when the flags name none.
int str_vector_sort(str_vector *v);

// ---- string tools ------------------------------------------------------------
int str_startswith(const char *s, const char *prefix);
// ASCII case ignored; a blank in the compared part counts as a difference.
int str_istartswith(const char *s, const char *prefix);
int str_endswith(const char *s, const char *suffix);
int str_iendswith(const char *s, const char *suffix);
// First occurrence of word whose neighbours are not letters, digits or '_'.
const char *str_find_word_imp(const char *s, const char *word, int icase);
const char *str_find_word(const char *s, const char *word);
const char *str_ifind_word(const char *s, const char *word);
const char *str_istr(const char *pstr, const char *psubstr);
// The first character of set, in set order, that occurs in s.
const char *str_find_any(const char *s, const char *set);
// 0 when s equals one item of list (items separated by sep), else -1.
int str_in_list(const char *s, const char *list, char sep);
int str_is_all_chr(const char *s, char c);
int str_is_ipv6(const char *host);
// Copies the token before the next separator into out; answers the
// separator's position or the final NUL, NULL when the token does not fit.
const char *str_ctok(const char *s, const char *seps, char *out, size_t size);
char *str_replace_chr(char *s, char from, char to);
char *str_set_tail_chr(char *s, char c);
// a.b.c.d as a<<48 | b<<32 | c<<16 | d; 0 for a first part of 0, more
// than four parts or an empty text. Parts are held to 0..65535.
uint64_t str_ver_to_u64(const char *ver);
int str_ver_cmp(const char *a, const char *b);  // 1 a newer, 0 equal, -1 older

// ---- number literals and hex -----------------------------------------------------
// C-like literal (0x, 0b, 0 prefixes; U, L, LL suffixes; decimal and hex
// floating point) into a typed number. base 0: from the prefix. log: log
// the reason of a failure. Answers 0, or -1 with out = {14, 0}.
// A negative literal without 'U' gets a signed type that holds it, or
// fails as an overflow; it never wraps to a positive value.
int str_parse_all_number_imp(value2 *out, const char *text, int base, int log);
uint64_t str_num_to_u64(const char *text);
// Accumulates one hex or binary digit of bits width into mant x 2^exp2;
// digits beyond 64 bits cost precision, never range.
void str_num_add_digit(uint64_t *mant, int64_t *exp2, unsigned digit, unsigned bits, int frac);
// Decoded bytes in new memory (os_free), NULL for a bad text.
uint8_t *str_hex_decode_new(const char *hex, size_t *len);
// Pattern of hex pairs and '?' (one byte of any value) into bytes and a
// mask text ('_' exact, '?' any, NUL-ended). Answers the byte count or -1.
int64_t str_hex_mask_parse(const char *pattern, uint8_t *bytes, char *mask, size_t size);
int64_t str_hex_mask_parse_new(const char *pattern, uint8_t **bytes, char **mask);

// ---- byte-pattern search --------------------------------------------------------
const void *mem_find_hex(const void *data, size_t len, const char *pattern);
const void *mem_find_bytes(const void *data, size_t len, const void *pat, size_t plen);
const void *mem_find_masked(const void *data, size_t len, const uint8_t *bytes, const char *mask, size_t plen);
