// The crash end of the process (exit status 254), shared by the fatal
// assert and the crash-signal handler. It may run inside a signal handler,
// so it formats by hand into stack buffers, writes with write(2) and leaves
// with _exit: no locks, no allocation, no stdio, no exit handlers.
#include <csignal>
#include <cstring>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "env/pl_env.h"

namespace {

struct line_buf {
    char text[512];
    size_t len = 0;

    void add(const char *s)
    {
        if (!s) s = "";
        while (*s && len < sizeof text) text[len++] = *s++;
    }
    void add_int(long v)
    {
        char digits[24];
        size_t n = 0;
        unsigned long u = v < 0 ? 0UL - (unsigned long)v : (unsigned long)v;
        do digits[n++] = (char)('0' + u % 10); while (u /= 10);
        if (v < 0 && len < sizeof text) text[len++] = '-';
        while (n && len < sizeof text) text[len++] = digits[--n];
    }
    void flush()
    {
        const char *p = text;
        size_t left = len;
        while (left) {
            ssize_t n = write(STDERR_FILENO, p, left);
            if (n <= 0) break;
            p += n;
            left -= (size_t)n;
        }
        len = 0;
    }
};

}  // namespace

void sig_panic_handler(int signo)
{
    // sigdescr_np only indexes a constant table, unlike strsignal.
    const char *name = sigdescr_np(signo);
    line_buf b;
    b.add("signo=");
    b.add_int(signo);
    b.add(" [");
    b.add(name ? name : "unknown");
    b.add("]\n");
    b.flush();
    b.add("Info: os=linux app_arch=x86_64 app_ver=");
    b.add(g_pl_sysinfo.app_ver);
    b.add("\n");
    b.flush();
    _exit(254);
}

void pl_assert_abort(void)
{
    // A failed assert reports the same lines as an invalid memory access.
    sig_panic_handler(SIGSEGV);
}
