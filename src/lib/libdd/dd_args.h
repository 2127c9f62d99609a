// Options record, command-line parsing, usage text and exit statuses.
#pragma once

#include <cstdint>
#include <cstdio>

#include "pal.h"

// ---- version ----------------------------------------------------------------
#define DD_APP_NAME "qvdd"
#define DD_APP_VER "1.7.7.0"
#define DD_APP_VER_NUM 0x01070700u
#define DD_APP_DATE "2025-11-27"
#define DD_APP_DESC "convert and copy a file [staic]"
#define DD_APP_NOTICE "Copyright (c) 2025 the qvdd authors. No warranty; see the license for details."

// ---- jobs ----------------------------------------------------------------------
enum dd_mode : int32_t {
    DD_MODE_COPY = 0,
    DD_MODE_CLEAR = 1,       // overwrite the output with one byte or random data
    DD_MODE_HASH = 2,        // digests of the input
    DD_MODE_DIFF = 3,        // diff by digests as the options ask; set-up turns it into 4
    DD_MODE_DIFF_HASH = 4,   // diff by per-block digests
    DD_MODE_DIFF_BIN = 5,    // read and compare every byte
    DD_MODE_SYNC = 6,        // copy the blocks whose digests differ
    DD_MODE_BCOUNT = 7,      // distribution of byte values
};

// ---- flag word ------------------------------------------------------------------
// One word for every list option: bit n of a list's range is its n-th word.
enum dd_flag : uint32_t {
    DD_CONV_NOTRUNC = 1u << 0,
    DD_CONV_SYNC = 1u << 1,
    DD_CONV_NOERROR = 1u << 2,
    DD_CONV_FSYNC = 1u << 3,
    DD_CONV_SWAB = 1u << 4,            // accepted and stored; the engine refuses it
    DD_CONV_RESUME = 1u << 5,
    DD_CONV_BAD_READ = 1u << 6,
    DD_CONV_OFF_BLOCKS = 1u << 7,
    DD_CONV_CAL_ONE_TASK = 1u << 8,
    DD_CONV_CAL_FORCE_LOCAL = 1u << 9,

    DD_IFLAG_SKIP_BYTES = 1u << 16,
    DD_IFLAG_DIRECT = 1u << 17,
    DD_IFLAG_PROBE = 1u << 18,         // probe image formats on the input; "iflag=file" clears it
    DD_IFLAG_VSS = 1u << 19,

    DD_OFLAG_SEEK_BYTES = 1u << 20,
    DD_OFLAG_DIRECT = 1u << 21,
    DD_OFLAG_PROBE = 1u << 22,         // probe image formats on the output; "oflag=file" clears it

    DD_STATUS_NONE = 1u << 24,
    DD_STATUS_NOXFER = 1u << 25,
    DD_STATUS_MD5 = 1u << 26,
    DD_STATUS_SHA1 = 1u << 27,

    DD_FLAG_OBS_DIFF = 1u << 28,       // engine only: obs differs from ibs
    DD_FLAG_COUNT = 1u << 29,          // a count was given
    DD_FLAG_STOP = 1u << 30,           // engine only: stop requested
};

#define DD_CONV_SHIFT 0
#define DD_IFLAG_SHIFT 16
#define DD_OFLAG_SHIFT 20
#define DD_STATUS_SHIFT 24
#define DD_FLAGS_DEFAULT (DD_IFLAG_PROBE | DD_OFLAG_PROBE)

#define DD_BAD_FILL_STR_SIZE 33

// ---- options record ---------------------------------------------------------------
// Zero-filled and defaulted by dd_args_default, then filled by dd_args_parse.
// The four texts are owned (os_strdup) and freed by dd_args_free.
struct dd_args {
    dd_mode mode;
    uint32_t flags;
    char *if_;                  // input device text as given; NULL: "/dev/stdin"
    char *of;                   // output device text as given; NULL: "/dev/stdout"
    char *proxy;
    char *proxy_url;
    int64_t count;              // input blocks; meaningful only with DD_FLAG_COUNT
    int64_t seek;
    int64_t skip;
    int32_t ibs;
    int32_t obs;
    int32_t mbs;
    int32_t bs_count;
    int32_t bad_retry_count;
    int32_t bad_skip_sectors;
    char bad_fill_str[DD_BAD_FILL_STR_SIZE];
    int32_t retry_mode;         // 1 until a deadline, 2 a number of times
    int32_t retry_delay_seconds;
    int32_t retry_timeout_minutes;
    int32_t retry_open;
    uint8_t disable_os_hibernate;
    uint8_t disable_pack_transport;
    int64_t cool_work_ms;       // 0: no cool-down
    int64_t cool_rest_ms;
    int32_t clear_chr;          // 0..255, 256 random data
    int32_t hash_mode;          // hash mode bits; 0 chooses automatically
    int32_t bcount_mode;
    int32_t diff_kind;          // 2 byte positions, 4 whole blocks
    int32_t diff_max_count;
    int64_t stack_size;
};

#define DD_DEFAULT_BS 2097152
#define DD_DIFF_KIND_BYTE 2
#define DD_DIFF_KIND_BLOCK 4

void dd_args_default(dd_args *args);
// Frees the four texts and leaves NULL in their place; safe to call twice.
void dd_args_free(dd_args *args);

// ---- parsing ------------------------------------------------------------------------
// dd_args_parse's answer when the job should run; any other answer is the
// exit status, and what the user has to see (version line, usage text,
// error line) has been written already.
#define DD_ARGS_RUN (-1)

// Reads argv[1..argc-1] into args (defaulted before). "-v" as the only
// argument prints the version on stdout and answers 0; a usage error
// prints the usage text on stderr and answers 1; an unknown list word logs
// "error: invalid arg [%s] in [%s]\n" at crit level (without ending the
// process) and answers 1.
int dd_args_parse(dd_args *args, int argc, char **argv);

// Bit set of the comma-separated words of text against words (bit n for
// words[n]); -1 after the crit log line when a word (an empty one too) is
// not in the list. text is not changed.
int64_t parse_comma_flags(const char *text, const char *const *words, size_t nwords, const char *name);

// The usage text into buf; its length (>= size: did not fit).
int dd_usage_format(char *buf, size_t size);
// The usage text on out.
void dd_usage_print(FILE *out);
// The usage text on stderr, then the process ends with status 1.
[[noreturn]] void usage_exit(void);

// The "QV_CRYPT_NAME"/"QV_CRYPT_KEY" pair: 0, or 1 (a set-up error, logged)
// when a cipher is named without a key. The key is never shown.
int dd_args_check_crypt_env(void);

// One argument in the form the logs may show: the value of key=value (or the
// whole argument) in URL display form, so no secret reaches a log line.
// out holds URL_MAX_LEN bytes; answers out.
char *dd_arg_display(const char *arg, char *out);
// argv[0..argc-1] in display form, joined like the application's command
// line. 0, or -1 (buf emptied) when it does not fit.
int dd_cmdline_display(int argc, char **argv, char *buf, size_t size);

// ---- exit statuses --------------------------------------------------------------------
enum dd_exit : int {
    DD_EXIT_OK = 0,
    DD_EXIT_FATAL = 1,      // usage, unknown list word, set-up error, crit log, result -1
    DD_EXIT_OPEN = 2,
    DD_EXIT_READ = 3,
    DD_EXIT_WRITE = 4,
    DD_EXIT_DIFF = 5,
    DD_EXIT_LENGTH = 6,
    DD_EXIT_NO_DATA = 7,
    DD_EXIT_STOPPED = 8,
    DD_EXIT_SIGNAL = 253,   // exit signal while no engine context exists
    DD_EXIT_CRASH = 254,    // crash signal or failed internal check
};
// The exit status of an engine result (0 .. -8); anything else is 1.
int dd_exit_status(int result);

// ---- hash mode names ---------------------------------------------------------------------
// Bits of the comma-separated names in text (exact, case-sensitive; other
// items are ignored); -1 when no item is a known name.
int file_hash_mode_parse(const char *text);
// The names of the set bits in canonical order joined by "|" (empty for 0).
// One static buffer shared by every caller.
const char *file_hash_mode_names(uint32_t modes);
