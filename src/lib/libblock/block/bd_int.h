// Declarations shared by the block layer's own sources: logging, error
// helpers and the service calls of bd_services.cpp.
#pragma once

#include "block.h"

#define BD_TAG "block2"
#define bd_log(level, ...) LOG2_AT((level), BD_TAG, __VA_ARGS__)

// The cheapest test of "did the driver say why": a failure without a
// status code gets a generic text naming the driver and the operation, so
// a device never reports "Success." for a failed call.
void bd_err_default(bd_dev *dev, const char *op);
// Fills err from an errno value: the status code and its text, or the
// system's text for an errno without a status code of its own.
void bd_err_errno(pl_err *err, int eno);

// ---- services of other modules (bd_services.cpp) -----------------------------------
// Every call into the range hasher, the byte counter, the fill writer, the
// chain-request handlers and the sector cipher goes through these.

// Sector cipher: NULL with err filled when the name is not served.
bd_cipher *bd_svc_cipher_open(const char *name, const uint8_t key[32], pl_err *err);
void bd_svc_cipher_close(bd_cipher *c);
void bd_svc_encrypt(bd_cipher *c, int64_t abs_offset, void *buf, int64_t len);
void bd_svc_decrypt(bd_cipher *c, int64_t abs_offset, void *buf, int64_t len);

// Local hashing, counting and fill state of a device; freed by bd_close.
void bd_svc_free(bd_dev *dev);
int bd_svc_hash_open(bd_dev *dev, bd_hash_param *param);
int bd_svc_hash_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size);
int bd_svc_hash_final(bd_dev *dev, int32_t mode, void *buf, int64_t size);
int bd_svc_hash_record(bd_dev *dev, char *text, int64_t size);
int bd_svc_count_open(bd_dev *dev, bd_count_param *param);
int bd_svc_count_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size);
int bd_svc_fill_init(bd_dev *dev, int32_t fill, int64_t bs);
int64_t bd_svc_fill_exec(bd_dev *dev, int64_t len, int64_t offset);

// Chain requests served locally over a driver's own positioned calls,
// whose offsets are absolute.
struct bd_chain_io {
    int64_t (*pread)(void *h, void *buf, int64_t len, int64_t offset);
    int64_t (*pwrite)(void *h, const void *buf, int64_t len, int64_t offset);
    int (*vperror)(void *h, pl_err *err);
};
int64_t bd_svc_chain_pread(void *h, const bd_chain_io *io, const bd_chain_req *req, pl_err *err);
int64_t bd_svc_chain_pwrite(void *h, const bd_chain_io *io, const bd_chain_req *req, pl_err *err);
// Moves a request's base by delta; 0, or -1 for a request too short or a
// base that would leave 0..INT64_MAX.
int bd_svc_chain_rebase(void *req, int64_t req_len, int64_t delta);

// The control codes of a driver that has none of its own (the memory
// drivers, read-only images): no codec, a fixed-size device named by info
// ("bd_type=...") in the position record, -37 for every other code.
int bd_basic_ioctl(bd_dev *dev, int code, void *arg, const char *info);
