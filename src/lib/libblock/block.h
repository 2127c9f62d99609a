// The block layer: block devices opened by device text (a path, a "/dev/"
// name or a URL), the driver registry, positioned reads and writes with
// volume-relative offsets, control codes, device information and the
// device-side services (hashing, byte counting, fill writes, chained
// transfers).
//
// Offsets: every call here takes volume-relative offsets (-1 = the current
// position); the layer adds the device's volume start exactly once, so a
// driver always receives absolute offsets.
//
// Errors: a failing call answers -1 (or NULL) and leaves a status code and
// a message in the device's error record (during an open, in the caller's
// parcel); bd_get_errstr gives the text.
//
// Threads: a device is used by one thread at a time, except that the
// hashing and counting workers read it through bd_pread from pool threads.
// The registry is written only by bd_init, bd_exit and bd_register.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal.h"

// ---- driver ids and names -----------------------------------------------------
enum bd_drv_id : uint32_t {
    BD_DRV_FILE = 1,
    BD_DRV_KMEM = 2,
    BD_DRV_MEM = 3,
    BD_DRV_QVSD = 4,
    BD_DRV_CURL = 5,
    BD_DRV_QVZ = 6,
    BD_DRV_QVI = 7,
    BD_DRV_VDI = 8,
    BD_DRV_VMDK2 = 9,
    BD_DRV_SMIF = 10,
    BD_DRV_AFF4 = 11,
};

// Open flags of the block layer beyond those of the file object.
#define BD_OPEN_PROBE OS_FILE_PROBE  // probe image formats even for a plain path

// Time-out query items every device URL carries (seconds).
#define BD_CONNECT_TIMEOUT_DEF 6
#define BD_READ_TIMEOUT_DEF 15
#define BD_WRITE_TIMEOUT_DEF 8

// ---- control codes ----------------------------------------------------------------
enum bd_ioctl_code : int {
    BLOCK_SYNC = 5,              // none
    BLOCK_SEEK = 6,              // int64_t volume-relative offset
    BLOCK_GET_OFFSET = 7,        // int64_t out
    BLOCK_TRUNCATE = 8,          // int64_t volume-relative length
    BLOCK_GET_SECTOR_SIZE = 9,   // int32_t out
    BLOCK_GET_SIZE_TYPE = 10,    // int32_t out
    BLOCK_FINISH = 11,           // none
    BLOCK_GET_PACK_CAP = 12,     // int32_t codec id out
    BLOCK_GET_PACK_PARAM = 13,   // bd_pack_param out
    BLOCK_SET_PACK_PARAM = 14,   // bd_pack_param
    BLOCK_GET_VOLUME = 15,       // bd_volume out
    BLOCK_IS_FILE = 16,          // int32_t out
    BLOCK_CHAIN_PREAD = 17,      // bd_chain_req; answers the reply length
    BLOCK_CHAIN_PWRITE = 18,     // bd_chain_req; answers the reply length
    BLOCK_PWRITEX = 19,          // bd_pwritex_arg
    BLOCK_HASH_INIT = 20,        // bd_hash_param
    BLOCK_HASH_CAL = 21,         // bd_cal_arg
    BLOCK_HASH_GET = 22,         // bd_get_arg
    BLOCK_HASH_BS_GET = 23,      // bd_get_arg with mode 0
    BLOCK_BCOUNT_INIT = 24,      // bd_count_param
    BLOCK_BCOUNT_CAL = 25,       // bd_cal_arg
    BLOCK_PWRITEX_INIT = 26,     // bd_pwritex_init_arg
    BLOCK_GET_HASH_ALGO = 27,    // uint64_t bit set out
    BLOCK_GET_POS_INFO = 28,     // bd_pos_info
    BLOCK_GET_INFO = 29,         // bd_dev_info
    BLOCK_GET_ERROR = 30,        // pl_err out
    BLOCK_GET_URL = 31,          // const char * out
    BLOCK_GET_CACHE_NAME = 32,   // bd_cache_name_arg; needs no device
};
#define BLOCK_IOCTL_FIRST BLOCK_SYNC
#define BLOCK_IOCTL_LAST BLOCK_GET_CACHE_NAME

// Every hash mode of the range hasher (md5 0x1 ... pxxh3 0x800).
#define BD_HASH_ALGO_ALL 0xFFFull

// ---- records ------------------------------------------------------------------------
// Position record of BLOCK_GET_POS_INFO: the file object's information
// record (kind, size, position, sector size, text).
typedef os_file_info bd_pos_info;

// Kinds a position record may carry.
#define BD_KIND_FILE 2     // extensible: a regular file
#define BD_KIND_STREAM 3
#define BD_KIND_DIR 4
#define BD_KIND_DISK 5     // fixed: a disk device
#define BD_KIND_BDEV 6     // fixed: a device of a driver of its own

enum bd_size_type : int32_t {
    BD_SIZE_FIXED = 1,
    BD_SIZE_EXTENSIBLE = 2,
    BD_SIZE_UNLIMITED = 3,
};

#define BD_TYPE_NAME_SIZE 64
#define BD_INFO_TEXT_SIZE 128
// Device information of BLOCK_GET_INFO.
struct bd_dev_info {
    int32_t kind;
    int32_t size_type;
    int32_t sector;             // 512, 1024, 2048 or 4096
    int64_t vol_start;
    int64_t size;
    int64_t position;           // volume-relative
    const char *size_type_name;
    char type_name[BD_TYPE_NAME_SIZE];
    char info[BD_INFO_TEXT_SIZE];
};
static_assert(sizeof(bd_dev_info) == 240, "device information record is 240 bytes");

struct bd_volume {
    int64_t vol_start;
    int64_t vol_size;
};

// Packed-transport parameters of an image that stores packed blocks.
struct bd_pack_param {
    int32_t new_image;
    int32_t codec;      // 0 none, 1 lz4
    int32_t sector;
    int64_t block_len;
};

// The engine's packed-transport agreement.
struct bd_pack_agree {
    int32_t on;         // answer
    int32_t sector;     // offered
    int64_t block_len;  // offered, answered
};

// A chain request and the buffer for its reply: the four values of
// BLOCK_CHAIN_PREAD and BLOCK_CHAIN_PWRITE. The request's first 8 bytes
// hold its little-endian base offset, volume-relative; the caller's
// request is never changed.
struct bd_chain_req {
    const void *req;
    int64_t req_len;
    void *reply;
    int64_t reply_cap;
};

struct bd_pwritex_arg {
    int32_t fill;       // 0..255 a byte value, 256 pseudo-random data
    int64_t offset;     // volume-relative; -1 the current position
    int64_t len;
};

struct bd_pwritex_init_arg {
    int32_t fill;
    int64_t bs;         // buffer size of one fill write
};

// BLOCK_HASH_CAL and BLOCK_BCOUNT_CAL (remote devices).
struct bd_cal_arg {
    int64_t offset;     // absolute
    int64_t len;
    char *text;
    int64_t text_size;
    int64_t *plen;      // packed length of the range, may be NULL
};

// BLOCK_HASH_GET and BLOCK_HASH_BS_GET (mode 0).
struct bd_get_arg {
    int32_t mode;
    void *buf;
    int64_t size;
};

struct bd_cache_name_arg {
    const char *url;
    char *buf;
    int64_t size;
};

// Hash set-up: the engine's hash state, handed to bd_hash_init.
#define BD_HASH_TEXT_SIZE 8192
struct bd_hash_param {
    uint32_t hash_mode;
    int64_t bs;
    uint8_t use_threads;
    uint8_t force_local;
    char text[BD_HASH_TEXT_SIZE];  // running result: the saved text to continue from
    uint32_t bs_count;
};
static_assert(sizeof(bd_hash_param) == 8216, "hash set-up record is 8216 bytes");

// Byte-count set-up: the engine's count state, handed to bd_count_init.
#define BD_COUNT_TEXT_SIZE 4096
struct bd_count_param {
    uint32_t bcount_mode;
    int64_t bs;
    uint8_t use_threads;
    uint8_t force_local;
    char text[BD_COUNT_TEXT_SIZE];
    uint32_t bs_count;
};

// ---- devices and drivers ------------------------------------------------------------
struct bd_dev;
struct bd_plugin_ops;
struct bd_cipher;
struct bd_svc;

// What bdrv_open gets beside the URL text, in order. A driver may add
// open flags (the file driver adds size tracking).
struct bd_open_args {
    net_abort_ops *abort;  // may be NULL
    uint32_t flags;
    int32_t vol_idx;
    bd_dev *dev;
    const bd_plugin_ops *plugin;
    const char *text;      // the device text as the caller gave it
};

// One static descriptor per driver. Contracts every slot keeps:
// - bdrv_probe answers 0 when the driver takes the URL.
// - bdrv_open answers the handle, or NULL with dev->err filled; it sets
//   dev->size, may set dev->sector when it is still 0, sets
//   dev->keeps_position when the driver tracks a current position itself,
//   and dev->sequential when it refuses every write but the next one at
//   its size (which then is where the data it holds ends).
// - bdrv_read and bdrv_write get absolute offsets; -1 (the current
//   position) only when the driver keeps position. They answer the byte
//   count (short counts allowed, 0 at the end for reads) or -1 with
//   dev->err filled. A length of 0 answers 0.
// - bdrv_size answers bytes or -1; bdrv_ioctl 0 (the reply length for
//   chain requests) or -1, with -37 in dev->err for codes it does not know.
// Empty slots: no bdrv_write makes the device read-only (-12); no
// bdrv_readz/bdrv_writez means no packed transport; no bdrv_ioctl answers
// -37 to every driver code; no bdrv_exit means nothing to end.
struct bd_drv {
    uint32_t id;
    const bd_plugin_ops *plugin;
    const char *name;
    int (*bdrv_probe)(const char *url, uint32_t flags, const bd_plugin_ops *plugin);
    void *(*bdrv_open)(const char *url, bd_open_args *args);
    int (*bdrv_close)(void *h);
    int64_t (*bdrv_read)(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len);
    int64_t (*bdrv_readz)(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len, int64_t *plen);
    int64_t (*bdrv_write)(bd_dev *dev, void *h, int64_t offset, const void *buf, int64_t len);
    int64_t (*bdrv_writez)(bd_dev *dev, void *h, int64_t offset, const void *buf, int64_t len, int64_t plen);
    int64_t (*bdrv_size)(bd_dev *dev, void *h);
    int (*bdrv_ioctl)(bd_dev *dev, void *h, int code, void *arg, int64_t arg_len);
    int (*bdrv_exit)(void);
};

// One open device, owned by the caller from bd_open2s to bd_close.
struct bd_dev {
    void *handle;
    int64_t size;              // the driver's size at open
    uint32_t sector;
    char *url;                 // the device text as the caller gave it
    uint8_t keeps_position;
    uint8_t sequential;        // takes only the next write at its size (an image writer): a retry goes on there
    uint8_t windowed;          // a sector offset or a volume: a fixed window
    uint8_t hash_local;
    uint8_t count_local;
    uint8_t readz_on;
    uint8_t writez_on;
    int64_t position;          // volume-relative current position
    int64_t vol_start;         // absolute start of the window
    int64_t vol_size;          // its length; 0 = none
    bd_cipher *cipher;         // sector cipher or NULL
    bd_svc *svc;               // local hashing, counting and fill state, or NULL
    const bd_drv *drv;
    pl_err err;                // the last failure on this device
};

// ---- hooks filled by the layers above ------------------------------------------------
// Each is NULL until the module that provides it is linked in and sets it
// before bd_init; the layer then runs on defaults.
struct bd_hooks {
    // Finds the client configuration; 0 or -1 (none found).
    int (*client_init)(void);
    // Expands a session reference ("///session/path") into a URL; other
    // texts are copied. out holds URL_MAX_LEN bytes. 0, or -1 with err filled.
    int (*resolve_url)(const char *text, char *out, pl_err *err);
    // Adds the configured time-outs to a URL missing them; 0.
    int (*set_url_timeouts)(char *url);
    // Start and length in bytes of volume idx (1-based) of the device url
    // (opened with flags); 0, or -1 with err filled.
    int (*get_vol)(const char *url, uint32_t flags, int idx, int64_t *start, int64_t *len, pl_err *err);
    // Ends the networking layer at bd_exit.
    void (*net_exit)(void);
};
extern bd_hooks g_bd_hooks;

// ---- life cycle and registry ----------------------------------------------------------
// Once per process until bd_exit (later calls answer 0 at once): platform
// start, client configuration, then the drivers file, mem, kmem, qvsd, qvz,
// qvi (the image cache, also installed as the cache driver), curl, vdi, smif,
// vmdk2, aff4.
int bd_init(void);
// Drivers' exit hooks, empties the registry; bd_init may run again after.
int bd_exit(void);
// Appends a driver to the probe list; 0, or -1 when the list is full.
int bd_register(const bd_drv *drv);
// The driver probed before all others (the image cache); NULL for none.
void bd_set_cache_drv(const bd_drv *drv);

const bd_drv *bd_probe_drv(const char *url, uint32_t flags);
const bd_drv *bd_find_drv(const char *text);
uint32_t bd_get_type(const char *text);
const char *bd_get_type_name(const char *text);

// The local drivers' descriptors.
const bd_drv *bd_file_drv(void);
const bd_drv *bd_mem_drv(void);
const bd_drv *bd_kmem_drv(void);
// The remote storage driver (qvp:// and qvps:// URLs); the first call
// starts the remote client.
const bd_drv *bd_qvsd_drv(void);
// The compressed image driver (.qvz files).
const bd_drv *bd_qvz_drv(void);
// The image cache "qvi": installs the cache's access to raw devices and
// answers its descriptor (a plugin driver).
const bd_drv *bd_qvi_drv(void);

// Web and file-transfer resources (http, https, ftp, ftps, scp, sftp) read
// through libcurl; read-only.
const bd_drv *bd_curl_drv(void);
// libcurl's protocol bit of a URL by its scheme (ignoring case): http 1,
// https 2, ftp 4, ftps 8, scp 16, sftp 32; -1 for any other text.
int curl_url_proto(const char *url);

// VDI images read through libvdi; read-only.
const bd_drv *bd_vdi_drv(void);
// The image-library driver (EWF, VMDK, VHD and VHDX, QCOW, split raw).
const bd_drv *bd_smif_drv(void);
// Stream-optimized VMDK images written through libvmdk (a plugin driver);
// writable opens of a path ending in ".vmdk" only.
const bd_drv *bd_vmdk2_drv(void);
// AFF4 images read through the reader library loaded at run time
// (QV_AFF4_LIB, default "libaff4.so"); read-only.
const bd_drv *bd_aff4_drv(void);

// ---- plugin drivers ---------------------------------------------------------------------
// A plugin driver is a table of plain file-like operations behind a common
// frame (comm_plugin_*) that makes a block driver of it: the descriptor's
// plugin slot holds the table, its operation slots the frame's calls.
// Contracts of the table's slots (handles are the plugin's own):
// - open gets the URL text the layer made, the open flags, the abort hooks
//   (may be NULL), the device's error parcel and the device text as the
//   caller gave it; it answers the handle, or NULL with the parcel filled.
// - size and sector_size are asked once, at open; the frame keeps them in
//   the device record. A device that is not of fixed size (kind other
//   than 5 and 6) grows as it is written: the frame asks its size again
//   whenever the layer asks for the size.
// - kind may be empty: the device is then of kind 6 (fixed size), and the
//   frame cuts writes at the size.
// - pread and pwrite get absolute offsets inside the device and lengths of
//   at least 1 that never run past the size for reads (nor for writes of a
//   fixed-size device); they answer the count (a short count is allowed) or
//   a negative value with the parcel filled.
// - sync may be empty (BLOCK_SYNC then fails with -37); else 0 or negative.
// - close answers 0, or a negative value when what was written may not
//   have been kept; the device's close then fails.
#define BD_PLUGIN_VERSION 1
struct bd_plugin_ops {
    int32_t version;       // BD_PLUGIN_VERSION
    const bd_drv *driver;  // the descriptor that carries this table; its name is the type name
    void *(*open)(const char *url, uint32_t flags, net_abort_ops *abort, pl_err *err, const char *text);
    int (*close)(void *h);
    int64_t (*size)(void *h);
    int32_t (*sector_size)(void *h);
    int32_t (*kind)(void *h);
    int32_t (*pread)(void *h, void *buf, int32_t len, int64_t offset);
    int32_t (*pwrite)(void *h, const void *buf, int32_t len, int64_t offset);
    int32_t (*sync)(void *h);
};

// The frame, to be put into the operation slots of a plugin driver's
// descriptor. Reads stop at the device's size; writes of a fixed-size
// device too. Control codes: BLOCK_GET_POS_INFO (the kind and
// "bd_type=<name>"), BLOCK_GET_PACK_CAP (codec 0), BLOCK_SYNC (the table's
// sync); every other code fails with -37.
void *comm_plugin_open(const char *url, bd_open_args *args);
int comm_plugin_close(void *h);
int64_t comm_plugin_read(bd_dev *dev, void *h, int64_t offset, void *buf, int64_t len);
int64_t comm_plugin_write(bd_dev *dev, void *h, int64_t offset, const void *buf, int64_t len);
int64_t comm_plugin_size(bd_dev *dev, void *h);
int comm_plugin_ioctl(bd_dev *dev, void *h, int code, void *arg, int64_t arg_len);

// ---- open and close -----------------------------------------------------------------
bd_dev *bd_open2s(const char *text, uint32_t flags, net_abort_ops *abort, pl_err *err);
// msg holds PL_ERR_MSG_SIZE bytes; it gets the error text on failure.
bd_dev *bd_open_errmsg(const char *text, uint32_t flags, net_abort_ops *abort, char *msg);
bd_dev *bd_open_errmsg_nocancel(const char *text, uint32_t flags, char *msg);
// Frees everything of the device; the driver's close result. NULL is 0.
int bd_close(bd_dev *dev);

// ---- data -------------------------------------------------------------------------------
// With a cipher, offsets and lengths must be multiples of 512 and writes
// encrypt the caller's buffer in place. On a windowed device reads end at
// the window's end and writes are cut there.
int64_t bd_pread(bd_dev *dev, void *buf, int64_t len, int64_t offset);
int64_t bd_pwrite(bd_dev *dev, void *buf, int64_t len, int64_t offset);
// Packed forms: the driver's packed calls when packed transport is on for
// that direction, else bd_pread and bd_pwrite. *plen gets the packed
// length of a packed read (0 otherwise).
int64_t bd_preadz(bd_dev *dev, void *buf, int64_t len, int64_t *plen, int64_t offset);
int64_t bd_pwritez(bd_dev *dev, void *buf, int64_t len, int64_t plen, int64_t offset);
// A read at any offset through a one-sector bounce buffer; len, or -1.
int64_t bd_pread_buf(bd_dev *dev, void *buf, int64_t len, int64_t offset);
int bd_crypt_check(bd_dev *dev, int64_t len, int64_t abs_offset);
int64_t bd_size(bd_dev *dev);
int bd_set_offset(bd_dev *dev, int64_t offset);
int64_t bd_offset_2_rel(bd_dev *dev, int64_t abs_offset);

// ---- errors -------------------------------------------------------------------------------
int bd_get_errno(bd_dev *dev);
const char *bd_get_errstr(bd_dev *dev);
int bd_vperror(bd_dev *dev, pl_err *err);

// ---- control and services --------------------------------------------------------------
// 0 (a count for chain requests and fill writes) or -1 with the reason in
// the device's error record; an unknown code fails with -37. arg_len must
// cover the argument the code names (-2 otherwise). dev may be NULL for
// BLOCK_GET_CACHE_NAME only.
int64_t bd_ioctl(bd_dev *dev, int code, void *arg, int64_t arg_len);
int bd_is_file(bd_dev *dev);
int bd_truncate(bd_dev *dev, int64_t len);
int bd_sync(bd_dev *dev);
int bd_get_pos_info(bd_dev *dev, bd_pos_info *info);
int bd_info(bd_dev *dev, bd_dev_info *info);
const char *bd_size_type_name(int32_t size_type);

// Chained transfers (BLOCK_CHAIN_PREAD, BLOCK_CHAIN_PWRITE): the reply
// length, or -1. Only devices whose bd_is_file answers 1 take them locally.
int64_t bd_chain_pread(bd_dev *dev, const void *req, int64_t req_len, void *reply, int64_t reply_cap);
int64_t bd_chain_pwrite(bd_dev *dev, const void *req, int64_t req_len, void *reply, int64_t reply_cap);

int bd_pwritex_init(bd_dev *dev, int32_t fill, int64_t bs);
int64_t bd_pwritex(bd_dev *dev, int32_t fill, int64_t len, int64_t offset);

int bd_get_pack_cap(bd_dev *dev);
int bd_get_pack_param(bd_dev *dev, bd_pack_param *param);
int bd_set_pack_param(bd_dev *dev, const bd_pack_param *param);
int bd_set_best_pack_mode(bd_dev *in, bd_dev *out, bd_pack_agree *agree);
void bd_pack_mode_off(bd_dev *in, bd_dev *out);

int bd_hash_init(bd_dev *dev, bd_hash_param *param);
int bd_hash_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size, int64_t *plen);
int bd_hash_get(bd_dev *dev, int32_t mode, void *buf, int64_t size);
int bd_hash_bs_get(bd_dev *dev, char *text, int64_t size);
int bd_count_init(bd_dev *dev, bd_count_param *param);
int bd_count_cal(bd_dev *dev, int64_t offset, int64_t len, char *text, int64_t text_size, int64_t *plen);

// The image cache's default file name for a device URL: "%x.cache" of the
// CRC-32 of the URL without the items the cache reads and those the engine
// adds to every copy output (so the same name for an input and an output).
// 0, or -1 when buf is too small.
int bd_cache_name(const char *url, char *buf, int64_t size);
