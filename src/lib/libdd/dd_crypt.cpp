// The stream cipher over the data read (QV_CRYPT_NAME, QV_CRYPT_KEY,
// QV_CRYPT_ENC).
//
// The key text only ever lives in a local buffer that is wiped before the
// set-up returns; the cipher object keeps the key schedules alone.
//
// The cipher works on whole 512-byte data units of the input, counted from
// the job's first input byte and numbered by their input offset, so the
// ciphertext depends neither on the step size nor on how a stream cuts its
// reads: a step that ends inside a unit keeps that unit's plaintext for the
// next step. A unit split between two steps would be enciphered as two
// units under one number, and its last bytes (under 16) would stay plain.
// Only the input's last unit may be partial.
#include <cstdio>
#include <cstring>
#include <numeric>

#include "crypt.h"
#include "dd_crypt.h"

namespace {

// Wipes the key bytes however the set-up leaves.
struct key_guard {
    uint8_t key[AES_KEY_SIZE] = {};
    ~key_guard() { explicit_bzero(key, sizeof key); }
};

int setup_error(const char *msg)
{
    os_color_fprintf(stderr, DD_COLOR_ERR, "error: %s\n", msg);
    dd_log(LOG2_ERR, "%s\n", msg);
    return 1;
}

}  // namespace

int dd_crypt_init(dd_ctx *ctx)
{
    ctx->enc = 1;
    const char *name = os_getenv("QV_CRYPT_NAME");
    if (name == NULL) return 0;
    fprintf(stderr, "QV_CRYPT_NAME=%s\n", name);

    // A job that would encrypt with a key nobody knows could never be
    // decrypted: the key must be given.
    const char *text = os_getenv("QV_CRYPT_KEY");
    if (text == NULL || text[0] == '\0') return setup_error("QV_CRYPT_NAME is set but QV_CRYPT_KEY is missing or empty");
    key_guard k;
    memcpy(k.key, text, strnlen(text, sizeof k.key));

    const char *enc = os_getenv("QV_CRYPT_ENC");
    if (enc != NULL) ctx->enc = str_atoi(enc);
    fprintf(stderr, "QV_CRYPT_ENC=%d\n", ctx->enc);

    crypt_bs *obj = cipher_bs_open(name);
    if (obj == NULL) {
        dd_log(LOG2_CRIT | LOG2_NO_EXIT, "cipher_bs_open [%s] failed\n", name);
        return 1;
    }
    ctx->cipher = obj;
    if (cipher_setkey(obj, k.key) != 0) {
        dd_log(LOG2_CRIT | LOG2_NO_EXIT, "cipher_setkey failed\n");
        return 1;
    }
    return 0;
}

int dd_crypt_buf(dd_ctx *ctx, int64_t offset, void *buf, int64_t len)
{
    auto *obj = static_cast<crypt_bs *>(ctx->cipher);
    if (obj == NULL || len <= 0) return 0;
    if (ctx->enc != 0)
        cipher_bs_encrypt(obj, offset, buf, len);
    else
        cipher_bs_decrypt(obj, offset, buf, len);
    return 0;
}

void dd_crypt_step(dd_ctx *ctx, int64_t n, int all)
{
    int64_t have = ctx->crypt_held + n;
    int64_t whole = all ? have : have - have % DD_CRYPT_UNIT;
    dd_crypt_buf(ctx, ctx->in_off - ctx->crypt_held, ctx->in_buf, whole);
    ctx->crypt_ready = whole;
    ctx->crypt_held = have - whole;
}

int64_t dd_crypt_tail(dd_ctx *ctx)
{
    if (ctx->crypt == NULL || ctx->crypt_held == 0) return 0;
    int64_t held = ctx->crypt_held;
    if (ctx->crypt_ready != 0) memmove(ctx->in_buf, ctx->in_buf + ctx->crypt_ready, static_cast<size_t>(held));
    // Between steps the kept bytes are the input's [in_off - held, in_off).
    ctx->crypt->step(ctx, 0, 1);
    return held;
}

int64_t dd_crypt_whole_steps(const dd_ctx *ctx, int64_t steps)
{
    if (ctx->crypt == NULL || steps <= 0) return steps;
    int64_t per = DD_CRYPT_UNIT / std::gcd(ctx->ibs, DD_CRYPT_UNIT);
    return steps - steps % per;
}

void dd_crypt_free(dd_ctx *ctx)
{
    cipher_bs_close(static_cast<crypt_bs *>(ctx->cipher));
    ctx->cipher = NULL;
}

static const dd_crypt_ops dd_crypt_row = {
    .init = dd_crypt_init,
    .step = dd_crypt_step,
    .free = dd_crypt_free,
};

const dd_crypt_ops *g_dd_crypt_ops = &dd_crypt_row;
