// The ini driver's dictionary: four parallel arrays indexed by slot (value,
// key, comment, hash) kept in insertion order, so that a file written back
// lists its sections and keys, and the comments before them, as they came.
//
// A section is an entry whose key is the section name and whose value is
// NULL; a value lives under "<section>\t<key>" (an empty section part for
// keys met before any section). Lookups compare keys exactly: names keep
// their case.
#pragma once

#include <cstdint>

#define INI_DICT_MIN_SIZE 128

struct ini_dict {
    int32_t n;          // entries in use
    uint64_t size;      // slots; at least INI_DICT_MIN_SIZE
    char **val;         // NULL for a section entry
    char **key;         // NULL for a free slot
    char **comment;     // comment and blank lines that stood before the entry
    uint32_t *hash;
    char *trailing;     // comment and blank lines after the last entry
};

// One-at-a-time hash over the key's bytes taken as signed 8-bit values.
uint32_t dictionary_hash(const char *key);

// size is raised to INI_DICT_MIN_SIZE. NULL when out of memory.
ini_dict *dictionary_new(uint64_t size);
void dictionary_del(ini_dict *d);

// Slot of key, or -1.
int64_t dictionary_find(const ini_dict *d, const char *key);
// The entry's value (NULL for a section entry), or def when key is absent.
const char *dictionary_get(const ini_dict *d, const char *key, const char *def);
// An existing key gets a copy of val (NULL stays NULL) and keeps its
// comment. A new key takes the first free slot at or after slot n,
// wrapping to 0; a full dictionary doubles first. 0, or -1 (nothing
// changed) for a NULL key or when out of memory.
int dictionary_set(ini_dict *d, const char *key, const char *val, const char *comment);
// 0, or -1 when key is absent.
int dictionary_unset(ini_dict *d, const char *key);
// Renames section old_name, and every key under it, to new_name: 0; -1
// (logged) when an entry named new_name exists; -2 when nothing was
// renamed.
int dictionary_secrename(ini_dict *d, const char *old_name, const char *new_name);
