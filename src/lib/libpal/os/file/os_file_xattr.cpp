// The "xattr" driver: one extended attribute of a file as a small stream.
// A read-only open loads the whole value; reads copy from it. A write
// replaces the whole value at once (attributes have no partial writes), so
// offsets only move the read position. Symbolic links are not followed. A
// name without a namespace lives under "user.".
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/file/os_file_int.h"
#include "pal.h"

namespace {

struct xattr_rec {
    char *path;
    char *name;    // with its namespace
    uint8_t *value;
    int64_t len;
    int64_t pos;
};

void rec_free(xattr_rec *x)
{
    if (!x) return;
    os_free(x->path);
    os_free(x->name);
    os_free(x->value);
    os_free(x);
}

xattr_rec *rec_of(uint64_t handle)
{
    return reinterpret_cast<xattr_rec *>(static_cast<uintptr_t>(handle));
}

// The value may change size between the size query and the read (ERANGE);
// a few rounds settle that.
bool load_value(xattr_rec *x)
{
    for (int round = 0; round < 4; round++) {
        ssize_t n = lgetxattr(x->path, x->name, nullptr, 0);
        if (n < 0) return false;
        uint8_t *buf = static_cast<uint8_t *>(os_malloc(static_cast<size_t>(n) + 1));
        if (!buf) return false;
        ssize_t got = lgetxattr(x->path, x->name, buf, static_cast<size_t>(n));
        if (got >= 0) {
            os_free(x->value);
            x->value = buf;
            x->len = got;
            return true;
        }
        int keep = errno;
        os_free(buf);
        errno = keep;
        if (errno != ERANGE) return false;
    }
    return false;
}

}  // namespace

int os_xattr_set_flag(int flag)
{
    switch (flag) {
    case 0: return 0;
    case 1: return XATTR_CREATE;
    case 2: return XATTR_REPLACE;
    default:
        pl_log(LOG2_ERR, "flag=%d error: unspport\n", flag);
        return 0;
    }
}

char *os_xattr_full_name(const char *name, char *out, size_t size)
{
    static const char *const spaces[] = {"user.", "trusted.", "security.", "system."};
    bool has_space = false;
    for (const char *s : spaces)
        if (strncmp(name, s, strlen(s)) == 0) has_space = true;
    if (has_space)
        str_safecopy(out, size, name);
    else
        str_sprintf_s(out, size, "user.%s", name);
    return out;
}

static uint64_t xattr_init_stream(const char *path, const char *kind, const char *name, uint32_t flags)
{
    chk_assert_ret(path && kind && name, 0);
    char full[XATTR_NAME_MAX + 1];
    os_xattr_full_name(name, full, sizeof(full));
    if (!full[0]) {  // too long for an attribute name
        errno = ERANGE;
        return 0;
    }
    auto *x = static_cast<xattr_rec *>(os_zalloc(sizeof(xattr_rec)));
    if (!x) return 0;
    x->path = os_strdup(path);
    x->name = os_strdup(full);
    bool ok = x->path && x->name;
    if (ok && os_file_access(flags) == OS_FILE_RDONLY) ok = load_value(x);
    if (!ok) {
        int keep = errno;
        rec_free(x);
        errno = keep;
        return 0;
    }
    return reinterpret_cast<uintptr_t>(x);
}

static bool xattr_exit(uint64_t handle)
{
    rec_free(rec_of(handle));
    return true;
}

static int64_t xattr_read(uint64_t handle, void *buf, int64_t len)
{
    xattr_rec *x = rec_of(handle);
    chk_assert_ret(x && buf, -1);
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    if (x->pos >= x->len) return 0;
    int64_t n = std::min(len, x->len - x->pos);
    memcpy(buf, x->value + x->pos, static_cast<size_t>(n));
    x->pos += n;
    return n;
}

static int64_t xattr_pread(uint64_t handle, void *buf, int64_t len, int64_t offset)
{
    xattr_rec *x = rec_of(handle);
    chk_assert_ret(x, -1);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    x->pos = offset;
    return xattr_read(handle, buf, len);
}

// Answers len once the whole value is replaced: a count, like every other
// write slot, so callers that loop until all is written stop.
static int64_t xattr_writ(uint64_t handle, const void *data, int64_t len)
{
    xattr_rec *x = rec_of(handle);
    chk_assert_ret(x && data, -1);
    if (len == 0) return 0;
    if (len < 0) {
        errno = EINVAL;
        return -1;
    }
    if (lsetxattr(x->path, x->name, data, static_cast<size_t>(len), os_xattr_set_flag(0)) != 0) return -1;
    // Keep the loaded copy in step, so reads and size see the new value.
    auto *copy = static_cast<uint8_t *>(os_memdup(data, static_cast<size_t>(len)));
    if (copy) {
        os_free(x->value);
        x->value = copy;
        x->len = len;
    }
    return len;
}

static int64_t xattr_pwrit(uint64_t handle, const void *data, int64_t len, int64_t offset)
{
    xattr_rec *x = rec_of(handle);
    chk_assert_ret(x, -1);
    if (offset < 0) {
        errno = EINVAL;
        return -1;
    }
    x->pos = offset;
    return xattr_writ(handle, data, len);
}

static bool xattr_false(uint64_t)
{
    errno = ENOTSUP;
    return false;
}

static bool xattr_truncate(uint64_t, int64_t)
{
    errno = ENOTSUP;
    return false;
}

static int64_t xattr_seek(uint64_t, int64_t, int)
{
    errno = ESPIPE;
    return -1;
}

static int64_t xattr_offset(uint64_t handle)
{
    xattr_rec *x = rec_of(handle);
    chk_assert_ret(x, -1);
    return x->pos;
}

static int64_t xattr_size(uint64_t handle)
{
    xattr_rec *x = rec_of(handle);
    chk_assert_ret(x, -1);
    return x->len;
}

static bool xattr_ioctl(uint64_t handle, int code, void *arg, int64_t arg_size)
{
    xattr_rec *x = rec_of(handle);
    switch (code) {
    case OS_FILE_GET_INFO: {
        chk_assert_ret(x && arg && arg_size >= (int64_t)sizeof(os_file_info), false);
        auto *info = static_cast<os_file_info *>(arg);
        info->type = OS_FILE_TYPE_FILE;
        info->len = x->len;
        info->offset = x->pos;
        info->sector_bytes = 512;
        return true;
    }
    case OS_FILE_GET_ERR_CLASS: {
        int eno = errno;
        chk_assert_ret(arg && arg_size >= (int64_t)sizeof(int64_t), false);
        *static_cast<int64_t *>(arg) = os_err_class(0, eno);
        return true;
    }
    default:
        errno = EPERM;
        return false;
    }
}

const os_file_ops os_file_ops_xattr = {
    .name = "xattr",
    .init_stream = xattr_init_stream,
    .exit = xattr_exit,
    .read = xattr_read,
    .writ = xattr_writ,
    .pread = xattr_pread,
    .pwrit = xattr_pwrit,
    .sync = xattr_false,
    .truncate = xattr_truncate,
    .seek = xattr_seek,
    .offset = xattr_offset,
    .size = xattr_size,
    .ioctl = xattr_ioctl,
};
