// VDI images: a reader for the dynamic (and static) disk images of
// version 1.1 with a block map. The block map is loaded lazily, one page
// of 1024 entries (4 KiB) the first time a block of that page is needed,
// so opening an image costs one header read. Reads become positioned
// reads of the image file; blocks that were never allocated (map entry
// 0xFFFFFFFF) or were discarded (0xFFFFFFFE) read as zeros without
// touching the file.
//
// Refused at open, with -147 "Invalid file head data." and a log line
// naming the field: a header other than version 1.1, an image that needs
// a parent (differencing type, link or parent identifier), extra data in
// front of each block, a block size of 0, a disk larger than its blocks,
// a block map outside the file, and blocks whose file offsets would pass
// 2^63. A map entry that is neither free nor below the count of allocated
// blocks fails the read that meets it with -147.
//
// Errors go into the caller's error parcel given at open. Positioned reads
// (vdi_pread) may run on several threads at once; vdi_seek and vdi_read
// share the image's one position and are for one thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "pal.h"

#define VDI_HEADER_SIZE 512
#define VDI_SIGNATURE 0xBEDA107Fu
#define VDI_VERSION_1_1 0x00010001u
#define VDI_TYPE_DIFF 4u
#define VDI_BLOCK_FREE 0xFFFFFFFFu   // never allocated
#define VDI_BLOCK_ZERO 0xFFFFFFFEu   // discarded: reads as zeros
#define VDI_MAP_PAGE_ENTRIES 1024
#define VDI_MAP_PAGE_BYTES (VDI_MAP_PAGE_ENTRIES * 4)

// Header fields (little-endian byte offsets in the first 512 bytes).
enum vdi_field_off {
    VDI_OFF_SIGNATURE = 64,
    VDI_OFF_VERSION = 68,
    VDI_OFF_IMAGE_TYPE = 76,
    VDI_OFF_MAP = 340,          // u32: block map offset in the file
    VDI_OFF_DATA = 344,         // u32: offset of the first data block
    VDI_OFF_DISK_SIZE = 368,    // u64
    VDI_OFF_BLOCK_SIZE = 376,   // u32
    VDI_OFF_BLOCK_EXTRA = 380,  // u32
    VDI_OFF_BLOCKS = 384,       // u32: entries of the block map
    VDI_OFF_ALLOCATED = 388,    // u32: blocks stored in the file
    VDI_OFF_UUID_LINK = 424,    // 16 bytes
    VDI_OFF_UUID_PARENT = 440,  // 16 bytes
};

struct vdi_image {
    uint8_t header[VDI_HEADER_SIZE];
    os_file *file;
    int64_t position;
    // From the header, checked at open.
    int64_t map_off;
    int64_t data_off;
    int64_t disk_size;
    int64_t block_size;
    uint32_t blocks;
    uint32_t allocated;
    // The block map, filled page by page; a bit per page says it is loaded.
    uint32_t *map;
    uint8_t *loaded;
    uint8_t *dirty;           // kept beside the loaded bitmap; reading never uses it
    std::mutex map_lock;      // page loads of concurrent readers
    pl_err *err;              // the caller's parcel
};

// The image at path opened with the given open flags; NULL with err filled.
vdi_image *vdi_open(const char *path, uint32_t flags, pl_err *err);
int64_t vdi_get_disk_size(const vdi_image *img);
// whence 0 from the start, 1 from the current position, 2 from the disk
// size. The new position must lie in [0, disk size), else -1 and the
// position stays. Answers the new position.
int64_t vdi_seek(vdi_image *img, int64_t offset, int whence);
// len bytes from the current position, which advances by them; bytes past
// the disk size read as zeros. Answers len, or -1 with the parcel filled.
int64_t vdi_read(vdi_image *img, void *buf, int64_t len);
// len bytes at offset (>= 0), the position untouched; as vdi_read.
int64_t vdi_pread(vdi_image *img, void *buf, int64_t len, int64_t offset);
// Closes the file and frees the image; NULL does nothing.
void vdi_close(vdi_image *img);
