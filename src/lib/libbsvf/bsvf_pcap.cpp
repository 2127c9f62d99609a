// The record-type layer over the pcap writer.
#include "bsvf.h"

// Writes records of one bsv type as packets of a pcap file. Creating a writer opens the type's
// schema, then a pcap handle carrying the link type and byte order, then the dump file on top of
// it. A write reads the time through the schema and stores the rest of the record as packet data.
// One bsvf_pcap holds all three resources until bsvf_pcap_free.
#define bsvf_log(level, ...) log2_printf(NULL, (level), "bsvf", __FILE__, __LINE__, __func__, __VA_ARGS__)

// Ids 1 to 15 map onto 147 to 161, so type 3 gives 149.
int bsvf_type_2_dlt(int type_id)
{
    if (type_id < 1 || type_id > 15) {
        bsvf_log(LOG2_ERR, "type=%d error\n", type_id);
        return -1;
    }
    return 146 + type_id;
}

bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type_id)
{
    chk_assert_ret(path != NULL, NULL);
    int dlt = bsvf_type_2_dlt(type_id);
    if (dlt < 0) return NULL;
    // Zeroed because the fail path hands a partly built writer to bsvf_pcap_free, which tests
    // schema for NULL.
    bsvf_pcap *w = (bsvf_pcap *)os_zalloc(sizeof *w);
    if (!w) return NULL;
    w->schema = bsv_type_open_value(type_id);
    if (!w->schema) {
        bsvf_log(LOG2_DBG, "bsv_value_init_form_type failed.\n");
        goto fail;
    }
    w->hdr = pcap_open_dead(dlt, BSVF_SNAPLEN, bsv_type_get_os_endian(type_id));
    if (!w->hdr) {
        bsvf_log(LOG2_DBG, "pcap_open_dead failed.\n");
        goto fail;
    }
    w->dump = append ? pcap_dump_open_ab(w->hdr, path) : pcap_dump_open(w->hdr, path);
    if (!w->dump) {
        bsvf_log(LOG2_DBG, "pcap_dump_open failed.\n");
        goto fail;
    }
    return w;
fail:
    bsvf_pcap_free(w);
    return NULL;
}

bsvf_pcap *bsvf_pcap_create(const char *path, int type_id)
{
    return bsvf_pcap_create_imp(path, 0, type_id);
}

bsvf_pcap *bsvf_pcap_append(const char *path, int type_id)
{
    return bsvf_pcap_create_imp(path, 1, type_id);
}

void bsvf_pcap_write(bsvf_pcap *w, const void *rec, size_t len)
{
    chk_assert_void(w != NULL && rec != NULL);
    chk_assert_void(len > 12);
    mpcap_pkthdr h;
    h.sec = (uint32_t)bsv_value_get_u64(w->schema, rec, len, 0);
    h.usec = bsv_value_get_u32(w->schema, rec, len, 1);
    // Equal lengths mark the packet as not truncated; both leave out the time bytes skipped below.
    h.caplen = h.len = (uint32_t)(len - BSVF_REC_TIME_SIZE);
    pcap_dump_write(w->dump, &h, (const uint8_t *)rec + BSVF_REC_TIME_SIZE);
}

void bsvf_pcap_set_fsize(bsvf_pcap *w, int64_t cap)
{
    if (w) pcap_dump_set_fsize(w->dump, cap);
}

int bsvf_pcap_flush(bsvf_pcap *w)
{
    return w ? pcap_dump_sync(w->dump) : -1;
}

void bsvf_pcap_free(bsvf_pcap *w)
{
    if (!w) return;
    if (w->schema) bsv_value_exit(w->schema);
    pcap_dump_free(w->dump);
    pcap_hdr_free(w->hdr);
    os_free(w);
}
