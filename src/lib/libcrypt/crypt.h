// Sector cipher: AES-256 (a portable table-driven form and one on the
// processor's AES instructions, chosen at run time), the dispatch by cipher
// id, the XTS pass over 512-byte data units, and the sector cipher object
// `crypt_bs` that encrypts device or stream data in place at its byte
// position, spreading large buffers over a private thread pool.
//
// Key material never reaches a log line or a message, and every key
// schedule is overwritten with zeros before its memory is released.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal.h"

#define CIPHER_ID_AES 1
#define AES_BLOCK_SIZE 16
#define AES_KEY_SIZE 32          // AES-256 only
#define AES_SCHEDULE_SIZE 244    // 15 round keys (240 bytes) + the round-count word
#define AES_SCHEDULE_ROUNDS_OFF 240
#define CIPHER_KEY_AREA_SIZE 488 // encryption schedule, then decryption schedule
#define CIPHER_UNIT_SIZE 512     // one XTS data unit
#define CIPHER_UNIT_BLOCKS 32
#define CIPHER_BS_DIRECT_MAX 65536  // buffers up to this size stay on the calling thread
#define CIPHER_BS_WAIT_MS 120000

// ---- AES block cipher ---------------------------------------------------------
// A schedule is 60 little-endian words holding the 15 round keys in the byte
// order of FIPS-197 (the order the AES instructions read), then a word whose
// low byte is 16 x the number of rounds (224 for AES-256). The decryption
// schedule holds the equivalent inverse cipher's keys in the order used:
// encryption key 14, InvMixColumns of keys 13 .. 1, key 0.

// Table-driven; in and out may be the same block. 0, or -1 with nothing
// written when the schedule's last word gives no 10, 12 or 14 rounds.
int aes_encrypt(const void *in, void *out, const uint8_t *schedule);
int aes_decrypt(const void *in, void *out, const uint8_t *schedule);
// AES instructions, 14 rounds, in place. Call only when cpu_has_aes().
void aes_hw_cpu_encrypt(const uint8_t *schedule, void *block);
void aes_hw_cpu_decrypt(const uint8_t *schedule, void *block);
// 32 consecutive blocks (one data unit) in place.
void aes_hw_cpu_encrypt_32_blocks(const uint8_t *schedule, void *blocks);
void aes_hw_cpu_decrypt_32_blocks(const uint8_t *schedule, void *blocks);
// Both schedules from a 32-byte key; 0.
int aes_key_schedule_enc(const void *key, uint8_t *schedule);
int aes_key_schedule_dec(const void *key, uint8_t *schedule);

// ---- dispatch by cipher id ----------------------------------------------------
// A key area is CIPHER_KEY_AREA_SIZE bytes: the encryption schedule at its
// start, the decryption schedule right after it.
//
// Sets the process-wide hardware switch from cpu_has_aes() and, for
// CIPHER_ID_AES, builds both schedules from the 32-byte key: 0. Other ids: -1.
int cipher_key_init(int cipher_id, const void *key, uint8_t *key_area);
// True for CIPHER_ID_AES while the hardware switch is on.
bool cipher_use_hw_batch(int cipher_id);
// One block in place; ids other than CIPHER_ID_AES leave it untouched.
void cipher_block_encrypt(int cipher_id, void *block, const uint8_t *enc_schedule);
void cipher_block_decrypt(int cipher_id, void *block, const uint8_t *key_area);
// n blocks in place: whole units through the 32-block routine when the
// hardware switch is on and n is a multiple of 32, else block by block.
void cipher_blocks_encrypt(int cipher_id, void *blocks, const uint8_t *enc_schedule, size_t n);
void cipher_blocks_decrypt(int cipher_id, void *blocks, const uint8_t *key_area, size_t n);

// ---- processor features -------------------------------------------------------
// Whether the AES instructions may be used; detects on first use (again
// after a detection that failed). Thread-safe.
bool cpu_has_aes(void);
// 0 when detection ran to its end, -1 when a CPUID leaf failed.
int cpu_features_detect(void);
// CPUID leaf (sub-leaf 0) into out = {EAX, EBX, ECX, EDX} under a guard that
// turns an illegal-instruction trap into -1; the SIGILL disposition in
// force before the call is in force after it. 0 or -1.
int cpuid_guarded(uint32_t leaf, uint32_t out[4]);
void cpuid_sigill_handler(int signo);
// Whether the 256-bit AES instructions (VAES with AVX2 and VPCLMULQDQ,
// and the operating system saving the 256-bit registers) may be used too;
// whole data units then go through them. Detected with cpu_has_aes().
bool cpu_has_vaes(void);
// For tests and benchmarks: true keeps the key set-ups from switching the
// AES instructions on (and switches them off now); false undoes it. Call
// while no cipher work runs.
void cipher_hw_force_off(bool off);
// The same for the 256-bit form alone (the 128-bit AES instructions stay).
void cipher_hw_wide_force_off(bool off);

// ---- XTS pass -----------------------------------------------------------------
// XTS-AES-256 over 512-byte data units numbered from `unit`, both key
// halves equal (the tweak is encrypted with the same encryption schedule).
// Whole 16-byte blocks only: the last len % 16 bytes are left as they are.
// Runs on the calling thread and allocates nothing.
void xts_encrypt(void *buf, int64_t len, uint64_t unit, int cipher_id, const uint8_t *key_area);
void xts_decrypt(void *buf, int64_t len, uint64_t unit, int cipher_id, const uint8_t *key_area);

// ---- sector cipher object -----------------------------------------------------
struct crypt_bs;

// One pool worker's share of a call.
struct crypt_bs_task {
    int64_t offset;   // byte position of buf[0]
    uint8_t *buf;
    int64_t len;
    crypt_bs *obj;
};

struct crypt_bs {
    int32_t cipher_id;                          // CIPHER_ID_AES
    alignas(16) uint8_t keys[CIPHER_KEY_AREA_SIZE];  // zero until a key is set
    int32_t nthreads;                           // pool workers, at least 1
    crypt_bs_task *tasks;                       // nthreads entries
    thread_pool *pool;                          // "cipher_thread_pool"
    os_mutex *lock;                             // one pool hand-out at a time
};

// A new object for the cipher `name` ("aes" only, case-sensitive; any other
// name gives NULL without a message), with one pool worker per processor.
crypt_bs *cipher_bs_open(const char *name);
// The same with nthreads workers (0: one per processor).
crypt_bs *cipher_bs_open2(const char *name, int32_t nthreads);
// Sets the 32-byte key (both schedules rebuilt; allowed again on an open
// object while no call runs on it). 0, or -1 when the cipher is not AES.
int cipher_setkey(crypt_bs *obj, const void *key);
// Encrypt or decrypt len bytes in place; offset is the byte position of
// buf[0] in the device or stream. The first data unit is numbered
// offset / 512 and starts at buf[0] whatever the offset, and a last piece
// shorter than 16 bytes stays as it is: callers that need the bytes to
// match whole-unit calls (devices) pass multiples of 512 themselves, the
// stream cipher relies only on encrypting and decrypting the same pieces.
// 0; -1 (buffer untouched) for a NULL object or a negative offset or length.
// Buffers above 64 KiB are spread over the pool; a pool that does not become
// idle within 120 s ends the process (crit "thread_pool_wait_idle ret=%d").
int cipher_bs_encrypt(crypt_bs *obj, int64_t offset, void *buf, int64_t len);
int cipher_bs_decrypt(crypt_bs *obj, int64_t offset, void *buf, int64_t len);
// Spreads one call over the pool with `task` (cipher_bs_enc_task or
// cipher_bs_dec_task) and waits for it; no alignment check here. 0 (-1
// for a NULL object or task).
int cipher_bs(crypt_bs *obj, int64_t offset, void *buf, int64_t len, thread_pool_fn task);
void cipher_bs_enc_task(void *arg);  // arg: crypt_bs_task
void cipher_bs_dec_task(void *arg);
// Ends the pool's workers, wipes the key schedules, frees everything. NULL is
// ignored.
void cipher_bs_close(crypt_bs *obj);

// Test hook: when set, cipher_bs_close calls it with the object's key area
// after wiping it and before freeing it.
typedef void (*cipher_bs_close_hook_fn)(const uint8_t *key_area, size_t len);
void cipher_bs_set_close_hook(cipher_bs_close_hook_fn fn);
