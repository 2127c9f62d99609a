// Pieces the range hasher's source files share; not for other users.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hash/pl_file_hash.h"

// Adapters that put the six whole-stream digests behind one table row.
struct file_hash_algo {
    const char *set_name;  // named in the log line of a failed restore
    void *(*make)(void);   // zero-filled, in its initial state
    void (*drop)(void *ctx);
    void (*update)(void *ctx, const void *data, uint32_t len);
    void (*final)(void *ctx, uint8_t *out);
    int (*get)(const void *ctx, char *buf, size_t size);
    int (*set)(void *ctx, const char *text);
    void (*calc)(const void *data, uint32_t len, uint8_t *out);
};

// Row i serves file_hash_modes[i] and file_hash_modes[i + 6] alike.
extern const file_hash_algo file_hash_algos[FILE_HASH_WHOLE_COUNT];

// Scratch for one mode's fields in a saved text.
#define FILE_HASH_FIELD_SIZE 4096

// Gives a combiner made without records its r_count slots; 0, or -1 when
// out of memory (the combiner is then unchanged).
int mem_add_set_records(mem_add *ctx, int r_count);
// mem_add_get_record that also tells an overflow: 0, or -1 (buf emptied).
int mem_add_get_record_imp(mem_add *ctx, char *buf, size_t size);

// Hashes one block for every selected mode; idx is the block's index
// within its range.
void file_hash_update(file_hash *ctx, const uint8_t *data, uint64_t len, uint32_t idx);
// The parallel range; outside any unnamed namespace because its log lines
// and parcels carry its name.
int file_hash_cal_thread_pool(file_hash *ctx, int64_t offset, uint64_t length);
