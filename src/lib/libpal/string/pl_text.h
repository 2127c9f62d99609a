// Text tools with more structure than a bounded buffer: the string-keyed
// array map, double-NUL string lists, path handling, command-line
// splitting and joining, glob matching, UTF-16 to UTF-8 conversion,
// quoting, and the texts for rates, durations and wall-clock time.
//
// Nothing here locks; each object belongs to one thread at a time.
// Calls that write into a caller's buffer (out, size) overflow the bounded
// way: the overflow is logged, out is left empty and the call answers
// ERANGE (or NULL where it answers a text). Path and time calls use stack
// buffers of PL_PATH_MAX bytes and allocate nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "comm/pl_comm.h"

#define PL_PATH_MAX 4096

// ---- string-keyed array map ------------------------------------------------
enum str_map_flag : uint32_t {
    STR_MAP_KEY_COPY = 0x1,    // the item holds a copy of the key text
    STR_MAP_KEY_PTR = 0x8,     // the item holds the caller's key pointer (set when the low 4 bits are 0)
    STR_MAP_SORTED = 0x80,     // items are in ascending key order; find uses binary search
    STR_MAP_VAL_TEXT = 0x100,  // the item holds a copy of the value text
    STR_MAP_VAL_FREE = 0x200,  // a pointer value is os_free'd with its item
};

// One heap item per entry. Item layouts (the value pointer is unaligned):
//   KEY_COPY|VAL_TEXT  key\0value\0          KEY_COPY  key\0 value-pointer
//   KEY_PTR|VAL_TEXT   key-pointer value\0   KEY_PTR   key-pointer value-pointer
// The record lives in caller storage: zero it, optionally preset cap (the
// first slot count; 16 when 0), then str_map_init.
struct str_map {
    void **items;
    uint64_t count;
    uint64_t cap;
    uint32_t flags;
};

void str_map_init(str_map *m, uint32_t flags);
// Frees every item and the slot array; the record can be initialised again.
void str_map_exit(str_map *m);
// Frees every item and keeps the slot array.
void str_map_clear(str_map *m);
// Adds without a duplicate check (a sorted map keeps its order: the item
// goes behind its equal keys). Answers 0, -1 when memory runs out.
// value is a text under STR_MAP_VAL_TEXT (NULL counts as ""), else a pointer.
int str_map_add(str_map *m, const char *key, const void *value);
// Replaces the value of an item with that key (the first one of an
// unsorted map), or adds one.
// Answers 0 or -1 (map unchanged when memory runs out).
int str_map_set(str_map *m, const char *key, const void *value);
// The value (a pointer to the item's copy under STR_MAP_VAL_TEXT), NULL
// when the key is absent.
void *str_map_get(const str_map *m, const char *key);
int64_t str_map_find(const str_map *m, const char *key);
const char *str_map_get_key(const str_map *m, uint64_t index);
void *str_map_get_val(const str_map *m, uint64_t index);
// Sorts by key ascending and marks the map sorted.
void str_map_sort(str_map *m);
// Sorts with cmp (it gets pointers to two slots, each holding an item
// pointer) or, when cmp is NULL, by key (descending when desc is set).
// Only the ascending key order marks the map sorted; any other order
// clears the mark, and find falls back to a scan.
void str_map_qsort(str_map *m, int (*cmp)(const void *a, const void *b), int desc);
// Frees one item (and its value under STR_MAP_VAL_FREE); does not touch
// the slot array.
void str_map_free_item(const str_map *m, void *item);

// ---- double-NUL lists ---------------------------------------------------------
// Fills array with up to max strings of the list and answers their count;
// total (may be NULL) gets the list's size including the final NUL.
// More strings than max: logged, -1. NULL list or array: fatal assert.
int str_split_zz(const char *list, const char **array, int max, size_t *total);
// Index of the first NUL that is followed by a second NUL, both within len
// bytes (0 means 65536); -1 when there is none.
int64_t str_zz_end(const char *list, size_t len);

// Read slot of the in-memory text backend: copies min(size, end - pos)
// bytes at base + pos, advances pos and answers the count.
struct str_mem_rec {
    const char *base;
    uint64_t pos;
    uint64_t end;
};
int64_t str_mem_read(str_mem_rec *m, void *buf, size_t size);

// ---- paths ---------------------------------------------------------------------
// '/' or '\' first, a letter and ':', "://" anywhere, or ":\\" anywhere.
// A NULL path fails the soft check and answers false.
bool path_is_absolute(const char *path);
// In place: trim, '\' to '/', all-slash path to "/", leading "file://"
// dropped, runs of '/' collapsed. Answers path.
char *path_normalize(char *path);
// In place: the other slash kind becomes slash, runs of slash collapse.
char *path_fix_slash(char *path, char slash);
char *path_fix_slash_unix(char *path);
// In place like path_normalize without the file:// and all-slash rules;
// then "/D:..." becomes "/D_..." and "D:..." becomes "/D_..." (needs one
// byte of room, hence the size). Answers 0 or ERANGE (path emptied).
int path_normalize_drive(char *path, size_t size);
// Behind the last '/' or '\' (the whole text when there is none).
const char *path_basename(const char *path);
inline char *path_basename(char *path)
{
    return const_cast<char *>(path_basename(static_cast<const char *>(path)));
}
// In place: cut behind the last '/' or '\' (the slash stays); no slash
// gives "". Answers path.
char *path_dirname(char *path);
// In place: cut the last '.' of the last component and what follows.
char *path_strip_ext(char *path);
// Directory parts equal after path_dirname and path_normalize.
bool path_is_same_dir(const char *a, const char *b);
bool path_has_tail_slash(const char *path);
// Appends '/' unless path ends with a slash, then name without one leading
// slash. Answers 0 or ERANGE.
int path_append(char *path, size_t size, const char *name);
// out := dir, then path_append(name); an empty or NULL dir gives "/name".
// out must not overlap dir or name. Answers 0 or ERANGE.
int path_join(char *out, size_t size, const char *dir, const char *name);
int path_join_imp(char *out, size_t size, const char *dir, const char *name);
// A leading '~' becomes the home directory ($HOME, else the account's,
// else ""); any other text is copied. Answers 0 or ERANGE.
int path_expand_home(const char *text, char *out, size_t size);
// Absolute, dot-free form of name: absolute names as they are, "~" names
// through the home directory, others joined to base (NULL: the current
// directory); drive != 0 applies path_normalize_drive. Answers 0, ERANGE,
// or -1 (no current directory, NULL name).
int path_get_abs_imp(int drive, const char *name, const char *base, char *out, size_t size);
int path_get_abs(const char *name, const char *base, char *out, size_t size);
// Copy of path with "." and ".." resolved; ".." above the top of an
// absolute path is dropped, above a relative one kept as "../"; an empty
// result is "./". out must not overlap path. Answers 0 or ERANGE.
int path_collapse_dots(char *out, size_t size, const char *path);

// ---- quoting, command lines --------------------------------------------------
// Empty or NULL text: two quote characters; a text that holds a character
// of set and does not begin with quote: quote text quote; else a copy.
// Answers 0 or ERANGE.
int str_quote_if(const char *text, const char *set, char quote, char *out, size_t size);
// Ini values: set " #;" and '"'.
int str_quote_if_need(const char *text, char *out, size_t size);
// Each argument (quoted when it holds a blank) followed by one blank.
// out is emptied first. An argument above 4095 characters is an overflow.
// Answers 0 or ERANGE.
int str_join_argv(int argc, const char *const *argv, char *out, size_t size);
// Two passes: with argv and buf NULL only counts; then, given an argv of
// *argc_out entries and a buf of *chars_out bytes, fills them. argc_out
// counts the entries including the closing NULL, chars_out the bytes of
// the arguments with their NULs. Leading blanks are skipped; the first
// argument toggles quoting on '"' and '\'' and drops them; later ones
// follow the backslash rules (2n backslashes + quote: n backslashes and a
// quote toggle, 2n+1: n and a literal quote; inside quotes the same quote
// character twice is one literal quote). Answers the argument count
// (without the NULL), -1 for a NULL line.
int str_split_argv(const char *line, char **argv, char *buf, int *argc_out, size_t *chars_out);

// ---- glob ---------------------------------------------------------------------------
// '*', '?', classes [abc] [a-z] [!x] (']' may come first), '\' escapes.
// log: a failure logs its reason at dbg level.
bool pl_glob_match(const char *pattern, const char *text, int icase, int log);
// True when any "|"-separated pattern matches; a NULL list matches everything.
bool pl_glob_match_list_imp(const char *text, const char *patterns, int icase, int log);
bool pl_glob_match_list(const char *text, const char *patterns);
bool pl_glob_match_list_nocase(const char *text, const char *patterns);

// ---- UTF-16 ---------------------------------------------------------------------------
// Units before the first NUL unit (input read as little-endian byte pairs).
size_t str_utf16_len(const void *utf16le);
// Bytes of UTF-8 for code point cp written at out (1 to 4), 0 when cp is
// no scalar value or room is too small.
size_t str_utf8_put_chr(uint32_t cp, char *out, size_t room);
// in_bytes covers the text with its NUL unit, so out ends with a NUL.
// Surrogate pairs become one 4-byte character. Answers out, or NULL with
// errno EILSEQ (lone or reversed surrogate), EINVAL (input cut inside a
// character) or E2BIG (out too small); out is then empty.
char *str_utf16le_to_utf8(const void *in, size_t in_bytes, char *out, size_t size);
// Text of codeset from into codeset to: UTF-16LE to UTF-8 natively, other
// pairs through the system converter (iconv). Answers out (NUL-ended), or
// NULL with errno set (EINVAL also for an unknown codeset) and out empty.
char *str_conv_codeset(const char *to, const char *from, const void *in, size_t in_bytes, char *out, size_t size);
// NUL-ended UTF-16LE text into out; out is emptied first. Answers out, or
// NULL (errno set, out empty) on failure.
char *str_utf16_to_utf8(const void *utf16le, char *out, size_t size);

// ---- rates, durations ---------------------------------------------------------------
// "%0.3fGB/S", "%0.2fMB/S", "%0.1fKB/S" or "%0.0fB/S". Answers out.
char *str_rate_fmt(char *out, size_t size, double bytes_per_sec);
// "1 day 2 hours 3 minutes" or "[days ][hours ]%0.3f second(s)"; a
// negative value gives "". Answers out.
char *str_duration_fmt(char *out, size_t size, double seconds);

// ---- wall-clock text ----------------------------------------------------------------
enum os_time_type : int {
    OS_TIME_DATE = 0,          // "%04d-%02d-%02d %02d:%02d:%02d"
    OS_TIME_DATE_MS = 1,       // ... ".%03d"
    OS_TIME_DATE_US = 2,       // ... ".%06d"
    OS_TIME_DATE_NS = 3,       // ... ".%09d"
    OS_TIME_TOD = 4,           // "%02d:%02d:%02d"
    OS_TIME_TOD_MS = 5,        // ... ".%03d"
    OS_TIME_COMPACT = 6,       // "%04d%02d%02d%02d%02d%02d"
    OS_TIME_COMPACT_MS = 7,    // ... "%03d"
    OS_TIME_COMPACT_US = 8,    // ... "%06d"
};
// Local time of sec in the given format. An unknown code logs
// "invalid type=%d" and leaves out empty. Answers out.
char *os_get_time_type(int64_t sec, int64_t nsec, int type, char *out, size_t size);
char *os_get_time_type2(const struct tm *tm, int64_t nsec, int type, char *out, size_t size);
char *os_get_time_type_now(int type, char *out, size_t size);
