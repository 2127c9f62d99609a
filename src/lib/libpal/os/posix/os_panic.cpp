// Signal routing. A signal handler may interrupt any code, a lock holder or
// the allocator included, so handlers here only do async-signal-safe work:
// the crash signals go straight to the crash end. The exit and summary
// signals are blocked in every thread and taken by one thread that waits
// for them with sigwait; the application's hook then runs in plain thread
// context and may lock, log and print.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "os/pl_os.h"
#include "tframe/pl_app.h"

namespace {

const int k_wait_signals[] = {SIGTERM, SIGQUIT, SIGINT, SIGUSR1};
const int k_crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

std::mutex g_panic_mu;  // serialises install and removal
bool g_sig_running;     // under g_panic_mu
pid_t g_sig_pid;        // the process that started the thread
pthread_t g_sig_th;
std::atomic<bool> g_sig_stop{false};

// The main thread's stack may be the one that overflowed; the crash lines
// need a stack of their own to be written at all.
alignas(16) char g_alt_stack[64 * 1024];

sigset_t wait_set(void)
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : k_wait_signals) sigaddset(&set, s);
    return set;
}

void crash_handler(int signo)
{
    // The disposition was reset on entry (SA_RESETHAND), so a fault inside
    // the crash end itself kills the process instead of looping.
    sig_panic_handler(signo);
}

// Once the signal thread is gone a declined exit signal still ends the
// process the way the routing would have.
void late_exit_handler(int)
{
    _exit(253);
}

std::atomic<bool> g_sig_ready{false};

void *sig_thread_main(void *)
{
    void *sigstack = os_sigstack_init();
    os_thread_name_set("sig_wait");
    g_sig_ready.store(true, std::memory_order_release);
    g_sig_ready.notify_all();
    sigset_t set = wait_set();
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        if (g_sig_stop.load(std::memory_order_acquire)) break;
        app_sig_handler(signo);
    }
    os_thread_name_del();
    os_sigstack_exit(sigstack);
    return NULL;
}

// Room for the crash end and the signal frame (which holds the processor's
// whole vector state); never below what the system asks for.
size_t sigstack_size(void)
{
    long min = sysconf(_SC_SIGSTKSZ);
    size_t size = 64 * 1024;
    return min > 0 && (size_t)min > size ? (size_t)min : size;
}

bool has_sigstack(void)
{
    stack_t old;
    return sigaltstack(NULL, &old) == 0 && !(old.ss_flags & SS_DISABLE);
}

void set_action(int signo, void (*fn)(int), int flags)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = fn;
    sa.sa_flags = flags;
    sigemptyset(&sa.sa_mask);
    if (sigaction(signo, &sa, NULL) != 0) pl_log(LOG2_ERR | LOG2_ERRNO, "sigaction signo=%d error: ", signo);
}

void alt_stack_init(void)
{
    static bool done;  // under g_panic_mu; the buffer serves one thread
    if (done) return;
    done = true;
    if (has_sigstack()) return;
    stack_t st;
    st.ss_sp = g_alt_stack;
    st.ss_size = sizeof g_alt_stack;
    st.ss_flags = 0;
    sigaltstack(&st, NULL);
}

}  // namespace

int os_signal_is_exit(int signo)
{
    return signo == SIGINT || signo == SIGQUIT || signo == SIGTERM;
}

void *os_sigstack_init(void)
{
    if (has_sigstack()) return NULL;
    size_t size = sigstack_size();
    void *mem = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mem == MAP_FAILED) {
        pl_log(LOG2_WARN | LOG2_ERRNO, "no signal stack for this thread: ");
        return NULL;
    }
    stack_t st;
    st.ss_sp = mem;
    st.ss_size = size;
    st.ss_flags = 0;
    if (sigaltstack(&st, NULL) != 0) {
        pl_log(LOG2_WARN | LOG2_ERRNO, "sigaltstack error: ");
        munmap(mem, size);
        return NULL;
    }
    return mem;
}

void os_sigstack_exit(void *stack)
{
    if (!stack) return;
    stack_t st;
    memset(&st, 0, sizeof st);
    st.ss_flags = SS_DISABLE;
    sigaltstack(&st, NULL);
    munmap(stack, sigstack_size());
}

int os_panic_init(void)
{
    std::lock_guard<std::mutex> g(g_panic_mu);
    // A process forked after the start (a daemon) has lost the thread.
    if (g_sig_running && g_sig_pid == getpid()) return 0;
    g_sig_running = false;

    alt_stack_init();
    for (int s : k_crash_signals) set_action(s, crash_handler, SA_ONSTACK | SA_RESETHAND);
    // An ignored signal is dropped before sigwait could take it, and one
    // ignored by the parent stays ignored across exec.
    for (int s : k_wait_signals) set_action(s, SIG_DFL, 0);

    sigset_t set = wait_set();
    int rc = pthread_sigmask(SIG_BLOCK, &set, NULL);
    if (rc != 0) {
        errno = rc;
        pl_log(LOG2_ERR | LOG2_ERRNO, "pthread_sigmask error: ");
        return -1;
    }
    g_sig_stop.store(false, std::memory_order_release);
    g_sig_ready.store(false, std::memory_order_release);
    rc = pthread_create(&g_sig_th, NULL, sig_thread_main, NULL);
    if (rc != 0) {
        // Without the thread the blocked signals would wait forever.
        pthread_sigmask(SIG_UNBLOCK, &set, NULL);
        errno = rc;
        pl_log(LOG2_ERR | LOG2_ERRNO, "pthread_create name:%s error: ", "sig_wait");
        return -1;
    }
    // Wait until the thread is past its start-up locks: a fork right after
    // this call (a daemon) must not copy a lock the thread holds.
    g_sig_ready.wait(false, std::memory_order_acquire);
    g_sig_running = true;
    g_sig_pid = getpid();
    return 0;
}

void os_panic_exit(void)
{
    pthread_t th;
    {
        std::lock_guard<std::mutex> g(g_panic_mu);
        if (!g_sig_running || g_sig_pid != getpid()) return;
        g_sig_running = false;
        th = g_sig_th;
    }
    g_sig_stop.store(true, std::memory_order_release);
    // A hook that ends the application runs on the signal thread itself:
    // the thread leaves once the hook returns and cannot be joined here.
    if (pthread_equal(pthread_self(), th)) {
        pthread_detach(th);
        return;
    }
    // Aimed at the thread, so the wake-up cannot be taken by anyone else.
    pthread_kill(th, SIGUSR1);
    pthread_join(th, NULL);

    for (int s : k_wait_signals)
        set_action(s, os_signal_is_exit(s) ? late_exit_handler : SIG_IGN, 0);
    sigset_t set = wait_set();
    pthread_sigmask(SIG_UNBLOCK, &set, NULL);
}

const char *os_get_stack_info(void)
{
    return "release no stack info";
}
