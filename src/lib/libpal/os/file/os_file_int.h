// Pieces the file drivers share with each other and with their tests.
#pragma once

#include <cstdint>

#include "os/pl_file.h"

// Reads len bytes at off into buf; answers the count or -1.
typedef int64_t (*os_file_probe_read)(void *user, void *buf, int64_t len, int64_t off);

// Size of an object that reports none, found by reading 4096-byte blocks:
// doubling offsets, then a binary search between the last full read and
// the first short one. Answers a multiple of 4096, or 0 when every
// doubling read was full (the doubling stops well before the offset could
// overflow).
int64_t os_file_probe_size(os_file_probe_read rd, void *user);

// The answer to OS_FILE_GET_INFO and OS_FILE_GET_ERR_CLASS that every
// virtual device gives; false for other codes.
bool os_file_common_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size);

// Set-attribute flag of the platform (0 none, 1 create only, 2 replace
// only) into the system's; others are logged and taken as none.
int os_xattr_set_flag(int flag);

// An attribute name without a namespace gets "user."; answers out.
char *os_xattr_full_name(const char *name, char *out, size_t size);

// Effective access of an open-flag word: the lowest access bit wins, none
// means read-only. Answers OS_FILE_RDONLY, OS_FILE_WRONLY or OS_FILE_RDWR.
uint32_t os_file_access(uint32_t flags);
