// Range hasher and per-block digest combiner.
//
// file_hash computes any set of twelve hash modes over a source it reads
// itself with positioned reads, one range at a time. Six modes are
// whole-stream digests, hashed in order by one consumer thread ("hash_cal")
// while the caller's thread reads ahead into a staging buffer; with several
// modes, helper threads ("hash_lane") hash some of them beside it. The six
// per-block modes digest every block of bs bytes on its own and fold the
// block digests with the order-independent combiner mem_add, so they can
// be spread over a thread pool ("phash_thread_pool") when no whole-stream
// mode is selected.
//
// Blocks are cut from the start of every range, bs bytes each, the last one
// possibly short. A read that delivers fewer bytes than asked is followed by
// further reads until the block is full or the source ends. The saved-context
// text, the per-block record text and the combiner's sums travel to and from
// the storage server, so their form is fixed byte for byte: numbers in
// lower-case hex without leading zeros, items joined by ",", block digests
// by "|", one line per mode in the canonical order of file_hash_modes.
//
// Failures fill the caller's error parcel given at the open. One range at a
// time per hasher; texts and finals are read between ranges, never while
// one runs.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

struct str_buf;
struct str_vector;
struct os_mutex;
struct os_thread;
struct pcond;
struct mbuf;
struct mbuf2;
struct thread_pool;
struct file_hash_run;
struct file_hash_ahead;
struct file_hash_lanes;

// ---- hash modes ------------------------------------------------------------
// One bit set shared by the engine, the block layer, this hasher and the
// remote protocol.
enum file_hash_mode : uint32_t {
    FILE_HASH_MD5 = 0x1,
    FILE_HASH_SHA1 = 0x2,
    FILE_HASH_PMD5 = 0x4,
    FILE_HASH_PSHA1 = 0x8,
    FILE_HASH_SHA256 = 0x10,
    FILE_HASH_PSHA256 = 0x20,
    FILE_HASH_SHA512 = 0x40,
    FILE_HASH_PSHA512 = 0x80,
    FILE_HASH_SM3 = 0x100,
    FILE_HASH_PSM3 = 0x200,
    FILE_HASH_XXH3 = 0x400,
    FILE_HASH_PXXH3 = 0x800,
    FILE_HASH_ALL = 0xFFF,
};

#define FILE_HASH_MODE_COUNT 12
#define FILE_HASH_WHOLE_COUNT 6     // whole-stream modes, first in the table
#define FILE_HASH_MAX_DIGEST 64     // longest digest (sha512)
#define FILE_HASH_TIMEOUT_MS 120000 // a range's wait when the caller sets none
#define FILE_HASH_CACHE_SIZE 0x200000

struct file_hash_mode_info {
    uint32_t bit;
    const char *name;  // also the line head of every text, followed by one blank
    uint32_t len;      // digest bytes
    uint8_t per_block;
};

// The canonical order used for set-up, update, every text and the choice in
// file_hash_final: md5, sha1, sha256, sha512, sm3, xxh3, then pmd5, psha1,
// psha256, psha512, psm3, pxxh3 (not bit order).
extern const file_hash_mode_info file_hash_modes[FILE_HASH_MODE_COUNT];
// The row of one mode bit, NULL for anything else.
const file_hash_mode_info *file_hash_mode_find(uint32_t bit);

// ---- digest combiner --------------------------------------------------------
// Sums every byte position of the digests added (modulo 2^32), so the fold
// does not depend on the order of the additions; the final digest is the
// CRC-8 of each sum. The digests of the current range are also kept by
// block index for the per-block record text.
struct mem_add {
    int32_t len;          // digest bytes
    int32_t r_count;      // record slots (blocks per range); 0: no records
    uint32_t *sum;        // len sums
    uint8_t *rec;         // r_count x len bytes, NULL without records
    char *hex;            // 2 x len + 1 bytes of scratch
    uint64_t hex_size;
    int32_t now_r_count;  // digests added since the records were cleared
    os_mutex *lock;       // guards sum, rec and now_r_count
};

// NULL when out of memory or for a len outside 1..FILE_HASH_MAX_DIGEST. A
// non-empty text restores the sums; a text set_sum refuses is logged and
// leaves them at 0.
mem_add *mem_add_malloc(int len, int r_count, const char *text);
// Exactly len comma-separated hex items, each at most 32 bits; 0, or -1
// with the sums unchanged. now_r_count becomes 0 either way.
int set_sum(mem_add *ctx, const char *text);
// A NULL digest or an index outside [0, r_count) ends the process.
void mem_add_buf(mem_add *ctx, const uint8_t *buf, int r_idx);
// out[i] = CRC-8 of sum[i], lowest byte first; 0, or -1 when size < len.
// The combiner is not changed.
int mem_add_final(mem_add *ctx, uint8_t *out, size_t size);
// "%x," per sum, the last comma dropped; 0. A text that does not fit is
// logged and the buffer left empty.
int mem_add_get_sum(mem_add *ctx, char *buf, size_t size);
// Records 0 .. now_r_count - 1 in hex joined by "|"; no records: empty; 0.
// A text that does not fit is logged and the buffer left empty.
int mem_add_get_record(mem_add *ctx, char *buf, size_t size);
void mem_add_clear(mem_add *ctx);
int mem_add_free(mem_add *ctx);

// ---- range hasher -------------------------------------------------------------
// Positioned read: bytes read (may be short), 0 at the source's end, or
// negative with the reason kept by the source for its vperror.
typedef int64_t (*file_hash_read_fn)(void *source, void *buf, int64_t len, int64_t offset);
// Fills the parcel from the source's last error; shaped like
// os_file_last_vperror.
typedef int (*file_hash_vperror_fn)(void *source, pl_err *err);

struct file_hash_param {
    uint32_t modes;               // file_hash_mode bits
    void *source;                 // handed unchanged to read and vperror
    file_hash_read_fn read;       // NULL: os_file_pread with an os_file as source
    file_hash_vperror_fn vperror; // required with a read function
    uint32_t timeout;             // ms a range may wait for its hashing; 0: 120000
    int64_t size_limit;           // source size; 0 unknown; negative refused
    uint64_t cache_size;          // read cache; 0: 2 MiB
    uint64_t bs;                  // block size, 1 .. 2^32 - 1
    int32_t bs_count;             // blocks per range; 0: the first range fixes it
    uint8_t parallel;             // per-block modes on the thread pool
    uint8_t parallel_reads;       // read may run on several threads at once (a
                                  // seekable source): pool tasks then read
                                  // their own blocks of at least the cache's size
    const char *saved;            // saved-context text to continue from, or NULL
    thread_pool *pool;            // caller's pool (idle at every range start), or NULL
    const void *thread_extra;     // 16 bytes for the pool's threads, or NULL
    int64_t whole_max;            // longest range read whole and hashed on the
                                  // calling thread; 0: 1 MiB (128 KiB with
                                  // parallel), negative: none
};

// Read cache: small reads become reads of the cache size, never past the
// size limit.
struct file_hash_cache {
    uint64_t size;
    uint8_t *buf;
    uint64_t pos;    // cached bytes already handed out
    int64_t len;     // bytes cached; 0: empty
    uint64_t limit;  // 0: none
    uint64_t off;    // source offset of buf[0]
    void *source;
    file_hash_read_fn read;
};

struct file_hash {
    uint32_t modes;
    void *source;
    file_hash_read_fn read;
    file_hash_vperror_fn vperror;
    pl_err *errp;
    uint64_t bs;
    int32_t bs_count;          // record slots per combiner = blocks in the longest range
    uint64_t max_len;          // longest range, bs x bs_count; 0 until fixed
    char *saved;               // own copy, NULL when none
    uint8_t parallel;          // cleared by any whole-stream mode
    int32_t timeout;           // ms
    mem_add *comb[FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT];  // per-block modes, canonical order
    void *ctx[FILE_HASH_WHOLE_COUNT];                             // whole-stream contexts, canonical order
    str_buf *text;             // builds the texts
    const void *thread_extra;  // points at extra_copy, or NULL
    uint8_t extra_copy[16];
    file_hash_cache *cache;
    mbuf *staging;             // sequential path
    mbuf2 *staging2;           // parallel path
    uint8_t shared_pool;       // the pool is the caller's: never freed here
    thread_pool *pool;
    os_thread *consumer;       // "hash_cal"
    std::atomic<uint8_t> stop; // set by the close: ends the consumer and a wait
    uint8_t *fallback;         // one block when the staging buffer cannot be made, or a short range whole
    uint64_t fallback_blocks;  // blocks the fallback holds
    int64_t whole_max;         // as given in file_hash_param
    // Sequential path for a digest that outruns the read (xxh3 alone) over
    // a local file: the caller's thread reads each block a piece at a time
    // and hashes the piece while it is still in its cache; no consumer.
    uint8_t *piece;            // one piece, then the contexts' texts at the block's start
    // Beyond the record of the design: what makes repeated finals and
    // a close after a timed-out range safe, and tells callers how much the
    // last range hashed.
    uint8_t env_ready;         // staging (and pool or consumer) made
    uint32_t final_done;       // whole-stream modes whose digest was taken
    uint8_t final_out[FILE_HASH_WHOLE_COUNT][FILE_HASH_MAX_DIGEST];
    std::atomic<int64_t> tasks_out;  // this hasher's pool tasks not yet finished
    uint64_t last_len;         // bytes staged by the last range
    // Parallel path: one pool task hashes a run of `group` consecutive
    // blocks (about one read cache's worth), so a hand-off and a wake-up
    // serve many blocks. The staging slots, a run each, are used in turn and
    // a slot is filled again once its task has finished, so the data in
    // flight stays in the processor's caches instead of streaming the whole
    // range through memory.
    uint32_t group;            // blocks per pool task
    uint32_t ring;             // staging blocks: slots x group
    std::atomic<uint8_t> *slot_busy;  // per slot: its task has not finished
    pcond *slot_free;          // signalled whenever a task finishes
    // The tasks leave every block digest by block index and what their run
    // hashed; the caller folds the runs in block order once they are done,
    // so the blocks hashed are those before the first failure, whichever
    // task finishes first.
    file_hash_run *runs;       // per run of the longest range
    uint32_t nruns;
    uint8_t *digests[FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT];  // bs_count digests per per-block mode
    // Sequential path: the staging buffer holds at most a few blocks (they
    // stay in the processor caches between the read and the hash); a
    // longer range refills it once the consumer has drained it, and the
    // consumer numbers its blocks from this base.
    std::atomic<uint32_t> idx_base;
    // Parallel path over a source of known size whose reads may run side by
    // side: every task reads its own run, so reading is spread over the
    // pool as well and each block is hashed while it is still in its
    // worker's cache.
    uint8_t parallel_reads;    // from the parameters
    uint8_t task_reads;        // this range's tasks read their runs
    // Runs of such a range are claimed in turn by one task per worker,
    // which go on to the next range once this one's are all claimed.
    file_hash_ahead *ahead;
    file_hash_run *runs2;      // the second range's runs and digests
    uint8_t *digests2[FILE_HASH_MODE_COUNT - FILE_HASH_WHOLE_COUNT];
    // Sequential path with several modes: helper threads that hash some of
    // the modes of each large block beside the consumer.
    file_hash_lanes *lanes;
};

// NULL with the parcel filled: -37 for modes above 0xFFF, -2 for no mode, a
// negative size limit, a bad block size or count, a missing error hook or a
// saved line that does not restore, -8 when memory, the pool or the staging
// buffer cannot be made. A NULL param or parcel ends the process.
file_hash *file_hash_open(file_hash_param *param, pl_err *errp);
// Hashes [offset, offset + length): 0, or -1 with the parcel filled (-110
// when a block delivers no byte, -40 when the hashing outlasts the time-out).
// Blocks read before an error are still hashed. A range of 0 bytes hashes
// nothing and answers 0.
int file_hash_cal(file_hash *ctx, int64_t offset, uint64_t length);
// Bytes the last range read and hashed (short when the source ended).
uint64_t file_hash_last_len(const file_hash *ctx);
// One line per selected mode, "\n" between lines and none after; 0.
int file_hash_get_ctx(file_hash *ctx, char *buf, size_t size);
// One line per selected per-block mode with the block digests of the last
// range, then clears the records (with a NULL buf it only clears); 0. A text
// that does not fit arrives empty.
int file_hash_get_record(file_hash *ctx, char *buf, size_t size);
// The digest of the first mode in canonical order that is selected and in
// modes: 0, or -1 when there is none or size is too short (the parcel is not
// touched). Taking a whole-stream digest again answers the same digest.
int file_hash_final(file_hash *ctx, uint32_t modes, uint8_t *out, size_t size);
int file_hash_close(file_hash *ctx);

// Splits the block digests of the first per-block line of a record text
// into v; the count, or -1 when the text has no blank.
int file_hash_parse_record(const char *text, str_vector *v);
// The rest of the first line of a saved text that starts with the name of
// mode (one bit) and a blank: 0; -1 with out empty when there is none; -2
// with out empty (and a log line) when the line does not fit.
int file_hash_find_ctx(const char *saved, uint32_t mode, char *out, size_t size);

// ---- read cache (the hasher's; exposed for tests) ------------------------------
file_hash_cache *file_hash_cache_new(uint64_t size, uint64_t limit, void *source, file_hash_read_fn read);
void file_hash_cache_free(file_hash_cache *cache);
// Bytes delivered (n, or fewer when the source delivered fewer or when a
// request of at least the cache's size first gets the cached bytes that
// begin at offset), 0 at the source's end or the limit, -1 on a read error.
int64_t file_hash_cache_read(file_hash_cache *cache, void *dst, uint64_t n, int64_t offset);
