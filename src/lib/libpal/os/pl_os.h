// Operating-system services of the platform layer: locks, auto-reset
// events, clocks and sleeps, named threads with their name registry, and
// environment variables.
//
// Waits take milliseconds: -1 waits forever, 0 polls; they answer 0 (done),
// -2 (timed out) or -1 (error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <sched.h>

#include "comm/pl_comm.h"

// ---- locks and events ---------------------------------------------------
struct os_mutex;
os_mutex *mutex_malloc(void);
void mutex_free(os_mutex *m);
bool mutex_lock(os_mutex *m);
bool mutex_unlock(os_mutex *m);

// Auto-reset event: a signal is kept until one wait (or a reset) takes it.
struct pcond;
pcond *pcond_new(void);
void pcond_free(pcond *c);
int pcond_signal(pcond *c);
void pcond_reset(pcond *c);
int pcond_wait(pcond *c, int ms);

// ---- clocks and sleeps ----------------------------------------------------
int64_t os_clock_ns(void);   // monotonic
int64_t os_clock_ms(void);   // monotonic
void os_realtime(struct timespec *out);
void os_usleep(int64_t us);
void os_msleep(int ms);      // -1 sleeps forever
void os_sleep(int seconds);  // -1 sleeps forever
// ms -1 gives the largest seconds value; nanoseconds stay below 10^9.
void os_timespec_add_ms(struct timespec *ts, int ms);

// ---- process facts ------------------------------------------------------
uint32_t os_gettid(void);
int os_getpid(void);
int os_cpu_count(void);
// Keeps the calling thread on the nth processor (counted from 0, modulo
// their number) of those it may run on; 0, or -1 with errno.
int os_thread_bind_cpu(int nth);
// A processor list as the system writes it ("0-3,8,10-11", a newline at
// the end allowed) into set; false, with set empty or partly filled, when
// the text is not one or names a processor beyond the set's size.
bool os_cpu_list_parse(const char *text, cpu_set_t *set);
// 1 when every processor this process may run on shares the last cache
// level (the highest data or unified cache) of the first of them, 0 when
// some do not, -1 when the system does not say. The system's scheduler
// looks for an idle processor for a woken thread only among those that
// share that cache. The _in form reads the cache facts under cpu_dir
// ("/sys/devices/system/cpu") for the allowed set.
int os_cpus_share_cache(void);
int os_cpus_share_cache_in(const char *cpu_dir, const cpu_set_t *allowed);
// "none" when the system has no name (empty or "(none)").
char *os_hostname_get(char *buf, size_t size);

// ---- named threads --------------------------------------------------------
#define OS_THREAD_NAME_SIZE 256
#define OS_THREAD_STACK_DEFAULT 0x40000
// The smallest stack a thread is started with: a smaller size, given or
// from QV_THREAD_STACK_SIZE, is raised to it. Twice what the deepest
// worker uses; a sanitized build pads every frame and needs about three
// times the room.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OS_THREAD_STACK_FLOOR 0x40000
#else
#define OS_THREAD_STACK_FLOOR 0x20000
#endif

// OS_THREAD_STACK_FLOOR as this build of the library has it.
int os_thread_stack_floor(void);

typedef void *(*os_thread_proc)(void *arg);
struct os_thread;

// stack_size 0 takes QV_THREAD_STACK_SIZE (a size with unit suffix) or
// 256 KiB; a size below OS_THREAD_STACK_FLOOR is raised to it. Every
// thread gets an alternate signal stack for the crash end. extra is NULL
// or 16 bytes kept with the start record.
// Every handle must end with os_thread_exit (directly or through
// os_thread_wait_kill_exit).
os_thread *os_thread_init2(const char *name, os_thread_proc func, void *arg, int stack_size, const void *extra16);
os_thread *os_thread_init(const char *name, os_thread_proc func, void *arg, int stack_size);
// Joins after the function returned; result gets the low 32 bits of its
// return value. A handle already joined answers 0 with result 0.
int os_thread_wait(os_thread *t, int ms, int32_t *result);
// 0 when the handle was freed here, -1 when the thread still runs and will
// free the handle itself when it ends.
int os_thread_exit(os_thread *t);
int os_thread_kill(os_thread *t);
int os_thread_wait_kill_exit(os_thread *t, int ms, int32_t *result);

// Thread labels "<name>_<crc16 of the start time>" keyed by os_gettid().
int os_thread_name_init(void);
void os_thread_name_exit(void);
int os_thread_name_set(const char *name);
// "<label>_<tid>" for a registered thread, else "<tid>".
char *os_thread_name_get(char *buf, size_t size);
void os_thread_name_del(void);

// ---- environment ------------------------------------------------------------
const char *os_getenv(const char *name);
// Decimal integer; def when the variable is unset.
int os_getenv_int(const char *name, int def);
// Size with unit suffix ("1M" is 1048576); def when the variable is unset.
uint64_t os_getenv_size(const char *name, uint64_t def);

// ---- memory figures ---------------------------------------------------------
// Physical memory in bytes.
uint64_t os_mem_get_total(void);
// Memory the system counts available (MemAvailable) in bytes; 0 when unknown.
uint64_t os_mem_get_free(void);

// ---- serial-style descriptors and record locks --------------------------------
// Waits up to ms (-1 forever) for data, then reads until size bytes came,
// the data ended or a read failed: the count read; 0 on time-out, -1 when
// the wait fails.
int64_t os_serial_read(int fd, void *buf, size_t size, int ms);
// Writes every byte, sleeping a second whenever the descriptor is full;
// len, or -1 on a failure.
int64_t os_serial_write(int fd, const void *data, size_t len);

#define OS_FD_LOCK_READ 1     // any other kind locks for writing
#define OS_FD_LOCK_WRITE 2
#define OS_FD_LOCK_NOWAIT 0x10
// Record lock on len bytes from start (from the file's beginning; len 0 to
// its end, wherever that is). Without OS_FD_LOCK_NOWAIT it waits for other
// holders. 0 or -1.
int os_fd_lock(int fd, int mode, int64_t start, int64_t len);
int os_fd_unlock(int fd, int64_t start, int64_t len);
