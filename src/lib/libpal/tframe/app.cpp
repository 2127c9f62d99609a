// The application frame: the process-wide descriptor, application start
// and end, and the platform's own answer to the routed signals.
#include <csignal>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "env/pl_env.h"
#include "os/pl_os.h"
#include "os/pl_os_util.h"
#include "string/pl_str.h"
#include "tframe/pl_app.h"

app_frame g_app;

namespace {

bool is_crash_signal(int signo)
{
    return signo == SIGILL || signo == SIGABRT || signo == SIGFPE || signo == SIGBUS || signo == SIGSEGV;
}

const char *signal_name(int signo)
{
    const char *name = sigdescr_np(signo);
    return name ? name : "unknown";
}

void copy_sysinfo(void)
{
    const pl_sysinfo &si = g_pl_sysinfo;
    g_app.os_name = si.os_name;
    g_app.arch_name = si.arch_name;
    g_app.machine_id = si.machine_id;
    g_app.uptime = si.uptime;
    g_app.start_ms = si.start_ms;
    str_safecopy2(g_app.hostname, sizeof g_app.hostname, si.hostname);
    g_app.start_time = si.start_time;
    g_app.os_id = si.os_id;
    g_app.arch_id = si.arch_id;
    // Read by the signal thread to tell a started platform from one still
    // starting.
    __atomic_store_n(&g_app.sysinfo_filled, si.filled, __ATOMIC_RELEASE);
}

void export_start_env(void)
{
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    os_setenv_fmt("proc_start_time", "%04d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    os_setenv_fmt("pid", "%u", (unsigned)getpid());
}

}  // namespace

int app_opt_init(int argc, char **argv)
{
    pl_log(LOG2_VERB, "==>");
    // The crash lines name the version from the very start.
    g_pl_sysinfo.app_ver = g_app.app_ver;

    pl_env_hooks &h = g_pl_env_hooks;
    if (!h.ulimit_init) h.ulimit_init = os_system_init;
    if (!h.signal_init) h.signal_init = os_panic_init;
    pl_init();
    // A platform started earlier without these hooks still gets its signal
    // routing (a no-op when the hook already ran).
    if (h.signal_init == os_panic_init) os_panic_init();

    os_thread_name_set("main");
    copy_sysinfo();
    export_start_env();
    if (g_app.pre_start_proc) g_app.pre_start_proc();
    if (argv) os_cmdline_join(argc, (const char *const *)argv, g_app.app_cmdline, sizeof g_app.app_cmdline);
    pl_log(LOG2_VERB, "<==");
    return 0;
}

void app_exit(void)
{
    void (*exit_proc)(void) = g_app.exit_proc;
    g_app.exit_proc = NULL;
    if (exit_proc) exit_proc();
    os_panic_exit();
    os_thread_name_del();
    pl_exit();
}

void app_sig_handler(int signo)
{
    if (g_app.sig_proc && g_app.sig_proc(signo) == 0) return;

    if (os_signal_is_exit(signo)) {
        // Still starting: the application has nothing to stop yet.
        if (!__atomic_load_n(&g_app.sysinfo_filled, __ATOMIC_ACQUIRE)) return;
        pl_log(LOG2_WARN, "signo=%d [%s] now exit!!", signo, signal_name(signo));
        _exit(253);
    }
    if (is_crash_signal(signo)) {
        signal(signo, SIG_DFL);
        sig_panic_handler(signo);
    }
    pl_log(LOG2_WARN, "signo=%d [%s] unprocessed\n", signo, signal_name(signo));
}
