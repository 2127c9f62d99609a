// Platform start and end, and the system facts taken at start.
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sys/stat.h>

#include "comm/pl_comm.h"
#include "env/pl_env.h"
#include "memory/pl_mem.h"
#include "network/pl_net.h"
#include "os/pl_file.h"
#include "os/pl_os.h"
#include "os/pl_os_util.h"
#include "vfile/pl_vfile.h"

pl_sysinfo g_pl_sysinfo;
// The standard-stream objects and the virtual streams live in this library,
// so their start and end steps are set from the beginning.
pl_env_hooks g_pl_env_hooks = {
    .ulimit_init = nullptr,
    .signal_init = nullptr,
    .std_files_init = os_std_files_init,
    .std_files_exit = os_std_files_exit,
    .qvfile_init = qvfile_init,
    .qvfile_exit = [] { qvfile_exit(); },
    .machine_id = os_mac_get_first,
};

namespace {

std::atomic<bool> g_started{false};

}  // namespace

int pl_sysinfo_init(void)
{
    pl_sysinfo &si = g_pl_sysinfo;
    si.os_name = "linux";
    si.arch_name = "x86_64";
    si.os_id = PL_OS_ID_MAC;
    si.arch_id = PL_ARCH_ID_X86_64;
    si.machine_id = g_pl_env_hooks.machine_id ? g_pl_env_hooks.machine_id() : 0;
    struct timespec ts;
    si.uptime = clock_gettime(CLOCK_BOOTTIME, &ts) == 0 ? (int64_t)ts.tv_sec : 0;
    os_hostname_get(si.hostname, sizeof si.hostname);
    os_realtime(&ts);
    si.start_time = (int64_t)ts.tv_sec;
    si.start_ms = (uint64_t)os_clock_ms();
    si.filled = 1;
    return 0;
}

int pl_init(void)
{
    pl_log(LOG2_VERB, "==>");
    if (g_started.exchange(true)) return 0;

    if (const char *level = os_getenv("QV_LOG_LEVEL")) log2_set_level_str(NULL, level);

    const pl_env_hooks &h = g_pl_env_hooks;
    if (h.ulimit_init) h.ulimit_init();
    os_umask_add(022);
    time_t now = time(NULL);
    srand((unsigned)now);
    prng_seed((uint64_t)now);
    if (h.signal_init) h.signal_init();

    // Writes to a closed socket or pipe answer EPIPE instead of ending
    // the process.
    if (signal(SIGPIPE, SIG_IGN) == SIG_ERR) pl_log(LOG2_ERR, "os_socket_init_env failed\n");

    mem_init();
    if (h.std_files_init) h.std_files_init();
    if (h.qvfile_init) h.qvfile_init();

    pl_sysinfo_init();
    return 0;
}

int pl_exit(void)
{
    if (!g_started.exchange(false)) return 0;
    os_thread_name_exit();
    log2_exit(NULL);
    const pl_env_hooks &h = g_pl_env_hooks;
    if (h.qvfile_exit) h.qvfile_exit();
    if (h.std_files_exit) h.std_files_exit();
    return 0;
}
