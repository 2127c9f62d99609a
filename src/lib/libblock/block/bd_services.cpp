// The block layer's calls into the services of other modules: the range
// hasher, the byte counter, the fill-pattern writer, the chain-request
// handlers and the sector cipher. Each is reached through one small
// function here, so the rest of the layer never sees their types.
//
// The hasher, the counter and the fill writer read and write the device
// through bd_pread and bd_pwrite, so their offsets are volume-relative and
// the cipher applies to them like to any other call.
#include <cstring>

#include "bd_int.h"
#include "crypt.h"

// Local work state of one device, made on first use, freed by bd_close.
struct bd_svc {
    file_hash *hasher;
    file_bcount *counter;
    pwritex fill;
    uint8_t fill_ready;
};

struct bd_cipher {
    crypt_bs *obj;
};

namespace {

int64_t dev_read(void *dev, void *buf, int64_t len, int64_t offset)
{
    return bd_pread(static_cast<bd_dev *>(dev), buf, len, offset);
}

// The fill writer rebuilds its buffer before every chunk when the device
// encrypts it in place (its refill flag).
int64_t dev_write(void *dev, const void *buf, int64_t len, int64_t offset)
{
    return bd_pwrite(static_cast<bd_dev *>(dev), const_cast<void *>(buf), len, offset);
}

int dev_vperror(void *dev, pl_err *err)
{
    return bd_vperror(static_cast<bd_dev *>(dev), err);
}

bd_svc *svc_get(bd_dev *dev)
{
    if (!dev->svc) dev->svc = static_cast<bd_svc *>(os_zalloc(sizeof(bd_svc)));
    if (!dev->svc) PL_ERR_SET(&dev->err, -8, "Memory allocation failed.");
    return dev->svc;
}

int call_order(bd_dev *dev, const char *what)
{
    PL_ERR_SET(&dev->err, -22, "%s before its set-up: Incorrect call order.", what);
    return -1;
}

// Set-up calls start from a clean record, so that a service failing
// without a message is told apart from an earlier failure.
void err_clear(bd_dev *dev)
{
    dev->err.code = 0;
    dev->err.msg[0] = '\0';
}

}  // namespace

// ---- sector cipher --------------------------------------------------------------------

bd_cipher *bd_svc_cipher_open(const char *name, const uint8_t key[32], pl_err *err)
{
    auto *c = static_cast<bd_cipher *>(os_zalloc(sizeof(bd_cipher)));
    if (!c) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    c->obj = cipher_bs_open(name);
    if (!c->obj) {
        PL_ERR_SET(err, -2, "Unsupported encryption algorithm: %s", name);
        os_free(c);
        return nullptr;
    }
    if (cipher_setkey(c->obj, key) != 0) {
        PL_ERR_SET(err, -2, "Unsupported encryption algorithm: %s", name);
        bd_svc_cipher_close(c);
        return nullptr;
    }
    return c;
}

void bd_svc_cipher_close(bd_cipher *c)
{
    if (!c) return;
    cipher_bs_close(c->obj);
    os_free(c);
}

void bd_svc_encrypt(bd_cipher *c, int64_t abs_offset, void *buf, int64_t len)
{
    cipher_bs_encrypt(c->obj, abs_offset, buf, len);
}

// A read may end inside a data unit (a device whose size is no multiple
// of 512): the whole units go through the cipher object, the rest through
// one XTS pass that leaves a last partial 16-byte block as it is.
void bd_svc_decrypt(bd_cipher *c, int64_t abs_offset, void *buf, int64_t len)
{
    int64_t whole = len / CIPHER_UNIT_SIZE * CIPHER_UNIT_SIZE;
    if (whole) cipher_bs_decrypt(c->obj, abs_offset, buf, whole);
    if (len > whole)
        xts_decrypt(static_cast<uint8_t *>(buf) + whole, len - whole,
                    static_cast<uint64_t>(abs_offset + whole) / CIPHER_UNIT_SIZE, c->obj->cipher_id, c->obj->keys);
}

// ---- local hashing, counting and fills ----------------------------------------------------

void bd_svc_free(bd_dev *dev)
{
    bd_svc *s = dev->svc;
    if (!s) return;
    file_hash_close(s->hasher);
    file_bcount_close(s->counter);
    pwritex_exit(&s->fill);
    os_free(s);
    dev->svc = nullptr;
}

int bd_svc_hash_open(bd_dev *dev, bd_hash_param *param)
{
    bd_svc *s = svc_get(dev);
    if (!s) return -1;
    int64_t size = bd_size(dev);
    if (size < 0) return -1;
    if (s->hasher) {
        file_hash_close(s->hasher);
        s->hasher = nullptr;
    }
    param->text[sizeof(param->text) - 1] = '\0';
    file_hash_param p{};
    p.modes = param->hash_mode;
    p.source = dev;
    p.read = dev_read;
    p.vperror = dev_vperror;
    p.size_limit = size;
    p.bs = static_cast<uint64_t>(param->bs);
    p.bs_count = static_cast<int32_t>(param->bs_count);
    p.parallel = param->use_threads;
    // Positioned reads of a plain local file are independent of each
    // other, so the pool's workers may read their blocks themselves.
    p.parallel_reads = dev->drv->id == BD_DRV_FILE && !dev->cipher ? 1 : 0;
    p.saved = param->text[0] ? param->text : nullptr;
    err_clear(dev);
    s->hasher = file_hash_open(&p, &dev->err);
    if (!s->hasher) {
        bd_err_default(dev, "hash set-up");
        return -1;
    }
    return 0;
}

int bd_svc_hash_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size)
{
    if (!dev->svc || !dev->svc->hasher) return call_order(dev, "hashing");
    file_hash *h = dev->svc->hasher;
    if (file_hash_cal(h, offset, static_cast<uint64_t>(len)) != 0) {
        bd_err_default(dev, "hashing");
        return -1;
    }
    if (text && text_size > 0) file_hash_get_ctx(h, text, static_cast<size_t>(text_size));
    return 0;
}

int64_t bd_svc_hash_done(bd_dev *dev)
{
    if (!dev->svc || !dev->svc->hasher) return -1;
    return static_cast<int64_t>(file_hash_last_len(dev->svc->hasher));
}

int bd_svc_hash_final(bd_dev *dev, int32_t mode, void *buf, int64_t size)
{
    if (!dev->svc || !dev->svc->hasher) return call_order(dev, "hash digest");
    if (size < 0 ||
        file_hash_final(dev->svc->hasher, static_cast<uint32_t>(mode), static_cast<uint8_t *>(buf),
                        static_cast<size_t>(size)) < 0) {
        PL_ERR_SET(&dev->err, -2, "no digest of mode 0x%x in %lld bytes", static_cast<unsigned>(mode),
                   (long long)size);
        return -1;
    }
    return 0;
}

int bd_svc_hash_record(bd_dev *dev, char *text, int64_t size)
{
    if (!dev->svc || !dev->svc->hasher) return call_order(dev, "block digests");
    return file_hash_get_record(dev->svc->hasher, text, size > 0 ? static_cast<size_t>(size) : 0);
}

int bd_svc_count_open(bd_dev *dev, bd_count_param *param)
{
    bd_svc *s = svc_get(dev);
    if (!s) return -1;
    if (s->counter) {
        file_bcount_close(s->counter);
        s->counter = nullptr;
    }
    param->text[sizeof(param->text) - 1] = '\0';
    file_bcount_param p{};
    p.source = dev;
    p.read = dev_read;
    p.vperror = dev_vperror;
    p.chunk = param->bs > 0 ? static_cast<uint64_t>(param->bs) : 0;
    p.parallel = param->use_threads;
    // Positioned reads of a sized local file or disk may run side by side;
    // a stream, another driver or a cipher (one object, decrypting in
    // place) keeps the reads on one thread.
    p.read_mt = dev->drv->id == BD_DRV_FILE && !dev->cipher && dev->size > 0;
    p.ctx = param->text;
    err_clear(dev);
    s->counter = file_bcount_open(&p, &dev->err);
    if (!s->counter) {
        bd_err_default(dev, "byte count set-up");
        return -1;
    }
    return 0;
}

int bd_svc_count_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size)
{
    if (!dev->svc || !dev->svc->counter) return call_order(dev, "byte counting");
    file_bcount *c = dev->svc->counter;
    if (file_bcount_cal(c, offset, len) != 0) {
        bd_err_default(dev, "byte counting");
        return -1;
    }
    if (text && text_size > 0 && file_bcount_get_ctx(c, text, static_cast<size_t>(text_size)) != 0) return -1;
    return 0;
}

int bd_svc_fill_init(bd_dev *dev, int32_t fill, int64_t bs)
{
    bd_svc *s = svc_get(dev);
    if (!s) return -1;
    if (fill < 0 || fill > PWRITEX_RANDOM || bs <= 0) {
        PL_ERR_SET(&dev->err, -2, "fill=%d bs=%lld: Invalid parameter.", fill, (long long)bs);
        return -1;
    }
    s->fill.pwrite = dev_write;
    s->fill.vperror = dev_vperror;
    s->fill.errp = &dev->err;
    s->fill.refill = dev->cipher != nullptr;
    err_clear(dev);
    if (pwritex_init(&s->fill, dev, fill, static_cast<uint64_t>(bs)) != 0) {
        s->fill_ready = 0;
        bd_err_default(dev, "fill set-up");
        return -1;
    }
    s->fill_ready = 1;
    return 0;
}

int64_t bd_svc_fill_exec(bd_dev *dev, int64_t len, int64_t offset)
{
    if (!dev->svc || !dev->svc->fill_ready) return call_order(dev, "fill write");
    if (len < 0 || offset < 0) {
        PL_ERR_SET(&dev->err, -2, "Invalid parameter.");
        return -1;
    }
    int64_t n = pwritex_exec(&dev->svc->fill, static_cast<uint64_t>(len), offset);
    if (n < 0) bd_err_default(dev, "fill write");
    return n;
}

// ---- chain requests ---------------------------------------------------------------------

static file_chain_io chain_io(const bd_chain_io *io)
{
    return file_chain_io{io->pread, io->pwrite, io->vperror};
}

int64_t bd_svc_chain_pread(void *h, const bd_chain_io *io, const bd_chain_req *req, pl_err *err)
{
    file_chain_io fio = chain_io(io);
    return file_chain_cpread_buf(h, &fio, req->req, req->req_len, req->reply, req->reply_cap, err);
}

int64_t bd_svc_chain_pwrite(void *h, const bd_chain_io *io, const bd_chain_req *req, pl_err *err)
{
    file_chain_io fio = chain_io(io);
    return file_chain_cpwrite_buf(h, &fio, req->req, req->req_len, req->reply, req->reply_cap, err);
}

int bd_svc_chain_rebase(void *req, int64_t req_len, int64_t delta)
{
    return file_chain_req_rebase(req, req_len, delta);
}

int bd_basic_ioctl(bd_dev *dev, int code, void *arg, const char *info)
{
    switch (code) {
    case BLOCK_GET_PACK_CAP:
        *static_cast<int32_t *>(arg) = 0;
        return 0;
    case BLOCK_GET_POS_INFO: {
        auto *p = static_cast<bd_pos_info *>(arg);
        p->type = BD_KIND_BDEV;
        str_safecopy2(p->info, sizeof(p->info), info);
        return 0;
    }
    default:
        PL_ERR_SET(&dev->err, -37, "Not supported.");
        return -1;
    }
}
