// The stream-optimized VMDK writer: one sparse extent file with
// deflate-compressed grains and an embedded descriptor, written from data
// that arrives in increasing offset order (as the copy engine writes it).
// Reading VMDK images is left to libvmdk; this writer only writes.
//
// File layout (little-endian, 512-byte sectors):
//   sector 0        header, written at close: magic "KDMV" when finished,
//                   "kdmv" while not; version 3; flags 0x30001; capacity;
//                   grain 128 sectors; descriptor at 1, 20 sectors; 512
//                   entries per grain table; directory at 21; overhead;
//                   then the resume state at bytes 79 (resume offset, u64),
//                   87 (next free sector, u32) and 91 (deflate level, u8)
//   sectors 1-20    descriptor text, written at the first close
//   sector 21 on    grain directory, then the grain tables (4 sectors each)
//   overhead on     grain records in the order written: u64 first sector of
//                   the grain, u32 length, one zlib stream, zeros to 512
//   end             a finished image: the end-of-stream marker (512 zeros)
//
// An image is new (an empty file), unfinished or finished. An unfinished
// one opened again goes on at its resume offset (a whole number of grains);
// a finished one reports its full size and is never changed. Nothing is
// written to the header before the first close, so an image whose writer
// never closed cannot be continued.
//
// Writes must come in order: a write below or above the write offset is
// refused. Whole grains of one write call are deflated side by side on a
// pool of workers; each grain is a zlib stream of its own, so the file is
// the same for any number of workers.
//
// A writer is used by one thread at a time. This library sits below the
// block layer and never calls into it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal.h"

#define VMDK_TAG "tag"
#define vmdk_log(level, ...) LOG2_AT((level), VMDK_TAG, __VA_ARGS__)

#define VMDK_SECTOR 512
#define VMDK_HEAD_SIZE 512
#define VMDK_MARKER_SIZE 12           // u64 first sector + u32 length before a grain's zlib stream
#define VMDK_GRAIN_SECTORS 128        // 64 KiB grains
#define VMDK_GT_ENTRIES 512           // entries per grain table
#define VMDK_DESC_OFFSET 1
#define VMDK_DESC_SECTORS 20
#define VMDK_FLAGS 0x30001u           // line-end check, compressed grains, grain markers
#define VMDK_FLAG_NL_CHECK 0x1u
#define VMDK_FLAG_COMPRESSED 0x10000u
#define VMDK_FLAG_MARKERS 0x20000u
#define VMDK_FLAGS_MAX 0x3FFFFu
#define VMDK_VERSION 3
#define VMDK_COMPRESS_DEFLATE 1
#define VMDK_CYL_MAX_SECTORS 1052819775ull  // 65535 x 16065: more sectors give 65535 cylinders
#define VMDK_LEVEL_MAX 9

// Header byte offsets of the resume state.
#define VMDK_RESUME_AT 79
#define VMDK_NEXT_FREE_AT 87
#define VMDK_LEVEL_AT 91

struct vmdk_writer;

// Opens or creates the image at the URL's path. Query items: fsize (the
// image's size in bytes, required), sector_size (only 512; another value is
// logged and ignored), pack_level (deflate level 0..9, default 0; an
// existing image keeps its own). A writable open becomes read-write without
// append. NULL on failure with err filled; err is kept for the writer's
// life and gets the reasons of later failures.
vmdk_writer *vmdk_open(const char *url, uint32_t flags, pl_err *err);
// The same with nthreads deflate workers (0: one per processor; 1: none,
// everything on the caller's thread).
vmdk_writer *vmdk_open2(const char *url, uint32_t flags, pl_err *err, int32_t nthreads);
// Finishes the file (buffered grain, marker, tables, descriptor, header)
// and frees the writer whatever happens; 0, or -1 with the parcel filled.
int vmdk_writer_close(vmdk_writer *w);
// fsize for a finished image, else the write offset.
int64_t vmdk_writer_size(vmdk_writer *w);
// 5 (fixed) for a finished image, else 2 (extensible).
int32_t vmdk_writer_kind(vmdk_writer *w);
// Takes len bytes at pos, which must be the write offset: the count taken
// (cut at fsize; 0 at or past it), or -1 with the parcel filled. A call
// that fails part-way has taken the grains before the failure.
int32_t vmdk_pwrite(vmdk_writer *w, const void *buf, int32_t len, int64_t pos);

// The plugin table's open slot: vmdk_open on the URL text.
void *vmdk_plugin_open(const char *url, uint32_t flags, net_abort_ops *abort, pl_err *err, const char *text);
