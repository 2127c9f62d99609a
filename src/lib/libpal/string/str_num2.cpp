// Reader of C-like number literals into typed numbers (the query-expression
// filter's constants): 0x, 0b and 0 prefixes, U, L and LL suffixes,
// decimal and hexadecimal floating point.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "memory/pl_mem.h"
#include "string/pl_str2.h"

namespace {

// Longest literal (digits, point, exponent) read; longer ones are refused.
const size_t k_work_size = 1024;
// Longest text looked at at all.
const size_t k_text_size = 8192;
// |binary exponent| beyond this is 0 or infinity anyway; keeps the sum finite.
const int64_t k_exp_limit = 100000;

unsigned digit_val(char c)
{
    if (c >= '0' && c <= '9') return (unsigned)(c - '0');
    if (c >= 'a' && c <= 'z') return (unsigned)(c - 'a' + 10);
    if (c >= 'A' && c <= 'Z') return (unsigned)(c - 'A' + 10);
    return 99;
}

bool is_dec(char c)
{
    return c >= '0' && c <= '9';
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_prefix(const char *p, char lower)
{
    return p[0] == '0' && (p[1] == lower || p[1] == lower - ('a' - 'A'));
}

void set_fail(value2 *out)
{
    memset(out, 0, sizeof *out);
    out->type = VALUE2_U64;
}

// The failure log of one reader call: only when the caller asked for it.
#define NUM_FAIL(fmt, ...)                                    \
    do {                                                      \
        if (log) {                                            \
            pl_log(LOG2_ERR, fmt, __VA_ARGS__);               \
            pl_dump_stack();                                  \
        }                                                     \
        set_fail(out);                                        \
        return -1;                                            \
    } while (0)

// Reads an optional sign and decimal digits of a binary exponent; q is
// left behind them. false when there are no digits.
bool read_exp(const char *&q, int64_t &exp)
{
    bool minus = false;
    if (*q == '+' || *q == '-') minus = *q++ == '-';
    if (!is_dec(*q)) return false;
    exp = 0;
    for (; is_dec(*q); q++) {
        if (exp < k_exp_limit) exp = exp * 10 + (*q - '0');
    }
    if (minus) exp = -exp;
    return true;
}

}  // namespace

void str_num_add_digit(uint64_t *mant, int64_t *exp2, unsigned digit, unsigned bits, int frac)
{
    if ((*mant >> (64 - bits)) == 0) {
        *mant = *mant << bits | digit;
        if (frac) *exp2 -= bits;
    } else if (!frac) {
        // Out of mantissa bits: an integer digit still scales the value.
        *exp2 += bits;
    }
}

int str_parse_all_number_imp(value2 *out, const char *text, int base, int log)
{
    pl_assert(out!=NULL);
    set_fail(out);
    if (text == NULL) return -1;

    std::string_view t(text);
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    if (t.size() >= k_text_size) NUM_FAIL("[%s] number too long\n", text);
    const std::string s(t);
    const char *msg = s.c_str();  // the trimmed text, as the logs show it

    const char *p = s.c_str();
    bool neg = *p == '-';
    if (neg) p++;
    if (*p == '\0') return -1;

    bool octal_guess = false;  // base 0 picked octal from a leading 0
    if (base == 0) {
        if (is_prefix(p, 'x')) base = 16;
        else if (is_prefix(p, 'b')) base = 2;
        else if (p[0] == '0') base = 8, octal_guess = true;
        else base = 10;
    }
    if (is_prefix(p, 'x')) {
        base = 16;
        p += 2;
    } else if (is_prefix(p, 'b') && base != 16) {  // in base 16, 0b1 is a number
        base = 2;
        p += 2;
    }
    chk_assert_ret(base >= 2 && base <= 36, -1);

    // A leading 0 may still start a decimal fraction ("0.5", "09.5"), so
    // the octal guess gathers decimal digits until it knows.
    const unsigned gather = octal_guess ? 10 : (unsigned)base;
    const char *d = p;
    while (digit_val(*d) < gather) d++;
    if ((size_t)(d - p) >= k_work_size) NUM_FAIL("[%s] number too long\n", msg);

    const bool decimal = gather == 10;
    const bool binary = base == 16 || base == 2;
    if ((decimal && (*d == '.' || ((*d == 'e' || *d == 'E') && d > p))) || (!binary && *p == '.')) {
        // Decimal floating point, converted by the C library.
        const char *q = d;
        if (*q == '.') {
            q++;
            while (is_dec(*q)) q++;
        }
        if (q == p + 1 && *p == '.') NUM_FAIL("[%s] invalid digit\n", msg);
        if (*q == 'e' || *q == 'E') {
            q++;
            if (*q == '+' || *q == '-') q++;
            if (!is_dec(*q)) NUM_FAIL("[%s] exponent digits\n", msg);
            while (is_dec(*q)) q++;
        }
        if ((size_t)(q - p) >= k_work_size) NUM_FAIL("[%s] number too long\n", msg);
        char work[k_work_size];
        memcpy(work, p, q - p);
        work[q - p] = '\0';
        out->type = VALUE2_DOUBLE;
        out->v.d = strtod(work, NULL);
    } else if (binary && (*d == '.' || ((*d == 'p' || *d == 'P') && d > p))) {
        // Hex or binary floating point: mantissa x 2^(exponent - fraction bits).
        const unsigned bits = base == 16 ? 4 : 1;
        uint64_t mant = 0;
        int64_t exp2 = 0;
        for (const char *q = p; q < d; q++) str_num_add_digit(&mant, &exp2, digit_val(*q), bits, 0);
        const char *q = d;
        if (*q == '.') {
            for (q++; digit_val(*q) < (unsigned)base; q++) str_num_add_digit(&mant, &exp2, digit_val(*q), bits, 1);
        }
        if (q - p == 1 && *p == '.') NUM_FAIL("[%s] invalid digit\n", msg);
        if ((size_t)(q - p) >= k_work_size) NUM_FAIL("[%s] number too long\n", msg);
        if (*q != 'p' && *q != 'P') NUM_FAIL("[%s] exponent\n", msg);
        q++;
        int64_t exp = 0;
        if (!read_exp(q, exp)) NUM_FAIL("[%s] exponent digits\n", msg);
        exp += exp2;
        if (exp > k_exp_limit) exp = k_exp_limit;
        if (exp < -k_exp_limit) exp = -k_exp_limit;
        out->type = VALUE2_DOUBLE;
        out->v.d = ldexp((double)mant, (int)exp);
    } else {
        // Integer. The octal guess keeps its octal digits (a later 8 or 9
        // ends the number); in base 10 a leading 0 makes the rest octal.
        unsigned conv = (unsigned)base;
        const char *end = d;
        if (octal_guess) {
            conv = 8;
            for (end = p; digit_val(*end) < 8; end++) {}
        } else if (base == 10 && p[0] == '0') {
            conv = 8;
        }
        if (end == p) NUM_FAIL("[%s] invalid digit\n", msg);
        uint64_t m = 0;
        for (const char *q = p; q < end; q++) {
            unsigned v = digit_val(*q);
            if (v >= conv) NUM_FAIL("[%s] invalid digit\n", msg);
            if (__builtin_mul_overflow(m, (uint64_t)conv, &m) || __builtin_add_overflow(m, (uint64_t)v, &m))
                NUM_FAIL("[%s] integer constant overflow", msg);
        }

        uint32_t type = m < (1ull << 31) ? VALUE2_I32 : m < (1ull << 32) ? VALUE2_U32
                      : m < (1ull << 63) ? VALUE2_I64 : VALUE2_U64;
        int us = 0, ls = 0;
        for (const char *q = end;; q++) {
            if (*q == 'u' || *q == 'U') {
                if (++us > 1) return -1;
            } else if (*q == 'l' || *q == 'L') {
                if (++ls > 2) return -1;
            } else {
                break;  // anything else ends the number
            }
        }
        if (us) type = type == VALUE2_I32 ? VALUE2_U32 : type == VALUE2_I64 ? VALUE2_U64 : type;
        if (ls == 2) type = type == VALUE2_I32 ? VALUE2_I64 : type == VALUE2_U32 ? VALUE2_U64 : type;

        if (neg && !us) {
            // Without 'U' a negative literal is signed: the narrowest signed
            // type of its width that holds it, never a wrapped unsigned.
            bool wide = type == VALUE2_I64 || type == VALUE2_U64;
            if (!wide && m <= (1ull << 31)) {
                type = VALUE2_I32;
            } else if (m <= (1ull << 63)) {
                type = VALUE2_I64;
            } else {
                NUM_FAIL("[%s] integer constant overflow", msg);
            }
            if (m == (type == VALUE2_I32 ? (1ull << 31) : (1ull << 63))) {  // the minimum has no positive form
                out->type = type;
                if (type == VALUE2_I32) out->v.i32 = INT32_MIN;
                else out->v.i64 = INT64_MIN;
                return 0;
            }
        }
        out->type = type;
        switch (type) {
        case VALUE2_I32: out->v.i32 = (int32_t)m; break;
        case VALUE2_U32: out->v.u32 = (uint32_t)m; break;
        case VALUE2_I64: out->v.i64 = (int64_t)m; break;
        default: out->v.u64 = m; break;
        }
    }

    if (neg) {
        int rc = value2_minus(out);
        if (rc == -2) NUM_FAIL("overflow [%s]", msg);
        if (rc != 0) {
            set_fail(out);
            return -1;
        }
    }
    return 0;
}

uint64_t str_num_to_u64(const char *text)
{
    value2 v;
    str_parse_all_number_imp(&v, text, 10, 0);
    return value2_get_u64(&v);
}
