// The pcap writer. The global header and the record headers are written in
// the file's byte order; the trim walks the records by their captured
// lengths and rewrites the file from a record boundary, so every record
// it keeps is whole.
#include <cerrno>
#include <cstring>

#include "comm/pl_comm.h"
#include "memory/pl_mem.h"
#include "mpcap/pl_mpcap.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"
#include "tframe/pl_app.h"

#define mpcap_log(level, ...) log2_printf(NULL, (level), "bsv", __FILE__, __LINE__, __func__, __VA_ARGS__)

static void put16(uint8_t *p, int swap, uint16_t v)
{
    if (swap) v = __builtin_bswap16(v);
    memcpy(p, &v, sizeof v);
}

static void put32(uint8_t *p, int swap, uint32_t v)
{
    if (swap) v = __builtin_bswap32(v);
    memcpy(p, &v, sizeof v);
}

mpcap_hdr *pcap_open_dead(int linktype, int snaplen, int byte_order)
{
    mpcap_hdr *h = (mpcap_hdr *)os_zalloc(sizeof *h);
    if (!h) return NULL;
    h->swap = byte_order == 1;
    uint8_t *b = h->bytes;
    put32(b + 0, h->swap, MPCAP_MAGIC);
    put16(b + 4, h->swap, 2);
    put16(b + 6, h->swap, 4);
    put32(b + 8, h->swap, 0);
    put32(b + 12, h->swap, 0);
    put32(b + 16, h->swap, (uint32_t)snaplen);
    put32(b + 20, h->swap, (uint32_t)linktype);
    return h;
}

void pcap_hdr_free(mpcap_hdr *hdr)
{
    os_free(hdr);
}

// For an append: true when the file is empty (the header is still to be
// written) or begins with this writer's header; false otherwise, errno
// EINVAL for a foreign header.
static bool append_header_matches(FILE *fp, const mpcap_hdr *hdr, bool *empty)
{
    if (fseeko(fp, 0, SEEK_END) != 0) return false;
    off_t size = ftello(fp);
    if (size < 0) return false;
    *empty = size == 0;
    if (*empty) return true;
    uint8_t head[MPCAP_HDR_SIZE];
    bool same = size >= MPCAP_HDR_SIZE && fseeko(fp, 0, SEEK_SET) == 0 &&
                fread(head, 1, sizeof head, fp) == sizeof head && memcmp(head, hdr->bytes, sizeof head) == 0;
    if (!same) {
        errno = EINVAL;
        return false;
    }
    return fseeko(fp, 0, SEEK_END) == 0;
}

mpcap_dump *pcap_dump_open_imp(const mpcap_hdr *hdr, const char *path, int append)
{
    chk_assert_ret(hdr != NULL && path != NULL, NULL);
    mpcap_dump *d = (mpcap_dump *)os_zalloc(sizeof *d);
    if (!d) return NULL;
    d->hdr = *hdr;
    d->path = os_strdup(path);
    d->fp = d->path ? os_fopen(path, append ? "ab+" : "wb") : NULL;
    if (!d->fp) goto fail;
    if (append) {
        bool empty = false;
        if (!append_header_matches(d->fp, hdr, &empty)) goto fail;
        if (empty) fwrite(hdr->bytes, 1, MPCAP_HDR_SIZE, d->fp);
    } else {
        fwrite(hdr->bytes, 1, MPCAP_HDR_SIZE, d->fp);
    }
    return d;
fail:
    int eno = errno;
    if (d->fp) fclose(d->fp);
    os_free(d->path);
    os_free(d);
    errno = eno;
    return NULL;
}

mpcap_dump *pcap_dump_open(const mpcap_hdr *hdr, const char *path)
{
    return pcap_dump_open_imp(hdr, path, 0);
}

mpcap_dump *pcap_dump_open_ab(const mpcap_hdr *hdr, const char *path)
{
    return pcap_dump_open_imp(hdr, path, 1);
}

void pcap_dump_write(mpcap_dump *d, const mpcap_pkthdr *h, const uint8_t *bytes)
{
    if (!d || !d->fp || !h) return;
    uint8_t rec[MPCAP_REC_HDR_SIZE];
    put32(rec + 0, d->hdr.swap, h->sec);
    put32(rec + 4, d->hdr.swap, h->usec);
    put32(rec + 8, d->hdr.swap, h->caplen);
    put32(rec + 12, d->hdr.swap, h->len);
    fwrite(rec, 1, sizeof rec, d->fp);
    if (h->caplen && bytes) fwrite(bytes, 1, h->caplen, d->fp);
}

int pcap_dump_sync(mpcap_dump *d)
{
    if (!d || !d->fp) return -1;
    return fflush(d->fp) == 0 ? 0 : -1;
}

void pcap_dump_free(mpcap_dump *d)
{
    if (!d) return;
    if (d->fp) fclose(d->fp);
    os_free(d->path);
    os_free(d);
}

// Offset of the first record boundary at or beyond half, walking from the
// first record (at least one step). false, with the offset where the walk
// stopped, when a record header or a record runs past the file's end.
static bool trim_offset(const uint8_t *buf, int64_t size, int64_t half, int swap, int64_t *out)
{
    int64_t off = MPCAP_HDR_SIZE;
    do {
        *out = off;
        if (off + MPCAP_REC_HDR_SIZE > size) return false;
        uint32_t caplen = mem_endian_get32(swap, buf, (size_t)off + 8);
        off += MPCAP_REC_HDR_SIZE + (int64_t)caplen;
        *out = off;
        if (off > size) return false;
    } while (off < half);
    return true;
}

void pcap_dump_set_fsize(mpcap_dump *d, int64_t cap)
{
    if (!d || !d->fp) return;
    if (fseeko(d->fp, 0, SEEK_END) != 0 || ftello(d->fp) < 0) {
        mpcap_log(LOG2_ERR | LOG2_ERRNO, "ftell error: ");
        return;
    }
    int64_t size = (int64_t)ftello(d->fp);
    if (size < cap) return;
    // The stream may be write-only: the bytes are read back through the path.
    fflush(d->fp);
    size_t got = 0;
    uint8_t *buf = (uint8_t *)os_read_file(d->path, &got);
    if (!buf) {
        fseeko(d->fp, 0, SEEK_END);
        return;
    }
    size = (int64_t)got;
    int64_t off = 0;
    if (!trim_offset(buf, size, cap / 2, d->hdr.swap, &off)) {
        mpcap_log(LOG2_ERR, "file error offset=%d fsize=%d\n", (int)off, (int)size);
        os_free(buf);
        fseeko(d->fp, 0, SEEK_END);
        return;
    }
    fclose(d->fp);
    d->fp = os_fopen(d->path, "wb+");
    if (!d->fp) {
        mpcap_log(LOG2_ERR | LOG2_ERRNO, "fopen error: ");
        os_free(buf);
        return;
    }
    fwrite(d->hdr.bytes, 1, MPCAP_HDR_SIZE, d->fp);
    fwrite(buf + off, 1, (size_t)(size - off), d->fp);
    os_free(buf);
    fseeko(d->fp, 0, SEEK_END);
}
