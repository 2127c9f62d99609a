// The codec table and the context calls. lz4 packs with one compression
// state per open context (external-state compression), so packing a block
// allocates nothing; the state is reset by every call, which makes each
// block's packed bytes depend on that block alone.
#include "zcomp.h"

#include <lz4.h>

#include <climits>
#include <cstring>

#include "pal.h"

namespace {

// Acceleration of the fast mode: ratio traded for speed; part of what a
// packed block looks like, so fixed.
constexpr int lz4_acceleration = 17;

int dummy_state;

void *none_create(void)
{
    return &dummy_state;
}

void none_destroy(void *) {}

int64_t none_copy(void *, const void *src, int64_t src_len, void *dst, int64_t dst_cap)
{
    if (src_len > dst_cap) return -1;
    if (src_len > 0) memcpy(dst, src, static_cast<size_t>(src_len));
    return src_len;
}

void *lz4_create(void)
{
    return LZ4_createStream();
}

void lz4_destroy(void *state)
{
    LZ4_freeStream(static_cast<LZ4_stream_t *>(state));
}

int clamp_int(int64_t n)
{
    return n > INT_MAX ? INT_MAX : static_cast<int>(n);
}

int64_t lz4_pack(void *state, const void *src, int64_t src_len, void *dst, int64_t dst_cap)
{
    // Inputs beyond what the format can take are not packed at all.
    if (src_len > LZ4_MAX_INPUT_SIZE) return 0;
    return LZ4_compress_fast_extState(state, static_cast<const char *>(src), static_cast<char *>(dst),
                                      static_cast<int>(src_len), clamp_int(dst_cap), lz4_acceleration);
}

int64_t lz4_unpack(void *, const void *src, int64_t src_len, void *dst, int64_t dst_cap)
{
    if (src_len > INT_MAX) return -1;
    return LZ4_decompress_safe(static_cast<const char *>(src), static_cast<char *>(dst), static_cast<int>(src_len),
                               clamp_int(dst_cap));
}

struct zcomp_codec {
    const char *name;
    int32_t id;
    void *(*create)(void);
    void (*destroy)(void *state);
    int64_t (*pack)(void *state, const void *src, int64_t src_len, void *dst, int64_t dst_cap);
    int64_t (*unpack)(void *state, const void *src, int64_t src_len, void *dst, int64_t dst_cap);
};

// Searched in this order.
const zcomp_codec codecs[] = {
    {"none", ZCOMP_NONE, none_create, none_destroy, none_copy, none_copy},
    {"lz4", ZCOMP_LZ4, lz4_create, lz4_destroy, lz4_pack, lz4_unpack},
};

const zcomp_codec *find_codec(const zcomp_ctx *ctx)
{
    size_t n = strnlen(ctx->name, sizeof(ctx->name));
    for (const zcomp_codec &c : codecs) {
        if (n != 0 ? (strlen(c.name) == n && memcmp(c.name, ctx->name, n) == 0) : c.id == ctx->id) return &c;
    }
    return nullptr;
}

bool bad_lengths(const void *src, int64_t src_len, const void *dst, int64_t dst_cap)
{
    return src_len < 0 || dst_cap < 0 || (src_len > 0 && !src) || (dst_cap > 0 && !dst);
}

}  // namespace

struct zcomp_inst {
    const zcomp_codec *codec;
    void *state;
};

int zcomp_init(void)
{
    return 0;
}

int zcomp_open_ex(zcomp_ctx *ctx)
{
    chk_assert_ret(ctx, -1);
    zcomp_close(ctx);
    const zcomp_codec *c = find_codec(ctx);
    if (!c) return -1;
    auto *inst = static_cast<zcomp_inst *>(os_zalloc(sizeof(zcomp_inst)));
    if (!inst) return -1;
    inst->codec = c;
    inst->state = c->create();
    if (!inst->state) {
        os_free(inst);
        return -1;
    }
    ctx->inst = inst;
    ctx->id = c->id;
    return 0;
}

int zcomp_close(zcomp_ctx *ctx)
{
    if (!ctx || !ctx->inst) return 0;
    ctx->inst->codec->destroy(ctx->inst->state);
    os_free(ctx->inst);
    ctx->inst = nullptr;
    return 0;
}

int64_t zcomp_pack(zcomp_ctx *ctx, const void *src, int64_t src_len, void *dst, int64_t dst_cap)
{
    if (!ctx || !ctx->inst || bad_lengths(src, src_len, dst, dst_cap)) return -1;
    return ctx->inst->codec->pack(ctx->inst->state, src, src_len, dst, dst_cap);
}

int64_t zcomp_unpack(zcomp_ctx *ctx, const void *src, int64_t src_len, void *dst, int64_t dst_cap)
{
    if (!ctx || !ctx->inst || bad_lengths(src, src_len, dst, dst_cap)) return -1;
    return ctx->inst->codec->unpack(ctx->inst->state, src, src_len, dst, dst_cap);
}

uint32_t zcomp_bound(uint64_t n)
{
    if (n > ZCOMP_BOUND_MAX) return 0;
    return static_cast<uint32_t>(n + n / 255 + 16);
}
