// The sector cipher object: AES-256 XTS over 512-byte data units, numbered
// by byte position / 512, with one key for data and tweak.
//
// Small buffers are done on the caller's thread; larger ones are cut into
// one part per pool worker, each starting a whole number of units into the
// buffer, so the bytes are the same as one pass for any worker count. The
// workers only read the key schedules; the task array belongs to the call
// in progress, which the lock keeps to one at a time.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "aes_imp.h"
#include "crypt.h"

#define CRYPT_BS_TAG "tag"
#define CRYPT_BS_POOL_NAME "cipher_thread_pool"

namespace {

std::atomic<cipher_bs_close_hook_fn> g_close_hook{nullptr};

void crypt_bs_free(crypt_bs *obj)
{
    if (obj->pool) thread_ctx_exit(obj->pool);
    os_free(obj->tasks);
    if (obj->lock) mutex_free(obj->lock);
    secure_wipe(obj->keys, sizeof obj->keys);
    if (cipher_bs_close_hook_fn hook = g_close_hook.load()) hook(obj->keys, sizeof obj->keys);
    os_free_align(obj);
}

using xts_fn = void (*)(void *, int64_t, uint64_t, int, const uint8_t *);

int crypt_bs_run(crypt_bs *obj, int64_t offset, void *buf, int64_t len, xts_fn pass, thread_pool_fn task)
{
    chk_assert_ret(obj != NULL && offset >= 0 && len >= 0, -1);
    if (len == 0) return 0;
    chk_assert_ret(buf != NULL, -1);
    if (len <= CIPHER_BS_DIRECT_MAX) {
        pass(buf, len, (uint64_t)offset / CIPHER_UNIT_SIZE, obj->cipher_id, obj->keys);
        return 0;
    }
    return cipher_bs(obj, offset, buf, len, task);
}

}  // namespace

crypt_bs *cipher_bs_open2(const char *name, int32_t nthreads)
{
    if (!name || strcmp(name, "aes") != 0) return NULL;
    chk_assert_ret(nthreads >= 0, NULL);
    crypt_bs *obj = (crypt_bs *)os_zalloc_align(sizeof(crypt_bs), 64);
    if (!obj) return NULL;
    obj->cipher_id = CIPHER_ID_AES;
    obj->nthreads = nthreads ? nthreads : std::max(os_cpu_count(), 1);

    thread_pool_param prm{obj->nthreads, CRYPT_BS_POOL_NAME, NULL};
    obj->pool = thread_pool_init(&prm);
    if (!obj->pool) {
        LOG2_AT(LOG2_ERR, CRYPT_BS_TAG, "thread_pool_init failed\n");
        crypt_bs_free(obj);
        return NULL;
    }
    obj->tasks = (crypt_bs_task *)os_calloc((size_t)obj->nthreads, sizeof(crypt_bs_task));
    obj->lock = mutex_malloc();
    if (!obj->tasks || !obj->lock) {
        crypt_bs_free(obj);
        return NULL;
    }
    return obj;
}

crypt_bs *cipher_bs_open(const char *name) { return cipher_bs_open2(name, 0); }

int cipher_setkey(crypt_bs *obj, const void *key)
{
    chk_assert_ret(obj != NULL && key != NULL, -1);
    return cipher_key_init(obj->cipher_id, key, obj->keys);
}

void cipher_bs_enc_task(void *arg)
{
    crypt_bs_task *t = (crypt_bs_task *)arg;
    xts_encrypt(t->buf, t->len, (uint64_t)t->offset / CIPHER_UNIT_SIZE, t->obj->cipher_id, t->obj->keys);
}

void cipher_bs_dec_task(void *arg)
{
    crypt_bs_task *t = (crypt_bs_task *)arg;
    xts_decrypt(t->buf, t->len, (uint64_t)t->offset / CIPHER_UNIT_SIZE, t->obj->cipher_id, t->obj->keys);
}

int cipher_bs(crypt_bs *obj, int64_t offset, void *buf, int64_t len, thread_pool_fn task)
{
    chk_assert_ret(obj != NULL && task != NULL, -1);
    if (len <= 0) return 0;
    chk_assert_ret(buf != NULL, -1);
    mutex_lock(obj->lock);
    const int64_t n = obj->nthreads;
    const int64_t part = (len / n) & ~(int64_t)(CIPHER_UNIT_SIZE - 1);
    for (int64_t i = 0; i < n; i++) {
        crypt_bs_task *t = &obj->tasks[i];
        t->offset = offset + part * i;
        t->buf = (uint8_t *)buf + part * i;
        t->len = i == n - 1 ? len - part * (n - 1) : part;
        t->obj = obj;
        if (t->len == 0) continue;
        // A share that cannot be handed out is done here rather than lost.
        if (thead_ctx_create(obj->pool, task, t) != 0) task(t);
    }
    int rc = thread_pool_wait_idle(obj->pool, CIPHER_BS_WAIT_MS);
    if (rc != 0) {
        // Workers may still be writing into the caller's buffer: no way
        // back that would leave it in a known state.
        LOG2_AT(LOG2_CRIT, CRYPT_BS_TAG, "thread_pool_wait_idle ret=%d\n", rc);
        exit(1);
    }
    mutex_unlock(obj->lock);
    return 0;
}

int cipher_bs_encrypt(crypt_bs *obj, int64_t offset, void *buf, int64_t len)
{
    return crypt_bs_run(obj, offset, buf, len, xts_encrypt, cipher_bs_enc_task);
}

int cipher_bs_decrypt(crypt_bs *obj, int64_t offset, void *buf, int64_t len)
{
    return crypt_bs_run(obj, offset, buf, len, xts_decrypt, cipher_bs_dec_task);
}

void cipher_bs_close(crypt_bs *obj)
{
    if (obj) crypt_bs_free(obj);
}

void cipher_bs_set_close_hook(cipher_bs_close_hook_fn fn) { g_close_hook.store(fn); }
