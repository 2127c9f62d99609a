// Pieces the range hasher's source files share; not for other users.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// Read buffers start on a page: the system copies into a buffer off a page
// boundary at a fraction of its speed.
#define FILE_HASH_ALIGN 4096

// Gives a combiner made without records its r_count slots; 0, or -1 when
// out of memory (the combiner is then unchanged).
int mem_add_set_records(mem_add *ctx, int r_count);
// mem_add_get_record that also tells an overflow: 0, or -1 (buf emptied).
int mem_add_get_record_imp(mem_add *ctx, char *buf, size_t size);

// Adds count digests (count x len bytes, back to back) for the block
// indices first .. first + count - 1, as that many mem_add_buf calls would.
void mem_add_buf_run(mem_add *ctx, const uint8_t *digests, int first, int count);

// What one pool task of the parallel path did with its run of blocks.
// Written by the task before it marks the run done; read by the range's
// thread after that.
struct file_hash_run {
    std::atomic<uint8_t> done;
    uint32_t hashed;  // blocks hashed, from the run's first on
    uint64_t bytes;   // their bytes
    int32_t fail;     // 0, or the run could not be read whole: -1 read error, -110 end
    pl_err err;       // the reason when fail != 0
};

// A range whose runs the tasks of the parallel path claim in turn, when
// they read their runs themselves: the range being hashed, or the one
// after it, read ahead. Its fields change only while no run of it is
// claimed and unfinished; the counts are guarded by the look-ahead lock.
struct file_hash_span {
    int64_t off = 0;       // offset of its first block
    int64_t end = 0;       // where its reads end
    uint32_t total = 0;    // runs
    uint32_t next = 0;     // next run to claim; total once none may be
    uint32_t claimed = 0;  // runs claimed
    uint32_t done = 0;     // runs finished
    file_hash_run *runs = nullptr;
    uint8_t *digests[FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT] = {};
};

struct mbuf2_block;

// A task that claims runs, with the staging slot it reads them into.
struct file_hash_claimer {
    file_hash *ctx = nullptr;
    mbuf2_block *slot = nullptr;
    bool used = false;  // a task runs with this slot (guarded by the lock)
};

// Where the tasks read their runs, they do not wait at the end of a range
// for the last runs of the others: once its runs are all claimed they go
// on with the range that follows it (as long, from where it ends), which
// an engine stepping through a device asks for next. That call takes over
// the runs read ahead; any other call first lets them finish and drops
// them. Only a hasher with a pool of its own reads ahead.
struct file_hash_ahead {
    std::mutex lock;
    file_hash_span span[2];       // span[0] also serves the path whose caller reads
    int cur = 0;                  // the span of the range being hashed
    bool armed = false;           // span[1 - cur] holds the next range
    uint32_t claimers = 0;        // tasks still claiming runs
    uint32_t nslot = 0;
    file_hash_claimer *claimer = nullptr;  // nslot, a staging slot each
    file_hash_claimer **starts = nullptr;  // nslot: the claimers a call starts
};

// The status code's own text as the message, so the parcel reads the same
// whoever prints it.
#define FH_ERR(ctx, code) PL_ERR_SET((ctx)->errp, (code), "%s", verr2str(code))

// Fills the caller's parcel from the source's last error.
void file_hash_report_read_error(file_hash *ctx);
// Fills one block through the read cache: further reads follow a short one
// until the block is full or the source ends. The bytes read (fewer than
// want only at the source's end), or -1 with the parcel filled.
int64_t file_hash_read_block(file_hash *ctx, uint8_t *dst, uint64_t want, int64_t pos);
// The parallel path's share of the set-up (pool, staging slots, digest
// areas); 0, or -1 with the parcel filled.
int file_hash_init_pool(file_hash *ctx);
// Frees what file_hash_init_pool made (not the pool).
void file_hash_free_pool(file_hash *ctx);

// Blocks back to back: count blocks of bs bytes, the last one possibly
// shorter, bytes in all (below 4 GiB), the first with index idx within
// its range.
struct file_hash_blocks {
    const uint8_t *data;
    uint64_t bs;
    uint64_t count;
    uint64_t bytes;
    uint32_t idx;
};
// Hashes the blocks for every selected mode: whole-stream modes take them
// as one stretch, per-block modes digest each. With lanes, large runs are
// shared out over them.
void file_hash_update_blocks(file_hash *ctx, const file_hash_blocks &b);
// Helper threads for the sequential path when several modes are selected
// and the machine has processors to spare; 0 (also when none are needed),
// or -1 when they could not be made (file_hash_update_blocks then hashes every
// mode on the calling thread).
int file_hash_lanes_start(file_hash *ctx);
// Ends and frees the helpers; nothing to do without them. Call only while
// no block is being hashed.
void file_hash_lanes_stop(file_hash *ctx);
// The parallel range; outside any unnamed namespace because its log lines
// and parcels carry its name.
int file_hash_cal_thread_pool(file_hash *ctx, int64_t offset, uint64_t length);
