// Sparse RAM disk: page geometry by size, sparse allocation, the edges of
// the disk, and a randomized run against a flat byte-vector model.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "pal.h"

namespace {

// Checks a disk whose pages exist only once written, through mem_disk_read, mem_disk_write and the
// public page table. The geometry call turns a size into a page size and page count, and the
// allocation tests expect the same numbers on a real disk. disk_ptr frees a disk through this
// deleter at the end of its scope. pages_in_use counts the pages that exist, which shows whether
// an access allocated anything. The randomized test repeats each write on a flat vector and
// compares every read with it.
struct disk_del {
    void operator()(mem_disk *d) const { mem_disk_free(d); }
};
using disk_ptr = std::unique_ptr<mem_disk, disk_del>;

// Walks the whole table and counts the entries that are not null; an absent page is a null entry.
uint64_t pages_in_use(const mem_disk *d)
{
    uint64_t n = 0;
    for (uint64_t i = 0; i < d->npages; i++) n += d->pages[i] != nullptr;
    return n;
}

}  // namespace

TEST(MemDisk, GeometryTable)
{
    const int64_t KiB = 1024, MiB = KiB << 10, GiB = MiB << 10, TiB = GiB << 10, PiB = TiB << 10;
    // Sizes sit on both sides of each step. The count is rounded up, so 1 MiB plus one byte needs
    // 17 pages of 64 KiB, and a size of exactly 1 GiB already takes the larger page. For 16 PiB +
    // 1, pages of 16 MiB would number 2^30 + 1, so the page doubles to 32 MiB and 2^29 + 1 remain.
    struct row {
        int64_t size;
        int32_t page;
        uint64_t npages;
    } rows[] = {
        {0, 64 * KiB, 0},
        {1, 64 * KiB, 1},
        {MiB, 64 * KiB, 16},
        {MiB + 1, 64 * KiB, 17},
        {GiB - 1, 64 * KiB, 16384},
        {GiB, 256 * KiB, 4096},
        {TiB - 1, 256 * KiB, 4194304},
        {TiB, MiB, 1048576},
        {PiB - 1, MiB, 1073741824},
        {PiB, 16 * MiB, 67108864},
        // Past 2^30 pages the page size doubles until the count fits.
        {16 * PiB, 16 * MiB, 1073741824},
        {16 * PiB + 1, 32 * MiB, 536870913},
        {1024 * PiB, 1024 * MiB, 1073741824},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.size);
        int32_t ps = 0;
        uint64_t n = 0;
        ASSERT_EQ(mem_disk_geometry(r.size, &ps, &n), 0);
        EXPECT_EQ(ps, r.page);
        EXPECT_EQ(n, r.npages);
    }
    // A 1 GiB page is the largest the 32-bit field can double to.
    int32_t ps;
    uint64_t n;
    EXPECT_EQ(mem_disk_geometry(1024 * PiB + 1, &ps, &n), -1);
    EXPECT_EQ(mem_disk_geometry(INT64_MAX, &ps, &n), -1);
}

TEST(MemDisk, AllocSizes)
{
    struct row {
        int64_t size;
        int32_t page;
        uint64_t npages;
    } rows[] = {{1 << 20, 0x10000, 16}, {1ll << 30, 0x40000, 4096}, {1ll << 40, 0x100000, 1048576}};
    for (const auto &r : rows) {
        // Even the 1 TiB disk is cheap to make: only its table of 1048576 pointers is needed, 8
        // MiB with 8-byte pointers.
        disk_ptr d(mem_disk_alloc(r.size));
        ASSERT_TRUE(d);
        EXPECT_EQ(d->size, r.size);
        EXPECT_EQ(d->page_size, r.page);
        EXPECT_EQ(d->npages, r.npages);
        EXPECT_EQ(pages_in_use(d.get()), 0u);
    }
    EXPECT_EQ(mem_disk_alloc(INT64_MAX), nullptr);
    EXPECT_EQ(mem_disk_alloc((1ll << 60) + 1), nullptr);
}

TEST(MemDisk, SparsePagesAndEdges)
{
    const int64_t size = 1 << 20;
    disk_ptr d(mem_disk_alloc(size));
    ASSERT_TRUE(d);

    std::vector<uint8_t> buf(200000, 0xAA);
    // The range covers parts of pages 0 and 1, both absent. The 0xAA fill shows that the read
    // writes zeros for them and does not just skip them.
    EXPECT_EQ(mem_disk_read(d.get(), buf.data(), 100000, 1000), 100000);
    for (size_t i = 0; i < 100000; i++) ASSERT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[100000], 0xAA);
    EXPECT_EQ(pages_in_use(d.get()), 0u) << "reads allocate nothing";

    uint8_t one = 0x5C;
    // 70000 / 65536 is page 1, at byte 4464 within it.
    EXPECT_EQ(mem_disk_write(d.get(), &one, 1, 70000), 1);
    EXPECT_EQ(pages_in_use(d.get()), 1u);
    ASSERT_NE(d->pages[1], nullptr);
    // The rest of the new page reads as zeros.
    std::vector<uint8_t> page(0x10000, 0xFF);
    EXPECT_EQ(mem_disk_read(d.get(), page.data(), 0x10000, 0x10000), 0x10000);
    for (int i = 0; i < 0x10000; i++) ASSERT_EQ(page[i], i == 70000 - 0x10000 ? 0x5C : 0) << i;

    // At or past the end: -1; negative offsets too.
    EXPECT_EQ(mem_disk_read(d.get(), buf.data(), 1, size), -1);
    EXPECT_EQ(mem_disk_write(d.get(), buf.data(), 1, size), -1);
    EXPECT_EQ(mem_disk_read(d.get(), buf.data(), 1, size + 5), -1);
    EXPECT_EQ(mem_disk_read(d.get(), buf.data(), 1, -1), -1);
    EXPECT_EQ(mem_disk_write(d.get(), buf.data(), 1, -1), -1);

    // A range running past the end is cut there; the bytes past the cut are
    // neither written nor read, and the answer is what was moved.
    std::fill(buf.begin(), buf.end(), 0x77);
    EXPECT_EQ(mem_disk_write(d.get(), buf.data(), 100, size - 10), 10);
    std::fill(buf.begin(), buf.end(), 0x11);
    EXPECT_EQ(mem_disk_read(d.get(), buf.data(), 100, size - 10), 10);
    for (int i = 0; i < 10; i++) EXPECT_EQ(buf[i], 0x77);
    EXPECT_EQ(buf[10], 0x11);

    // Zero bytes at an offset inside the disk is a success, not an error.
    EXPECT_EQ(mem_disk_read(d.get(), buf.data(), 0, 5), 0);
}

TEST(MemDisk, RandomizedAgainstFlatModel)
{
    // An odd size leaves a partial last page.
    const int64_t size = (1 << 20) + 12345;
    disk_ptr d(mem_disk_alloc(size));
    ASSERT_TRUE(d);
    const int64_t ps = d->page_size;
    std::vector<uint8_t> model(size, 0);
    std::set<int64_t> touched;
    // The fixed seed repeats the same accesses on each run, so a failing iteration number can be
    // followed up.
    std::mt19937_64 rng(2024);
    std::vector<uint8_t> buf, got;

    for (int iter = 0; iter < 2000; iter++) {
        int64_t off;
        switch (rng() % 4) {
        case 0: off = static_cast<int64_t>(rng() % size); break;
        // Starts on a page boundary or one or two bytes before it, where a range is split. For
        // page 0 this can fall below zero, which the clamp after the switch corrects.
        case 1: off = static_cast<int64_t>(rng() % (size / ps + 1)) * ps - static_cast<int64_t>(rng() % 3); break;
        case 2: off = size - 1 - static_cast<int64_t>(rng() % 300); break;
        default: off = size + static_cast<int64_t>(rng() % 3); break;
        }
        if (off < 0) off = 0;
        // Less than three pages long, so an unaligned range can touch up to four.
        int64_t len = static_cast<int64_t>(rng() % (3 * ps));
        if (rng() % 5 == 0) len = ps;
        // An offset at or past the end gives -1 whatever the length; otherwise the length is cut
        // at the end of the disk.
        int64_t want = off >= size ? -1 : std::min(len, size - off);
        if (rng() % 2) {
            buf.resize(len);
            for (auto &b : buf) b = static_cast<uint8_t>(rng());
            ASSERT_EQ(mem_disk_write(d.get(), buf.data(), len, off), want) << "iter " << iter;
            for (int64_t i = 0; i < want; i++) model[off + i] = buf[i];
            // The last page is that of the last byte: offset 65535 with 2 bytes touches pages 0
            // and 1. Without want > 0 a write of no bytes inside a page would mark that page as
            // touched.
            for (int64_t p = off / ps; want > 0 && p <= (off + want - 1) / ps; p++) touched.insert(p);
        } else {
            // The extra byte gives even a full read a guard byte behind it.
            got.assign(len + 1, 0xEE);
            ASSERT_EQ(mem_disk_read(d.get(), got.data(), len, off), want) << "iter " << iter;
            // A refused read counts as 0 bytes, so the whole buffer must then still hold the fill.
            int64_t n = std::max<int64_t>(want, 0);
            // The minimum keeps the model iterator in range when the offset lies past the end and
            // nothing is compared.
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + n, model.begin() + std::min(off, size)))
                << "iter " << iter;
            ASSERT_TRUE(std::all_of(got.begin() + n, got.end(), [](uint8_t b) { return b == 0xEE; }))
                << "iter " << iter << ": bytes past the cut were touched";
        }
    }
    // Only pages that a write reached exist.
    for (uint64_t p = 0; p < d->npages; p++)
        EXPECT_EQ(d->pages[p] != nullptr, touched.count(static_cast<int64_t>(p)) == 1) << "page " << p;
    std::vector<uint8_t> all(size);
    // One read over all pages, present and absent, has to match the model at the end.
    ASSERT_EQ(mem_disk_read(d.get(), all.data(), size, 0), size);
    EXPECT_TRUE(all == model);
}
