// The engine's stream cipher: when QV_CRYPT_NAME names a cipher, every
// block read by a copy is encrypted (QV_CRYPT_ENC unset or non-zero) or
// decrypted (QV_CRYPT_ENC=0) in place before it is written, its data units
// numbered by the input offset. The key is the first 32 bytes of
// QV_CRYPT_KEY, zero-filled after the text's end; it is never printed.
#pragma once

#include <cstdint>

#include "dd.h"

// Set-up (QV_CRYPT_NAME is set): prints the settings lines, opens the
// cipher into ctx->cipher and sets its key. 0, or 1 after a set-up error
// (a missing or empty QV_CRYPT_KEY, an unknown cipher name).
int dd_crypt_init(dd_ctx *ctx);
// In place over len bytes read at the input offset `offset`; always 0.
int dd_crypt_buf(dd_ctx *ctx, int64_t offset, void *buf, int64_t len);
// A read step's whole data units (see dd_crypt_ops::step).
void dd_crypt_step(dd_ctx *ctx, int64_t n, int all);
// Frees the cipher (its key schedules are wiped). Safe to call twice.
void dd_crypt_free(dd_ctx *ctx);
