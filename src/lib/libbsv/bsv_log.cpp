// The log record and the logger's telemetry hook: every message that
// passed a level filter becomes one record, which goes to the UDP hook
// (wrapped in a packet, only for messages that ask for telemetry), to the
// pcap hook and to the subscribers of the "log" type.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "bsv.h"

// The build machine's source prefix that records never carry.
static const char bsv_src_prefix[] = "d:\\work\\qvs\\";

namespace {
struct bsv_hook_slot {
    std::atomic<bsv_out_fn> fn{nullptr};
    std::atomic<void *> sink{nullptr};
};
bsv_hook_slot g_udp_hook, g_pcap_hook;

void hook_set(bsv_hook_slot &slot, bsv_out_fn fn, void *sink)
{
    // A sink that closes clears its own registration only: another sink
    // may have replaced it meanwhile.
    if (!fn && sink && slot.sink.load(std::memory_order_acquire) != sink) return;
    // A reader that sees the callback sees its sink: the callback goes in
    // last and out first.
    slot.fn.store(nullptr, std::memory_order_release);
    slot.sink.store(sink, std::memory_order_release);
    slot.fn.store(fn, std::memory_order_release);
}
} // namespace

void bsv_set_udp_hook(bsv_out_fn fn, void *sink)
{
    hook_set(g_udp_hook, fn, sink);
}

void bsv_set_pcap_hook(bsv_out_fn fn, void *sink)
{
    hook_set(g_pcap_hook, fn, sink);
}

int bsv_log_rec_build(void *rec, int level, const char *tag, const char *file, int line, const char *func,
                      const char *msg)
{
    chk_assert_ret(rec != NULL, -1);
    uint8_t *p = (uint8_t *)rec;
    struct timespec ts;
    os_realtime(&ts);
    uint64_t sec = (uint64_t)ts.tv_sec;
    uint32_t usec = (uint32_t)(ts.tv_nsec / 1000);
    uint32_t pid = (uint32_t)os_getpid();
    uint32_t tid = os_gettid();
    memcpy(p + 0, &sec, 8);
    memcpy(p + 8, &usec, 4);
    memcpy(p + 12, &pid, 4);
    memcpy(p + 16, &tid, 4);
    p[20] = (uint8_t)(level & 0xff);

    char line_text[16];
    snprintf(line_text, sizeof line_text, "%d", line);
    char label[OS_THREAD_NAME_SIZE];
    label[0] = 0;
    os_thread_name_get(label, sizeof label);
    if (!file) file = "";
    if (strncmp(file, bsv_src_prefix, sizeof bsv_src_prefix - 1) == 0) file += sizeof bsv_src_prefix - 1;
    int64_t n = mem_add_strs(p + BSV_LOG_REC_FIXED, BSV_LOG_REC_MAX - BSV_LOG_REC_FIXED, tag ? tag : "", label,
                             file, line_text, func ? func : "", msg ? msg : "", (const char *)NULL);
    if (n < 0) return -1;
    return BSV_LOG_REC_FIXED + (int)n;
}

void bsv_log_hook_imp(uint32_t level, const char *tag, const char *file, int line, const char *func,
                      const char *msg)
{
    // The telemetry layer's and the networking layer's own messages never
    // become records: sending them would log again.
    if (tag && (strcmp(tag, "bsv") == 0 || strcmp(tag, "net") == 0)) return;
    if (bsv_reg_log() != 0) return;

    bsv_out_fn udp = g_udp_hook.fn.load(std::memory_order_acquire);
    bsv_out_fn pcap = g_pcap_hook.fn.load(std::memory_order_acquire);
    bool to_udp = udp && (level & (LOG2_BSV | LOG2_BSV_ONLY));
    bool to_subs = bsv_log_has_subs();
    // Nobody takes the record: it is not built.
    if (!to_udp && !pcap && !to_subs) return;

    uint8_t rec[BSV_LOG_REC_MAX];
    int n = bsv_log_rec_build(rec, (int)(level & 0xff), tag, file, line, func, msg);
    if (n <= 0) return;
    if (to_udp) {
        uint8_t pkt[BSV_PKT_MAX];
        int m = bsv_net_pkt_build(pkt, BSV_TYPE_LOG, rec, (size_t)n);
        if (m > 0) udp(level, pkt, (size_t)m, g_udp_hook.sink.load(std::memory_order_acquire));
    }
    if (pcap) pcap(level, rec, (size_t)n, g_pcap_hook.sink.load(std::memory_order_acquire));
    if (to_subs) bsv_sub_dispatch(bsv_log_type(), rec, (size_t)n);
}
