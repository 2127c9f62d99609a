// The hash job (digests of the input, whole-stream or per block) and the
// running digests of a copy (status=md5, status=sha1).
#pragma once

#include <cstdint>

#include "dd.h"
#include "hash/pl_file_hash.h"

// The hash job's state (ctx->hash_st). The set-up record goes to the input
// device at every open; its text is the running saved-context text, so a
// re-opened device goes on where the last complete step left it.
struct dd_hash_st {
    bd_hash_param param;
    // Digests fetched at the end of the job, by mode in canonical order
    // (file_hash_modes); only the modes in `fetched` hold one.
    uint8_t digest[FILE_HASH_MODE_COUNT][FILE_HASH_MAX_DIGEST];
    uint32_t fetched;
};

// Fetches the digest of every selected mode from the input device: 0, or
// DD_ERR_READ when one could not be fetched (a digest never read is never
// printed).
int dd_hash_fetch(dd_ctx *ctx);
// The fetched digests on stdout, one line per mode in report order, and the
// look-up line after a SHA-256 digest. Call with ctx->lock held.
void dd_hash_print(dd_ctx *ctx);
// The look-up line printed after a SHA-256 digest (hex digits of the
// digest); the length of the text, or at least size when it does not fit.
int dd_hash_lookup_line(const char *sha256_hex, char *out, size_t size);
