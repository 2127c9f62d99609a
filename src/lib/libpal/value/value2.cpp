// Operations on the typed numbers the number parser produces.
#include <bit>
#include <cmath>

#include "pal.h"

// Reads a tagged number as 64 unsigned bits or negates it in place, switching on its type tag; an
// unlisted tag is logged with a stack dump and answered with all ones or -1.
static void value2_bad_type(uint32_t type)
{
    pl_log(LOG2_ERR, "unsupport type=%d\n", static_cast<int>(type));
    pl_dump_stack();
}

uint64_t value2_get_u64(const value2 *n)
{
    switch (n->type) {
    case VALUE2_I32: return static_cast<uint64_t>(static_cast<int64_t>(n->v.i32));
    case VALUE2_U32: return n->v.u32;
    case VALUE2_I64: return static_cast<uint64_t>(n->v.i64);
    case VALUE2_U64: return n->v.u64;
    case VALUE2_DOUBLE: {
        // Truncate toward zero; values outside the 64-bit range saturate
        // instead of hitting an undefined conversion.
        double d = n->v.d;
        // NaN fails every comparison below, so without this test it would reach the final cast.
        if (std::isnan(d)) return 0;
        if (d >= 18446744073709551616.0) return UINT64_MAX;
        if (d >= 0) return static_cast<uint64_t>(d);
        if (d <= -9223372036854775808.0) return static_cast<uint64_t>(INT64_MIN);
        // Going through the signed type turns -1.5 into -1 and then 0xFFFFFFFFFFFFFFFF, matching
        // an I32 of -1.
        return static_cast<uint64_t>(static_cast<int64_t>(d));
    }
    default: value2_bad_type(n->type); return static_cast<uint64_t>(-1);
    }
}

// A -2 answer means the value was negative beforehand; it is negated all the same, and the type
// tag stays.
int value2_minus(value2 *n)
{
    switch (n->type) {
    case VALUE2_I32: {
        int was_neg = n->v.i32 < 0;
        // Negate through unsigned arithmetic so INT32_MIN wraps instead of
        // overflowing.
        n->v.i32 = static_cast<int32_t>(0u - static_cast<uint32_t>(n->v.i32));
        return was_neg ? -2 : 0;
    }
    case VALUE2_I64: {
        int was_neg = n->v.i64 < 0;
        n->v.i64 = static_cast<int64_t>(0ull - static_cast<uint64_t>(n->v.i64));
        return was_neg ? -2 : 0;
    }
    // Wraps modulo 2^32, so 5 becomes 4294967291.
    case VALUE2_U32: n->v.u32 = 0u - n->v.u32; return 0;
    case VALUE2_U64: n->v.u64 = 0ull - n->v.u64; return 0;
    case VALUE2_DOUBLE: {
        int was_neg = n->v.d < 0;
        // Flipping only the sign bit also turns 0.0 into -0.0.
        n->v.d = std::bit_cast<double>(std::bit_cast<uint64_t>(n->v.d) ^ 0x8000000000000000ull);
        return was_neg ? -2 : 0;
    }
    default: value2_bad_type(n->type); return -1;
    }
}
