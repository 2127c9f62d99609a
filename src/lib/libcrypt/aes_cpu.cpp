// Whether the processor's AES instructions may be used, read from CPUID.
//
// CPUID runs under a temporary SIGILL handler so that a processor or
// emulator that traps it degrades to the table-driven cipher instead of
// ending the process. The disposition is process-wide, so installing and
// restoring it is serialised; the handler only jumps back when the trap
// happened on the thread that armed it. A trap on any other thread returns
// at once: the faulting instruction runs again and traps again until the
// guard (a few instructions long) has put the old disposition back, which
// then receives it.
#include <cpuid.h>
#include <csetjmp>
#include <csignal>
#include <mutex>

#include "aes_imp.h"
#include "crypt.h"

namespace {

std::mutex g_guard_lock;          // one guarded CPUID at a time
struct sigaction g_prev_ill;      // the disposition the guard replaced
thread_local sigjmp_buf *t_armed; // set on the thread inside the guard

std::mutex g_detect_lock;
std::atomic<bool> g_detected{false};
std::atomic<bool> g_aes_ok{false};
std::atomic<bool> g_vaes_ok{false};

constexpr uint32_t kEcxSse41 = 1u << 19, kEcxAes = 1u << 25, kEcxOsxsave = 1u << 27, kEcxAvx = 1u << 28;
constexpr uint32_t kEdxSse2 = 1u << 26;
constexpr uint32_t kL7EbxAvx2 = 1u << 5, kL7EcxVaes = 1u << 9, kL7EcxVpclmul = 1u << 10;
constexpr uint64_t kXcr0SseAvx = 0x6;  // the OS saves the XMM and upper YMM state

// XCR0; only valid when CPUID reports OSXSAVE.
uint64_t read_xcr0()
{
    uint32_t lo, hi;
    asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return ((uint64_t)hi << 32) | lo;
}

// The 256-bit form on top of the AES instructions: leaf 7's feature bits
// and the OS's consent to the 256-bit registers.
bool detect_vaes(const uint32_t l0[4], const uint32_t l1[4])
{
    if (l0[0] < 7 || !(l1[2] & kEcxAvx) || !(l1[2] & kEcxOsxsave)) return false;
    if ((read_xcr0() & kXcr0SseAvx) != kXcr0SseAvx) return false;
    uint32_t l7[4];
    if (cpuid_guarded(7, l7) != 0) return false;
    return (l7[1] & kL7EbxAvx2) && (l7[2] & kL7EcxVaes) && (l7[2] & kL7EcxVpclmul);
}

}  // namespace

void cpuid_sigill_handler(int signo)
{
    (void)signo;
    sigjmp_buf *jb = t_armed;
    if (jb) siglongjmp(*jb, 1);
}

int cpuid_guarded(uint32_t leaf, uint32_t out[4])
{
    std::lock_guard<std::mutex> g(g_guard_lock);
    struct sigaction sa = {};
    sa.sa_handler = cpuid_sigill_handler;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGILL, nullptr, &g_prev_ill) != 0) return -1;
    if (sigaction(SIGILL, &sa, nullptr) != 0) return -1;

    volatile int rc = -1;
    sigjmp_buf jb;
    if (sigsetjmp(jb, 1) == 0) {
        t_armed = &jb;
        unsigned a, b, c, d;
        __cpuid_count(leaf, 0, a, b, c, d);
        out[0] = a, out[1] = b, out[2] = c, out[3] = d;
        rc = 0;
    }
    t_armed = nullptr;
    sigaction(SIGILL, &g_prev_ill, nullptr);
    return rc;
}

int cpu_features_detect(void)
{
    uint32_t l0[4], l1[4];
    if (cpuid_guarded(0, l0) != 0 || l0[0] < 1 || cpuid_guarded(1, l1) != 0) {
        g_aes_ok.store(false);
        g_vaes_ok.store(false);
        return -1;
    }
    bool ok = false;
    // The AES code is built for SSE4.1 as well; every processor with the
    // AES instructions has it, but a trap-free answer must not rely on that.
    if (l1[3] & kEdxSse2) ok = (l1[2] & kEcxAes) && (l1[2] & kEcxOsxsave) && (l1[2] & kEcxSse41);
    g_vaes_ok.store(ok && detect_vaes(l0, l1));
    g_aes_ok.store(ok);
    g_detected.store(true, std::memory_order_release);
    return 0;
}

bool cpu_has_aes(void)
{
    if (!g_detected.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> g(g_detect_lock);
        if (!g_detected.load()) cpu_features_detect();
    }
    return g_aes_ok.load();
}

bool cpu_has_vaes(void)
{
    return cpu_has_aes() && g_vaes_ok.load();
}
