// Small operating-system utilities: path tests, whole-file reading and
// writing, environment setters, dynamic loading, directory creation, the
// directory reader with name patterns and the pruning the log rotation
// uses, symbolic links, the executable's own path, the joined command line
// and a few thin wrappers.
//
// Failures answer NULL or -1 (as each call says) and leave errno from the
// failing system call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "comm/pl_comm.h"

#define OS_PATH_SIZE 4096

// ---- paths and files --------------------------------------------------------
// -1 missing, 0 directory, 1 anything else.
int os_is_file(const char *path);
// -1 missing, 1 directory, 0 anything else.
int os_is_dir(const char *path);
// The whole file; the caller frees it with os_free. NULL when the file
// cannot be opened or read or memory runs out. With add_zero one NUL is
// appended and counted in *len (len may be NULL).
char *os_read_file_imp(const char *path, size_t *len, int add_zero);
char *os_read_file(const char *path, size_t *len);
// Makes the missing parent directories, truncates and writes text in one
// write. 0, or -1 when the open or the write fails; an empty text creates
// (or empties) the file and still answers -1.
int os_write_file_str(const char *path, const char *text);
// A file or an empty directory; 0 or -1.
int os_remove(const char *path);

// ---- environment ------------------------------------------------------------
int os_setenv(const char *name, const char *value, int overwrite);
// Formats into 256 bytes (an overflow sets the empty text) and sets the
// variable, overwriting. 0 or -1.
int os_setenv_fmt(const char *name, const char *fmt, ...) PL_PRINTF(2, 3);
int os_unsetenv(const char *name);

// ---- dynamic loading --------------------------------------------------------
// Lazy binding. NULL path fails the soft check "name".
void *os_dlopen(const char *path);
// NULL library or name fails the soft check "h && name".
void *os_dlsym(void *h, const char *name);
// os_dlopen with verb-level lines naming the library and the failure.
void *os_dlopen2(const char *path);
// The loader's own text for the last os_dlopen2 failure on this thread
// (the loader gives it out once, and os_dlopen2 has logged it); "" when
// there is none.
const char *os_dlerror(void);
int os_dlclose(void *h);

// ---- directories --------------------------------------------------------------
// 0 when path already is a directory; -1 with EACCES when it is something
// else; otherwise mkdir with mode and, unless uid or gid is -1, chown.
int os_mkdir_owner(const char *path, int mode, int uid, int gid);
// Mode 0755, owner unchanged.
int os_mkdir(const char *path);
// Every missing level with mode 0755; an existing directory is no failure.
int os_mkdirs(const char *path);
// os_mkdirs of the part before the last '/' or '\'; -1 without a separator.
int os_mkdirs_parent(const char *path);

enum os_dirent_type : int32_t {
    OS_DIRENT_DIR = 1,
    OS_DIRENT_FILE = 2,      // regular file; a dangling link is 2 | OS_DIRENT_LINK
    OS_DIRENT_OTHER = 3,     // FIFO, device, socket
    OS_DIRENT_LINK = 0x100,  // added for a symbolic link to its target's type
};
#define OS_DIRENT_SPARSE 4   // os_dirent.flags: allocated blocks * 512 < size

#define OS_DIRENT_NAME_SIZE 512

// The status fields are the entry's own (a link is not followed); when its
// status cannot be read only the name is set.
struct os_dirent {
    int32_t type;
    uint32_t flags;
    uint32_t mode;
    uint32_t uid;
    uint32_t gid;
    uint64_t nlink;
    uint64_t dev;
    uint64_t ino;
    int64_t size;
    int64_t blksize;
    int64_t blocks;
    struct timespec atime;
    struct timespec mtime;
    struct timespec ctime;
    char name[OS_DIRENT_NAME_SIZE];
    char link[OS_PATH_SIZE];  // raw text of a symbolic link, else empty
};

struct os_dir;
// pattern: NULL or "" for every name, else "|"-separated glob patterns.
// A path that is a symbolic link is replaced by its target first.
os_dir *os_dir_open(const char *path, const char *pattern);
// The next matching entry ("." and ".." included), valid until the next
// read or the free. NULL with errno 0 at the end.
os_dirent *os_readdir(os_dir *d);
void os_dir_free(os_dir *d);
// The directory the handle reads (a link already resolved).
const char *os_dir_path(const os_dir *d);
// Deletes the regular files matching pattern whose names sort first in
// byte order until at most keep of them remain. The pattern must hold a
// literal character in every alternative so it can never match everything
// (else -1, EINVAL). 0, or -1 when the directory cannot be opened.
int os_dir_prune(const char *dir, const char *pattern, int keep);

// ---- symbolic links -----------------------------------------------------------
// The link text NUL-ended in buf (at most size - 1 bytes); its length or -1.
int os_readlink(const char *path, char *buf, size_t size);
// A link's target, joined to the link's directory when relative; 0, or -1
// when path is no link.
int os_path_resolve_link(const char *path, char *out, size_t size);

// ---- executable and command line ------------------------------------------------
// Full path of the running executable; its length, negative when it does
// not fit.
int os_exe_get_name(char *buf, size_t size);
// The executable's directory with its trailing '/'; its length or -1.
int os_exe_get_dir(char *buf, size_t size);
// Each argument followed by a blank, one holding a blank in double quotes.
// 0, or -1 (buf emptied) when it does not fit.
int os_cmdline_join(int argc, const char *const *argv, char *buf, size_t size);

// ---- thin wrappers ----------------------------------------------------------------
// Sets the file-creation mask; the previous one.
uint16_t os_umask(uint16_t mask);
// Adds bits to the file-creation mask and keeps the ones it holds; the
// previous mask.
uint16_t os_umask_add(uint16_t bits);
// 6, 7 or 8 bytes as one big-endian number; 0 for any other length.
uint64_t os_bytes_be_to_u64(const uint8_t *bytes, size_t len);
