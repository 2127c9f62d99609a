// Files beneath the server's root. Request paths are outside input: they
// resolve with openat2(RESOLVE_BENEATH), so "..", absolute symbolic links
// and links that climb out of the root all fail. Where the kernel lacks
// openat2 (or --resolve lexical asks for it) the path is walked one
// component at a time with O_NOFOLLOW and ".." is refused.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "srv.h"

namespace {

int openat2_beneath(int dirfd, const char *path, int oflags)
{
    open_how how{};
    how.flags = (uint64_t)oflags;
    how.mode = (oflags & O_CREAT) ? 0644 : 0;
    how.resolve = RESOLVE_BENEATH;
    return (int)syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

std::vector<std::string> components(const char *path)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char *p = path;; p++) {
        if (*p == '/' || *p == '\0') {
            if (!cur.empty() && cur != ".") out.push_back(cur);
            cur.clear();
            if (!*p) break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// A folder below dirfd that is no symbolic link: the descriptor, or -1
// with errno ELOOP for a link (which the walk never follows).
int open_dir_nofollow(int dirfd, const char *name)
{
    int fd = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    int e = fstat(fd, &st) != 0 ? errno : S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (e == 0) return fd;
    close(fd);
    errno = e;
    return -1;
}

// One folder below dirfd: opened (made first when missing and create is
// set) with the walk's own confinement. The descriptor or -1 (errno).
int step_dir(int dirfd, const std::string &name, bool create, bool beneath)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int fd = beneath ? openat2_beneath(dirfd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)
                         : open_dir_nofollow(dirfd, name.c_str());
        if (fd >= 0 || errno != ENOENT || !create || attempt) return fd;
        if (mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
    return -1;
}

// Walks the folders of the path from the root, then opens its last
// component there. The descriptor or -1 (errno).
int walk_open(const std::vector<std::string> &parts, int oflags, bool beneath)
{
    bool create = (oflags & O_CREAT) != 0;
    int dirfd = fcntl(g_srv.root_fd, F_DUPFD_CLOEXEC, 0);
    if (dirfd < 0) return -1;
    for (size_t i = 0; i + 1 < parts.size(); i++) {
        int next = step_dir(dirfd, parts[i], create, beneath);
        int e = errno;
        close(dirfd);
        if (next < 0) {
            errno = e;
            return -1;
        }
        dirfd = next;
    }
    const char *last = parts.back().c_str();
    int fd = beneath ? openat2_beneath(dirfd, last, oflags) : openat(dirfd, last, oflags | O_NOFOLLOW, 0644);
    int e = errno;
    close(dirfd);
    errno = e;
    return fd;
}

}  // namespace

int srv_errno_code(int eno)
{
    switch (eno) {
    case EXDEV:   // out of the root
    case ELOOP:   // a symbolic link where none is followed
        return -2;
    case ENOENT: return -102;
    default: return os_verr_get(eno);
    }
}

int srv_open_beneath(const char *path, int oflags)
{
    std::vector<std::string> parts = components(path);
    if (parts.empty()) return -2;  // the root itself is no file
    bool beneath = !g_srv.lexical;
    if (beneath) {
        const char *rel = path;
        while (*rel == '/') rel++;
        int fd = openat2_beneath(g_srv.root_fd, rel, oflags);
        if (fd >= 0) return fd;
        if (errno == ENOSYS) {
            beneath = false;
        } else if (errno != ENOENT || !(oflags & O_CREAT)) {
            return srv_errno_code(errno);
        }
    }
    if (!beneath) {
        for (const std::string &p : parts)
            if (p == "..") return -2;
    }
    // Missing folders of a file to create are made on this second try.
    int fd = walk_open(parts, oflags, beneath);
    return fd >= 0 ? fd : srv_errno_code(errno);
}
