// Platform start and end, the system-information record, and the hooks
// through which the higher platform modules join the start and end.
#pragma once

#include <cstdint>

#include "comm/pl_comm.h"

#define PL_OS_ID_MAC 3
#define PL_ARCH_ID_X86_64 1
#define PL_HOSTNAME_SIZE 128

// System facts taken once at platform start (pl_sysinfo_init).
struct pl_sysinfo {
    const char *os_name;    // "linux"
    const char *arch_name;  // "x86_64"
    uint64_t machine_id;    // from the machine-id hook, 0 without one
    int64_t uptime;         // seconds since boot at start, 0 when unknown
    uint64_t start_ms;      // monotonic milliseconds at start
    char hostname[PL_HOSTNAME_SIZE];
    int64_t start_time;     // wall-clock seconds at start
    uint8_t os_id;
    uint8_t arch_id;
    uint32_t filled;        // 1 once the fields above are set
    // Version text the crash lines show; set by the application frame.
    const char *app_ver;
};
extern pl_sysinfo g_pl_sysinfo;

// Start and end steps that modules above this one provide. pl_init and
// pl_exit call each one that is set and skip the empty ones; they are set
// before pl_init runs.
struct pl_env_hooks {
    int (*ulimit_init)(void);        // raise the open-file and file-size limits
    int (*signal_init)(void);        // install the signal handlers
    int (*std_files_init)(void);     // standard-stream file objects
    void (*std_files_exit)(void);
    int (*qvfile_init)(void);        // virtual streams
    void (*qvfile_exit)(void);
    uint64_t (*machine_id)(void);    // the first interface's hardware address (os_mac_get_first)
};
extern pl_env_hooks g_pl_env_hooks;

// Once per process; later calls return 0 at once.
int pl_init(void);
// Undoes pl_init once, and only after it ran.
int pl_exit(void);
int pl_sysinfo_init(void);
