// The login key of the storage server's challenge login: the SHA-1 of a
// 5-character prefix, the user name, the password and the server's cert
// text, written as 40 lowercase hex digits. The prefix is shared with the
// server: a build setting (QV_LOGIN_KEY_PREFIX) that the environment
// variable of the same name overrides at run time.
//
// Secrets: the prefix, the password and the key are never logged, and the
// text they were joined in is wiped before it is freed.
#pragma once

#include <cstddef>

#include "pal.h"

#define PWD_TAG "pwd"
#define pwd_log(level, ...) log2_printf(NULL, (level), PWD_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// 40 hex digits and the NUL.
#define LIBPWD_KEY_SIZE 41

// The prefix in use: QV_LOGIN_KEY_PREFIX when it is set and not empty,
// else the build's.
const char *libpwd_key_prefix(void);
// The key into out (size at least LIBPWD_KEY_SIZE: a smaller one is a
// broken invariant). Missing texts count as empty. 0, or -1 when memory
// runs out (out is then empty).
int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size);
