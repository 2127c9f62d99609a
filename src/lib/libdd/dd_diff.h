// The compare jobs of the engine: diff by per-block digests, binary diff
// and sync. One step handles one chunk of both devices at the same
// position; the two devices are hashed (or read) at the same time on the
// pool "dd_thread_pool". Blocks whose digests differ are recorded (block
// kind), read from both devices as extent chains and byte-compared (byte
// kind), or copied from the input to the output (sync).
#pragma once

#include "dd.h"

// One pool task of a step: which device it works on.
struct diff_task {
    dd_ctx *ctx;
    int side;  // 0 input, 1 output
};

// The diff and sync state (dd_ctx::diff_st).
struct diff_st {
    int32_t kind;                // DD_DIFF_KIND_BYTE or DD_DIFF_KIND_BLOCK; also the recorder's mode
    uint32_t max;                // diff_max_count: records kept
    uint8_t use_chain;           // diff by digests and sync: differing blocks move as extent chains
    file_chain chain;
    int32_t bs_count;            // blocks per step
    int64_t in_len, out_len;     // bytes read by the two read tasks (binary diff)
    int32_t in_err, out_err;     // engine result left by a failed pool task, else 0
    int64_t len;                 // bytes of the current step compared on both devices
    int64_t copy_bs;             // block size of plain copies (the ibs given)
    uint8_t *copy_buf;           // plain copies of sync, copy_bs bytes
    uint8_t *cmp_buf;            // the output's chunk in a binary diff
    char *list_buf;              // per-block digest lists fetched from a device
    int64_t list_size;
    int64_t synced;              // bytes copied by sync
    mem_diff *recorder;
    bd_hash_param in_hash, out_hash;

    // Beyond the record of the design.
    uint8_t in_chain, out_chain; // each device takes chain requests (first open)
    uint8_t opened;              // the devices were opened once
    int64_t in_size0, out_size0; // sizes the job works with, kept over re-opens
    int64_t compared;            // bytes compared on both devices
    str_vector in_list, out_list;
    diff_task tasks[2];
};

// Set-up of the three modes (dd_mode_ops::setup).
int diff_setup(dd_ctx *ctx, const dd_args *args);
// Device-side preparation after every open (dd_mode_ops::open).
int diff_open(dd_ctx *ctx, int first);
// One step (dd_mode_ops::step): bytes taken from the input, 0 at the end,
// or a negative engine result.
int64_t diff_step(dd_ctx *ctx);
void diff_free(dd_ctx *ctx);

// One step; 0 or a negative engine result. Advances out_off and the write
// counters; the engine advances in_off by the bytes answered.
int diff_sync(dd_ctx *ctx, int64_t *moved);
// Waits for the step's pool tasks: 0 or an engine result.
int diff_thread_pool_wait_check(dd_ctx *ctx);
// Block-level work on a chunk of length bytes at the current offsets.
int dd_diff_or_sync(dd_ctx *ctx, int64_t length);
// Plain copy of n bytes from the input at in_off to the output at out_off.
int sync_copy_tail(dd_ctx *ctx, int64_t in_off, int64_t out_off, int64_t n);
// The chain callbacks; the chain's user is the engine context.
int dd_chain_progress(file_chain *chain, file_chain_side *side);
int dd_chain_error(file_chain *chain, file_chain_side *side);
// Prints the diff report on stdout: 0, -5, -6 or -8.
int diff_report(dd_ctx *ctx);
// The engine result of a diff from its recorder's status.
int diff_result(dd_ctx *ctx, int result);

// Pool tasks.
void diff_hash_in_task(void *arg);
void diff_hash_out_task(void *arg);
void diff_read_in_task(void *arg);
void diff_read_out_task(void *arg);
void diff_chain_read_in(void *arg);
void diff_chain_read_out(void *arg);

inline diff_st *diff_state(dd_ctx *ctx)
{
    return static_cast<diff_st *>(ctx->diff_st);
}
