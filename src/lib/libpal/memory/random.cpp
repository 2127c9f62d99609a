// Pseudo-random fill data and texts that must not be guessed.
//
// The xorshift generator is cheap and seeded from the clock: good for
// filling disks, useless for secrets. Keys and identifiers come from the
// kernel's random source instead.
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pal.h"

// Process-wide and deliberately unlocked: concurrent callers may draw the
// same value. Relaxed atomics keep that race well defined.
static std::atomic<uint64_t> prng_state{0};

void prng_seed(uint64_t t)
{
    prng_state.store(t - 1, std::memory_order_relaxed);
}

uint64_t prng_next(void)
{
    uint64_t x = prng_state.load(std::memory_order_relaxed);
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    prng_state.store(x, std::memory_order_relaxed);
    return x;
}

uint32_t rand_get_u32(void)
{
    return (static_cast<uint32_t>(rand()) << 16) | (static_cast<uint32_t>(rand()) & 0xFFFF);
}

uint64_t rand_get_u64(void)
{
    return (static_cast<uint64_t>(rand_get_u32()) << 32) | rand_get_u32();
}

int64_t memory_random_imp(int mode, void *buf, size_t len)
{
    chk_assert_ret(buf, -1);
    if (len == 0) return 0;
    uint64_t (*next)(void) = mode == 0 ? prng_next : rand_get_u64;
    uint8_t *p = static_cast<uint8_t *>(buf);
    size_t words = len / 8;
    for (size_t i = 0; i < words; i++) {
        uint64_t w = next();
        memcpy(p + i * 8, &w, 8);
    }
    size_t rest = len % 8;
    if (rest) {
        uint64_t w = next();
        for (size_t i = 0; i < rest; i++) p[words * 8 + i] = static_cast<uint8_t>(w >> (8 * i));
    }
    return static_cast<int64_t>(len);
}

int64_t memory_random(void *buf, size_t len)
{
    return memory_random_imp(0, buf, len);
}

int rand_get_secure(void *buf, size_t len)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (len) {
        ssize_t n = getrandom(p, len, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            pl_log(LOG2_ERR | LOG2_ERRNO, "getrandom len=%zu: ", len);
            return -1;
        }
        p += n;
        len -= static_cast<size_t>(n);
    }
    return 0;
}

int rand_get_alnum(char *buf, size_t size)
{
    static const char alnum[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static_assert(sizeof(alnum) - 1 == 62);
    if (!buf || size < 2) return 0;
    size_t want = size - 1, have = 0;
    uint8_t pool[256];
    while (have < want) {
        if (rand_get_secure(pool, sizeof(pool)) < 0) {
            explicit_bzero(buf, want);
            buf[0] = '\0';
            return -1;
        }
        // 248 = 4 * 62: dropping the bytes above it keeps every character
        // equally likely.
        for (size_t i = 0; i < sizeof(pool) && have < want; i++)
            if (pool[i] < 248) buf[have++] = alnum[pool[i] % 62];
    }
    buf[want] = '\0';
    explicit_bzero(pool, sizeof(pool));
    return 0;
}
