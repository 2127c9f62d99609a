/* A stand-in AFF4 reader library for the tests: the six entry points of
   the reader qvdd loads at run time, serving the bytes of a raw file.

   AFF4_open(path) reads a small text container at path:

     QVAFF4STUB 1
     raw=<file>            absolute, or relative to the container's folder
     size=<n>              the object size reported (default: the raw
                           file's size); may be smaller, larger or negative
     fail=<start>-<end>    reads touching [start, end) fail with fail_errno
     fail_errno=<n>        errno of those failures (default EIO; 0 allowed)
     over=1                AFF4_read answers one byte more than asked while
                           writing no more than asked
     nodata=1              AFF4_read answers the length asked and touches
                           no memory (reads longer than any test buffer)
     open_errno=<n>        AFF4_open fails with -1 and that errno (0 allowed)

   Any other file fails with -1 and EINVAL, a missing raw file with ENOENT.
   Handles are small integers from 0. The library promises no thread
   safety: a read that starts while another read of the same handle is
   running fails with EBUSY and logs "overlap".

   QV_AFF4_STUB_LOG names a file that gets one line per call ("version",
   "init", "open <path> = <h>", "size <h> = <n>",
   "read <h> <offset> <len> = <r>", "close <h>").
   QV_AFF4_STUB_VERSION_LEN=<n> makes AFF4_version answer n letters 'v'.

   Built a second time with QV_AFF4_STUB_NOREAD: without AFF4_read. */
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define STUB_MAX 64
#define STUB_LINE 8192

struct stub_img {
    int used;
    int fd;
    int64_t size;
    int64_t fail_start;
    int64_t fail_end;   /* fail_end <= fail_start: no failing range */
    int fail_errno;
    int over;
    int nodata;
    volatile int busy;
};

static struct stub_img g_imgs[STUB_MAX];

static void stub_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void stub_log(const char *fmt, ...)
{
    const char *name = getenv("QV_AFF4_STUB_LOG");
    if (!name || !name[0]) return;
    char line[STUB_LINE];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    if ((size_t)n > sizeof line - 2) n = (int)(sizeof line - 2);
    line[n++] = '\n';
    int eno = errno;
    /* One write per line with O_APPEND: lines of several threads never mix. */
    int fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, (size_t)n);
        (void)w;
        close(fd);
    }
    errno = eno;
}

const char *AFF4_version(void)
{
    static char *longer;
    stub_log("version");
    const char *len = getenv("QV_AFF4_STUB_VERSION_LEN");
    if (len && len[0]) {
        long n = strtol(len, NULL, 10);
        if (n > 0 && n < (1L << 24) && !longer) {
            longer = malloc((size_t)n + 1);
            if (longer) {
                memset(longer, 'v', (size_t)n);
                longer[n] = '\0';
            }
        }
        if (longer) return longer;
    }
    return "qvdd-aff4-stub 1";
}

void AFF4_init(void)
{
    stub_log("init");
}

static int parse_i64(const char *text, int64_t *out)
{
    char *end;
    errno = 0;
    long long v = strtoll(text, &end, 10);
    if (errno || end == text || *end) return -1;
    *out = v;
    return 0;
}

/* The container's settings into img; the raw file's path into raw. */
static int parse_container(const char *path, struct stub_img *img, char *raw, size_t raw_size, int *size_given,
                           int *open_errno)
{
    FILE *f = fopen(path, "re");
    if (!f) return -1;
    char line[4096];
    int rc = -1;
    raw[0] = '\0';
    errno = EINVAL;
    if (!fgets(line, sizeof line, f)) goto out;
    line[strcspn(line, "\r\n")] = '\0';
    if (strcmp(line, "QVAFF4STUB 1") != 0) goto out;
    while (fgets(line, sizeof line, f)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (!line[0]) continue;
        char *eq = strchr(line, '=');
        if (!eq) goto out;
        *eq = '\0';
        const char *k = line, *v = eq + 1;
        int64_t n = 0;
        if (strcmp(k, "raw") == 0) {
            if (v[0] == '/') {
                if ((size_t)snprintf(raw, raw_size, "%s", v) >= raw_size) goto out;
            } else {
                const char *slash = strrchr(path, '/');
                int dir = slash ? (int)(slash - path) : 1;
                const char *base = slash ? path : ".";
                if ((size_t)snprintf(raw, raw_size, "%.*s/%s", dir, base, v) >= raw_size) goto out;
            }
        } else if (strcmp(k, "size") == 0) {
            if (parse_i64(v, &img->size) != 0) goto out;
            *size_given = 1;
        } else if (strcmp(k, "fail") == 0) {
            char *dash = strchr(v, '-');
            if (!dash) goto out;
            *dash = '\0';
            if (parse_i64(v, &img->fail_start) != 0 || parse_i64(dash + 1, &img->fail_end) != 0) goto out;
        } else if (strcmp(k, "fail_errno") == 0) {
            if (parse_i64(v, &n) != 0) goto out;
            img->fail_errno = (int)n;
        } else if (strcmp(k, "over") == 0) {
            img->over = strcmp(v, "1") == 0;
        } else if (strcmp(k, "nodata") == 0) {
            img->nodata = strcmp(v, "1") == 0;
        } else if (strcmp(k, "open_errno") == 0) {
            if (parse_i64(v, &n) != 0) goto out;
            *open_errno = (int)n;
        } else {
            goto out;
        }
    }
    rc = raw[0] ? 0 : -1;
out:
    fclose(f);
    errno = EINVAL;
    return rc;
}

int AFF4_open(const char *path)
{
    int h = -1;
    struct stub_img img = {.fail_errno = EIO};
    char raw[4096];
    int size_given = 0, open_errno = -1;
    if (!path) {
        errno = EINVAL;
        goto out;
    }
    /* errno: the container's own open failure, or EINVAL for its text. */
    if (parse_container(path, &img, raw, sizeof raw, &size_given, &open_errno) != 0) goto out;
    if (open_errno >= 0) {
        errno = open_errno;
        goto out;
    }
    img.fd = open(raw, O_RDONLY | O_CLOEXEC);
    if (img.fd < 0) goto out;
    struct stat st;
    if (fstat(img.fd, &st) != 0) {
        int eno = errno;
        close(img.fd);
        errno = eno;
        goto out;
    }
    if (!size_given) img.size = st.st_size;
    for (int i = 0; i < STUB_MAX; i++) {
        if (!g_imgs[i].used) {
            img.used = 1;
            g_imgs[i] = img;
            h = i;
            break;
        }
    }
    if (h < 0) {
        close(img.fd);
        errno = EMFILE;
    }
out:;
    int eno = errno;
    stub_log("open %s = %d", path ? path : "(null)", h);
    errno = eno;
    return h;
}

static struct stub_img *stub_get(int h)
{
    if (h < 0 || h >= STUB_MAX || !g_imgs[h].used) {
        errno = EBADF;
        return NULL;
    }
    return &g_imgs[h];
}

int64_t AFF4_object_size(int h)
{
    struct stub_img *img = stub_get(h);
    int64_t n = img ? img->size : -1;
    stub_log("size %d = %" PRId64, h, n);
    return n;
}

#ifndef QV_AFF4_STUB_NOREAD
static int stub_read(struct stub_img *img, uint64_t offset, void *buf, int len)
{
    if (len < 0 || offset > INT64_MAX) {
        errno = EINVAL;
        return -1;
    }
    int64_t start = (int64_t)offset;
    if (img->fail_end > img->fail_start && start < img->fail_end && start + len > img->fail_start) {
        errno = img->fail_errno;
        return -1;
    }
    if (img->nodata) return len;
    int64_t got = 0;
    while (got < len) {
        ssize_t n = pread(img->fd, (char *)buf + got, (size_t)(len - got), start + got);
        if (n < 0) return -1;
        if (n == 0) break;
        got += n;
    }
    if (img->over) return len < INT32_MAX ? len + 1 : len;
    return (int)got;
}

int AFF4_read(int h, uint64_t offset, void *buf, int len)
{
    struct stub_img *img = stub_get(h);
    int r = -1;
    if (img) {
        if (__atomic_exchange_n(&img->busy, 1, __ATOMIC_ACQ_REL)) {
            stub_log("read %d %" PRIu64 " %d overlap", h, offset, len);
            errno = EBUSY;
            return -1;
        }
        r = stub_read(img, offset, buf, len);
        __atomic_store_n(&img->busy, 0, __ATOMIC_RELEASE);
    }
    int eno = errno;
    stub_log("read %d %" PRIu64 " %d = %d", h, offset, len, r);
    errno = eno;
    return r;
}
#endif

void AFF4_close(int h)
{
    struct stub_img *img = stub_get(h);
    stub_log("close %d", h);
    if (!img) return;
    close(img->fd);
    img->used = 0;
}
