// Sparse RAM disk: a table of fixed-size pages, each allocated on its first
// write. Pages never written read as zeros, so a large disk costs only its
// page table until data lands in it.
#include <algorithm>
#include <climits>
#include <cstring>

#include "pal.h"

// Keeps the page table itself at most 8 GiB.
static const uint64_t MEM_DISK_MAX_PAGES = 1ull << 30;

int mem_disk_geometry(int64_t size, int32_t *page_size, uint64_t *npages)
{
    int64_t ps;
    if (size >= (1ll << 50))
        ps = 0x1000000;
    else if (size >= (1ll << 40))
        ps = 0x100000;
    else if (size < (1ll << 30))
        ps = 0x10000;
    else
        ps = 0x40000;
    uint64_t usize = size > 0 ? static_cast<uint64_t>(size) : 0;
    uint64_t n = usize / static_cast<uint64_t>(ps) + (usize % static_cast<uint64_t>(ps) != 0);
    while (n > MEM_DISK_MAX_PAGES) {
        if (ps * 2 > INT32_MAX) return -1;
        ps *= 2;
        n = usize / static_cast<uint64_t>(ps) + (usize % static_cast<uint64_t>(ps) != 0);
    }
    *page_size = static_cast<int32_t>(ps);
    *npages = n;
    return 0;
}

mem_disk *mem_disk_alloc(int64_t size)
{
    chk_assert_ret(size >= 0, nullptr);
    int32_t ps;
    uint64_t n;
    if (mem_disk_geometry(size, &ps, &n) < 0) {
        pl_log(LOG2_DBG, "size=%lld page_size overflow", static_cast<long long>(size));
        return nullptr;
    }
    pl_log(LOG2_DBG, "size=%lld disk->page_size=%d", static_cast<long long>(size), ps);
    auto *disk = static_cast<mem_disk *>(os_zalloc(sizeof(mem_disk)));
    if (!disk) return nullptr;
    // One spare slot so an empty disk still gets a real table.
    disk->pages = static_cast<uint8_t **>(os_calloc(n + 1, sizeof(uint8_t *)));
    if (!disk->pages) {
        os_free(disk);
        return nullptr;
    }
    disk->npages = n;
    disk->size = size;
    disk->page_size = ps;
    return disk;
}

void mem_disk_free(mem_disk *disk)
{
    if (!disk) return;
    for (uint64_t i = 0; i < disk->npages; i++) os_free(disk->pages[i]);
    os_free(disk->pages);
    os_free(disk);
}

// Cuts [offset, offset + len) at the disk's end; -1 when nothing of it is
// inside the disk.
static int64_t mem_disk_clip(const mem_disk *disk, int64_t len, int64_t offset)
{
    chk_assert_ret(disk && len >= 0, -1);
    if (offset < 0 || offset >= disk->size) return -1;
    return std::min(len, disk->size - offset);
}

int64_t mem_disk_read(mem_disk *disk, void *buf, int64_t len, int64_t offset)
{
    int64_t total = mem_disk_clip(disk, len, offset);
    if (total < 0) return -1;
    uint8_t *out = static_cast<uint8_t *>(buf);
    const uint64_t ps = static_cast<uint64_t>(disk->page_size);
    uint64_t off = static_cast<uint64_t>(offset);
    uint64_t left = static_cast<uint64_t>(total);
    while (left) {
        uint64_t idx = off / ps, pos = off % ps;
        uint64_t n = std::min(left, ps - pos);
        const uint8_t *page = disk->pages[idx];
        if (page)
            memcpy(out, page + pos, n);
        else
            memset(out, 0, n);
        out += n;
        off += n;
        left -= n;
    }
    return total;
}

int64_t mem_disk_write(mem_disk *disk, const void *buf, int64_t len, int64_t offset)
{
    int64_t total = mem_disk_clip(disk, len, offset);
    if (total < 0) return -1;
    const uint8_t *in = static_cast<const uint8_t *>(buf);
    const uint64_t ps = static_cast<uint64_t>(disk->page_size);
    uint64_t off = static_cast<uint64_t>(offset);
    uint64_t left = static_cast<uint64_t>(total);
    while (left) {
        uint64_t idx = off / ps, pos = off % ps;
        uint64_t n = std::min(left, ps - pos);
        uint8_t *page = disk->pages[idx];
        if (!page) {
            // A write covering the whole page needs no zero fill first.
            page = static_cast<uint8_t *>(n == ps ? os_malloc(ps) : os_zalloc(ps));
            if (!page) return -1;
            disk->pages[idx] = page;
        }
        memcpy(page + pos, in, n);
        in += n;
        off += n;
        left -= n;
    }
    return total;
}
