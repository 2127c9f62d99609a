// Report texts of the difference recorder: the verdict line, one line per
// record and the summary line with the share of differing bytes.
//
// The share is taken over the bytes actually compared, not over the end
// offset: a compare that started at a skip offset would otherwise be
// diluted, and a job that compared nothing would divide by zero.
#include "string/pl_str.h"
#include "tframe/pl_chain.h"

namespace {

struct same_row {
    int status;
    const char *text;
    int result;
};
// The last row answers every status not listed.
const same_row same_tab[] = {
    {MDIFF_SAME, "diff_same=[YES]\n", 0},
    {MDIFF_UNEQUAL_LEN, "diff_same=[Unequal length]\n", -6},
    {INT32_MIN, "diff_same=[NO not same!!!]\n", -5},
};
constexpr size_t same_rows = sizeof(same_tab) / sizeof(same_tab[0]);

const same_row *same_find(int status)
{
    for (size_t i = 0; i + 1 < same_rows; i++)
        if (same_tab[i].status == status) return &same_tab[i];
    return &same_tab[same_rows - 1];
}

int fit(int n, size_t size)
{
    return n < 0 || (size_t)n >= size ? -1 : n;
}

}  // namespace

const char *mem_diff_same_text(int status)
{
    return same_find(status)->text;
}

int mem_diff_result(int status)
{
    return same_find(status)->result;
}

int mem_diff_rec_text(const mem_diff *ctx, const void *rec, char *buf, size_t size)
{
    chk_assert_ret(ctx && rec && buf && size, -1);
    if (ctx->flag & MDIFF_BS_MODE) {
        const auto *r = static_cast<const mem_diff_bs_rec *>(rec);
        return fit(str_sprintf_s(buf, size, "0x%llx\n", (unsigned long long)r->offset), size);
    }
    const auto *r = static_cast<const mem_diff_byte_rec *>(rec);
    return fit(str_sprintf_s(buf, size, "0x%llx:\t %02x %02x\n", (unsigned long long)r->offset, r->in, r->out), size);
}

double mem_diff_percent(int64_t part, int64_t base)
{
    if (base <= 0) return 0.0;
    return (double)part * 100.0 / (double)base;
}

int mem_diff_summary_text(const mem_diff *ctx, int64_t compared, char *buf, size_t size)
{
    chk_assert_ret(ctx && buf && size, -1);
    char sz[32];
    str_size_fmt((uint64_t)ctx->diff_bytes, 0, sz, sizeof sz);
    return fit(str_sprintf_s(buf, size, "%d Show, %lli (%s) difference(s) found, %0.3f%%\n",
                             (int)mem_diff_get_record_count(ctx), (long long)ctx->count, sz,
                             mem_diff_percent(ctx->diff_bytes, compared)),
               size);
}
