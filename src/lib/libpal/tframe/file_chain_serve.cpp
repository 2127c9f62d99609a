// Serving chained requests on a device: parse a chain-read or chain-write
// request, do each entry's positioned transfer through the device's I/O
// table and build the reply. The routines keep no state, so any number of
// devices may serve at once.
//
// Requests come from outside (a peer may send them), so every entry's
// length is checked against the request and the reply buffer, and its
// absolute offset against the signed 64-bit range, before any byte moves.
#include <climits>
#include <cstring>

#include "os/pl_file.h"
#include "tframe/pl_chain.h"

namespace {

// Non-zero only on a big-endian host. Every number in a request or reply goes through it, so both
// ends agree on byte order whatever machine they run on.
constexpr int le_swap = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

int bad_short(int64_t len, pl_err *err)
{
    pl_log(LOG2_ERR, "lbs=%d <8", (int)len);
    if (err) PL_ERR_SET(err, -1, "invalid param lbs=%d <8", (int)len);
    return -1;
}

// Logs nothing itself, because each caller has already logged the offending value. err may be
// null.
int bad_data(pl_err *err)
{
    if (err) PL_ERR_SET(err, -1, "Data may be incorrect");
    return -1;
}

// base + offset as an absolute offset with room for length bytes behind it.
bool entry_offset(uint64_t base, int32_t offset, int32_t length, int64_t *abs)
{
    // A larger base would turn negative in the cast below.
    if (base > (uint64_t)INT64_MAX) return false;
    int64_t a;
    if (__builtin_add_overflow((int64_t)base, (int64_t)offset, &a)) return false;
    // Offsets are signed: base 100 with offset -40 gives 60, while base 10 gives -30 and is
    // refused. Callers must have rejected a negative length first, or the subtraction could
    // overflow.
    if (a < 0 || a > INT64_MAX - length) return false;
    *abs = a;
    return true;
}

int64_t io_file_pread(void *h, void *buf, int64_t len, int64_t offset)
{
    return os_file_pread(static_cast<os_file *>(h), buf, len, offset);
}

int64_t io_file_pwrite(void *h, const void *buf, int64_t len, int64_t offset)
{
    return os_file_pwrit(static_cast<os_file *>(h), buf, len, offset);
}

int io_file_vperror(void *h, pl_err *err)
{
    return os_file_last_vperror(h, err);
}

}  // namespace

// Handles passed along with this table must be os_file pointers, since the adapters cast them
// unchecked.
const file_chain_io file_chain_os_file_io = {io_file_pread, io_file_pwrite, io_file_vperror};

// Returns the reply length, or -1. A request holding only the base yields 0. A null io is a dry
// run: the counts claim full reads, but the data bytes in the reply are left as they were.
int64_t file_chain_cpread_buf(void *handle, const file_chain_io *io, const void *req, int64_t req_len, void *reply,
                              int64_t reply_cap, pl_err *err)
{
    if (!req || req_len < FILE_CHAIN_BASE_SIZE) return bad_short(req_len, err);
    // A null reply is allowed with no capacity, since the first entry then fails the size check
    // before anything is stored.
    chk_assert_ret(reply || reply_cap <= 0, -1);
    chk_assert_ret(!io || io->pread, -1);
    const auto *q = static_cast<const uint8_t *>(req);
    auto *out = static_cast<uint8_t *>(reply);
    const uint64_t base = mem_endian_get64(le_swap, q, 0);
    int64_t pos = FILE_CHAIN_BASE_SIZE;
    int64_t rlen = 0;
    while (pos < req_len) {
        if (req_len - pos < FILE_CHAIN_ENTRY_SIZE) return bad_short(req_len - pos, err);
        int32_t off = (int32_t)mem_endian_get32(le_swap, q, (size_t)pos);
        int32_t len = (int32_t)mem_endian_get32(le_swap, q, (size_t)pos + 4);
        pos += FILE_CHAIN_ENTRY_SIZE;
        // Space is needed for the full length asked, not what the device may return. With 4-byte
        // counts and a capacity of 20, a first entry of 8 uses 12, so a second of 8 would need 24
        // and is refused.
        if (len < 0 || rlen + FILE_CHAIN_COUNT_SIZE + len > reply_cap) {
            pl_log(LOG2_ERR, "len=%d error: Data may be incorrect", len);
            return bad_data(err);
        }
        int64_t abs;
        if (!entry_offset(base, off, len, &abs)) {
            pl_log(LOG2_ERR, "off=%d error: Data may be incorrect", off);
            return bad_data(err);
        }
        int64_t n = len;
        if (io) {
            // Data lands directly behind the slot for its count, which is filled in once n is
            // known.
            n = io->pread(handle, out + rlen + FILE_CHAIN_COUNT_SIZE, len, abs);
            if (n < 0) {
                if (io->vperror && err) io->vperror(handle, err);
                return -1;
            }
            chk_assert_ret(n<=len, -1);
        }
        mem_endian_put32(le_swap, out, (size_t)rlen, (uint32_t)n);
        rlen += FILE_CHAIN_COUNT_SIZE + n;
        // A short read ends the reply, and the requester recognises it by a count below the length
        // asked. Later entries are not attempted. A zero-length entry is not short, so serving
        // continues.
        if (n < len) return rlen;
    }
    return rlen;
}

// Entries are checked and written one at a time, so earlier ones may already be on the device when
// a later one makes this return -1.
int64_t file_chain_cpwrite_buf(void *handle, const file_chain_io *io, const void *req, int64_t req_len, void *reply,
                               int64_t reply_cap, pl_err *err)
{
    if (!req || req_len < FILE_CHAIN_BASE_SIZE) return bad_short(req_len, err);
    chk_assert_ret(reply || reply_cap <= 0, -1);
    chk_assert_ret(!io || io->pwrite, -1);
    const auto *q = static_cast<const uint8_t *>(req);
    auto *out = static_cast<uint8_t *>(reply);
    const uint64_t base = mem_endian_get64(le_swap, q, 0);
    int64_t pos = FILE_CHAIN_BASE_SIZE;
    int64_t rlen = 0;
    while (pos < req_len) {
        if (req_len - pos < FILE_CHAIN_ENTRY_SIZE) return bad_short(req_len - pos, err);
        int32_t off = (int32_t)mem_endian_get32(le_swap, q, (size_t)pos);
        int32_t len = (int32_t)mem_endian_get32(le_swap, q, (size_t)pos + 4);
        pos += FILE_CHAIN_ENTRY_SIZE;
        // The entry's data must lie wholly inside the request, directly behind its header.
        if (len < 0 || len > req_len - pos) {
            pl_log(LOG2_ERR, "len=%d error: Data may be incorrect", len);
            return bad_data(err);
        }
        if (rlen + FILE_CHAIN_COUNT_SIZE > reply_cap) {
            pl_log(LOG2_ERR, "olen=%d error: Data may be incorrect", (int)reply_cap);
            return bad_data(err);
        }
        int64_t abs;
        if (!entry_offset(base, off, len, &abs)) {
            pl_log(LOG2_ERR, "off=%d error: Data may be incorrect", off);
            return bad_data(err);
        }
        int64_t n = len;
        if (io) {
            n = io->pwrite(handle, q + pos, len, abs);
            if (n < 0) {
                if (io->vperror && err) io->vperror(handle, err);
                return -1;
            }
            chk_assert_ret(n<=len, -1);
        }
        mem_endian_put32(le_swap, out, (size_t)rlen, (uint32_t)n);
        rlen += FILE_CHAIN_COUNT_SIZE;
        // Skips the data to reach the next header. The reply grows by the count alone.
        pos += len;
        if (n < len) return rlen;
    }
    return rlen;
}

// Entry offsets are relative to the base, so changing that one field in place shifts the whole
// request.
int file_chain_req_rebase(void *req, int64_t req_len, int64_t delta)
{
    if (!req || req_len < FILE_CHAIN_BASE_SIZE) {
        pl_log(LOG2_ERR, "lbs=%d <8", (int)req_len);
        return -1;
    }
    uint64_t base = mem_endian_get64(le_swap, req, 0);
    int64_t moved;
    // Base 4096 with delta -512 becomes 3584; delta -8192 is refused and leaves the request
    // unchanged. Entries are not examined here; their absolute offsets are checked when served.
    if (base > (uint64_t)INT64_MAX || __builtin_add_overflow((int64_t)base, delta, &moved) || moved < 0) {
        pl_log(LOG2_ERR, "base=%llu delta=%lld error: offset out of range", (unsigned long long)base, (long long)delta);
        return -1;
    }
    mem_endian_put64(le_swap, req, 0, (uint64_t)moved);
    return 0;
}
