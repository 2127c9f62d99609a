// The clear job (overwrite the output with one byte value or with random
// data) and the byte-count job (the table of byte values of the input):
// their mode states and the helpers they share with their tests.
#pragma once

#include <cstdint>

#include "dd.h"

// Fill value of a clear with pseudo-random data.
#define DD_CLEAR_RANDOM 256

// Clear state (ctx->clear_st).
struct dd_clear_state {
    int32_t clear_chr;   // 0..255 the byte, DD_CLEAR_RANDOM random data
    int64_t bs;          // block size as given: the size of one fill write
    int32_t bs_count;    // blocks per step (at least 1)
};

// Byte-count state (ctx->bcount_st) is the block layer's count set-up
// record: its text is the running result, and a re-opened device continues
// from it.
typedef bd_count_param dd_bcount_state;

// Sum of the 256 counts of a counts text; -1 when the text does not hold
// 256 items (an empty text too).
int64_t dd_bcount_text_total(const char *text);
