// The block codec layer: packs and unpacks whole blocks with a codec
// chosen by name or by id. The ids are stored in compressed image headers
// and exchanged as packed-transport codec ids, so they are part of the
// file and wire formats: 0 "none" (the bytes unchanged), 1 "lz4" (the LZ4
// block format, fast mode at acceleration 17).
//
// A context belongs to one owner and serves one thread at a time; each
// open context has its own codec state, so contexts work side by side.
#pragma once

#include <cstdint>

#define ZCOMP_NONE 0
#define ZCOMP_LZ4 1
#define ZCOMP_NAME_SIZE 16
// The largest input zcomp_bound answers for.
#define ZCOMP_BOUND_MAX 0x7E000000u

struct zcomp_inst;

// Embedded in its owner and zero at the start. Fill the name (it selects
// the codec when not empty) or the id before zcomp_open_ex; after a
// successful open id holds the opened codec's id.
struct zcomp_ctx {
    zcomp_inst *inst;  // owned; NULL while closed
    char name[ZCOMP_NAME_SIZE];
    int32_t id;
};

// Start hook of the layer; 0.
int zcomp_init(void);
// Closes what the context holds, then opens the codec its name (exact
// bytes: "LZ4" is no codec) or, with an empty name, its id selects.
// 0, or -1 with no codec open.
int zcomp_open_ex(zcomp_ctx *ctx);
// Destroys the codec instance; safe on a closed or zeroed context. 0.
int zcomp_close(zcomp_ctx *ctx);
// Packed length (lz4: 0 when it does not fit dst_cap), or -1 without a
// codec, for a bad length, or when "none" is given less room than the
// source. Never writes past dst_cap.
int64_t zcomp_pack(zcomp_ctx *ctx, const void *src, int64_t src_len, void *dst, int64_t dst_cap);
// Unpacked length, or negative for damaged input, a destination too small
// or no codec. Never writes past dst_cap.
int64_t zcomp_unpack(zcomp_ctx *ctx, const void *src, int64_t src_len, void *dst, int64_t dst_cap);
// The largest packed size of n bytes, n + n/255 + 16; 0 above ZCOMP_BOUND_MAX.
uint32_t zcomp_bound(uint64_t n);
