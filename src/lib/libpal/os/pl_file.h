// The platform file object: one handle type for local files, disk devices,
// the standard streams, the virtual devices "null", "zero" and "random",
// and extended attributes of a file. An object picks a driver table by its
// path at open; every later call goes through that table.
//
// Answers: open gives the object or NULL; read and write calls a byte count
// or -1; seek and offset a position or -1; size a size or -1; close, sync,
// truncate and control calls true or false. On a false or negative answer
// the reason is in errno (os_verr_get turns it into a status code).
// An object is used by one thread at a time.
#pragma once

#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

// A missing extended attribute: Linux reports it as ENODATA.
#ifndef ENOATTR
#define ENOATTR ENODATA
#endif

// ---- open flags (shared with the block layer) ----------------------------
#define OS_FILE_RDONLY 0x1u      // wins over WRONLY and RDWR; no access bit = read-only
#define OS_FILE_WRONLY 0x2u      // wins over RDWR
#define OS_FILE_RDWR 0x4u
#define OS_FILE_CREATE 0x8u      // mode 0644, missing parent folders made on a second try
#define OS_FILE_APPEND 0x10u     // sequential writes go to the end; positioned ones land at their offset
#define OS_FILE_TRUNC 0x20u
#define OS_FILE_DIRECT 0x40u     // not acted on here
#define OS_FILE_INPUT 0x80u      // set by the engine on its input opens; not acted on here
#define OS_FILE_SYNC 0x800u
#define OS_FILE_PROBE 0x8000u    // block layer only
#define OS_FILE_VSS 0x10000u     // remote open only
#define OS_FILE_TRACK 0x20000u   // size tracking, zero chunks of fresh files skipped
#define OS_FILE_XATTR 0x80000u   // the path is a double-NUL list: path, kind, name
#define OS_FILE_REMOTE2 0x100000u
#define OS_FILE_KEEP_PATH 0x200000u

// ---- control codes ----------------------------------------------------------
enum os_file_ioctl_code {
    OS_FILE_GET_INFO = 0,            // os_file_info
    OS_FILE_GET_ERR_CLASS = 1,       // int64_t out
    OS_FILE_GET_STAT = 2,            // os_file_stat
    OS_FILE_GET_SPARSE_RANGES = 3,   // not implemented
    OS_FILE_CAN_SPARSE = 4,          // no argument
    OS_FILE_WRITE_ZEROS = 5,         // os_file_zeros
    OS_FILE_SET_TIMES = 6,           // os_file_times
    OS_FILE_LOCK = 7,                // os_file_lock
    OS_FILE_SET_READ_TIMEOUT = 8,    // int32_t ms
    OS_FILE_SET_WRITE_TIMEOUT = 9,   // int32_t ms
    OS_FILE_CHMOD = 12,              // the mode itself, cast to the argument pointer
    OS_FILE_CHOWN = 13,              // os_file_owner
    OS_FILE_START_WRITE_BACK = 32,   // os_file_range: start writing its dirty pages, do not wait
    // int32_t out: the descriptor to wait on, for an object that cannot be
    // positioned and may block (a pipe, a socket, a terminal); false for
    // anything that can be positioned.
    OS_FILE_GET_STREAM_FD = 33,
};

// Kinds of os_file_info.type.
#define OS_FILE_TYPE_DIR 1
#define OS_FILE_TYPE_FILE 2      // regular file or character device
#define OS_FILE_TYPE_STREAM 3    // standard streams, virtual devices
#define OS_FILE_TYPE_BLOCK 5

#define OS_FILE_INFO_TEXT_SIZE 128
struct os_file_info {
    int32_t type;
    int64_t len;
    int64_t offset;
    int32_t sector_bytes;
    char info[OS_FILE_INFO_TEXT_SIZE];  // device description, NUL-terminated
};

// Kinds of os_file_stat.type.
#define OS_FILE_STAT_DIR 1
#define OS_FILE_STAT_OTHER 2
#define OS_FILE_STAT_LINK 0x102
struct os_file_stat {
    int32_t type;
    int32_t attrib_mode;
    int32_t uid;
    int32_t gid;
    int64_t len;
    int64_t time_access;
    int64_t time_access_ns;
    int64_t time_write;
    int64_t time_write_ns;
    int64_t time_create;     // status-change time
    int64_t time_create_ns;
    int64_t st_nlink;
    int64_t st_dev;
    int64_t st_rdev;
    int64_t st_ino;
    int64_t st_blksize;
    int64_t st_blocks;
};

// A time left 0 stays unchanged.
struct os_file_times {
    int64_t time_access;
    int64_t time_access_ns;
    int64_t time_write;
    int64_t time_write_ns;
    int64_t time_create;
    int64_t time_create_ns;
};

#define OS_FILE_LOCK_READ 1
#define OS_FILE_LOCK_WRITE 2
#define OS_FILE_LOCK_UNLOCK 3
#define OS_FILE_LOCK_NOWAIT 0x10
struct os_file_lock {
    int32_t type;
    int64_t start;
    int64_t len;
};

struct os_file_zeros {
    const void *buf;  // len zero bytes
    int64_t offset;
    int64_t len;
};

struct os_file_range {
    int64_t offset;
    int64_t len;
};

struct os_file_owner {
    int32_t uid;
    int32_t gid;
};

// ---- driver table -------------------------------------------------------------
struct os_file;
struct net_abort_ops;

// An empty slot means the operation is not supported; the object call then
// fails as a soft check naming the slot. Handles are never 0: descriptor
// drivers hold the descriptor + 1, virtual devices 1 (stdin 1, stdout 2,
// stderr 3), the attribute driver a pointer to its record.
// Slots left out of a table stay empty (nullptr).
// Edges every slot keeps: a length of 0 answers 0; reads past the end
// answer 0; reads and writes may be short; offsets are absolute (never -1).
struct os_file_ops {
    const char *name = nullptr;
    uint64_t (*init)(const char *path, uint32_t flags) = nullptr;
    // Access word bits 31 read, 30 write, 29 execute; disposition 1 create
    // new, 2 create always, 3 open existing, 4 open always, 5 truncate.
    uint64_t (*init_ex)(const char *path, uint32_t access, uint32_t share, uint32_t disposition) = nullptr;
    uint64_t (*init_raw)(const char *path, int sys_flags, int mode) = nullptr;
    uint64_t (*init_stream)(const char *path, const char *kind, const char *name, uint32_t flags) = nullptr;
    bool (*exit)(uint64_t handle) = nullptr;
    int64_t (*read)(uint64_t handle, void *buf, int64_t len) = nullptr;
    int64_t (*writ)(uint64_t handle, const void *data, int64_t len) = nullptr;
    int64_t (*pread)(uint64_t handle, void *buf, int64_t len, int64_t offset) = nullptr;
    int64_t (*pwrit)(uint64_t handle, const void *data, int64_t len, int64_t offset) = nullptr;
    int64_t (*readv)(uint64_t handle, const struct iovec *iov, int count) = nullptr;
    int64_t (*writv)(uint64_t handle, const struct iovec *iov, int count) = nullptr;
    // Positioned vectored calls leave the current position where it was.
    int64_t (*preadv)(os_file *file, const struct iovec *iov, int count, int64_t offset) = nullptr;
    int64_t (*pwritv)(os_file *file, const struct iovec *iov, int count, int64_t offset) = nullptr;
    bool (*sync)(uint64_t handle) = nullptr;
    bool (*truncate)(uint64_t handle, int64_t len) = nullptr;
    int64_t (*seek)(uint64_t handle, int64_t offset, int whence) = nullptr;
    int64_t (*offset)(uint64_t handle) = nullptr;
    int64_t (*size)(uint64_t handle) = nullptr;
    bool (*ioctl)(uint64_t handle, int code, void *arg, int64_t arg_size) = nullptr;
};

// The drivers, for callers that want to know which one an object runs on.
extern const os_file_ops os_file_ops_file;
extern const os_file_ops os_file_ops_stdin;
extern const os_file_ops os_file_ops_stdout;
extern const os_file_ops os_file_ops_stderr;
extern const os_file_ops os_file_ops_null;
extern const os_file_ops os_file_ops_zero;
extern const os_file_ops os_file_ops_random;
extern const os_file_ops os_file_ops_xattr;

// ---- the object ---------------------------------------------------------------
struct os_file {
    uint64_t handle;
    const os_file_ops *ops;
    char *path;              // own copy: the normalised path, or the whole attribute spec
    int64_t size;            // tracked size: highest end written, at least the size at open
    uint8_t track_size;
    uint8_t write_zero_runs; // zero chunks of positioned writes are still written
    uint8_t append;          // sequential writes are placed at the end by the object
    uint8_t fresh;           // a regular file this object created or truncated: close cuts it at size
    int64_t wb_lo, wb_hi;    // tracked sequential run written since its write-back was last started
    uint8_t written;         // a write or truncation went through this object
    struct os_file_flusher *flusher;  // background write-back and sync; NULL until first needed
    uint8_t stream;          // a pipe, socket or terminal: reads and writes wait on wait_fd
    int32_t wait_fd;
    const net_abort_ops *abort;  // ends those waits; may be NULL (wait as long as it takes)
};

os_file *os_file_open(const char *path, uint32_t flags);
// The same, with stop hooks: an object that waits (a stream, a named pipe
// that has no reader yet) looks at them between short waits, and a call
// cut short by a stop fails with ECANCELED. The hooks must outlive the
// object.
os_file *os_file_open_abort(const char *path, uint32_t flags, const net_abort_ops *abort);
// Frees the object whatever the driver answers.
bool os_file_close(os_file *file);

// On a stream the positioned calls ignore the offset (a stream goes on
// where it stands), a read answers what one read gives once the stream is
// ready, and a write answers only when all of it is written or it failed.
int64_t os_file_read(os_file *file, void *buf, int64_t len);
int64_t os_file_write(os_file *file, const void *data, int64_t len);
int64_t os_file_pread(os_file *file, void *buf, int64_t len, int64_t offset);
// Offset -1 writes at the current position.
int64_t os_file_pwrit(os_file *file, const void *data, int64_t len, int64_t offset);
int64_t os_file_readv(os_file *file, const struct iovec *iov, int count);
int64_t os_file_writv(os_file *file, const struct iovec *iov, int count);
int64_t os_file_preadv(os_file *file, const struct iovec *iov, int count, int64_t offset);
int64_t os_file_pwritv(os_file *file, const struct iovec *iov, int count, int64_t offset);

int64_t os_file_seek(os_file *file, int64_t offset, int whence);
int64_t os_file_offset(os_file *file);
int64_t os_file_size(os_file *file);
bool os_file_fsync(os_file *file);
bool os_file_ftruncate(os_file *file, int64_t len);

// False for a NULL object; for OS_FILE_GET_INFO the info text is filled
// with the device description whatever the driver answered.
bool os_file_ioctl(os_file *file, int code, void *arg, int64_t arg_size);
// Clamped to 1000..600000 ms (logged), then codes 8 and 9.
bool os_file_read_write_timeout(os_file *file, bool is_read, int ms);
bool os_file_read_timeout(os_file *file, int ms);
bool os_file_write_timeout(os_file *file, int ms);
bool os_file_write_zeros(os_file *file, const void *buf, int64_t offset, int64_t len);
bool os_file_can_sparse(os_file *file);
uint64_t os_file_handle(os_file *file);

// The zero-skipping positioned write behind a size-tracked object: data
// runs go out with one pwrit each; zero runs are skipped, or written through
// OS_FILE_WRITE_ZEROS when write_zero_runs is set. Answers len or -1.
int64_t os_file_pwrit_sparse(os_file *file, bool write_zero_runs,
                             int64_t (*pwrit)(uint64_t handle, const void *data, int64_t len, int64_t offset),
                             uint64_t handle, const void *data, int64_t len, int64_t offset);

// Fills err with os_verr_get(errno) and the errno text; answers 0. Shaped
// as the error hook that goes with os_file_pread and os_file_pwrit.
int os_file_last_vperror(void *unused, pl_err *err);

// Text flags ("rw", "readonly", "direct", "sync", "vss"; separators ",.-")
// into the open-flag word. The text is split in place.
uint32_t os_sflag2pf(char *text);
// Access word and disposition into the open-flag word.
uint32_t os_cflag2pf(uint32_t access, uint32_t disposition);

// Error class of an error number: 0 none, 1 I/O error, 2 device gone,
// 3 any other. kind 1 reads Windows error numbers, anything else errno.
int os_err_class(int kind, int error);

// Drops a leading "file:" with two slashes (and a "\?\" after it) and turns
// backslashes into slashes; the physical-memory name becomes "/dev/pmem".
// In place; answers path.
char *os_path_strip_file_prefix(char *path);

// ---- standard streams -----------------------------------------------------------
// Opened by os_std_files_init ("/dev/stdin" read-only, "/dev/stdout" and
// "/dev/stderr" write-only), closed by os_std_files_exit. NULL outside.
extern os_file *g_os_stdin;
extern os_file *g_os_stdout;
extern os_file *g_os_stderr;
int os_std_files_init(void);
void os_std_files_exit(void);
