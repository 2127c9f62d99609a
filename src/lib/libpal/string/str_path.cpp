// Path texts: normalising (slashes, file:// prefix, drive letters),
// splitting into directory and name, joining, home expansion, absolute
// paths and "."/".." resolution. Everything works on the caller's buffer or
// on PL_PATH_MAX stack buffers; nothing touches the file system except the
// current-directory and account lookups of the absolute-path call.
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pal.h"

namespace {

bool is_slash(char c)
{
    return c == '/' || c == '\\';
}

bool is_letter(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The bounded-write failure of this module: logged like the string layer's
// overflows, output emptied.
int overflow(const char *func, char *out, size_t size, size_t need, const char *text)
{
    // The start of text is copied out before out is emptied, because both may be the same buffer,
    // as in path_normalize_drive.
    char head[32];
    str_get_head(text, head, sizeof head);
    log2_printf(NULL, LOG2_ERR, "pal", __FILE__, __LINE__, func, "buf_size=%u need_size=%u head=[%s]\n",
                (unsigned)size, (unsigned)need, head);
    pl_dump_stack();
    out[0] = '\0';
    // Set after the logging calls, so that nothing they do to errno reaches the caller.
    errno = ERANGE;
    return ERANGE;
}

// The home directory: $HOME, else the account entry, else "".
const char *home_dir(char *buf, size_t size)
{
    const char *home = os_getenv("HOME");
    if (home && *home) return home;
    passwd pw, *res = NULL;
    // A zero return alone does not mean success: with no matching account, getpwuid_r returns 0
    // and leaves res NULL.
    if (getpwuid_r(getuid(), &pw, buf, size, &res) == 0 && res && res->pw_dir) return res->pw_dir;
    return "";
}

} // namespace

bool path_is_absolute(const char *path)
{
    chk_assert_ret(path, false);
    if (is_slash(path[0])) return true;
    if (is_letter(path[0]) && path[1] == ':') return true;
    return strstr(path, "://") != NULL || strstr(path, ":\\\\") != NULL;
}

char *path_normalize(char *path)
{
    if (!path) return NULL;
    str_trim(path);
    str_replace_chr(path, '\\', '/');
    if (path[0] && str_is_all_chr(path, '/')) {
        path[1] = '\0';
        return path;
    }
    static const char file_prefix[] = "file://";
    if (strncmp(path, file_prefix, sizeof file_prefix - 1) == 0)
        memmove(path, path + sizeof file_prefix - 1, strlen(path + sizeof file_prefix - 1) + 1);
    return str_squeeze_chr(path, '/');
}

char *path_fix_slash(char *path, char slash)
{
    if (!path) return NULL;
    // Converting first makes a mixed run such as "/\" uniform, so the squeeze reduces it to one
    // slash.
    str_replace_chr(path, slash == '/' ? '\\' : '/', slash);
    return str_squeeze_chr(path, slash);
}

char *path_fix_slash_unix(char *path)
{
    return path_fix_slash(path, '/');
}

int path_normalize_drive(char *path, size_t size)
{
    chk_assert_ret(path && size > 0, -1);
    str_trim(path);
    path_fix_slash_unix(path);
    if (pl_glob_match("/?:*", path, 0, 0)) {
        path[2] = '_';
    } else if (pl_glob_match("?:*", path, 0, 0)) {
        size_t len = strlen(path);
        // The text grows by one slash and still needs its terminator: "c:/x" has 4 characters and
        // "/c_/x" takes 6 bytes.
        if (len + 2 > size) return overflow(__func__, path, size, len + 2, path);
        memmove(path + 1, path, len + 1);
        path[0] = '/';
        path[2] = '_';
    }
    return 0;
}

const char *path_basename(const char *path)
{
    if (!path) return NULL;
    const char *last = str_rfind_any(path, "/\\");
    return last ? last + 1 : path;
}

// Cuts in place just behind the last slash and keeps that slash: "a/b" gives "a/", a bare "b"
// gives "".
char *path_dirname(char *path)
{
    if (!path) return NULL;
    char *name = path_basename(path);
    *name = '\0';
    return path;
}

char *path_strip_ext(char *path)
{
    if (!path) return NULL;
    // Searching only the name keeps a dot in a directory from matching: "a.d/b" stays whole,
    // "x.tar.gz" loses just ".gz".
    char *dot = strrchr(path_basename(path), '.');
    if (dot) *dot = '\0';
    return path;
}

// Compares text only, on copies because the helpers edit in place. "a/x" and "a//y" match, while
// "./x" and "x" do not; a path too long to copy answers false.
bool path_is_same_dir(const char *a, const char *b)
{
    if (!a || !b) return false;
    char da[PL_PATH_MAX], db[PL_PATH_MAX];
    if (str_safecopy(da, sizeof da, a) != 0 || str_safecopy(db, sizeof db, b) != 0) return false;
    return strcmp(path_normalize(path_dirname(da)), path_normalize(path_dirname(db))) == 0;
}

bool path_has_tail_slash(const char *path)
{
    if (!path || !*path) return false;
    return is_slash(path[strlen(path) - 1]);
}

// Puts one slash between the parts and drops a single leading one from name: "d/" and "/x" give
// "d/x". An empty path gets the slash as well, so "" and "x" give "/x".
int path_append(char *path, size_t size, const char *name)
{
    chk_assert_ret(path && size > 0, -1);
    if (!name) name = "";
    if (!path_has_tail_slash(path)) {
        int rc = str_safecat(path, size, "/");
        if (rc != 0) return rc;
    }
    if (is_slash(name[0])) name++;
    return str_safecat(path, size, name);
}

int path_join_imp(char *out, size_t size, const char *dir, const char *name)
{
    chk_assert_ret(out && size > 0, -1);
    int rc = str_safecopy(out, size, dir ? dir : "");
    return rc != 0 ? rc : path_append(out, size, name);
}

int path_join(char *out, size_t size, const char *dir, const char *name)
{
    return path_join_imp(out, size, dir, name);
}

int path_expand_home(const char *text, char *out, size_t size)
{
    chk_assert_ret(text && out && size > 0, -1);
    if (text[0] != '~') return str_safecopy(out, size, text);
    char pwbuf[PL_PATH_MAX];
    const char *home = home_dir(pwbuf, sizeof pwbuf);
    int n = str_sprintf_s(out, size, "%s%s", home, text + 1);
    if (n < 0 || (size_t)n >= size) {
        out[0] = '\0';
        errno = ERANGE;
        return ERANGE;
    }
    return 0;
}

// Builds the result in one pass, using the output as a stack of components that ".." pops. path
// must not overlap out, since parts are copied with memcpy while the rest is still being read.
int path_collapse_dots(char *out, size_t size, const char *path)
{
    chk_assert_ret(out && size > 0, -1);
    if (!path) path = "";
    size_t n = 0;
    // Output below floor is never taken back: the root slash, or the "../"
    // run at the front of a relative path.
    size_t floor = 0;
    bool fail = false;
    auto put = [&](const char *s, size_t len) {
        // The >= reserves a byte for the terminator. A failure sticks, so a shorter later part
        // cannot slip in after a dropped one.
        if (fail || n + len >= size) {
            fail = true;
            return;
        }
        memcpy(out + n, s, len);
        n += len;
    };

    bool abs = path[0] == '/';
    if (abs) {
        put("/", 1);
        floor = n;
    }
    const char *p = path;
    while (*p && !fail) {
        while (*p == '/') p++;
        if (!*p) break;
        const char *e = strchrnul(p, '/');
        size_t len = (size_t)(e - p);
        if (len == 1 && p[0] == '.') {
            // nothing
        } else if (len == 2 && p[0] == '.' && p[1] == '.') {
            // Steps over the closing slash, then back to the one before: for "/a/b/../c", "/a/b/"
            // shrinks from 5 to 3 characters, "/a/", and ends as "/a/c". At the root of an
            // absolute path ".." has no effect.
            if (n > floor) {
                // The kept component before ".." always ended with its '/'.
                n--;
                while (n > floor && out[n - 1] != '/') n--;
            } else if (!abs) {
                put("../", 3);
                // Raising floor protects this "../" from the next "..", so "../../a" keeps both.
                floor = n;
            }
        } else {
            put(p, len);
            if (*e == '/') put("/", 1);
        }
        p = e;
    }
    // A relative path that cancels out, such as "a/..", becomes "./" instead of an empty text.
    if (n == 0) put("./", 2);
    if (fail) return overflow(__func__, out, size, n + strlen(p) + 1, path);
    out[n] = '\0';
    return 0;
}

int path_get_abs_imp(int drive, const char *name, const char *base, char *out, size_t size)
{
    chk_assert_ret(out && size > 0, -1);
    // Early failures thus leave an empty text; name and base must not point into out.
    out[0] = '\0';
    chk_assert_ret(name, -1);

    char work[PL_PATH_MAX];
    int rc;
    if (path_is_absolute(name)) {
        rc = str_safecopy(work, sizeof work, name);
    } else if (name[0] == '~') {
        rc = path_expand_home(name, work, sizeof work);
    } else {
        char cwd[PL_PATH_MAX];
        if (!base) {
            if (!getcwd(cwd, sizeof cwd)) return -1;
            base = cwd;
        }
        // base is not checked, so a relative base gives a relative result.
        rc = path_join(work, sizeof work, base, name);
    }
    if (rc != 0) return rc;

    if (drive) {
        rc = path_normalize_drive(work, sizeof work);
        return rc != 0 ? rc : path_collapse_dots(out, size, work);
    }
    path_normalize(work);
    if (!(is_letter(work[0]) && work[1] == ':')) return path_collapse_dots(out, size, work);
    if (size < 3) return overflow(__func__, out, size, strlen(work) + 1, work);
    // Only the part behind the drive is collapsed, so ".." cannot remove the drive: "c:/a/../b"
    // writes "/b" at out + 2, and "c:" is put in front afterwards.
    rc = path_collapse_dots(out + 2, size - 2, work + 2);
    if (rc != 0) {
        out[0] = '\0';
        return rc;
    }
    out[0] = work[0];
    out[1] = ':';
    return 0;
}

int path_get_abs(const char *name, const char *base, char *out, size_t size)
{
    return path_get_abs_imp(0, name, base, out, size);
}
