// qvdd: the command-line front end. Reads the options, starts the platform,
// the logger and the block layer, runs one job through the copy engine and
// turns the engine's result into the exit status.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "block.h"
#include "dd.h"
#include "libnet.h"
#include "libpart.h"
#include "libqvcli.h"
#include "libssl.h"
#include "log2.h"
#include "pal.h"

#define qv_log(level, ...) LOG2_AT(level, "tag", __VA_ARGS__)

static dd_args g_args;

// The engine context the signal hook acts on. The hook runs on the signal
// thread and may be inside dd_print_result when main wants to free the
// context, so both sides hold the lock: main clears the reference under
// it before dd_close, and the hook never sees a freed context.
static std::mutex g_ctx_lock;
static dd_ctx *g_ctx;

static void set_ctx(dd_ctx *ctx)
{
    std::lock_guard<std::mutex> g(g_ctx_lock);
    g_ctx = ctx;
}

static int main_signal_callback(int signo)
{
    std::lock_guard<std::mutex> g(g_ctx_lock);
    // Without a job the platform's own answer applies (253 for the exit
    // signals).
    if (g_ctx == NULL) return -1;
    if (signo == SIGUSR1) {
        dd_print_result(g_ctx, 0);
        return 0;
    }
    if (signo == SIGINT || signo == SIGQUIT || signo == SIGTERM) {
        dd_stop(g_ctx);
        return 0;
    }
    return -1;
}

static int dd_lib_inited;

static int dd_lib_init(void)
{
    if (dd_lib_inited) return 0;
    dd_lib_inited = 1;
    libssl_install();
    g_bd_hooks.net_exit = libnet_exit;
    // The block layer finds volumes (vol_idx) through the partition prober.
    g_bd_hooks.get_vol = libpart_get_vol;
    // Sessions of qv_client.ini, its time-outs and the exported proxy file
    // and cache folder.
    g_bd_hooks.client_init = conf_client_init;
    g_bd_hooks.resolve_url = conf_client_resolve_url;
    g_bd_hooks.set_url_timeouts = conf_client_set_url_timeouts;
    bd_init();
    return 0;
}

static int dd_lib_exit(void)
{
    if (!dd_lib_inited) return 0;
    dd_lib_inited = 0;
    bd_exit();
    return 0;
}

// QV_SH_DBG switches the console to the debug level when it holds a
// non-zero decimal integer; anything else leaves it at "err".
static bool sh_dbg_on(void)
{
    const char *v = getenv("QV_SH_DBG");
    if (v == NULL || *v == '\0') return false;
    char *end = NULL;
    errno = 0;
    long long n = strtoll(v, &end, 10);
    if (*end != '\0' || errno == ERANGE) return false;
    return n != 0;
}

static void log_setup(void)
{
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, "dbg", 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS_STR, "time|tid|func", 0);
    std::unique_ptr<char[]> dir(new char[OS_PATH_SIZE]);
    int n = os_exe_get_dir(dir.get(), OS_PATH_SIZE);
    if (n > 0) {
        // the directory comes with its trailing '/'
        while (n > 1 && dir[n - 1] == '/') dir[--n] = '\0';
        std::unique_ptr<char[]> ini(new char[OS_PATH_SIZE]);
        if (str_sprintf_s(ini.get(), OS_PATH_SIZE, "%s/qvdd.ini", dir.get()) < OS_PATH_SIZE) log2_init(ini.get(), NULL);
    }
    log2_ioctl(NULL, LOG2_IOCTL_SET_CONSOLE_LEVEL_STR, "dbg", 0);
    if (!sh_dbg_on()) log2_ioctl(NULL, LOG2_IOCTL_SET_CONSOLE_LEVEL_STR, "err", 0);
}

static int run_job(void)
{
    if (dd_args_check_crypt_env() != 0) return DD_EXIT_FATAL;
    dd_lib_init();
    dd_ctx *ctx = dd_open();
    if (ctx == NULL) {
        // crit ends the process with status 1
        qv_log(LOG2_CRIT, "dd_open error\n");
        return DD_EXIT_FATAL;
    }
    set_ctx(ctx);
    int ret = dd_work(ctx, &g_args);
    if (ret == 0) ret = dd_wait_stop(ctx);
    else ret = DD_EXIT_FATAL;
    set_ctx(NULL);
    dd_close(ctx);
    dd_lib_exit();
    // an answer outside the status table is a failure, never success
    if (ret < DD_EXIT_OK || ret > DD_EXIT_STOPPED) ret = DD_EXIT_FATAL;
    return ret;
}

// Digests, the MD5 of a copy and the version line are the run's answer on
// standard output: when they could not be written, the run failed.
static int stdout_check(int ret)
{
    bool flushed = fflush(stdout) == 0;
    if (flushed && !ferror(stdout)) return ret;
    // The lines are flushed as they are printed, so the cause of an earlier
    // failure is gone by now.
    char text[256] = "not all of the output was written";
    if (!flushed) os_errno_str_r(errno, text, sizeof text);
    os_color_fprintf(stderr, DD_COLOR_ERR, "write [/dev/stdout] error: %s\n", text);
    return ret == DD_EXIT_OK ? DD_EXIT_FATAL : ret;
}

int main(int argc, char **argv)
{
    g_app.app_name = DD_APP_NAME;
    g_app.app_ver = DD_APP_VER;
    g_app.app_ver_num = DD_APP_VER_NUM;
    g_app.app_ver_date = DD_APP_DATE;
    g_app.app_desc = DD_APP_DESC;
    g_app.app_desc2 = DD_APP_NOTICE;
    g_app.sig_proc = main_signal_callback;
    // The joined command line is shown in logs and may travel in telemetry,
    // so it holds the display form of every argument. The frame is not given
    // the raw arguments at all: even its overflow report would show the head
    // of the raw line, user names and passwords included.
    app_opt_init(argc, NULL);
    dd_cmdline_display(argc, argv, g_app.app_cmdline, sizeof g_app.app_cmdline);

    log_setup();
    qv_log(LOG2_DBG, "cmd=[%s]\n", g_app.app_cmdline);
    qv_log(LOG2_DBG, "ver=[%s] date=[%s]\n", DD_APP_VER, DD_APP_DATE);

    dd_args_default(&g_args);
    int ret = dd_args_parse(&g_args, argc, argv);
    if (ret == DD_ARGS_RUN) ret = run_job();
    ret = stdout_check(ret);

    dd_args_free(&g_args);
    qv_log(LOG2_DBG, "<== ret=%d\n", ret);
    log2_exit(NULL);
    app_exit();
    return ret;
}
