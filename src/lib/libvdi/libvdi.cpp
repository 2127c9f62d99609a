// The VDI reader: header checks at open, the lazily loaded block map and
// reads split at block boundaries.
#include "libvdi.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#define VDI_TAG "vdi"
#define vdi_log(level, ...) LOG2_AT((level), VDI_TAG, __VA_ARGS__)

namespace {

inline uint32_t le32(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

inline uint64_t le64(const uint8_t *p)
{
    return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

bool all_zero(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (p[i] != 0) return false;
    return true;
}

int bad_head(pl_err *err)
{
    PL_ERR_SET(err, -147, "Invalid file head data.");
    return -1;
}

uint32_t head32(const vdi_image *img, int off)
{
    return le32(img->header + off);
}

// One header check: the field it names (its offset and width in bytes,
// for the log line) and whether the header passes.
struct head_check {
    const char *field;
    int off;
    int width;
    bool (*ok)(const vdi_image *img, int64_t file_size);
};

// The offsets this reader uses are those of version 1.1, and a block is
// read as it lies: an image that needs its parent, or that keeps extra
// data in front of each block, would read as wrong bytes.
const head_check head_checks[] = {
    {"version", VDI_OFF_VERSION, 4,
     [](const vdi_image *img, int64_t) { return head32(img, VDI_OFF_VERSION) == VDI_VERSION_1_1; }},
    {"image type", VDI_OFF_IMAGE_TYPE, 4,
     [](const vdi_image *img, int64_t) { return head32(img, VDI_OFF_IMAGE_TYPE) != VDI_TYPE_DIFF; }},
    {"link uuid", VDI_OFF_UUID_LINK, 16,
     [](const vdi_image *img, int64_t) { return all_zero(img->header + VDI_OFF_UUID_LINK, 16); }},
    {"parent uuid", VDI_OFF_UUID_PARENT, 16,
     [](const vdi_image *img, int64_t) { return all_zero(img->header + VDI_OFF_UUID_PARENT, 16); }},
    {"block extra data", VDI_OFF_BLOCK_EXTRA, 4,
     [](const vdi_image *img, int64_t) { return head32(img, VDI_OFF_BLOCK_EXTRA) == 0; }},
    {"block size", VDI_OFF_BLOCK_SIZE, 4, [](const vdi_image *img, int64_t) { return img->block_size != 0; }},
    // Every position of the disk must fall on a block of the map.
    {"disk size", VDI_OFF_DISK_SIZE, 8,
     [](const vdi_image *img, int64_t) {
         return le64(img->header + VDI_OFF_DISK_SIZE) <= static_cast<uint64_t>(img->blocks) * img->block_size;
     }},
    {"block map offset", VDI_OFF_MAP, 4,
     [](const vdi_image *img, int64_t file_size) {
         return static_cast<uint64_t>(img->map_off) + static_cast<uint64_t>(img->blocks) * 4 <=
                static_cast<uint64_t>(file_size);
     }},
    // So no file offset computed from a map entry passes 2^63.
    {"data offset", VDI_OFF_DATA, 4,
     [](const vdi_image *img, int64_t) {
         uint64_t n = std::max(img->blocks, img->allocated);
         return static_cast<uint64_t>(img->data_off) + n * static_cast<uint64_t>(img->block_size) <=
                static_cast<uint64_t>(INT64_MAX);
     }},
};

void take_fields(vdi_image *img)
{
    img->map_off = head32(img, VDI_OFF_MAP);
    img->data_off = head32(img, VDI_OFF_DATA);
    img->block_size = head32(img, VDI_OFF_BLOCK_SIZE);
    img->blocks = head32(img, VDI_OFF_BLOCKS);
    img->allocated = head32(img, VDI_OFF_ALLOCATED);
}

int check_head(vdi_image *img, pl_err *err)
{
    int64_t file_size = os_file_size(img->file);
    if (file_size < 0) {
        os_file_last_vperror(nullptr, err);
        return -1;
    }
    for (const head_check &c : head_checks) {
        if (c.ok(img, file_size)) continue;
        // The field as it lies in the file, lowest byte first.
        char hex[2 * 16 + 1];
        for (int i = 0; i < c.width; i++) snprintf(hex + 2 * i, 3, "%02x", img->header[c.off + i]);
        vdi_log(LOG2_ERR, "header field [%s] at byte %d is invalid (%s; blocks=%u block_size=%lld file_size=%lld)\n",
                c.field, c.off, hex, img->blocks, (long long)img->block_size, (long long)file_size);
        bad_head(err);
        return -1;
    }
    img->disk_size = static_cast<int64_t>(le64(img->header + VDI_OFF_DISK_SIZE));
    return 0;
}

// Loads map page p unless it is loaded; 0, or -1 with the parcel filled.
int load_page(vdi_image *img, int64_t p)
{
    std::lock_guard<std::mutex> g(img->map_lock);
    if (img->loaded[p / 8] & (1u << (p % 8))) return 0;
    int64_t first = p * VDI_MAP_PAGE_ENTRIES;
    int64_t bytes = std::min<int64_t>(VDI_MAP_PAGE_BYTES, (img->blocks - first) * 4);
    uint8_t raw[VDI_MAP_PAGE_BYTES];
    int64_t n = os_file_pread(img->file, raw, bytes, img->map_off + p * VDI_MAP_PAGE_BYTES);
    if (n < 0) {
        os_file_last_vperror(nullptr, img->err);
        return -1;
    }
    if (n != bytes) {
        // The map lay inside the file at open: the file was cut since.
        vdi_log(LOG2_ERR, "block map page %lld: read %lld of %lld bytes\n", (long long)p, (long long)n,
                (long long)bytes);
        return bad_head(img->err);
    }
    for (int64_t i = 0; i < bytes / 4; i++) img->map[first + i] = le32(raw + 4 * i);
    img->loaded[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
    return 0;
}

// Where the byte at pos lies in the file: 1 with *at set, 0 for a byte
// that reads as zero, -1 with the parcel filled.
int block_offset(vdi_image *img, int64_t pos, int64_t *at)
{
    if (pos >= img->disk_size) return 0;
    int64_t b = pos / img->block_size;
    if (load_page(img, b / VDI_MAP_PAGE_ENTRIES) != 0) return -1;
    uint32_t e = img->map[b];
    if (e == VDI_BLOCK_FREE || e == VDI_BLOCK_ZERO) return 0;
    if (e >= img->allocated) {
        vdi_log(LOG2_ERR, "block %lld: map entry %u is not below the %u allocated blocks\n", (long long)b, e,
                img->allocated);
        return bad_head(img->err);
    }
    // Below 2^63: checked at open for every entry below the allocated count.
    *at = img->data_off + static_cast<int64_t>(e) * img->block_size + (pos - b * img->block_size);
    return 1;
}

}  // namespace

vdi_image *vdi_open(const char *path, uint32_t flags, pl_err *err)
{
    chk_assert_ret(path && err, nullptr);
    void *mem = os_zalloc(sizeof(vdi_image));
    if (!mem) {
        PL_ERR_SET(err, -8, "Memory allocation failed.");
        return nullptr;
    }
    auto *img = new (mem) vdi_image{};
    img->err = err;
    img->file = os_file_open(path, flags);
    if (!img->file) {
        os_file_last_vperror(nullptr, err);
        vdi_log(LOG2_ERR | LOG2_ERRNO, "Error opening file. ");
        vdi_close(img);
        return nullptr;
    }
    int64_t n = os_file_pread(img->file, img->header, VDI_HEADER_SIZE, 0);
    if (n < 0) {
        os_file_last_vperror(nullptr, err);
        vdi_close(img);
        return nullptr;
    }
    if (n < VDI_HEADER_SIZE || le32(img->header + VDI_OFF_SIGNATURE) != VDI_SIGNATURE) {
        vdi_log(LOG2_ERR, "Unexpected header size or the magic number has lost its magic.\n");
        bad_head(err);
        vdi_close(img);
        return nullptr;
    }
    take_fields(img);
    if (check_head(img, err) != 0) {
        vdi_close(img);
        return nullptr;
    }
    size_t bitmap = (static_cast<size_t>(img->blocks) + 8191) / 8192;
    struct {
        void **slot;
        size_t size;
        const char *msg;
    } const allocs[] = {
        {reinterpret_cast<void **>(&img->map), static_cast<size_t>(img->blocks) * 4, "Error allocating pageMap.\n"},
        {reinterpret_cast<void **>(&img->loaded), bitmap, "Error allocating pageBitmap.\n"},
        {reinterpret_cast<void **>(&img->dirty), bitmap, "Error allocating dirtyBitmap.\n"},
    };
    for (const auto &a : allocs) {
        // An image without blocks still gets its (empty) map.
        *a.slot = os_zalloc(a.size ? a.size : 1);
        if (!*a.slot) {
            vdi_log(LOG2_ERR, "%s", a.msg);
            PL_ERR_SET(err, -8, "Memory allocation failed.");
            vdi_close(img);
            return nullptr;
        }
    }
    img->position = 0;
    return img;
}

int64_t vdi_get_disk_size(const vdi_image *img)
{
    chk_assert_ret(img, -1);
    return img->disk_size;
}

int64_t vdi_seek(vdi_image *img, int64_t offset, int whence)
{
    chk_assert_ret(img, -1);
    int64_t base;
    switch (whence) {
    case 0:
        base = 0;
        break;
    case 1:
        base = img->position;
        break;
    case 2:
        base = img->disk_size;
        break;
    default:
        return -1;
    }
    int64_t at;
    if (__builtin_add_overflow(base, offset, &at) || at < 0 || at >= img->disk_size) return -1;
    img->position = at;
    return at;
}

int64_t vdi_pread(vdi_image *img, void *buf, int64_t len, int64_t offset)
{
    chk_assert_ret(img && (buf || len == 0) && len >= 0 && offset >= 0 && offset <= INT64_MAX - len, -1);
    auto *out = static_cast<uint8_t *>(buf);
    int64_t done = 0;
    while (done < len) {
        int64_t pos = offset + done;
        // Pieces end at block boundaries: the next block lies elsewhere.
        int64_t piece = std::min(len - done, img->block_size - pos % img->block_size);
        int64_t at = 0;
        int rc = block_offset(img, pos, &at);
        if (rc < 0) return -1;
        int64_t got = 0;
        if (rc == 1) {
            got = os_file_pread(img->file, out + done, piece, at);
            if (got < 0) {
                os_file_last_vperror(nullptr, img->err);
                return -1;
            }
        }
        // A block whose data ends early reads as zeros from there.
        if (got < piece) memset(out + done + got, 0, static_cast<size_t>(piece - got));
        done += piece;
    }
    return len;
}

int64_t vdi_read(vdi_image *img, void *buf, int64_t len)
{
    chk_assert_ret(img, -1);
    int64_t n = vdi_pread(img, buf, len, img->position);
    if (n > 0) img->position += n;
    return n;
}

void vdi_close(vdi_image *img)
{
    if (!img) return;
    if (img->file) os_file_close(img->file);
    os_free(img->map);
    os_free(img->loaded);
    os_free(img->dirty);
    img->~vdi_image();
    os_free(img);
}
