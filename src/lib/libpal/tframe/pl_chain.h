// Extent chains and the difference recorder of the diff and sync jobs.
//
// An extent chain collects the differing blocks of one chunk as extents
// (offset relative to the chunk, length), then reads them from one device,
// reads them from a second device (diff) or writes them to it (sync).
// Devices that take chained transfers get many extents per request; the
// request and reply layouts are a wire format shared with the remote
// server, all integers little-endian, entries packed without padding:
//
//   chain-read request   u64 base, then per entry {i32 offset, i32 length}
//   chain-read reply     per entry {i32 count, count data bytes}; it ends
//                        after the first entry with count < length
//   chain-write request  u64 base, then per entry {i32 offset, i32 length,
//                        length data bytes}
//   chain-write reply    per entry {i32 count}; it ends after the first
//                        entry with count < length
//
// Entry offsets are relative to base; base is the absolute device offset.
//
// The difference recorder compares buffers and keeps the differences as
// single bytes {offset, input byte, output byte} or as whole blocks
// {offset}, up to a record limit, and counts all of them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "basic/pl_basic.h"
#include "comm/pl_comm.h"
#include "memory/pl_mem.h"

// ---- wire format -----------------------------------------------------------------
#define FILE_CHAIN_BASE_SIZE 8   // u64 base at the head of every request
#define FILE_CHAIN_ENTRY_SIZE 8  // i32 offset + i32 length
#define FILE_CHAIN_COUNT_SIZE 4  // i32 count in front of each reply entry

// ---- extent chain ----------------------------------------------------------------
struct file_chain;
struct file_chain_side;

// Plain positioned transfers of a device: the count moved (may be short)
// or a negative code. The write may change the buffer (a device with a
// cipher encrypts in place).
typedef int64_t (*file_chain_pread_fn)(void *dev, void *buf, int64_t len, int64_t offset);
typedef int64_t (*file_chain_pwrite_fn)(void *dev, void *buf, int64_t len, int64_t offset);
// Chained transfer: sends req_len bytes of request, fills at most
// reply_cap bytes of reply; answers the reply length or a negative code.
typedef int64_t (*file_chain_creq_fn)(void *dev, const void *req, int64_t req_len, void *reply,
                                      int64_t reply_cap);
// Called after every extent, every plain piece and at the end of a pass;
// non-zero stops the pass.
typedef int (*file_chain_progress_fn)(file_chain *chain, file_chain_side *side);
// Called once when a transfer fails, after the side's op, is_read and
// fail_off are set; it may set the chain's err. Its answer is ignored.
typedef int (*file_chain_error_fn)(file_chain *chain, file_chain_side *side);

struct file_chain_extent {
    int32_t offset;  // relative to the chunk
    int32_t length;
    int32_t got;     // bytes read
    int32_t put;     // bytes written
    uint8_t *data;   // length bytes, not cleared
};

struct file_chain_side {
    uint8_t *req;          // request buffer, bufsize bytes
    uint8_t *reply;        // reply buffer, bufsize bytes
    uint64_t base;         // absolute device offset of the chunk in this pass
    uint64_t reply_need;   // reply bytes the current read batch needs
    uint64_t req_used;     // request bytes the current batch uses
    uint64_t first;        // index of the batch's first extent
    uint64_t entries;      // extents in the batch
    const char *op;        // failing operation: "pread", "cpread", "pwrite", "cpwrite"
    void *dev;
    uint64_t fail_off;
    uint32_t is_read;      // 1 for reads, 0 for writes; set on failure
    int32_t rd_step;       // bytes since the progress callback last took them
    int32_t wr_step;
    int32_t rd_total;      // bytes of the current pass
    int32_t wr_total;
    ptr_vector *extents;   // file_chain_extent *
};

// The owner fills the fields from two_sides to bufsize before
// file_chain_init. In a diff the two read passes run at the same time on
// two threads: each touches only its own side, while stop, err and the
// pending extent are written with atomic stores (last writer wins).
struct file_chain {
    uint8_t two_sides;     // 1: diff (side2 holds the second device's data)
    uint8_t dry_run;       // 1: touch no device
    uint8_t chain_rd;      // the read device takes chained reads
    uint8_t chain_wr;      // the write device takes chained writes
    file_chain_pread_fn pread;
    file_chain_pwrite_fn pwrite;
    file_chain_creq_fn cpread;
    file_chain_creq_fn cpwrite;
    file_chain_progress_fn progress;
    file_chain_error_fn error;
    void *user;
    uint64_t bufsize;      // request and reply buffer size; largest plain piece
    int32_t stop;          // last answer of progress
    int32_t err;           // a failing pass answers it when non-zero, else -1
    int32_t pend_off;      // pending extent, relative to the chunk
    int32_t pend_len;      // 0: none pending
    file_chain_side *side1;
    file_chain_side *side2;
};

// Makes side1 and, with two_sides, side2, each with two buffers of
// bufsize bytes. 0, or -1 (nothing left allocated).
int file_chain_init(file_chain *chain);
// Frees the sides with their buffers and extent lists; 0.
int file_chain_exit(file_chain *chain);
// Starts a chunk: stop, err and the pending extent cleared, each side's
// batch cleared and given a new empty extent list. 0 or -1.
int file_chain_begin(file_chain *chain);
// Adds one extent; one that continues the pending extent is merged into
// it. Length 0 pushes the pending extent and sorts both lists by length,
// shortest first. 0, or -1 when an extent cannot be allocated.
int file_chain_add_extent(file_chain *chain, int32_t offset, int32_t length);
// Reads side1's (file_chain_pread) or side2's (file_chain_pread2) extents
// from dev at base + offset. 0 (also after a stop), or the chain's err, or
// -1. A short read is a failure. total (may be NULL) gets the bytes read.
int file_chain_pread(void *dev, file_chain *chain, uint64_t base, int64_t *total);
int file_chain_pread2(void *dev, file_chain *chain, uint64_t base, int64_t *total);
// Writes side1's extents to dev at base + offset, with the same answers;
// a short write is a failure.
int file_chain_pwrite(void *dev, file_chain *chain, uint64_t base, int64_t *total);
struct mem_diff;
// Byte-compares side1 with side2, extent by extent in offset order, into
// the recorder. 0, a recorder error, or -1 when the sides do not pair up.
int file_chain_diff(file_chain *chain, mem_diff *recorder);
// Frees both sides' extent lists with their data; 0.
int file_chain_end(file_chain *chain);

// Sends side's batch and fills its extents from the reply / stores the
// write counts. 0 for an empty batch or a complete answer, else negative.
int file_chain_pread_buf(void *dev, file_chain *chain, file_chain_side *side);
int file_chain_pwrite_buf(void *dev, file_chain *chain, file_chain_side *side);

// Building blocks of the above, open for tests and the block layer.
file_chain_side *file_chain_side_new(uint64_t bufsize);
void file_chain_side_free(file_chain_side *side);
void file_chain_extents_free(file_chain_side *side);
int file_chain_push_extent(file_chain *chain, int32_t offset, int32_t length);
int file_chain_read_side(void *dev, file_chain *chain, file_chain_side *side, uint64_t base);
int file_chain_pread_extent(file_chain *chain, file_chain_side *side, file_chain_extent *ext);
int file_chain_pwrite_extent(file_chain *chain, file_chain_side *side, file_chain_extent *ext);
// Orderings of ptr_vector items (pointers to file_chain_extent *).
int file_chain_cmp_len(const void *a, const void *b);
int file_chain_cmp_off(const void *a, const void *b);

// ---- serving chained requests ------------------------------------------------------
// The I/O table a device hands the serving routines.
struct file_chain_io {
    int64_t (*pread)(void *handle, void *buf, int64_t len, int64_t offset);
    int64_t (*pwrite)(void *handle, const void *buf, int64_t len, int64_t offset);
    int (*vperror)(void *handle, pl_err *err);  // fills err from the last error
};
// os_file_pread, os_file_pwrit and os_file_last_vperror on an os_file handle.
extern const file_chain_io file_chain_os_file_io;

// Serve a chain-read / chain-write request: answer the reply length or -1
// (err, when given, filled). Without an I/O table nothing is read or
// written: the counts are the lengths asked for and reply data stays as it
// was.
int64_t file_chain_cpread_buf(void *handle, const file_chain_io *io, const void *req, int64_t req_len,
                              void *reply, int64_t reply_cap, pl_err *err);
int64_t file_chain_cpwrite_buf(void *handle, const file_chain_io *io, const void *req, int64_t req_len,
                               void *reply, int64_t reply_cap, pl_err *err);
// Moves a request's base by delta (a device window's start, so that the
// offsets that reach the driver are absolute). 0, or -1 for a request
// shorter than its base or a base that would leave 0..INT64_MAX.
int file_chain_req_rebase(void *req, int64_t req_len, int64_t delta);

// ---- difference recorder ------------------------------------------------------------
#define MDIFF_STOP_LIMIT 0x1  // stop (status -4) when the limit is reached
#define MDIFF_BYTE_MODE 0x2   // byte records (the mode when MDIFF_BS_MODE is clear)
#define MDIFF_BS_MODE 0x4     // block records

// Statuses.
#define MDIFF_SAME 0
#define MDIFF_NOMEM (-1)
#define MDIFF_UNEQUAL_LEN (-2)
#define MDIFF_DIFFERENT (-3)
#define MDIFF_STOPPED (-4)

struct mem_diff_byte_rec {
    uint64_t offset;
    uint8_t in;
    uint8_t out;
};
struct mem_diff_bs_rec {
    uint64_t offset;
};

struct mem_diff {
    uint8_t flag;
    int64_t limit;       // records to keep (0 keeps one)
    uint8_t full;        // limit reached: further differences are only counted
    int64_t count;       // differences: bytes (byte mode) or blocks (block mode)
    int32_t status;
    uint64_t end_off;    // offset + length of the last range compared
    lbuf *records;       // mem_diff_byte_rec or mem_diff_bs_rec items
    int64_t diff_bytes;  // bytes inside the differences counted
};

mem_diff *mem_diff_malloc(uint32_t flags, int64_t limit);
int mem_diff_free(mem_diff *ctx);
// Compares equal-length buffers into the recorder. 0, or -1 (no memory),
// -2 (lengths differ), -4 (stopped at the limit).
int mem_diff_add(mem_diff *ctx, uint64_t offset, const void *in, int64_t in_len, const void *out,
                 int64_t out_len, int force);
int mem_diff_add_buf(mem_diff *ctx, uint64_t offset, const void *in, int64_t in_len, const void *out,
                     int64_t out_len);
int mem_diff_add_buf_force(mem_diff *ctx, uint64_t offset, const void *in, int64_t in_len, const void *out,
                           int64_t out_len);
// Counts one differing block (block mode only).
int mem_diff_add_bs(mem_diff *ctx, uint64_t offset, int64_t length);
void mem_diff_set_status(mem_diff *ctx, int status);
int mem_diff_get_status(const mem_diff *ctx);
lbuf *mem_diff_get_list(mem_diff *ctx);
int64_t mem_diff_get_record_count(const mem_diff *ctx);
int64_t mem_diff_get_count(const mem_diff *ctx);
uint64_t mem_diff_get_offset(const mem_diff *ctx);
int64_t mem_diff_get_bytes(const mem_diff *ctx);

// ---- report texts ---------------------------------------------------------------------
// "diff_same=[...]\n" line for a status.
const char *mem_diff_same_text(int status);
// Job result for a status: 0 same, -6 unequal lengths, -5 differences.
int mem_diff_result(int status);
// One record line ("0x%llx:\t %02x %02x\n" or "0x%llx\n"); rec is an item
// of the recorder's list. The text length, or -1.
int mem_diff_rec_text(const mem_diff *ctx, const void *rec, char *buf, size_t size);
// part x 100 / base; 0 when base is 0 or less.
double mem_diff_percent(int64_t part, int64_t base);
// "%d Show, %lli (%s) difference(s) found, %0.3f%%\n": records kept,
// differences counted, the size text of the bytes inside them, and those
// bytes as a share of the compared bytes. The text length, or -1.
int mem_diff_summary_text(const mem_diff *ctx, int64_t compared, char *buf, size_t size);
