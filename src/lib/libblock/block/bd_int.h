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

// ---- image-library handlers (bd_smif2.cpp) ----------------------------------------
// The libyal image libraries share one C interface: every handle, file
// object and error is an intptr_t, every call takes the address of an error
// last, and calls answer 1 for success (close 0, reads and writes a byte
// count, -1 on failure). A library error must be freed by error_free.
// Slots a library has no function for stay empty.
struct libyal_smif {
    int32_t id;            // 1 vmdk, 2 vhdi, 3 ewf, 4 smraw, 5 qcow
    const char *name;      // "vmdk", "vhdi", "ewf", "smraw", "qcow"
    const char *patterns;  // ";"-separated globs of the names it opens
    const char *(*get_version)(void);
    int (*error_sprint)(intptr_t *error, char *buf, size_t size);
    int (*error_backtrace_sprint)(intptr_t *error, char *buf, size_t size);
    void (*error_free)(intptr_t **error);
    int (*initialize)(intptr_t **handle, intptr_t **error);
    int (*free)(intptr_t **handle, intptr_t **error);
    int (*glob)(const char *name, size_t len, char ***names, int *count, intptr_t **error);
    int (*glob_format)(const char *name, size_t len, uint8_t format, char ***names, int *count, intptr_t **error);
    int (*glob_free)(char **names, int count, intptr_t **error);
    int (*open)(intptr_t *handle, const char *name, int access, intptr_t **error);
    int (*open_list)(intptr_t *handle, char *const names[], int count, int access, intptr_t **error);
    int (*open_extent_data_files)(intptr_t *handle, intptr_t **error);
    int (*close)(intptr_t *handle, intptr_t **error);
    int (*set_extent_data_files_path)(intptr_t *handle, const char *path, size_t len, intptr_t **error);
    int (*get_bytes_per_sector)(intptr_t *handle, uint32_t *bytes, intptr_t **error);
    int (*get_media_size)(intptr_t *handle, uint64_t *size, intptr_t **error);
    ssize_t (*read_buffer_at_offset)(intptr_t *handle, void *buf, size_t size, int64_t offset, intptr_t **error);
    ssize_t (*write_buffer_at_offset)(intptr_t *handle, const void *buf, size_t size, int64_t offset,
                                      intptr_t **error);
    int (*set_media_size)(intptr_t *handle, uint64_t size, intptr_t **error);
    ssize_t (*write_finalize)(intptr_t *handle, intptr_t **error);
    int (*get_utf8_header_value)(intptr_t *handle, const uint8_t *id, size_t id_len, uint8_t *value, size_t size,
                                 intptr_t **error);
    int (*set_utf8_header_value)(intptr_t *handle, const uint8_t *id, size_t id_len, const uint8_t *value,
                                 size_t len, intptr_t **error);
    int (*get_utf8_hash_value)(intptr_t *handle, const uint8_t *id, size_t id_len, uint8_t *value, size_t size,
                               intptr_t **error);
    int (*set_utf8_hash_value)(intptr_t *handle, const uint8_t *id, size_t id_len, const uint8_t *value, size_t len,
                               intptr_t **error);
    int (*set_maximum_segment_size)(intptr_t *handle, uint64_t size, intptr_t **error);
    int (*get_offset)(intptr_t *handle, int64_t *offset, intptr_t **error);
    int (*set_bytes_per_sector)(intptr_t *handle, uint32_t bytes, intptr_t **error);
    int (*set_compression_method)(intptr_t *handle, uint16_t method, intptr_t **error);
    int (*set_compression_values)(intptr_t *handle, int8_t level, uint8_t flags, intptr_t **error);
    // EWF only. A library without a positioned write writes at its current
    // offset; images are created in one format set before anything else;
    // chunks whose stored checksum fails are listed (in sectors); and a
    // chunk deflated by the caller goes in whole.
    ssize_t (*write_buffer)(intptr_t *handle, const void *buf, size_t size, intptr_t **error);
    int (*set_format)(intptr_t *handle, uint8_t format, intptr_t **error);
    int (*get_number_of_checksum_errors)(intptr_t *handle, uint32_t *count, intptr_t **error);
    int (*get_checksum_error)(intptr_t *handle, uint32_t index, uint64_t *start, uint64_t *count, intptr_t **error);
    int (*get_chunk_size)(intptr_t *handle, uint32_t *size, intptr_t **error);
    ssize_t (*write_chunk)(intptr_t *handle, const void *chunk, size_t chunk_size, size_t data_size,
                           int8_t packed, void *checksum_buf, uint32_t checksum, int8_t write_checksum,
                           intptr_t **error);
};

// Values of the libraries' own definitions the driver needs.
constexpr int SMIF_VMDK = 1;
constexpr int SMIF_VHDI = 2;
constexpr int SMIF_EWF = 3;
constexpr int SMIF_SMRAW = 4;
constexpr int SMIF_QCOW = 5;
constexpr int SMIF_ACCESS_READ = 1;   // every library's read access flag
constexpr int SMIF_ACCESS_WRITE = 2;  // EWF's write access flag
constexpr uint8_t SMIF_EWF_FORMAT_UNKNOWN = 0;
constexpr uint8_t SMIF_EWF_FORMAT_ENCASE6 = 6;

// Fills the handler records and registers them in the order vmdk, vhdi,
// ewf, smraw, qcow, logging each library's version; 0.
int libyal_smif_init(void);
// The handler whose patterns match the path (any case), the last
// registered asked first; NULL for none.
const libyal_smif *libyal_smif_lookup(const char *path);
