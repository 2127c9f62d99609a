// Opening streams: the mode text and share code, open by name (through the
// URL's path and the platform file object), open by backend id, attaching
// an existing handle, and streams over a text in memory.
#include <cerrno>
#include <cstring>

#include "string/pl_url.h"
#include "vfile/vfile_imp.h"

namespace {

// First character of the mode text.
struct mode_row {
    char c;
    uint32_t open_flags;
    uint32_t stream_flags;
};
const mode_row k_modes[] = {
    {'r', 0x1, VFILE_F_RDONLY},
    {'w', 0x2A, VFILE_F_WRONLY},
    {'a', 0x1A, VFILE_F_WRONLY | VFILE_F_APPEND},
};

// Share code to the bits it adds (to a read open only for 128).
struct share_row {
    int share;
    uint32_t bits;
    bool read_only;
};
const share_row k_shares[] = {
    {16, 0, false}, {32, 0x500, false}, {48, 0x600, false}, {64, 0x700, false}, {128, 0x100, true},
};

constexpr uint32_t OPEN_ACCESS = 0x7;
constexpr uint32_t OPEN_RDWR = 0x4;
constexpr int SHARE_DEFAULT = 32;

// A stream over a handle just opened or attached; the byte-order mark
// check runs on text streams that may read.
VFILE *make_stream(const vfile_ops *ops, void *h, uint32_t sflags, int own, bool bom)
{
    VFILE *f = vfile_new(ops, h, sflags, own);
    if (!f) return NULL;
    if (bom && !(sflags & (VFILE_F_WRONLY | VFILE_F_BINARY))) vfile_bom_check(f);
    return f;
}

// Closes a handle whose stream could not be made, keeping the errno.
void close_quiet(const vfile_ops *ops, void *h)
{
    int eno = errno;
    if (ops->close) ops->close(h);
    errno = eno;
}

}  // namespace

int qvfile_mode_parse(const char *mode, int share, uint32_t *open_flags, uint32_t *stream_flags)
{
    chk_assert_ret(mode && open_flags && stream_flags, -1);
    const mode_row *m = NULL;
    for (const mode_row &r : k_modes)
        if (r.c == mode[0]) m = &r;
    if (!m) return -1;
    const share_row *s = NULL;
    for (const share_row &r : k_shares)
        if (r.share == share) s = &r;
    if (!s) {
        errno = EINVAL;
        return -1;
    }
    uint32_t of = m->open_flags, sf = m->stream_flags;
    if (!s->read_only || m->c == 'r') of |= s->bits;

    bool plus = false, bin = false;
    for (const char *p = mode + 1; *p; p++) {
        if (*p == '+' && !plus) {
            plus = true;
            of = (of & ~OPEN_ACCESS) | OPEN_RDWR;
            sf &= ~(VFILE_F_WRONLY | VFILE_F_RDONLY);
        } else if (*p == 'b' && !bin) {
            bin = true;
            sf |= VFILE_F_BINARY;
        } else if (*p == 't' && !bin) {
            // text is the default
        } else {
            break;
        }
    }
    *open_flags = of;
    *stream_flags = sf;
    return 0;
}

VFILE *qvfopen(const char *name, const char *mode)
{
    return qvfsopen(name, mode, SHARE_DEFAULT);
}

VFILE *qvfsopen(const char *name, const char *mode, int share)
{
    return qvfopen_imp(name, mode, share);
}

VFILE *qvfopen_imp(const char *name, const char *mode, int share)
{
    qvfile_check_api();
    chk_assert_ret(name && mode, NULL);
    uint32_t oflags = 0, sflags = 0;
    if (qvfile_mode_parse(mode, share, &oflags, &sflags) != 0) return NULL;

    char buf[URL_MAX_LEN];
    str_url u;
    if (url_parser(&u, buf, sizeof buf, name) != 0 || !*u.path) return NULL;
    const char *path = u.path;
    if (str_is_digit_colon(path)) {
        pl_log(LOG2_ERR, "vol_idx=%d > max_vol_count=%d\n", path[0] - '0', 0);
        return NULL;
    }

    // Names here come from URLs, configuration files and device arguments:
    // the command backend would run them, so it is refused outright.
    const vfile_ops *ops = qvfile_get_drv(VFILE_DRV_OS_FILE);
    if (!ops || !ops->open || ops == qvfile_get_drv(VFILE_DRV_CMD)) {
        pl_log(LOG2_ERR, "no file backend for [%s]\n", path);
        return NULL;
    }
    void *h = ops->open(ops->user, path, oflags);
    if (!h) return NULL;
    VFILE *f = make_stream(ops, h, sflags, 1, true);
    if (!f) close_quiet(ops, h);
    return f;
}

VFILE *qvopen_str(const char *text)
{
    return qvfile_open_id(VFILE_DRV_STR, text, "r");
}

VFILE *qvfile_open_id(int id, const char *name, const char *mode)
{
    qvfile_check_api();
    chk_assert_ret(mode, NULL);
    const vfile_ops *ops = qvfile_get_drv(id);
    if (!ops || !ops->open) return NULL;
    uint32_t oflags = 0, sflags = 0;
    if (qvfile_mode_parse(mode, SHARE_DEFAULT, &oflags, &sflags) != 0) return NULL;
    void *h = ops->open(ops->user, name, oflags);
    if (!h) return NULL;
    VFILE *f = make_stream(ops, h, sflags, 1, true);
    if (!f) close_quiet(ops, h);
    return f;
}

VFILE *vfile_attach_imp(void *handle, int id, int own_handle, const char *mode, bool bom)
{
    qvfile_check_api();
    chk_assert_ret(handle && mode, NULL);
    const vfile_ops *ops = qvfile_get_drv(id);
    if (!ops) return NULL;
    uint32_t oflags = 0, sflags = 0;
    if (qvfile_mode_parse(mode, SHARE_DEFAULT, &oflags, &sflags) != 0) return NULL;
    return make_stream(ops, handle, sflags, own_handle, bom);
}

VFILE *qvfile_attach(void *handle, int id, int own_handle, const char *mode)
{
    return vfile_attach_imp(handle, id, own_handle, mode, true);
}
