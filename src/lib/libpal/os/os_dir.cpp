// Directory creation, the directory reader with name patterns, and the
// pruning of old files that the log-file rotation uses.
//
// Entries are looked at relative to the open directory's descriptor, so a
// name read from the directory can only ever touch that directory.
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"
#include "string/pl_str2.h"
#include "string/pl_text.h"

struct os_dir {
    DIR *stream;
    int fd;                 // the stream's own descriptor
    char *pattern;          // NULL: every name
    char path[OS_PATH_SIZE];
    uint64_t dev;
    uint64_t count;         // stream entries read
    os_dirent cur;
};

// ---- creation ---------------------------------------------------------------

int os_mkdir_owner(const char *path, int mode, int uid, int gid)
{
    chk_assert_ret(path != NULL, -1);
    struct stat st;
    if (stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return 0;
        errno = EACCES;
        return -1;
    }
    if (mkdir(path, (mode_t)mode) != 0) return -1;
    if (uid != -1 && gid != -1) return chown(path, (uid_t)uid, (gid_t)gid) == 0 ? 0 : -1;
    return 0;
}

int os_mkdir(const char *path)
{
    return os_mkdir_owner(path, 0755, -1, -1);
}

int os_mkdirs(const char *path)
{
    chk_assert_ret(path != NULL, -1);
    char p[OS_PATH_SIZE];
    if (str_safecopy(p, sizeof p, path) != 0) return -1;
    for (char *s = p + 1; *s; s++) {
        if (*s != '/' && *s != '\\') continue;
        *s = 0;
        struct stat st;
        if (stat(p, &st) != 0 && os_mkdir(p) != 0) return -1;
        *s = '/';
    }
    return os_mkdir(p);
}

int os_mkdirs_parent(const char *path)
{
    chk_assert_ret(path != NULL, -1);
    char p[OS_PATH_SIZE];
    if (str_safecopy(p, sizeof p, path) != 0) return -1;
    char *sep = strrchr(p, '/');
    char *bsep = strrchr(p, '\\');
    if (bsep && (!sep || bsep > sep)) sep = bsep;
    if (!sep) {
        errno = EINVAL;
        return -1;
    }
    // A file right under the root keeps its "/" as the parent.
    sep[sep == p ? 1 : 0] = 0;
    return os_mkdirs(p);
}

// ---- reader -----------------------------------------------------------------

// The link's target when path is a symbolic link, else path itself.
static int resolve_link_or_self(const char *path, char *out, size_t size)
{
    if (os_path_resolve_link(path, out, size) == 0) return 0;
    return str_safecopy(out, size, path) == 0 ? 0 : -1;
}

os_dir *os_dir_open(const char *path, const char *pattern)
{
    chk_assert_ret(path != NULL, NULL);
    os_dir *d = (os_dir *)os_zalloc(sizeof *d);
    if (!d) return NULL;
    d->fd = -1;
    struct stat st;
    if (resolve_link_or_self(path, d->path, sizeof d->path) != 0) goto fail;
    d->stream = opendir(d->path);
    if (!d->stream) goto fail;
    d->fd = dirfd(d->stream);
    if (d->fd < 0 || fstat(d->fd, &st) != 0) goto fail;
    d->dev = (uint64_t)st.st_dev;
    if (pattern && pattern[0]) {
        d->pattern = os_strdup(pattern);
        if (!d->pattern) goto fail;
    }
    return d;

fail:
    int eno = errno;
    os_dir_free(d);
    errno = eno;
    return NULL;
}

void os_dir_free(os_dir *d)
{
    if (!d) return;
    if (d->stream) closedir(d->stream);  // closes d->fd too
    os_free(d->pattern);
    os_free(d);
}

const char *os_dir_path(const os_dir *d)
{
    chk_assert_ret(d != NULL, NULL);
    return d->path;
}

static int32_t dirent_type_of(const os_dir *d, const char *name, mode_t mode)
{
    if (S_ISDIR(mode)) return OS_DIRENT_DIR;
    if (S_ISREG(mode) || S_ISLNK(mode)) return OS_DIRENT_FILE;
    if (S_ISFIFO(mode) || S_ISCHR(mode) || S_ISBLK(mode) || S_ISSOCK(mode)) return OS_DIRENT_OTHER;
    pl_log(LOG2_ERR, "dir=[%s] item=[%s] unrecognized mode 0x%x", d->path, name, (unsigned)mode);
    return OS_DIRENT_FILE;
}

static void dirent_fill(os_dirent *e, const struct stat &st)
{
    e->mode = (uint32_t)st.st_mode;
    e->uid = (uint32_t)st.st_uid;
    e->gid = (uint32_t)st.st_gid;
    e->nlink = (uint64_t)st.st_nlink;
    e->dev = (uint64_t)st.st_dev;
    e->ino = (uint64_t)st.st_ino;
    e->size = (int64_t)st.st_size;
    e->blksize = (int64_t)st.st_blksize;
    e->blocks = (int64_t)st.st_blocks;
    e->atime = st.st_atim;
    e->mtime = st.st_mtim;
    e->ctime = st.st_ctim;
}

os_dirent *os_readdir(os_dir *d)
{
    chk_assert_ret(d != NULL, NULL);
    errno = 0;
    d->cur.link[0] = 0;

    struct dirent *de;
    for (;;) {
        de = readdir(d->stream);
        if (!de) return NULL;
        d->count++;
        if (!d->pattern || pl_glob_match_list(de->d_name, d->pattern)) break;
    }

    os_dirent *e = &d->cur;
    memset(e, 0, sizeof *e);
    str_safecopy2(e->name, sizeof e->name, de->d_name);
    struct stat st;
    if (fstatat(d->fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        errno = 0;  // not the end: the entry carries its name only
        return e;
    }
    e->type = dirent_type_of(d, e->name, st.st_mode);
    if (S_ISLNK(st.st_mode)) {
        ssize_t n = readlinkat(d->fd, de->d_name, e->link, sizeof e->link - 1);
        e->link[n > 0 ? n : 0] = 0;
        struct stat target;
        if (fstatat(d->fd, de->d_name, &target, 0) == 0) e->type = dirent_type_of(d, e->name, target.st_mode);
        e->type |= OS_DIRENT_LINK;
    }
    // A link's own blocks say nothing about sparseness: only files count.
    if (S_ISREG(st.st_mode) && st.st_blocks * 512 < st.st_size) e->flags |= OS_DIRENT_SPARSE;
    dirent_fill(e, st);
    errno = 0;
    return e;
}

// ---- pruning ------------------------------------------------------------------

// True when every "|"-separated alternative holds a character that only
// matches itself, so the list can never select every file of a folder.
static bool glob_list_has_literal(const char *patterns)
{
    bool literal = false;
    for (const char *p = patterns;; p++) {
        if (*p == 0 || *p == '|') {
            if (!literal) return false;
            if (*p == 0) return true;
            literal = false;
            continue;
        }
        if (*p == '*' || *p == '?') continue;
        if (*p == '\\' && p[1] && p[1] != '|') {
            literal = true;
            p++;
            continue;
        }
        if (*p == '[') {
            // A class matches a set, not one character; without its ']'
            // the '[' is an ordinary character.
            const char *q = p + 1;
            if (*q == '!') q++;
            if (*q == ']') q++;
            while (*q && *q != ']' && *q != '|') q++;
            if (*q == ']') {
                p = q;
                continue;
            }
        }
        literal = true;
    }
}

int os_dir_prune(const char *dir, const char *pattern, int keep)
{
    chk_assert_ret(dir != NULL, -1);
    if (!pattern || !glob_list_has_literal(pattern) || keep < 0) {
        errno = EINVAL;
        return -1;
    }
    os_dir *d = os_dir_open(dir, pattern);
    if (!d) return -1;

    str_vector names;
    str_vector_init(&names, STR_VEC_COPY);
    int rc = 0;
    for (;;) {
        os_dirent *e = os_readdir(d);
        if (!e) {
            if (errno != 0) rc = -1;
            break;
        }
        if (e->type != OS_DIRENT_FILE) continue;
        if (!strcmp(e->name, ".") || !strcmp(e->name, "..")) continue;
        if (str_vector_push_back(&names, e->name) != 0) {
            rc = -1;
            break;
        }
    }
    // Deleting from an incomplete list could remove some of the newest files.
    if (rc == 0 && names.count > (uint64_t)keep) {
        str_vector_sort(&names);
        for (uint64_t i = 0; i < names.count - (uint64_t)keep; i++) unlinkat(d->fd, names.items[i], 0);
    }
    str_vector_clear(&names);
    os_dir_free(d);
    return rc;
}
