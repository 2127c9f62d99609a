// Virtual streams: a buffered stream with calls shaped like the system
// library's buffered-file calls, over a backend chosen by numeric id (the
// platform file object, a text in memory, a temporary file, the output of a
// fixed shell command, a POSIX descriptor).
//
// Every stream owns one 256 KiB buffer placed right after its fields (one
// allocation) and one lock that every public call holds for its whole run,
// so a stream may be shared by threads; each qvwrite reaches the backend
// whole, never interleaved with another thread's write on the same stream.
//
// Text streams (a mode without "b") skip a UTF-8 byte-order mark at the
// start, drop carriage returns on reads and answer lines ending in "\n".
// Answers follow the system library: counts of whole items, 0 or -1,
// NULL at end of file; qverror tells a failed transfer from the end.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"
#include "os/pl_os.h"

#define VFILE_MAGIC 0x5646494Cu  // "VFIL" as a big-endian word
#define VFILE_BUF_SIZE 0x40000   // every stream's buffer
#define VFILE_CODEPAGE_UTF8 65001

// Stream flags (VFILE::flags).
enum vfile_flag : uint32_t {
    VFILE_F_WRONLY = 0x2,
    VFILE_F_RDONLY = 0x4,
    VFILE_F_APPEND = 0x8,
    VFILE_F_BINARY = 0x10,
    VFILE_F_CRLF = 0x20,    // "\n" written as "\r\n"; no open sets it
    VFILE_F_EOF = 0x100,    // a read got 0 bytes; cleared by qvseek
    VFILE_F_ERROR = 0x200,  // a transfer failed; stays until qvclose
    VFILE_F_VOLUME = 0x800, // aux belongs to a mounted volume, not to the stream
};

// Backend ids.
enum vfile_drv_id : int {
    VFILE_DRV_OS_FILE = 0,  // platform file object; handle is an os_file *
    VFILE_DRV_STR = 1,      // NUL-terminated text in memory, read-only
    VFILE_DRV_TMP = 2,      // anonymous temporary file; handle is a FILE *
    // Output of a shell command, read-only. The name given to
    // qvfile_open_id is run by "/bin/sh -c", so only the program's own code
    // may open this backend, with a command text fixed in that code. A name
    // taken from a URL, a configuration file, a device argument, the
    // command line or the environment must never reach it; qvfopen and
    // qvfsopen (which take such names) refuse it.
    VFILE_DRV_CMD = 3,
    VFILE_DRV_FD = 4,       // POSIX descriptor; handle from qvfile_fd_handle
    VFILE_DRV_MAX = 8,      // size of the backend table
};

// Backend table. Every slot may be empty except open (for qvfile_open_id)
// and close; a stream treats an empty read, write or seek slot as a failed
// call (error flag, -1).
// - open: handle or NULL with errno set; flags are the platform file
//   object's open flags.
// - read: bytes read (fewer than len only at the end or for a pipe),
//   0 at the end, negative on error.
// - write: bytes written (may be short; the stream writes the rest), or
//   negative on error. A 0 answer counts as an error.
// - seek: the new position from the start, or negative.
// - size: bytes, negative when unknown. flush: 0 or -1 (the stream never
//   calls it; it is there for callers that want the data on disk).
struct vfile_ops {
    void *(*mount)(const char *path, void **out);
    void (*release)(void *aux);
    void *(*open)(void *user, const char *name, uint32_t flags);
    int (*close)(void *handle);
    int64_t (*size)(void *handle);
    int64_t (*seek)(void *handle, int64_t offset, int whence);
    int64_t (*read)(void *handle, void *buf, size_t len);
    int64_t (*write)(void *handle, const void *buf, size_t len);
    int (*flush)(void *handle);
    void *user;
};

// The stream. Fields are the layer's own; callers use the functions below.
struct VFILE {
    uint32_t magic;
    uint32_t flags;        // vfile_flag bits
    const vfile_ops *ops;
    uint8_t *rd_cur;       // read window: unread bytes [rd_cur, rd_end)
    uint8_t *rd_end;
    uint8_t *wr_limit;     // write window: pending bytes [wr_start, wr_next)
    uint8_t *wr_next;
    uint8_t *wr_start;     // NULL when not writing
    uint8_t *buf;          // right after this record
    uint64_t buf_size;
    os_mutex *lock;
    int32_t line_mode;     // -1 fully buffered; >= 0 write out through the last "\n"
    uint32_t own_handle;   // 1: qvclose closes the backend handle
    uint32_t codepage;
    void *cipher;          // always NULL: no cipher provider is installed
    void *handle;
    void *aux;
};

// Standard input ("r"), output and error ("w") over the platform file
// object's standard objects; NULL before qvfile_init and after qvfile_exit.
extern VFILE *g_qvstdin;
extern VFILE *g_qvstdout;
extern VFILE *g_qvstderr;

// ---- start and end -----------------------------------------------------------
// Registry of writable streams, backend table, standard streams. Called by
// the platform start and end; a second qvfile_init is a no-op.
int qvfile_init(void);
int qvfile_exit(void);
// Run by every open: starts the platform (and this layer) when nobody did.
void qvfile_check_api(void);

// ---- backends -------------------------------------------------------------------
const vfile_ops *qvfile_get_drv(int id);
const vfile_ops *qvfile_os_ops(void);
// Installs ops at a free id (5 .. VFILE_DRV_MAX - 1) or clears it (ops NULL);
// the ids 0 to 4 are fixed. 0 or -1.
int qvfile_set_drv(int id, const vfile_ops *ops);
// Handle of the descriptor backend for fd (descriptor + 1, so NULL is none).
void *qvfile_fd_handle(int fd);

// ---- mode text --------------------------------------------------------------------
// First character r, w or a, then at most one "+", one "b" and "t"s.
// share: 16, 32, 48, 64 or 128 (anything else: errno EINVAL). 0 or -1.
int qvfile_mode_parse(const char *mode, int share, uint32_t *open_flags, uint32_t *stream_flags);

// ---- open and close -------------------------------------------------------------------
// Opens a path (or a URL's path part; the query is dropped) through the
// platform file object. A name beginning with a digit and ":" names a
// mounted volume, and none exist, so it fails. Names are never run as
// commands: this path serves names from URLs and configuration files.
VFILE *qvfopen(const char *name, const char *mode);
VFILE *qvfsopen(const char *name, const char *mode, int share);
VFILE *qvfopen_imp(const char *name, const char *mode, int share);
// Read-only text stream over text, which must outlive the stream.
VFILE *qvopen_str(const char *text);
// Opens the backend id with name. Id 3 (VFILE_DRV_CMD) runs name as a
// shell command: pass it only a command text written into the program.
VFILE *qvfile_open_id(int id, const char *name, const char *mode);
// Wraps an open backend handle; own_handle 1 lets qvclose close it.
VFILE *qvfile_attach(void *handle, int id, int own_handle, const char *mode);
// Writes out pending bytes, closes an owned handle and frees the stream.
// 0, or -1 when the write-out or the backend's close failed.
int qvclose(VFILE *f);

// ---- transfer ---------------------------------------------------------------------------
size_t qvread(void *dst, size_t size, size_t count, VFILE *f);
size_t qvwrite(const void *src, size_t size, size_t count, VFILE *f);
// At most n - 1 bytes through the first "\n"; NULL at the end with nothing
// read, on an error, or for n <= 0.
char *qvgets(char *buf, int n, VFILE *f);
int qvseek(VFILE *f, int64_t offset, int whence);
int64_t qvtell(VFILE *f);
int qveof(VFILE *f);
int qverror(VFILE *f);
// Writes out pending bytes and gives unread read-ahead back to the
// backend. NULL flushes every writable stream. 0 or -1.
int qvflush(VFILE *f);
// mode -1: fully buffered (the default); 0 or more: every qvwrite writes
// out through its last "\n". 0 or -1.
int qvfile_set_line_mode(VFILE *f, int mode);
// Always -1: no cipher provider is installed.
int qvfile_set_key(VFILE *f, const char *alg, const char *key);

// Takes and releases the stream's lock; a NULL stream or a wrong magic
// ends the process (status 254).
void QVLOCK(VFILE *f);
void QVUNLOCK(VFILE *f);
