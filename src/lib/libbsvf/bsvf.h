// pcap log files of typed records: one file holds records of one type,
// written with that type's link type (146 + type id) and byte order, one
// record per packet, the packet's time taken from the record's sec and
// usec fields and its bytes from the record's third field on.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bsv.h"
#include "pal.h"

// Bytes of a record that the packet header carries instead (sec, usec).
#define BSVF_REC_TIME_SIZE 12
#define BSVF_SNAPLEN 65536

struct bsvf_pcap {
    mpcap_hdr *hdr;
    mpcap_dump *dump;
    bsv_value *schema;
};

// 146 + id for ids 1 to 15; -1 after "type=%d error\n" otherwise.
int bsvf_type_2_dlt(int type_id);
// A new writer (the file created or truncated; or appended to, see
// pcap_dump_open_ab), or NULL after its log line.
bsvf_pcap *bsvf_pcap_create(const char *path, int type_id);
bsvf_pcap *bsvf_pcap_append(const char *path, int type_id);
bsvf_pcap *bsvf_pcap_create_imp(const char *path, int append, int type_id);
// One record as one packet; a record of 12 bytes or less fails the soft
// check and writes nothing.
void bsvf_pcap_write(bsvf_pcap *w, const void *rec, size_t len);
void bsvf_pcap_set_fsize(bsvf_pcap *w, int64_t cap);
int bsvf_pcap_flush(bsvf_pcap *w);
void bsvf_pcap_free(bsvf_pcap *w);
