// Path tests and whole-file reading and writing.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "string/pl_str_buf.h"

namespace {

struct file_closer {
    void operator()(FILE *fp) const { fclose(fp); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

struct buf_freer {
    void operator()(str_buf *b) const { str_buf_free(b); }
};
using buf_ptr = std::unique_ptr<str_buf, buf_freer>;

}  // namespace

int os_is_file(const char *path)
{
    chk_assert_ret(path != NULL, -1);
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 0 : 1;
}

int os_is_dir(const char *path)
{
    chk_assert_ret(path != NULL, -1);
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    return S_ISDIR(st.st_mode) ? 1 : 0;
}

char *os_read_file_imp(const char *path, size_t *len, int add_zero)
{
    chk_assert_ret(path != NULL, NULL);
    file_ptr fp(fopen(path, "rbe"));
    if (!fp) return NULL;
    buf_ptr b(str_buf_new());
    if (!b) return NULL;

    char piece[4096];
    for (;;) {
        size_t n = fread(piece, 1, sizeof piece, fp.get());
        if (n > 0 && str_buf_add(b.get(), piece, n) != 0) return NULL;
        if (n < sizeof piece) break;
    }
    // A read error (a directory, an I/O fault) must not pass for a short file.
    if (ferror(fp.get())) return NULL;
    if (add_zero && str_buf_add(b.get(), "", 1) != 0) return NULL;

    size_t n = b->len;
    char *data = str_buf_detach(b.release());
    // An empty file without the zero byte still answers a buffer: NULL is
    // kept for failures. str_buf keeps a NUL behind its text, so the answer
    // is always terminated, whatever add_zero says.
    if (!data) data = (char *)os_zalloc(1);
    if (!data) return NULL;
    if (len) *len = n;
    return data;
}

char *os_read_file(const char *path, size_t *len)
{
    return os_read_file_imp(path, len, 0);
}

int os_write_file_str(const char *path, const char *text)
{
    chk_assert_ret(path != NULL && text != NULL, -1);
    // A bare file name has no parent to make; the open decides.
    os_mkdirs_parent(path);
    FILE *fp = fopen(path, "we");
    if (!fp) return -1;
    size_t len = strlen(text);
    size_t n = fwrite(text, 1, len, fp);
    // Buffered bytes reach the disk at the close: a full disk shows there.
    int closed = fclose(fp);
    if (n == 0 || n != len || closed != 0) return -1;
    return 0;
}

int os_remove(const char *path)
{
    chk_assert_ret(path != NULL, -1);
    return remove(path) == 0 ? 0 : -1;
}
