// The remote storage client: its frame layer, the connection with its
// login and server information, and the file requests.
//
// Every exchange with the storage
// server is one request frame and, for every command but quit, one reply
// frame on the same connection. A frame is an 8-byte head ("QV", the
// protocol byte, the command code, the header word of the message's root
// field) and the rest of one message of named, typed fields; all integers
// are big-endian.
//
// Field: a header word (bit 31 named, bits 24-30 type, bits 0-23 length
// counting the header and not the padding), for a named field the name
// length (16 bits), the name and its NUL, zeros up to the payload at
// 4 + ((name length + 6) rounded down to 4), the payload, and zeros up to
// the next multiple of 4. A message is an unnamed table (type 2) whose
// payload is its children.
//
// Lengths live in 24 bits: nothing of 2^24 bytes or more is ever built or
// sent. A field or message that would reach that fails to build with -440
// "Message too long." in the buffer's err, and the request is never sent,
// so a length can never wrap and let the peer read data as frames.
//
// Replies from the server are outside input: a field is used only after it
// passed blobmsg_check_field, which also keeps its payload inside its own
// length, and the walk over a reply never reads past the bytes received.
//
// A connection is used by one thread at a time; nothing here takes a lock.
// The reply tables are constant. A stop request from another thread sets
// the stop word of the abort hooks given at connect, which the transport
// polls during connects, waits and transfers.
//
// Transfers are cut into the connection's chunk size (2 MiB, 64 KiB or
// 16 KiB by the measured round trip), each chunk packed with the session
// codec on the wire; packed transport hands the codec's blocks through
// unchanged, one block per request, never more than a frame holds.
//
// Replies are outside input: lengths and counts in them are checked
// against the room they fill before any copy, texts are cut to their
// fields. Secrets (user, password, their "{SHA}" form, the login key) are
// never logged.
#pragma once

#include <cstdint>

#include "libnet.h"
#include "pal.h"
#include "zcomp.h"

#define QVSD_TAG "sdcli"
#define sd_log(level, ...) log2_printf(NULL, (level), QVSD_TAG, __FILE__, __LINE__, __func__, __VA_ARGS__)

// ---- fields -------------------------------------------------------------------------
enum blobmsg_field_type : uint32_t {
    BLOBMSG_TYPE_UNSPEC = 0,  // any payload
    BLOBMSG_TYPE_ARRAY = 1,   // nested fields, not checked
    BLOBMSG_TYPE_TABLE = 2,   // nested fields, not checked
    BLOBMSG_TYPE_BINARY = 3,  // any payload
    BLOBMSG_TYPE_STRING = 4,  // at least 1 byte, the last one NUL
    BLOBMSG_TYPE_INT64 = 5,   // exactly 8 bytes
    BLOBMSG_TYPE_INT32 = 6,   // exactly 4 bytes
    BLOBMSG_TYPE_INT16 = 7,   // exactly 2 bytes
    BLOBMSG_TYPE_INT8 = 8,    // exactly 1 byte
    BLOBMSG_TYPE_LAST = 8,    // types above fail the check
};

#define BLOBMSG_NAMED_FLAG 0x80000000u
#define BLOBMSG_TYPE_SHIFT 24
#define BLOBMSG_TYPE_MASK 0x7fu
#define BLOBMSG_LEN_MASK 0x00ffffffu
// Every field and message length is below this.
#define BLOBMSG_LEN_LIMIT 0x1000000
// The status code of a field or message too long for a frame.
#define BLOBMSG_TOO_LONG_CODE (-440)

// A field where it lies in a buffer; only its header word is declared, the
// rest follows it. Buffers keep fields at multiples of 4 from their start.
struct blobmsg_field {
    uint32_t id_len;  // big-endian, as on the wire
};

// The header word in host order and its parts.
uint32_t blobmsg_id_len(const blobmsg_field *f);
uint32_t blobmsg_type(const blobmsg_field *f);
uint32_t blobmsg_len(const blobmsg_field *f);      // bits 0-23
uint32_t blobmsg_pad_len(const blobmsg_field *f);  // rounded up to 4
bool blobmsg_is_named(const blobmsg_field *f);
// The padded length of a field of that many bytes.
uint32_t blobmsg_pad(uint32_t len);
// Payload offset of a named field with a name of that length: 8 for names
// of 0-1 bytes, 12 for 2-5, 16 for 6-9, ...
uint32_t blobmsg_hdr_len(uint32_t name_len);
// Name length and name of a named field; only for a field that passed the
// check (or one this process built).
uint16_t blobmsg_name_len(const blobmsg_field *f);
const char *blobmsg_name(const blobmsg_field *f);
// The payload's address and length (the length after the header, and after
// the name part for a named field). Negative for a malformed field that
// blobmsg_check_field refuses.
void *blobmsg_field_data(const blobmsg_field *f);
int32_t blobmsg_data_len(const blobmsg_field *f);

// True when the field is well formed: at least 6 bytes, a name when one is
// required, the name and its NUL inside the field, the payload starting
// inside the field, a type up to 8 and the payload rule of its type.
bool blobmsg_check_field(const blobmsg_field *f, bool name);
// The payload rule of a type over a payload of len bytes at data.
bool blobmsg_check_type_len(uint32_t type, const void *data, int64_t len);

// Payload read as a big-endian integer; the field passed the check.
uint32_t blobmsg_get_u32(const blobmsg_field *f);
uint64_t blobmsg_get_u64(const blobmsg_field *f);
// A string field's text (NUL-ended: the check saw to it).
const char *blobmsg_get_string(const blobmsg_field *f);

// ---- request builder ------------------------------------------------------------------
struct blobmsg_buf;
// Makes room for shortfall more bytes; 0, or -1 with the buffer unchanged.
typedef int (*blobmsg_grow_proc)(blobmsg_buf *buf, int shortfall);

// Owned by a connection (or a server's connection) and reused for every
// message; zeroed before first use, freed with blobmsg_buf_free.
struct blobmsg_buf {
    blobmsg_field *head;      // current table: the root
    blobmsg_grow_proc grow;   // blobmsg_buf_grow unless the owner set another
    uint8_t *buf;             // storage, kept between messages
    int32_t buflen;           // capacity in bytes
    int32_t err;              // 0, or why the last build step failed: -8 (no
                              // memory) or -440 (too long for a frame); cleared
                              // by blobmsg_buf_init
};

// Starts a new message whose root has the given type (2 here): 0 or -1.
int blobmsg_buf_init(blobmsg_buf *b, int type);
// Frees the storage; the capacity becomes 0. Safe on a zeroed buffer.
void blobmsg_buf_free(blobmsg_buf *b);
// The default grow hook: capacity += (shortfall / 256) * 256 + 256, the
// added bytes zeroed.
int blobmsg_buf_grow(blobmsg_buf *b, int shortfall);
// The message's padded root length: what qvsd_send_request sends.
int blobmsg_buf_len(const blobmsg_buf *b);

// Appends a named field with room for len payload bytes (a NULL name is
// the empty name); *data gets the payload address. The field, or NULL
// (b->err says why) with nothing added. A later add may move the buffer:
// fill the payload before adding the next field.
blobmsg_field *blobmsg_new_field(blobmsg_buf *b, int type, const char *name, int len, void **data);
// The same, copying len bytes from data: 0 or -1.
int blobmsg_add_field(blobmsg_buf *b, int type, const char *name, const void *data, int len);
// A binary field of len payload bytes for the caller to fill in place; cut
// it to the bytes used with blobmsg_set_field_len. The field or NULL.
blobmsg_field *blobmsg_reserve_data(blobmsg_buf *b, const char *name, int len, void **data);
// Cuts the message's last field to a payload of len bytes (never more
// than it has) and corrects the root's length: 0 or -1.
int blobmsg_set_field_len(blobmsg_buf *b, blobmsg_field *f, int len);
int blobmsg_add_u64(blobmsg_buf *b, const char *name, uint64_t v);     // type 5
int blobmsg_add_u32(blobmsg_buf *b, const char *name, uint32_t v);     // type 6
int blobmsg_add_string(blobmsg_buf *b, const char *name, const char *text);  // type 4, with its NUL

// ---- reply check ----------------------------------------------------------------------
// One expected field: its name and type (0: any type).
struct blobmsg_rule {
    const char *name;
    uint32_t type;
};

// Walks the fields in len bytes at data; results[i] gets the first field
// that matches rules[i] by type and name, or NULL. A field that a rule of
// its type (or of type 0) with its name length would take and that fails
// the check fails the whole walk: -1. Otherwise 0.
int blobmsg_parse(const blobmsg_rule *rules, int count, blobmsg_field **results, const void *data, int len);
// The same, then: errno and errno_str (rules 0 and 1) must be there; with a
// non-zero errno that is enough, otherwise every further rule must have
// matched. 0 or -1.
int cli_blobmsg_parse(const blobmsg_rule *rules, int count, blobmsg_field **results, const void *data, int len);

// ---- commands and their reply tables -------------------------------------------------
enum qvsd_cmd : uint8_t {
    QVSD_CMD_LOGIN = 1,        // user, passwd
    QVSD_CMD_QUIT = 2,         // no fields, no reply
    QVSD_CMD_INFO = 4,         // param
    QVSD_CMD_IOCTL2 = 8,
    QVSD_CMD_OPEN = 10,        // path, mode
    QVSD_CMD_CLOSE = 11,       // fd
    QVSD_CMD_READ = 12,        // fd, len
    QVSD_CMD_WRITE = 13,       // fd, flags, len, data
    QVSD_CMD_FLUSH = 14,       // fd
    QVSD_CMD_SEEK = 15,        // fd, offset, mode
    QVSD_CMD_SET_LEN = 16,     // fd, len
    QVSD_CMD_BLOCK_INFO = 19,  // fd
    QVSD_CMD_FILE_IOCTL = 20,  // fd, cmd, len, data
    QVSD_CMD_PREAD = 29,       // fd, len, offset
    QVSD_CMD_PWRITE = 30,      // fd, flags, len, offset, data
    QVSD_CMD_FILL_WRITE = 50,
    QVSD_CMD_CHALLENGE1 = 90,  // user, ver
    QVSD_CMD_CHALLENGE2 = 91,  // lkey
};

// File ioctls (command 20).
enum qvsd_file_ioctl : int32_t {
    QVSD_IOCTL_SET_PACK = 10001,           // the session codec's name with its NUL
    QVSD_IOCTL_PING = 10002,               // no data
    QVSD_IOCTL_SET_READ_TIMEOUT = 10100,   // "%d" milliseconds with its NUL
    QVSD_IOCTL_SET_WRITE_TIMEOUT = 10105,  // the same
};

// Every reply table starts with these two.
#define QVSD_RESULT_ERRNO 0
#define QVSD_RESULT_ERRNO_STR 1
// The most rules a reply table has.
#define QVSD_RULES_MAX 8

struct qvsd_reply_table {
    const blobmsg_rule *rules;
    int count;
};

// The reply tables; the further fields follow errno and errno_str in this
// order (results index 2 on).
extern const qvsd_reply_table qvsd_reply_login;       // 1: os_type
extern const qvsd_reply_table qvsd_reply_info;        // 4: info
extern const qvsd_reply_table qvsd_reply_ioctl2;      // 8: data
extern const qvsd_reply_table qvsd_reply_open;        // 10: fd
extern const qvsd_reply_table qvsd_reply_none;        // 11, 14, 16, 20, 91
extern const qvsd_reply_table qvsd_reply_read;        // 12, 29: len, flags, data
extern const qvsd_reply_table qvsd_reply_write;       // 13, 30, 50: len
extern const qvsd_reply_table qvsd_reply_seek;        // 15: offset
extern const qvsd_reply_table qvsd_reply_block_info;  // 19: type, len, offset, sector_bytes, info
extern const qvsd_reply_table qvsd_reply_challenge;   // 90: ver, cert
// The table of a command's reply, or NULL for quit and unknown codes.
const qvsd_reply_table *qvsd_reply_rules(int cmd);

// ---- client statuses --------------------------------------------------------------------
enum qvsd_status : int {
    QVSD_OK = 0,
    QVSD_NET_ERR = 1,        // the transport failed
    QVSD_NET_DATA_ERR = 2,   // bad magic, a field failing the check, an expected field missing
    QVSD_TIMEOUT_ERR = 3,    // nothing before the read deadline
    QVSD_SRV_ERR = 4,        // non-zero errno: errno and errno_str kept on the connection
    QVSD_MEM_ERR = 5,        // a buffer could not grow
    QVSD_USER_STOP_ERR = 6,  // a name only
    QVSD_UNPACK_ERR = 7,     // a block not packed or unpacked, a packed reply too long
    QVSD_DATA_LEN_ERR = 8,   // a short frame, a root length below 4
    QVSD_MSG_TOO_LONG = 10,  // a request too long for a frame; nothing sent
};
// Its name; "unkown error" for a value without one.
const char *qvsd_status_str(int status);
// The status of a request whose building failed: QVSD_MSG_TOO_LONG after
// -440 in the buffer, else QVSD_MEM_ERR.
int qvsd_build_status(const blobmsg_buf *b);

// ---- connection -------------------------------------------------------------------------
#define QVSD_ERR_STR_SIZE 4096
#define QVSD_LKEY_SIZE 41
#define QVSD_VER_SIZE 32
#define QVSD_INFO_SIZE 4096
#define QVSD_PORT 6688    // qvp://
#define QVSD_PORT_TLS 6686  // qvps://

// Handles share their first field: what kind of handle it is.
enum qvsd_kind : uint32_t {
    QVSD_KIND_CLI = 0,   // a connection (qvsd_cli)
    QVSD_KIND_FILE = 1,  // a file (qvsd_cli_file)
    QVSD_KIND_DIR = 2,   // a directory handle: never made here
};

// One connection to a storage server: transport, login state, the
// server's version and platform, the chunk size of transfers, the
// session codec and the files opened through it. The frame layer uses the
// transport, the protocol byte, the server errno and text and the two
// buffers; qvsd_cli_connect fills the rest.
struct qvsd_cli {
    uint32_t kind;             // QVSD_KIND_CLI
    net_conn net;              // transport
    uint8_t srv_proto;         // 0 until the first reply sets it; 1 picks the legacy login
    char lkey[QVSD_LKEY_SIZE];  // challenge login key (wiped at free)
    char url[URL_MAX_LEN];     // the URL as given, with the effective port: what the transport opens
    char *host;
    uint16_t port;
    int32_t read_timeout_ms;
    int32_t write_timeout_ms;
    pl_err *err;               // the caller's, not owned: every request's status lands here
    char *user;
    char *passwd;              // wiped at free
    int32_t os_type;           // from the legacy login reply
    int32_t srv_errno;         // of the last reply: 0, or its non-zero errno
    char srv_err_str[QVSD_ERR_STR_SIZE];  // errno_str with a non-zero errno
    blobmsg_buf req;           // request builder
    uint8_t *rsp;              // reply buffer: root header word, then children
    int32_t rsp_cap;
    int32_t chunk_size;        // the most one read or write request moves
    zcomp_ctx codec;           // the session codec, named by the `pack` item
    char version[QVSD_VER_SIZE];
    uint8_t pio;               // version 1.6.4 or later: positioned reads and writes
    uint8_t chain;             // version 1.8.2 or later: chain requests
    uint8_t windows;           // platform "windows"
    ptr_vector *files;         // qvsd_cli_file handles opened through this connection
    ptr_vector *dirs;          // always empty
};

// A file opened on a connection.
struct qvsd_cli_file {
    uint32_t kind;        // QVSD_KIND_FILE
    qvsd_cli *cli;        // not owned
    char *path;
    int32_t mode;         // open flags as given
    uint64_t fd;          // the server's handle, sent as fd in every request
    int64_t pos;          // the client's position
    uint8_t first_read;   // a Windows server still needs its read time-out
    uint8_t first_write;  // the same for the write time-out
};

// The head of a frame carrying msg (its first 4 bytes are the root header
// word): "QV", proto, cmd, that word.
void qvsd_frame_head(uint8_t head[8], uint8_t proto, uint8_t cmd, const void *msg);
// Sends one request frame of msg, len bytes (the padded root length). A
// failed write is only logged and answers 0: the receive that follows then
// fails. -1, with nothing sent, only for a len no frame can carry.
int qvsd_send_request(qvsd_cli *cli, int cmd, const void *msg, int len);
// Receives one reply into the reply buffer; *len gets its padded root
// length. A qvsd_status.
int client_recv_response(qvsd_cli *cli, int *len);
int client_recv_response_imp(qvsd_cli *cli, int *len);
// Checks the reply in the reply buffer against a table: cli_blobmsg_parse
// over its children. 0 or -1.
int qvsd_cli_parse(qvsd_cli *cli, const qvsd_reply_table *tab, blobmsg_field **results);
// After a parse that answered 0: a non-zero errno is kept with its text
// (at most 4095 bytes of it) and answers QVSD_SRV_ERR; errno 0 is stored
// and answers QVSD_OK.
int qvsd_cli_reply_errno(qvsd_cli *cli, blobmsg_field **results);
// One whole exchange for the request built in cli->req: send it as cmd,
// receive, check against tab (results holds tab->count entries), read
// errno. A qvsd_status; the fields of tab are in results when it is 0.
// When a build step failed (cli->req.err) nothing is sent: the answer is
// qvsd_build_status.
int qvsd_cli_call(qvsd_cli *cli, int cmd, const qvsd_reply_table *tab, blobmsg_field **results);
// Frees both buffers (the connection itself is the caller's).
void qvsd_cli_buf_free(qvsd_cli *cli);

// ---- connect, login, server information (sd_client, sd_init, sd_init2, sd_info) ------------
// Once per process (later calls answer 0): the codec layer's start; 0.
int qvsd_cli_init(void);
// Undoes qvsd_cli_init and ends the networking layer.
void qvsd_cli_uninit(void);
// Connects a qvp:// or qvps:// URL, logs in, agrees on the session codec,
// reads the server information and measures the chunk size. The
// connection, or NULL with err filled (a NULL err is a broken invariant).
// err must outlive the connection: every later request records there.
// Query items: connect_timeout, read_timeout, write_timeout (seconds,
// 1..600), pack (the session codec, "lz4" by default).
qvsd_cli *qvsd_cli_connect(const char *url, net_abort_ops *abort, pl_err *err);
qvsd_cli *qvsd_cli_connect3_imp(const char *url, net_abort_ops *abort, pl_err *err);
// Closes every open file (telling the server when tell is set and the
// transport still has a socket), says goodbye, frees everything. Answers
// the goodbye's send status.
int qvsd_cli_exit(qvsd_cli *cli);
int qvsd_cli_exit_imp(qvsd_cli *cli, int tell);
// The text of the handle's connection's error parcel, or "invalid handle".
const char *qvsd_cli_get_error_str(const void *handle);
// The connection behind a connection or file handle; *fd gets a file's
// server handle (and stays as it was for a connection). NULL for NULL or
// a handle of another kind.
qvsd_cli *cli_get_ctx(const void *handle, uint64_t *fd);
// Records a qvsd_status in the connection's error parcel: 0 clears it.
void qvsd_cli_set_last_error(qvsd_cli *cli, int status);
// One exchange of the request built in cli->req (qvsd_cli_call), telling a
// parse failure apart for the callers' log lines; a transport failure
// leaves its status code in errno for qvsd_cli_set_last_error.
int qvsd_cli_request(qvsd_cli *cli, int cmd, const qvsd_reply_table *tab, blobmsg_field **r, bool *parse_failed);

// The login: a probe (command 1 with user ":" and no password); errno 0
// admits without credentials, errno 1 asks for them (the legacy or the
// challenge login by the protocol byte), any other errno refuses. A status.
int cli_login(qvsd_cli *cli, const char *user, const char *pwd);
int cli_init1(qvsd_cli *cli, const char *user, const char *pwd);
int cli_init2(qvsd_cli *cli, const char *user, const char *pwd);
// The legacy password form: empty for an empty password, else "{SHA}" and
// the Base64 of the password's SHA-1 (33 characters). 0, or -1 when out is
// too small (out is then empty).
int cli_passwd_sha(const char *pwd, char *out, size_t size);
// Command 4; the info text into out. A status.
int cli_info(qvsd_cli *cli, char *out, size_t size);
// The same, its status recorded: 0 or -1.
int qvsd_cli_get_info(qvsd_cli *cli, char *out, size_t size);
// Version, platform and the flags they set, from an info text of
// key=[value] lines; a text without "ver" leaves the version empty, which
// is older than every gate.
void qvsd_cli_set_server_info(qvsd_cli *cli, const char *info);
// True when the server's version is at least ver.
bool qvsd_cli_ver_at_least(const qvsd_cli *cli, const char *ver);
// The round-trip probe: file ioctl 10002 on the connection; an error whose
// text holds "unsupported" counts as success. 0 or -1.
int qvsd_cli_ping(qvsd_cli *cli);
typedef int (*qvsd_probe_proc)(qvsd_cli *cli);
// Chunk size from three timed probes (100 ms apart); -1 when a probe fails.
int net_measure_rtt_bs(qvsd_probe_proc probe, qvsd_cli *cli, double *mean_ms);
// The chunk size for a mean round trip: under 2 ms 2 MiB, over 100 ms
// 16 KiB, else 64 KiB.
int net_rtt_chunk_size(double mean_ms);

// ---- file requests (sd_open, sd_read, sd_seek, sd_ioctl) -----------------------------------
// Every call records its status on the file's connection and answers -1
// on failure.
// Open flags are those of the file object; these matter to the requests.
#define QVSD_OPEN_VSS ((int32_t)OS_FILE_VSS)          // shadow copy: needs server 1.6.7
#define QVSD_OPEN_TRACK ((int32_t)OS_FILE_TRACK)      // size tracking
#define QVSD_OPEN_XATTR ((int32_t)OS_FILE_XATTR)      // the path is a double-NUL list
#define QVSD_OPEN_VARIANT ((int32_t)OS_FILE_REMOTE2)  // needs server 1.8.2
#define QVSD_PATH_SIZE 4096

// Handle control codes of qvsd_cli_ioctl beside the file ioctls.
#define QVSD_CLI_GET_INFO 0  // os_file_info out, from the block information

qvsd_cli_file *qvsd_cli_open(qvsd_cli *cli, const char *path, int32_t flags);
// Frees the handle in any case; 0 or -1.
int qvsd_cli_close(qvsd_cli_file *f);
// The same, answering the close request's qvsd_status (0 when none was
// sent): a server's refusal (QVSD_SRV_ERR) tells apart from a broken link.
int qvsd_cli_close_status(qvsd_cli_file *f);
int qvsd_cli_close_imp(qvsd_cli_file *f, int remove, int tell);
// Bytes read (unpacked), in chunks of the chunk size; a short chunk ends
// the read. offset -1: the current position.
int64_t qvsd_cli_pread(qvsd_cli_file *f, void *buf, int64_t len, int64_t offset);
// One block still packed with the session codec: the file bytes it holds
// (at most len), its packed bytes in buf (room for 2 x len) and their
// count in *plen. The position does not move.
int64_t qvsd_cli_preadz(qvsd_cli_file *f, void *buf, int64_t len, int64_t *plen, int64_t offset);
int64_t qvsd_cli_pwrite(qvsd_cli_file *f, const void *buf, int64_t len, int64_t offset);
// One block the caller packed with the session codec: len file bytes in
// plen packed bytes. The position does not move.
int64_t qvsd_cli_pwritez(qvsd_cli_file *f, const void *buf, int64_t len, int64_t plen, int64_t offset);
// mode 0 from the start, 1 from the current position; the new position.
int64_t qvsd_cli_seek(qvsd_cli_file *f, int64_t offset, int mode);
int qvsd_cli_fsync(qvsd_cli_file *f);
// Sets the length, then reads the position back; 0 or -1.
int qvsd_cli_truncate(qvsd_cli_file *f, int64_t len);
int64_t qvsd_cli_get_size(qvsd_cli_file *f);
int64_t qvsd_cli_get_offset(qvsd_cli_file *f);
// Handle control: QVSD_CLI_GET_INFO fills an os_file_info; codes 1, 2, 6
// and 7 are reserved (-1); any other code is a file ioctl with that cmd
// (len -1: the text's length + 1). On a connection the fd sent is 0.
int qvsd_cli_ioctl(void *handle, int code, const void *data, int32_t len);
// The session codec's id (0 none, 1 lz4).
int qvsd_cli_get_pack_type(const qvsd_cli_file *f);
int qvsd_cli_set_fd_read_timeout(qvsd_cli_file *f, int32_t ms);
int qvsd_cli_set_fd_write_timeout(qvsd_cli_file *f, int32_t ms);
// Before a file's first write (data or fill) on a Windows server: its
// write time-out, once; a failure is only logged.
void qvsd_cli_first_write(qvsd_cli_file *f);

// The requests behind the calls above; each answers a qvsd_status.
int cli_open(qvsd_cli *cli, const char *path, int32_t flags, uint64_t *fd);
int cli_close(qvsd_cli *cli, uint64_t fd);
int cli_read_imp(qvsd_cli *cli, uint64_t fd, void *buf, int64_t len, int64_t *count, int64_t *plen, bool packed,
                 int64_t offset);
int cli_write_imp(qvsd_cli *cli, uint64_t fd, const void *data, int64_t len, int64_t *count, int64_t plen,
                  bool packed, int64_t offset);
int cli_flush(qvsd_cli *cli, uint64_t fd);
int cli_seek(qvsd_cli *cli, uint64_t fd, int64_t offset, int mode, int64_t *out);
int cli_set_len(qvsd_cli *cli, uint64_t fd, int64_t len);
int cli_block_info(qvsd_cli *cli, uint64_t fd, os_file_info *info);
int cli_file_ioctl(qvsd_cli *cli, uint64_t fd, int32_t cmd, const void *data, int32_t len);

// ---- server-side offload (sd_client, sd_ioctl) ------------------------------------------
// Hashing, byte counting, fill writes and chained transfers run on the
// server through the general ioctl2 request (command 8) and the older
// fill write (command 50). The texts they carry are the hashing
// framework's, formed and read here unchanged.
enum qvsd_ioctl2 : int32_t {
    QVSD_IOCTL2_HASH_INIT = 10103,     // "%llx\t%u\t%u\t%u\t%s": fd, modes, bs, parallel, saved text
    QVSD_IOCTL2_HASH_CAL = 10104,      // "%lld\t%u": offset, length; out: the running text
    QVSD_IOCTL2_HASH_GET = 10105,      // "%u": one mode bit; out: its digest
    QVSD_IOCTL2_BCOUNT_INIT = 10106,   // "%llx\t%d\t%u\t%d\t%s": fd, mode, bs, parallel, saved counts
    QVSD_IOCTL2_BCOUNT_CAL = 10107,    // "%lld\t%u"; out: the counts text
    QVSD_IOCTL2_PWRITEX = 10108,       // "%lld\t%u"; out: the bytes written as text
    QVSD_IOCTL2_PWRITEX_INIT = 10109,  // "%llx\t%u\t%u": fd, fill mode, bs
    QVSD_IOCTL2_HASH_ALGO = 10110,     // out: the modes offered, hexadecimal text
    QVSD_IOCTL2_HASH_GET2 = 10113,     // out: the per-block digest text
    QVSD_IOCTL2_CHAIN_PREAD = 10114,   // chain-read request; out: its reply
    QVSD_IOCTL2_CHAIN_PWRITE = 10115,  // chain-write request; out: its reply
};

// Rooms of the request texts. A set-up text holds the engine's whole
// running text (8192 bytes) and its head; one that does not fit is never
// sent.
#define QVSD_SETUP_TEXT_SIZE (8192 + 128)
#define QVSD_FILL_TEXT_SIZE 1024
#define QVSD_RANGE_TEXT_SIZE 256
#define QVSD_FILL_OUT_SIZE 512
#define QVSD_ALGO_OUT_SIZE 256
// The modes of a server before 1.6.3: all but xxh3 and pxxh3.
#define QVSD_HASH_ALGO_OLD 1023
#define QVSD_UPGRADE_CODE (-12)
#define QVSD_UPGRADE_MSG "not supported, please upgrade qvsd to the latest version"

// The ioctl2 exchange: fd, cmd, data (len bytes of in), olen (the room).
// The reply's data is cut to the room and copied to out (when given);
// *out_len gets its length (when asked). A qvsd_status.
int cli_ioctl2(qvsd_cli *cli, uint64_t fd, int32_t code, const void *in, int32_t len, void *out, int32_t room,
               int32_t *out_len);
// Command 50: fd, mode, len, offset; *count gets the reply's len.
int cli_pwritex(qvsd_cli *cli, uint64_t fd, int32_t mode, int32_t len, int64_t offset, int32_t *count);

// On a connection or a file handle, its status recorded: 0 or -1. An
// input length of -1 sends the text with its NUL. An invalid handle
// answers -1 with nothing recorded.
int qvsd_cli_ioctl2(void *handle, int32_t code, const void *in, int32_t len, void *out, int32_t room,
                    int32_t *out_len);
// 1 when the server takes chain requests (1.8.2 or later), else 0.
int qvsd_cli_chain_supported(const void *handle);
// The reply bytes received, or -1.
int64_t qvsd_cli_chain_pread(qvsd_cli_file *f, const void *req, int64_t req_len, void *reply, int64_t room);
int64_t qvsd_cli_chain_pwrite(qvsd_cli_file *f, const void *req, int64_t req_len, void *reply, int64_t room);
// Text outputs arrive with their NUL; one that fills the room without it
// is an error. 0 or -1 each.
int qvsd_cli_hash_init(qvsd_cli_file *f, uint32_t modes, int64_t bs, uint8_t parallel, const char *saved);
int qvsd_cli_hash_cal(qvsd_cli_file *f, int64_t offset, int64_t len, char *text, int64_t size);
// The digest of one mode bit: exactly that mode's length, or an error.
int qvsd_cli_hash_get(qvsd_cli_file *f, uint32_t mode, void *buf, int64_t size);
// The per-block digest text; a NULL buffer answers 0 without a request.
int qvsd_cli_hash_get2(qvsd_cli_file *f, char *buf, int64_t size);
int qvsd_cli_get_hash_algo(qvsd_cli_file *f, uint64_t *algo);
int qvsd_cli_bcount_init(qvsd_cli_file *f, uint32_t mode, int64_t bs, uint8_t parallel, const char *saved);
int qvsd_cli_bcount_cal(qvsd_cli_file *f, int64_t offset, int64_t len, char *text, int64_t size);
int qvsd_cli_pwritex_init(qvsd_cli_file *f, int32_t fill, int64_t bs);
// Bytes written, or -1.
int64_t qvsd_cli_pwritex(qvsd_cli_file *f, int32_t fill, int64_t len, int64_t offset);
