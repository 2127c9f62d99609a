// The copy engine: the engine context, set-up, the worker thread with its
// read and write steps, damaged-sector handling, retry and re-open,
// cool-down, progress and the reports.
//
// One job per context: dd_open, dd_work (set-up and worker start),
// dd_wait_stop (join, exit status), dd_close. dd_stop and dd_print_result
// may be called from the signal thread while the worker runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "dd_args.h"
#include "block.h"

// Engine results; the exit status is minus the result.
enum dd_code : int32_t {
    DD_OK = 0,
    DD_ERR_FATAL = -1,    // no retry: bad set-up of a device, missing input, local file error, incomplete copy
    DD_ERR_OPEN = -2,
    DD_ERR_READ = -3,     // read or digest error
    DD_ERR_WRITE = -4,
    DD_ERR_DIFF = -5,     // differences found
    DD_ERR_LENGTH = -6,   // the two devices differ in length
    DD_ERR_NO_DATA = -7,  // nothing to copy
    DD_ERR_STOPPED = -8,
};

#define DD_URL_SIZE 8192
#define DD_LOG_TAG "dd_a"
// Colour index of the engine's error lines on stderr.
#define DD_COLOR_ERR 8
// Colour index of the result lines on stdout.
#define DD_COLOR_RESULT 2
// The largest step: read lengths travel as 32-bit values.
#define DD_STEP_MAX 2147483647LL
// Steps of this size or more are warned about (remote time-outs).
#define DD_STEP_WARN 536870912LL
// Longest progress line, without its terminating NUL.
#define DD_PROGRESS_MAX 128
// The stream cipher's data unit: it enciphers whole units only.
constexpr int64_t DD_CRYPT_UNIT = 512;

#define dd_log(level, ...) LOG2_AT(level, DD_LOG_TAG, __VA_ARGS__)

struct dd_ctx;

// What a job mode adds to the engine. A mode without set-up is not
// available in this build: dd_work refuses it. Every slot other than setup
// may be empty; the engine then does what a copy does there.
struct dd_mode_ops {
    int32_t mode = 0;
    const char *name = nullptr;       // the mode's name in messages
    const char *job_word = nullptr;   // the summary's word: "copied", "clear", "hash" ...
    uint8_t has_in = 0;
    uint8_t has_out = 0;
    // Builds the mode state from the options (step sizes included) and
    // prints the mode's settings lines; 0, or 1 after a set-up error. Runs
    // with ctx->lock held, as does dd_digest_ops::init.
    int (*setup)(dd_ctx *ctx, const dd_args *args) = nullptr;
    // Device-side preparation after every open (first != 0 at the first):
    // 0 or an engine result.
    int (*open)(dd_ctx *ctx, int first) = nullptr;
    // One step in place of the read step: bytes moved, 0 at the end, or a
    // negative engine result.
    int64_t (*step)(dd_ctx *ctx) = nullptr;
    // The write of a job that does not copy (a clear): bytes written, or a
    // negative engine result. The engine then syncs and counts.
    int64_t (*write)(dd_ctx *ctx, void *buf, int64_t len) = nullptr;
    // End actions of a complete job: the result.
    int (*end)(dd_ctx *ctx, int result) = nullptr;
    // The job's report inside the summary; 1 when it ended the summary.
    int (*report)(dd_ctx *ctx, int result) = nullptr;
    // Appends the job's own part to the progress line.
    void (*progress)(dd_ctx *ctx, char *line, size_t size) = nullptr;
    // The final result from the loop's result.
    int (*result)(dd_ctx *ctx, int result) = nullptr;
    // Releases the mode state.
    void (*free)(dd_ctx *ctx) = nullptr;
};

// The running digests of status=md5 and status=sha1.
struct dd_digest_ops {
    int (*init)(dd_ctx *ctx);
    void (*update)(dd_ctx *ctx, const void *data, int64_t len);
    void (*print)(dd_ctx *ctx);  // the digests so far, from copies of the contexts
    void (*free)(dd_ctx *ctx);
};

// The stream cipher over the data read (QV_CRYPT_NAME, QV_CRYPT_KEY,
// QV_CRYPT_ENC).
struct dd_crypt_ops {
    int (*init)(dd_ctx *ctx);  // 0, or 1 after a set-up error
    // In place over the step's plaintext at in_buf: the crypt_held bytes
    // kept from the step before, then the n bytes just read at in_off.
    // Enciphers its whole data units (every byte when `all`) and keeps the
    // rest for the next step; sets crypt_ready and crypt_held.
    void (*step)(dd_ctx *ctx, int64_t n, int all);
    void (*free)(dd_ctx *ctx);
};

// The engine context: one zero-filled record per job, from dd_open to
// dd_close. The worker owns every field while it runs; the signal thread
// only sets the stop request (stop words and stop_req) and reads counters
// under `lock`. Flag changes after set-up go through dd_flags_set/clear.
struct dd_ctx {
    int32_t mode;
    char in_url[DD_URL_SIZE];
    char out_url[DD_URL_SIZE];
    char *in_name;
    char *out_name;
    uint8_t *in_buf;
    uint8_t *out_buf;              // == in_buf unless obs differs (DD_FLAG_OBS_DIFF)
    int64_t ibs;                   // step size
    int64_t user_ibs;
    int64_t obs;
    int64_t mbs;
    int64_t seek;
    int64_t skip;
    uint32_t flags;                // options' flags + DD_FLAG_OBS_DIFF, DD_FLAG_STOP
    uint32_t out_oflag;
    int32_t opened;
    uint8_t has_in;
    uint8_t has_out;
    net_abort_ops in_cancel;
    net_abort_ops out_cancel;
    bd_pack_agree pack;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_work_ms;
    int64_t cool_rest_ms;
    bd_dev_info in_info;
    bd_dev_info out_info;
    int64_t in_off;
    int64_t out_off;
    int64_t in_size;
    int64_t out_size;
    int32_t in_sector;
    int32_t out_sector;
    int64_t out_fill;
    int64_t count;                 // steps to run; -1 until the input ends
    int64_t all_count;
    int64_t off_count;
    int64_t total;                 // bytes expected; -1 unknown
    int64_t out_bytes;
    int64_t w_full;
    int64_t w_part;
    int64_t r_full;
    int64_t r_part;
    int64_t start_ms;
    int64_t progress_ms;
    int32_t retry_mode;
    int32_t retry_count;
    int32_t retry_delay_s;
    int32_t retry_tries;
    int64_t retry_timeout_ms;
    int64_t retry_deadline_ms;
    int64_t rest_end_ms;
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    int32_t bad_chunk;
    char bad_fill_str[DD_BAD_FILL_STR_SIZE];
    int64_t bad_bytes;
    int32_t in_url_kind;
    int32_t out_url_kind;
    int32_t in_size_type;
    int32_t out_size_type;
    bd_dev *in_dev;
    bd_dev *out_dev;
    os_thread *worker;
    int32_t running;
    int64_t progress_bytes;
    uint8_t progress_open;
    pl_md5_ctx md5;
    pl_sha1_ctx sha1;
    void *clear_st;
    void *bcount_st;
    void *hash_st;
    void *diff_st;
    thread_pool *pool;
    void *cipher;
    int32_t enc;

    // ---- engine-private -------------------------------------------------------
    const dd_mode_ops *ops;        // the job mode's table row
    const dd_digest_ops *digest;   // status=md5/sha1, or NULL
    const dd_crypt_ops *crypt;     // the stream cipher, or NULL
    os_mutex *lock;                // counters and the progress line vs. the signal thread
    pcond *done_ev;                // signalled by the worker when it ends
    int64_t in_off0;               // input offset of the job's first byte
    int64_t out_off0;              // output offset of the job's first byte
    int64_t pad_bytes;             // conv=sync zeros that reached the output
    int64_t digest_bytes;          // output bytes the running digests cover
    // Bad bytes counted by input steps whose bytes have not all reached the
    // output yet (step number, bytes): a retry reads them again.
    std::vector<std::pair<int64_t, int64_t>> step_bad;
    int64_t out_pad;               // conv=sync zeros among the out_fill bytes
    // The stream cipher never splits a data unit between two steps: a step
    // hands the write the crypt_ready enciphered bytes at in_buf's head and
    // keeps the plaintext of a unit it ended inside (crypt_held bytes, the
    // input's [in_off - crypt_held, in_off) between steps) right after them.
    int64_t crypt_ready;
    int64_t crypt_held;
    uint8_t total_exact;           // total comes from a known size: the copy must reach it
    uint8_t out_fresh;             // the output was created empty or truncated by this job
    uint8_t out_sequential;        // the output takes only its next write, at its size (an image writer)
    int64_t count_cut;             // a counted resume onto such an output: bytes of its first step already there
    uint8_t digest_to_err;         // the data goes to standard output: the digest lines go to stderr
    int32_t progress_len;          // length of the progress line on the screen
    int32_t result;                // the worker's result once it has ended
    std::atomic<int32_t> stop_req; // set by dd_stop from any thread
};

// ---- life cycle ------------------------------------------------------------------
dd_ctx *dd_open(void);
// Set-up and worker start: 0, or 1 after a set-up error (printed or logged;
// no worker then).
int dd_work(dd_ctx *ctx, dd_args *args);
// Waits for the worker; minus its result (an exit status). A failed wait
// answers 1.
int dd_wait_stop(dd_ctx *ctx);
// Stop request: both devices' stop words and DD_FLAG_STOP. Only stores.
int dd_stop(dd_ctx *ctx);
// Ends a worker that still runs, frees everything. NULL is accepted.
int dd_close(dd_ctx *ctx);
// Closes the devices and frees buffers, mode state, pool, names and cipher;
// safe to call twice.
void dd_close_now(dd_ctx *ctx);
// The URL of a device text with the proxy query item of the options.
int dd_url_add_proxy(const char *text, const dd_args *args, char *url);

// ---- the worker ------------------------------------------------------------------
void *dd_work_thread(void *ctx);
int dd_work_thread_imp(dd_ctx *ctx);
// Duty-cycle pause after a step: 0, -8 (stop requested) or -3 (a remote
// device was lost).
int dd_cool_down(dd_ctx *ctx);
// Retry decision after a failed run with result ret at time now_ms: 1 to
// re-open and go on, 0 to end the job.
int dd_retry_check(dd_ctx *ctx, int ret, int64_t now_ms);
// Before a re-open of a copy: puts input and output back to the end of the
// last step that fully reached the output, so a retried step neither skips
// nor shifts data. An output that takes only its next write (an image
// writer) is left to the re-open, which goes on at its size.
void dd_retry_rewind(dd_ctx *ctx);
// Puts a copy's offsets and counters back (or forward) to back bytes
// after its first byte: input and output go on there, and the bytes after
// it count as not yet copied.
void dd_retry_move(dd_ctx *ctx, int64_t back);
// True once a stop was requested; marks DD_FLAG_STOP (worker side).
bool dd_is_stopped(dd_ctx *ctx);
void dd_flags_set(dd_ctx *ctx, uint32_t bits);
void dd_flags_clear(dd_ctx *ctx, uint32_t bits);
uint32_t dd_flags_get(const dd_ctx *ctx);

// ---- opening the devices -------------------------------------------------------
int dd_init_in_out3(dd_ctx *ctx);
int dd_pack_mode(dd_ctx *ctx, int first);
int dd_open_errno(const pl_err *err);
// Input and output open flags of the job.
uint32_t dd_in_oflag(uint32_t flags);
uint32_t dd_out_oflag(int32_t mode, uint32_t flags);
// Steps and bytes from sizes and offsets (first open).
void dd_calc_count(dd_ctx *ctx);

// ---- steps -------------------------------------------------------------------------
int64_t dd_read_step(dd_ctx *ctx, int64_t *packed);
int64_t dd_preadz_imp(dd_ctx *ctx, bd_dev *dev, void *buf, int64_t len, int64_t offset, int64_t *packed);
int64_t dd_pread_imp(dd_ctx *ctx, bd_dev *dev, void *buf, int64_t len, int64_t offset);
int dd_write_step(dd_ctx *ctx, void *buf, int64_t len, int64_t packed);
// The 32-byte fill unit of damaged chunks: bad_fill_str, then zeros.
void dd_bad_fill(const char *pattern, void *buf, int64_t len);
// At the end of the input under the stream cipher: enciphers the unit the
// last step kept (the input's last, partial unit) at in_buf's head; its
// length (0 when none is kept).
int64_t dd_crypt_tail(dd_ctx *ctx);
// The most input steps, at most `steps`, that end on a data unit of the
// stream cipher (all of them without the cipher): a copy taken up again
// there enciphers the units it rewrites as the first pass did.
int64_t dd_crypt_whole_steps(const dd_ctx *ctx, int64_t steps);

// ---- error mapping ------------------------------------------------------------------
int dd_read_fill_check(int code);
int dd_read_errno(int url_kind, int code);
int dd_write_errno(int url_kind, int code);
// Reports a write the output device took only in part; answers DD_ERR_WRITE.
int dd_short_write(dd_ctx *ctx, int64_t len, int64_t n);
// After a short write: whether the rest is written once more. A local file
// (without a device cipher or packed transport) then answers with the
// system's reason (a full disk, a file size limit), which ends the job as
// any failed write of a local file does; a rest that goes through makes
// the write whole. Other outputs answer DD_ERR_WRITE at once, and a retry
// writes the whole step again.
bool dd_short_write_again(const dd_ctx *ctx);
int dd_cal_errno(bd_dev *dev);
int dd_cal_errno_code(int code);

// ---- reports ----------------------------------------------------------------------------
// Settings lines of a copy (the modes print their own through setup).
void dd_print_settings(dd_ctx *ctx);
void dd_print_dev_lines(dd_ctx *ctx);
// count: steps done; bad_off: offset of a damaged-sector re-read or -1;
// rest_s: seconds of a cool-down rest left or -1.
void dd_print_progress(dd_ctx *ctx, int64_t count, int64_t bad_off, int rest_s);
// The summary; also the SIGUSR1 summary so far (result 0).
void dd_print_result(dd_ctx *ctx, int result);
// The progress line's text (without the leading carriage return); length.
int dd_progress_text(dd_ctx *ctx, int64_t count, int64_t bad_off, int rest_s, double rate, char *out, size_t size);

// ---- modes ---------------------------------------------------------------------------------
// The table row of a mode (any unknown value is a copy).
const dd_mode_ops *dd_mode_ops_get(int32_t mode);
#define DD_MODE_ROW(m, n, w, i, o) {.mode = (m), .name = (n), .job_word = (w), .has_in = (i), .has_out = (o)}
// The rows of the job modes, each defined by the file of its mode.
extern const dd_mode_ops g_dd_mode_clear;      // dd_clear.cpp
extern const dd_mode_ops g_dd_mode_hash;       // dd_hash.cpp
extern const dd_mode_ops g_dd_mode_diff_hash;  // dd_diff.cpp
extern const dd_mode_ops g_dd_mode_diff_bin;   // dd_diff.cpp
extern const dd_mode_ops g_dd_mode_sync;       // dd_sync.cpp
extern const dd_mode_ops g_dd_mode_bcount;     // dd_bcount.cpp
extern const dd_digest_ops *g_dd_digest_ops;  // NULL: status=md5/sha1 not available
extern const dd_crypt_ops *g_dd_crypt_ops;    // NULL: the stream cipher is not available
