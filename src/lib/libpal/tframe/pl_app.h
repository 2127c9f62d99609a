// The application frame and the process side of the platform layer: the
// process-wide application descriptor with its hooks, application start and
// end, signal routing with the crash end, resource limits, shell commands
// with data and error pipes, device descriptions, and small process
// wrappers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "comm/pl_comm.h"

// ---- application descriptor ---------------------------------------------
#define APP_CMDLINE_SIZE 4096
#define APP_HOSTNAME_SIZE 128

// Zero at start; the application fills the texts, the numeric version and
// the hooks it wants before app_opt_init. The system-information fields
// are copied from the platform's own record by app_opt_init.
struct app_frame {
    const char *app_name;
    const char *app_ver;
    const char *app_ver_date;
    const char *app_desc;
    const char *app_desc2;              // second banner line
    char app_cmdline[APP_CMDLINE_SIZE]; // the arguments, joined by app_opt_init
    const char *os_name;
    const char *arch_name;
    uint64_t machine_id;
    int64_t uptime;                     // seconds since boot at start
    uint64_t start_ms;                  // monotonic milliseconds at start
    char hostname[APP_HOSTNAME_SIZE];
    int64_t start_time;                 // wall-clock seconds at start
    uint16_t app_id;                    // 0 until the telemetry records compute it
    uint8_t os_id;
    uint8_t arch_id;
    uint32_t app_ver_num;               // version parts one byte each, major first
    uint32_t sysinfo_filled;            // 1 once the fields above are set
    const char *app_conf_file;
    const char *shell_stdio_loop;
    const char *shell_connet_cmd;

    // The first five belong to the option path, which this platform does
    // not run; they are kept so the record has its full shape.
    int (*opt_proc)(int argc, char **argv);
    int (*conf_load_proc)(void);
    void (*conf_dump_proc)(void);
    int (*stdin_proc)(void);
    int (*start_proc)(void);
    // Answers 0 when the application took the signal. It runs on the
    // signal thread (SIGINT, SIGQUIT, SIGTERM, SIGUSR1), never inside a
    // signal handler, so it may lock, log and print.
    int (*sig_proc)(int signo);
    void (*pre_start_proc)(void);
    void (*exit_proc)(void);
};
extern app_frame g_app;

// Starts the platform (with signal routing and raised limits), names the
// calling thread "main", exports "proc_start_time" and "pid", runs the
// pre-start hook and joins argv into the command line. Returns 0.
int app_opt_init(int argc, char **argv);
// Runs the exit hook once, stops the signal thread and ends the platform.
void app_exit(void);

// ---- signals ------------------------------------------------------------
// Routing of one signal in thread context: the application's hook first,
// then the platform's own answer (253 for a declined exit signal once the
// platform has started, the crash end for crash signals, a warning for
// the rest).
void app_sig_handler(int signo);
// The platform-start step that installs the routing: ignores SIGPIPE,
// sends the crash signals to the crash end, blocks SIGINT, SIGQUIT,
// SIGTERM and SIGUSR1 in the calling thread (so in every thread started
// after it) and starts the signal thread that takes them. Must run before
// any other thread starts. Later calls return 0 at once.
int os_panic_init(void);
// Stops the signal thread (from app_exit). Afterwards SIGINT, SIGQUIT and
// SIGTERM end the process with 253 at once and SIGUSR1 is ignored.
void os_panic_exit(void);
// 1 for SIGINT, SIGQUIT and SIGTERM, else 0.
int os_signal_is_exit(int signo);
// An alternate signal stack for the calling thread, so that a crash on it
// (its own stack overflowing included) still ends with the crash lines.
// Answers what os_sigstack_exit takes back when the thread ends; NULL when
// the thread has one already (the main thread's, a sanitizer's) or none
// could be made.
void *os_sigstack_init(void);
void os_sigstack_exit(void *stack);
// Stack text for diagnostics: "release no stack info".
const char *os_get_stack_info(void);

// ---- resource limits ------------------------------------------------------
// Raises both limits of a resource (RLIMIT_*) to unlimited, or to the old
// hard limit when unlimited is refused. 0 or -1.
int os_ulimit(int resource);
// Open files and file size through os_ulimit, then file-creation mask 022.
int os_system_init(void);

// ---- started commands -------------------------------------------------------
// A command started with pipes. Write `struct os_popen` for the type: the
// function of the same name hides the bare name.
struct os_popen_buf {
    char *data;
    size_t len;
    size_t cap;
};
struct os_popen {
    char *cmd;          // copy of the command text
    int fd;             // parent's end of the data pipe; -1 once closed
    pid_t pid;
    int err_fd;         // read end of the error pipe; -1 once closed
    int32_t done;       // 1 once the command has been reaped
    int32_t code;       // see os_waitpid_status_2_eno
    int write_mode;     // 1 for "w"
    // Output read ahead from one pipe while waiting on the other, so a
    // command that fills both pipes never blocks the reader.
    os_popen_buf pend_data;
    os_popen_buf pend_err;
    int data_eof;
    int err_eof;
};

// "/bin/sh" "-c" command. Mode "r" gives the command's standard output to
// the caller, "w" feeds its standard input; its standard error always goes
// to the error pipe. Any other mode fails with EINVAL. The child gets no
// descriptor of the caller besides 0-2, an empty signal mask and the
// default SIGPIPE action. NULL with errno set on failure.
struct os_popen *os_popen(const char *command, const char *mode);
// shell NULL splits the command into arguments (str_split_argv) and runs
// it by path search; otherwise shell "-c" command.
struct os_popen *os_popen_imp(const char *shell, const char *command, const char *mode);
// Read the data (mode "r") or error stream to its end, draining the other
// stream meanwhile; a new text the caller frees with os_free (empty when
// the stream gave nothing), NULL when no text could be made. In mode "w"
// os_popen_read_err first closes the data pipe so the command sees the end
// of its input.
char *os_popen_read_all(struct os_popen *p);
char *os_popen_read_err(struct os_popen *p);
// One read of at most size bytes of the data stream (mode "r"), draining
// the error stream meanwhile: bytes read, 0 at the end, -1 on error.
ssize_t os_popen_read(struct os_popen *p, void *buf, size_t size);
// Writes all len bytes to the command's input (mode "w"), draining the
// error stream meanwhile: len, or -1 on error (EPIPE once it has ended).
ssize_t os_popen_write(struct os_popen *p, const void *buf, size_t len);
// 0 while the command runs, its code once it has ended, -1 when the wait
// call fails.
int os_perrno_get(struct os_popen *p);
// The code once the command has ended within about ms milliseconds
// (one check for ms < 1); -1 on a wait failure or time-out.
int os_perrno_wait(struct os_popen *p, int ms);
// Closes both pipes, waits up to 1000 ms for the command and frees the
// record. Returns the command's code, -1 when it did not end in time.
int os_pclose(struct os_popen *p);
// A wait status to a code: the exit code, or the signal number when the
// process was killed or stopped by a signal (both logged), -1 for anything
// else. label NULL logs an empty label.
int os_waitpid_status_2_eno(int pid, int status, const char *label);
// Runs command and puts the trimmed value of the first "key: value" line of
// its output whose key matches into out (empty when none). 0 or -1.
int get_popen_val(const char *command, const char *key, char *out, size_t size);

// ---- device description ---------------------------------------------------
// The description OS_FILE_GET_INFO reports for a path: "PhysicalMemory" for
// "/dev/mem", "/dev/pmem" and "/dev/ram"; for a block device its vendor and
// model as the system lists them (a partition reports its disk); empty for
// anything else. fd is unused. Returns 0.
int os_get_dev_info(int fd, char *out, size_t size, const char *path);
// The same lookup under a given block-class directory (normally
// "/sys/class/block") for the device name (a path's last part).
int os_dev_info_sys(const char *class_dir, const char *name, char *out, size_t size);

// ---- process wrappers -------------------------------------------------------
// Sleep prevention: nothing to do on this platform; 0.
int os_hibernate_disable(void);
int os_hibernate_restore(void);
// Detaches into the background: two forks with a new session between
// them, SIGHUP ignored, "/dev/null" as descriptors 0-2 and, when signals
// were routed, a signal thread of its own. Only the grandchild returns (0);
// -1 when the first fork fails. Call it before starting threads of your
// own: a fork keeps only the calling thread, and a lock another thread
// held stays held for good.
int os_daemon(void);
int os_system_getpid(void);
FILE *os_fopen(const char *path, const char *mode);
// Current directory into buf; buf, or NULL with errno set.
char *os_getcwd(char *buf, size_t size);

// ---- named-pipe transport -------------------------------------------------
// One system read or write on the transport's pipe descriptor each.
int os_name_pipe_srv_check(int fd);
ssize_t os_name_pipe_srv_read(int fd, void *buf, size_t size);
ssize_t os_name_pipe_srv_write(int fd, const void *buf, size_t size);
ssize_t os_name_pipe_cli_read(int fd, void *buf, size_t size);
ssize_t os_name_pipe_cli_write(int fd, const void *buf, size_t size);
