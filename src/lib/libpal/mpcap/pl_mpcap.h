// A small writer of classic pcap capture files (format version 2.4,
// microsecond time stamps): the global header in either byte order, one
// record per packet, append or truncate at open, and trimming of a file
// that reached a size cap to its newer half, cut at a record boundary.
//
// A dump belongs to one user and has no lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#define MPCAP_MAGIC 0xa1b2c3d4u
#define MPCAP_HDR_SIZE 24
#define MPCAP_REC_HDR_SIZE 16

// The global header bytes in the file's order.
struct mpcap_hdr {
    uint8_t bytes[MPCAP_HDR_SIZE];
    int32_t swap;  // 1: every multi-byte field of the file is byte-swapped
};

// An open file: the header it was opened with, its stream (NULL once a
// trim could not reopen the file: later calls then do nothing) and the
// path the trim reopens.
struct mpcap_dump {
    mpcap_hdr hdr;
    FILE *fp;
    char *path;
};

// The four fields of a record header, host values.
struct mpcap_pkthdr {
    uint32_t sec;
    uint32_t usec;
    uint32_t caplen;
    uint32_t len;
};

// byte_order 0: little-endian (this host's order); 1: byte-swapped. NULL
// when memory is short.
mpcap_hdr *pcap_open_dead(int linktype, int snaplen, int byte_order);
void pcap_hdr_free(mpcap_hdr *hdr);

// Creates or truncates path and writes the global header.
mpcap_dump *pcap_dump_open(const mpcap_hdr *hdr, const char *path);
// Opens path for appending: an empty file gets the global header first; a
// file with content must begin with exactly hdr's 24 bytes, else the open
// fails (errno EINVAL) and the file is left as it is.
mpcap_dump *pcap_dump_open_ab(const mpcap_hdr *hdr, const char *path);
// NULL, with nothing left allocated, when the file cannot be opened.
mpcap_dump *pcap_dump_open_imp(const mpcap_hdr *hdr, const char *path, int append);
// The record header (in the file's order), then h->caplen bytes.
void pcap_dump_write(mpcap_dump *d, const mpcap_pkthdr *h, const uint8_t *bytes);
// Flushes the stream; 0, or -1 when that fails or there is none.
int pcap_dump_sync(mpcap_dump *d);
void pcap_dump_free(mpcap_dump *d);
// A file of cap bytes or more keeps its global header and the records
// from the first record boundary at or beyond cap / 2; a file whose
// records cannot be walked is left as it is (logged). The stream ends up
// at the file's end.
void pcap_dump_set_fsize(mpcap_dump *d, int64_t cap);
