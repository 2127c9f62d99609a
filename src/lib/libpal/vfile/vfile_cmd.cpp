// Command-output backend: runs its name with "/bin/sh -c", keeps the whole
// standard output (or the error output when the standard output is empty)
// and serves it like a text in memory. Read-only.
//
// The name is executed, so only the program's own code may open this
// backend, with a command text fixed there (see VFILE_DRV_CMD); the open by
// name (qvfopen) never routes here.
#include <cerrno>
#include <cstring>

#include "tframe/pl_app.h"
#include "vfile/vfile_imp.h"

namespace {

void *cmd_open(void *, const char *name, uint32_t)
{
    if (!name || !*name) {
        errno = EINVAL;
        return NULL;
    }
    struct os_popen *p = os_popen(name, "r");
    if (!p) return NULL;
    char *text = os_popen_read_all(p);
    if (text && !*text) {
        os_free(text);
        text = os_popen_read_err(p);
    }
    vfile_str *s = text ? vfile_str_new(text, strlen(text), text) : NULL;
    if (!s) {
        os_free(text);
        os_pclose(p);
        errno = ENOMEM;
        return NULL;
    }
    s->user = p;
    return s;
}

// The command's own exit code is not the stream's business: closing only
// fails when the record is gone.
int cmd_close(void *h)
{
    auto *s = static_cast<vfile_str *>(h);
    if (s->user) os_pclose(static_cast<struct os_popen *>(s->user));
    return vfile_str_close(s);
}

const vfile_ops k_cmd_ops = {
    .mount = NULL, .release = NULL, .open = cmd_open, .close = cmd_close,
    .size = vfile_str_size, .seek = vfile_str_seek, .read = vfile_str_read,
    .write = NULL, .flush = NULL, .user = NULL,
};

}  // namespace

const vfile_ops *vfile_cmd_ops(void)
{
    return &k_cmd_ops;
}
