// Dynamic loading of shared libraries (the AFF4 reader is loaded this way).
#include <cerrno>
#include <dlfcn.h>

#include "comm/pl_comm.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"

// dlerror() answers a failure's text only once; callers of os_dlopen2 that
// report the failure themselves find it here.
static thread_local char t_dl_why[512];

void *os_dlopen(const char *name)
{
    chk_assert_ret(name, NULL);
    return dlopen(name, RTLD_LAZY);
}

void *os_dlsym(void *h, const char *name)
{
    chk_assert_ret(h && name, NULL);
    return dlsym(h, name);
}

void *os_dlopen2(const char *path)
{
    pl_log(LOG2_VERB, "dll=%s\n", path ? path : "(null)");
    errno = 0;
    void *h = os_dlopen(path);
    if (h) return h;
    int eno = errno;
    // errno is often left untouched by the loader; its own text names the
    // missing file or symbol, so both are given.
    const char *why = dlerror();
    str_safecopy2(t_dl_why, sizeof t_dl_why, why ? why : "");
    char etext[256];
    os_errno_str_r(eno, etext, sizeof etext);
    pl_log(LOG2_VERB, "os_dlopen %s error: %s (%s)\n", path ? path : "(null)", etext, t_dl_why);
    errno = eno;
    return NULL;
}

const char *os_dlerror(void)
{
    return t_dl_why;
}

int os_dlclose(void *h)
{
    chk_assert_ret(h != NULL, -1);
    return dlclose(h) == 0 ? 0 : -1;
}
