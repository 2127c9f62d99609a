// The stream itself: windows over the one buffer, reads, line reads,
// gathered writes, seek and tell, flush and close, the registry of writable
// streams and the layer's start and end.
//
// A stream is idle (no window), reading (rd_cur/rd_end over read-ahead) or
// writing (wr_start..wr_next pending). The two windows share the buffer,
// so at most one is open: a read writes pending bytes out first, a write
// drops unread read-ahead, seek and flush go back to idle.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "basic/pl_basic.h"
#include "env/pl_env.h"
#include "vfile/vfile_imp.h"

VFILE *g_qvstdin;
VFILE *g_qvstdout;
VFILE *g_qvstderr;

namespace {

// The registry is touched by opens and closes of writable streams and
// walked by qvflush(NULL). It has its own lock so that a close on one
// thread cannot free a stream that a flush-all on another is about to lock;
// the order is always registry first, then a stream.
std::mutex g_reg_mu;
ptr_vector *g_write_fp_array;
ptr_vector *g_vfs_mount_array;  // no volumes are ever mounted

std::mutex g_init_mu;
std::atomic<bool> g_ready{false};

struct vfile_guard {
    VFILE *f;
    explicit vfile_guard(VFILE *fp) : f(fp) { QVLOCK(f); }
    ~vfile_guard() { QVUNLOCK(f); }
    vfile_guard(const vfile_guard &) = delete;
    vfile_guard &operator=(const vfile_guard &) = delete;
};

// Longest output chunk of the "\n" to "\r\n" conversion.
constexpr size_t CRLF_CHUNK = 8190;

size_t rd_left(const VFILE *f) { return f->rd_cur ? (size_t)(f->rd_end - f->rd_cur) : 0; }
size_t wr_pending(const VFILE *f) { return f->wr_start ? (size_t)(f->wr_next - f->wr_start) : 0; }
void drop_read(VFILE *f) { f->rd_cur = f->rd_end = NULL; }
void drop_write(VFILE *f) { f->wr_start = f->wr_next = f->wr_limit = NULL; }

// Hands all n bytes to the backend, going on after short writes. false on
// an error or a backend that takes nothing; *done counts what went out.
bool put_all(VFILE *f, const uint8_t *p, size_t n, size_t *done)
{
    *done = 0;
    if (n && !f->ops->write) {
        errno = ENOTSUP;
        return false;
    }
    while (*done < n) {
        int64_t r = f->ops->write(f->handle, p + *done, n - *done);
        if (r <= 0 || (uint64_t)r > n - *done) return false;
        *done += (size_t)r;
    }
    return true;
}

// put_all with every "\n" not preceded by "\r" written as "\r\n". *prev
// carries the last input byte across pieces; *done counts input bytes
// whose output went out completely.
bool put_crlf(VFILE *f, const uint8_t *p, size_t n, uint8_t *prev, size_t *done)
{
    uint8_t chunk[CRLF_CHUNK];
    *done = 0;
    while (*done < n) {
        size_t used = 0, in = *done;
        while (in < n) {
            uint8_t c = p[in];
            bool wide = c == '\n' && *prev != '\r';
            if (used + (wide ? 2 : 1) > sizeof chunk) break;
            if (wide) chunk[used++] = '\r';
            chunk[used++] = c;
            *prev = c;
            in++;
        }
        size_t out;
        if (!put_all(f, chunk, used, &out)) return false;
        *done = in;
    }
    return true;
}

// The gathered write: pending bytes first, then len bytes of data. -1 when
// the pending bytes did not all go out, else the data bytes that did (len
// on success). A failure sets the error flag and drops the write window;
// success leaves it open and empty.
int64_t gather_write(VFILE *f, const uint8_t *data, size_t len)
{
    struct piece {
        const uint8_t *p;
        size_t n;
    };
    const piece pieces[2] = {{f->wr_start, wr_pending(f)}, {data, len}};
    uint8_t prev = 0;
    for (int i = 0; i < 2; i++) {
        size_t done = 0;
        bool ok = (f->flags & VFILE_F_CRLF) ? put_crlf(f, pieces[i].p, pieces[i].n, &prev, &done)
                                            : put_all(f, pieces[i].p, pieces[i].n, &done);
        if (!ok) {
            f->flags |= VFILE_F_ERROR;
            drop_write(f);
            return i == 0 ? -1 : (int64_t)done;
        }
    }
    f->wr_next = f->wr_start;
    return (int64_t)len;
}

// Writes pending bytes out and closes the write window. 0 or -1.
int write_out(VFILE *f)
{
    if (!f->wr_start) return 0;
    int64_t r = gather_write(f, NULL, 0);
    drop_write(f);
    return r < 0 ? -1 : 0;
}

// One backend read; sets the end-of-file or error flag on 0 or < 0.
int64_t backend_read(VFILE *f, void *dst, size_t n)
{
    int64_t r = f->ops->read ? f->ops->read(f->handle, dst, n) : -1;
    if (r < 0 || (uint64_t)r > n) {
        f->flags |= VFILE_F_ERROR;
        return -1;
    }
    if (r == 0) f->flags |= VFILE_F_EOF;
    return r;
}

// Whether a refill may run: 1 yes, 0 end of file already seen, -1 error.
int can_fill(VFILE *f)
{
    if (write_out(f) != 0) return -1;
    if (f->flags & VFILE_F_WRONLY) {
        f->flags |= VFILE_F_ERROR;
        return -1;
    }
    return (f->flags & VFILE_F_EOF) ? 0 : 1;
}

// Fills the whole buffer from the backend: 1 with bytes, 0 at the end, -1.
int fill(VFILE *f)
{
    int ok = can_fill(f);
    if (ok != 1) return ok;
    int64_t r = backend_read(f, f->buf, f->buf_size);
    if (r <= 0) return r == 0 ? 0 : -1;
    f->rd_cur = f->buf;
    f->rd_end = f->buf + r;
    return 1;
}

size_t take(VFILE *f, uint8_t *dst, size_t n)
{
    size_t k = rd_left(f);
    if (k > n) k = n;
    if (k) {
        memcpy(dst, f->rd_cur, k);
        f->rd_cur += k;
    }
    return k;
}

// Binary read: the window, then per refill all but the last missing byte
// straight into dst and one read-ahead into the buffer for the last.
size_t read_binary(VFILE *f, uint8_t *dst, size_t total)
{
    size_t got = take(f, dst, total);
    while (got < total) {
        if (can_fill(f) != 1) break;
        size_t miss = total - got;
        if (miss > 1) {
            int64_t r = backend_read(f, dst + got, miss - 1);
            if (r <= 0) break;
            got += (size_t)r;
            if ((size_t)r < miss - 1) break;
        }
        if (fill(f) != 1) break;
        got += take(f, dst + got, total - got);
    }
    return got;
}

size_t read_text(VFILE *f, uint8_t *dst, size_t total)
{
    size_t got = 0;
    while (got < total) {
        if (rd_left(f) == 0 && fill(f) != 1) break;
        while (f->rd_cur < f->rd_end && got < total) {
            uint8_t c = *f->rd_cur++;
            if (c != '\r') dst[got++] = c;
        }
    }
    return got;
}

// Seeks the backend back over unread read-ahead. A backend that cannot
// seek (a pipe) fails, and one that only pretends to (the platform's
// standard input answers 0 to every seek) does not land where asked; both
// answer false and the caller keeps the read-ahead instead of losing it.
bool give_back(VFILE *f, size_t left)
{
    if (!f->ops->seek) return false;
    int64_t now = f->ops->seek(f->handle, 0, SEEK_CUR);
    if (now < (int64_t)left) return false;
    return f->ops->seek(f->handle, -(int64_t)left, SEEK_CUR) == now - (int64_t)left;
}

// Back to idle: pending bytes out, unread read-ahead given back (or kept
// when the backend cannot take it back).
int flush_imp(VFILE *f)
{
    if (write_out(f) != 0) return -1;
    size_t left = rd_left(f);
    if (left && !give_back(f, left)) return 0;
    drop_read(f);
    return 0;
}

void registry_add(VFILE *f)
{
    std::lock_guard<std::mutex> lk(g_reg_mu);
    if (g_write_fp_array) ptr_vector_push_back(g_write_fp_array, f);
}

void registry_del(VFILE *f)
{
    std::lock_guard<std::mutex> lk(g_reg_mu);
    if (g_write_fp_array) ptr_vector_erase(g_write_fp_array, f);
}

}  // namespace

void QVLOCK(VFILE *f)
{
    pl_assert(f!=NULL);
    pl_assert(f->magic==VFILE_MAGIC);
    mutex_lock(f->lock);
}

void QVUNLOCK(VFILE *f)
{
    mutex_unlock(f->lock);
}

VFILE *vfile_new(const vfile_ops *ops, void *handle, uint32_t stream_flags, int own_handle)
{
    auto *f = static_cast<VFILE *>(os_zalloc(sizeof(VFILE) + VFILE_BUF_SIZE));
    if (!f) return NULL;
    f->lock = mutex_malloc();
    if (!f->lock) {
        os_free(f);
        return NULL;
    }
    f->magic = VFILE_MAGIC;
    f->flags = stream_flags;
    f->ops = ops;
    f->buf = reinterpret_cast<uint8_t *>(f + 1);
    f->buf_size = VFILE_BUF_SIZE;
    f->line_mode = -1;
    f->own_handle = own_handle ? 1 : 0;
    f->codepage = VFILE_CODEPAGE_UTF8;
    f->handle = handle;
    if (!(stream_flags & VFILE_F_RDONLY)) registry_add(f);
    return f;
}

void vfile_free(VFILE *f)
{
    if (!f) return;
    registry_del(f);
    mutex_free(f->lock);
    f->magic = 0;
    os_free(f);
}

void vfile_bom_check(VFILE *f)
{
    static const uint8_t bom[3] = {0xEF, 0xBB, 0xBF};
    vfile_guard g(f);
    // Look at the first read-ahead in place instead of reading and seeking
    // back, so a backend that cannot seek loses nothing.
    if (fill(f) == 1 && rd_left(f) >= 3 && memcmp(f->rd_cur, bom, 3) == 0) {
        f->rd_cur += 3;
        f->codepage = VFILE_CODEPAGE_UTF8;
    }
    flush_imp(f);
    f->flags &= ~VFILE_F_EOF;
}

size_t qvread(void *dst, size_t size, size_t count, VFILE *f)
{
    vfile_guard g(f);
    if (size == 0 || count == 0) return 0;
    chk_assert_ret(dst, 0);
    if (count > SIZE_MAX / size) {
        f->flags |= VFILE_F_ERROR;
        return 0;
    }
    size_t total = size * count;
    auto *d = static_cast<uint8_t *>(dst);
    size_t got = (f->flags & VFILE_F_BINARY) ? read_binary(f, d, total) : read_text(f, d, total);
    return got / size;
}

size_t qvwrite(const void *src, size_t size, size_t count, VFILE *f)
{
    vfile_guard g(f);
    if (size == 0 || count == 0) return 0;
    chk_assert_ret(src, 0);
    if (count > SIZE_MAX / size) {
        f->flags |= VFILE_F_ERROR;
        return 0;
    }
    if (!f->wr_start) {
        if (f->flags & VFILE_F_RDONLY) {
            f->flags |= VFILE_F_ERROR;
            return 0;
        }
        drop_read(f);
        f->wr_start = f->wr_next = f->buf;
        f->wr_limit = f->buf + f->buf_size;
    }
    const auto *p = static_cast<const uint8_t *>(src);
    size_t total = size * count;
    size_t taken = total;
    if (total > (size_t)(f->wr_limit - f->wr_next)) {
        int64_t r = gather_write(f, p, total);
        taken = r < 0 ? 0 : (size_t)r;
    } else {
        size_t head = 0;
        if (f->line_mode >= 0) {
            const void *nl = memrchr(p, '\n', total);
            if (nl) head = (size_t)(static_cast<const uint8_t *>(nl) - p) + 1;
        }
        if (head) {
            int64_t r = gather_write(f, p, head);
            if (r < (int64_t)head) return (r < 0 ? 0 : (size_t)r) / size;
        }
        memcpy(f->wr_next, p + head, total - head);
        f->wr_next += total - head;
    }
    return taken == total ? count : taken / size;
}

char *qvgets(char *buf, int n, VFILE *f)
{
    vfile_guard g(f);
    if (n <= 0) return NULL;
    chk_assert_ret(buf, NULL);
    if (n == 1) {
        buf[0] = '\0';
        return buf;
    }
    const bool text = !(f->flags & VFILE_F_BINARY);
    const size_t limit = (size_t)n - 1;
    size_t got = 0;
    bool eol = false;
    while (got < limit && !eol) {
        if (rd_left(f) == 0) {
            int r = fill(f);
            if (r < 0) return NULL;
            if (r == 0) break;
        }
        if (text) {
            // Carriage returns go wherever they sit, so a line reads the
            // same whether or not it crosses a refill.
            while (f->rd_cur < f->rd_end && got < limit) {
                uint8_t c = *f->rd_cur++;
                if (c == '\r') continue;
                buf[got++] = (char)c;
                if (c == '\n') {
                    eol = true;
                    break;
                }
            }
        } else {
            size_t k = rd_left(f);
            if (k > limit - got) k = limit - got;
            const void *nl = memchr(f->rd_cur, '\n', k);
            if (nl) {
                k = (size_t)(static_cast<const uint8_t *>(nl) - f->rd_cur) + 1;
                eol = true;
            }
            memcpy(buf + got, f->rd_cur, k);
            f->rd_cur += k;
            got += k;
        }
    }
    if (got == 0) return NULL;
    buf[got] = '\0';
    return buf;
}

int qvseek(VFILE *f, int64_t offset, int whence)
{
    vfile_guard g(f);
    if (whence == SEEK_CUR) offset -= (int64_t)rd_left(f);
    if (write_out(f) != 0) return -1;
    if (!f->ops->seek || f->ops->seek(f->handle, offset, whence) < 0) return -1;
    drop_read(f);
    drop_write(f);
    f->flags &= ~VFILE_F_EOF;
    return 0;
}

int64_t qvtell(VFILE *f)
{
    vfile_guard g(f);
    if (!f->ops->seek) return -1;
    size_t pending = wr_pending(f);
    int whence = (f->flags & VFILE_F_APPEND) && pending ? SEEK_END : SEEK_CUR;
    int64_t pos = f->ops->seek(f->handle, 0, whence);
    if (pos < 0) return pos;
    return pos - (int64_t)rd_left(f) + (int64_t)pending;
}

int qveof(VFILE *f)
{
    vfile_guard g(f);
    return (f->flags & VFILE_F_EOF) ? 1 : 0;
}

int qverror(VFILE *f)
{
    vfile_guard g(f);
    return (f->flags & VFILE_F_ERROR) ? 1 : 0;
}

int qvflush(VFILE *f)
{
    if (f) {
        vfile_guard g(f);
        return flush_imp(f);
    }
    std::lock_guard<std::mutex> lk(g_reg_mu);
    if (!g_write_fp_array) return 0;
    for (uint64_t i = 0; i < g_write_fp_array->count; i++) {
        auto *s = static_cast<VFILE *>(g_write_fp_array->items[i]);
        vfile_guard g(s);
        flush_imp(s);
    }
    return 0;
}

int qvfile_set_line_mode(VFILE *f, int mode)
{
    vfile_guard g(f);
    chk_assert_ret(mode >= -1, -1);
    f->line_mode = mode;
    return 0;
}

int qvfile_set_key(VFILE *f, const char *alg, const char *key)
{
    (void)f;
    (void)alg;
    (void)key;
    return -1;
}

int qvclose(VFILE *f)
{
    pl_assert(f!=NULL);
    pl_assert(f->magic==VFILE_MAGIC);
    // Out of the registry before anything else, so a flush-all on another
    // thread never reaches a stream that is going away.
    registry_del(f);
    int rc = 0;
    {
        vfile_guard g(f);
        // Pending bytes go out even for a stream that does not own its
        // handle (the standard streams): dropping them would lose data.
        if (flush_imp(f) != 0) rc = -1;
        if (f->own_handle && f->ops->close && f->ops->close(f->handle) != 0) rc = -1;
        if (f->aux && f->ops->release && !(f->flags & VFILE_F_VOLUME)) f->ops->release(f->aux);
        f->aux = NULL;
        f->handle = NULL;
    }
    if (f == g_qvstdin) g_qvstdin = NULL;
    if (f == g_qvstdout) g_qvstdout = NULL;
    if (f == g_qvstderr) g_qvstderr = NULL;
    mutex_free(f->lock);
    f->magic = 0;
    os_free(f);
    return rc;
}

int qvfile_init(void)
{
    std::lock_guard<std::mutex> init(g_init_mu);
    if (g_ready.load()) return 0;
    {
        std::lock_guard<std::mutex> lk(g_reg_mu);
        g_write_fp_array = ptr_vector_new(8);
        pl_assert(g_write_fp_array!=NULL);
        g_vfs_mount_array = ptr_vector_new(8);
        pl_assert(g_vfs_mount_array!=NULL);
    }
    vfile_drv_init();
    // Ready before the standard streams are attached: attaching opens.
    g_ready.store(true);
    vfile_std_init();
    return 0;
}

int qvfile_exit(void)
{
    std::lock_guard<std::mutex> init(g_init_mu);
    if (!g_ready.load()) return 0;
    qvflush(NULL);
    VFILE *std_files[] = {g_qvstdin, g_qvstdout, g_qvstderr};
    for (VFILE *s : std_files)
        if (s) qvclose(s);
    std::lock_guard<std::mutex> lk(g_reg_mu);
    ptr_vector_free(g_write_fp_array);
    ptr_vector_free(g_vfs_mount_array);
    g_write_fp_array = NULL;
    g_vfs_mount_array = NULL;
    g_ready.store(false);
    return 0;
}

void qvfile_check_api(void)
{
    if (g_ready.load()) return;
    pl_log(LOG2_WARN, "pl_init must call..\n");
    pl_init();
    // The platform start runs once; when it ran before this layer's hook
    // was set, start the layer here.
    if (!g_ready.load()) qvfile_init();
}
