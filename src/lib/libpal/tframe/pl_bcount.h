// Byte-value counter and fill-pattern writer of the threaded file framework.
//
// file_bcount counts how often each of the 256 byte values occurs in a
// source it reads itself with positioned reads, range by range, either on
// a thread pool ("bcount_thread_pool") or through one consumer thread
// ("bcount_cal"). Its counts text is exchanged with the remote server, so
// the format is fixed: 256 items "%llx" joined by ",".
//
// pwritex writes one byte value, or pseudo-random data, over a range of a
// device in buffer-sized chunks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

struct os_mutex;
struct os_thread;
struct pcond;
struct mbuf;
struct mbuf2;
struct thread_pool;

// ---- byte counter -------------------------------------------------------------

#define FILE_BCOUNT_CHUNK_DEFAULT 0x200000ULL
#define FILE_BCOUNT_TIMEOUT_MS 120000
// Longest counts text plus its NUL while every count is below 2^60.
#define FILE_BCOUNT_CTX_SIZE 4096

// Positioned read: bytes read (short reads allowed, 0 at the end of the
// source), or a negative value on error. The source is handed back as given.
typedef int64_t (*file_bcount_read_fn)(void *source, void *buf, int64_t len, int64_t offset);
// Fills err with the source's last error after a failed read.
typedef int (*file_bcount_vperror_fn)(void *source, pl_err *err);

struct file_bcount_param {
    void *source;
    file_bcount_read_fn read;        // NULL: os_file_pread on source taken as an os_file
    file_bcount_vperror_fn vperror;  // required with a caller's reader
    uint64_t chunk;                  // block size; 0 means FILE_BCOUNT_CHUNK_DEFAULT
    uint8_t parallel;                // count on the pool
    const char *ctx;                 // saved counts text to continue from; may be "" (not NULL)
    const void *thread_extra;        // NULL or 16 bytes handed to every pool worker
    int32_t timeout_ms;              // waits for the workers; 0 means FILE_BCOUNT_TIMEOUT_MS
    uint8_t read_mt;                 // pool path: the reader may run on several threads at
                                     // once (positioned reads of a sized file), so each
                                     // task reads its own block
    int64_t whole_max;               // a first range up to this long makes every range
                                     // counted on the calling thread; 0: 256 KiB
                                     // (1 MiB with parallel), negative: never
};

struct file_bcount {
    void *source;
    file_bcount_read_fn read;
    file_bcount_vperror_fn vperror;
    pl_err *errp;
    uint8_t parallel;
    uint64_t chunk;
    uint64_t counts[256];        // since the open, or since the saved text
    os_mutex *lock;              // guards counts on the pool path only
    mbuf *mb;                    // sequential staging, made by the first range
    mbuf2 *mb2;                  // pool staging, made by the first range
    thread_pool *pool;
    os_thread *consumer;         // "bcount_cal", started by the first sequential range
    std::atomic<uint8_t> stop;
    uint8_t *fallback;           // one chunk, when the sequential staging could not be made
                                 // or ranges are counted on the calling thread
    int64_t whole_max;           // as given in file_bcount_param
    uint8_t whole;               // ranges are counted on the calling thread
    int32_t timeout_ms;
    uint64_t range_bytes;        // bytes counted by the last range: short of its length
                                 // when the source ended inside it
    uint64_t room;               // blocks a range may have: those of the first range
    std::atomic<uint8_t> *busy;  // pool path: staging block i is being counted
    pcond *freed;                // pool path: signalled when a block is released
    uint8_t read_mt;             // pool path: tasks read their blocks themselves
    std::atomic<uint64_t> mt_next;     // read_mt: next block of the range to claim
    uint64_t mt_blocks;          // read_mt: blocks of the range
    int64_t mt_off;              // read_mt: the range
    int64_t mt_stop;
    uint8_t mt_pending;          // read_mt: the last range timed out, its tasks may still run
    std::atomic<uint64_t> mt_got;      // read_mt: bytes the range's tasks read
    std::atomic<uint8_t> mt_failed;    // read_mt: a task's read failed
    std::atomic<uint8_t> mt_end;       // read_mt: a task met the end of the source
    std::atomic<int> mt_errno;         // read_mt: errno of the first failed read
    uint64_t mt_counts[256];     // read_mt: the range's counts, added to counts only
                                 // when the whole range was read
};

// The counter, or NULL (a failed pool creation leaves err untouched).
file_bcount *file_bcount_open(const file_bcount_param *param, pl_err *err);
// Counts the bytes [offset, offset + length); 0 or -1 with the parcel
// filled. A source that ends inside the range ends the range (0, with
// range_bytes telling how far it got); one that has nothing at offset
// fails with -110. Every later range must be at most as long as the first.
int file_bcount_cal(file_bcount *ctx, int64_t offset, int64_t length);
// Writes the counts text into buf; 0, or -1 (-41 in the parcel, buf
// emptied) when it does not fit.
int file_bcount_get_ctx(file_bcount *ctx, char *buf, size_t size);
// The histogram table of a counts text (free it with os_free), or NULL
// when the text does not hold 256 items.
char *file_bcount_report(const char *ctx_text);
// The table of counts[0..255] with counts[256] as the total.
char *file_bcount_report_table(const uint64_t counts[257]);
// Stops the pool or the consumer, frees everything; 0 (NULL too).
int file_bcount_close(file_bcount *ctx);

// Internal steps, public for the tests.
void file_bcount_block_task(void *block);
// Pool task of a read_mt counter, one per worker: claims the range's
// blocks in turn, reading each a piece at a time into its staging block
// and counting each piece.
void file_bcount_read_task(void *block);
void *file_bcount_cal_thread(void *ctx);
// Adds the byte values of data to counts[256].
void file_bcount_count_bytes(uint64_t *counts, const uint8_t *data, uint64_t length);
// Parses a counts text: 256 when it held 256 items (counts filled), else
// the number of items (counts untouched).
int file_bcount_parse_ctx(const char *text, uint64_t counts[256]);

// ---- fill-pattern writer ------------------------------------------------------

#define PWRITEX_RANDOM 256

// Positioned write: bytes written (short writes allowed) or negative on
// error. The device may change buf (a cipher encrypts it in place) when
// the writer's refill flag is set.
typedef int64_t (*pwritex_write_fn)(void *dev, const void *buf, int64_t len, int64_t offset);
typedef int (*pwritex_vperror_fn)(void *dev, pl_err *err);

struct pwritex {
    int32_t fill;                // 0..255: that byte; PWRITEX_RANDOM: pseudo-random data
    void *dev;
    uint8_t *buf;
    uint64_t buf_len;
    pwritex_write_fn pwrite;     // NULL: os_file_pwrit on dev taken as an os_file
    pwritex_vperror_fn vperror;  // required with a caller's pwrite
    pl_err *errp;
    uint8_t refill;              // rebuild the buffer before every chunk (the device
                                 // writes through it, e.g. encrypting in place)
};

// (Re)allocates the buffer of length bytes and fills it with a byte fill;
// keeps pwrite, vperror, errp and refill. 0 or -1 (parcel filled).
int pwritex_init(pwritex *ctx, void *dev, int32_t fill, uint64_t length);
// Writes the pattern over [offset, offset + length): bytes written (a short
// write ends the call with the bytes so far), or -1 (parcel filled).
int64_t pwritex_exec(pwritex *ctx, uint64_t length, int64_t offset);
// Frees the buffer; the record stays usable for a new init.
void pwritex_exit(pwritex *ctx);
