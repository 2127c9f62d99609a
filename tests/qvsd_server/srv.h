// The test storage server: speaks the storage protocol on 127.0.0.1 with
// the client's own frame codec, one thread per connection, files beneath
// one root folder. Its version, platform, login mode, codec answers and
// faults are set on its command line, so tests of the client can play
// every kind of server. Test code: never installed, never linked into qvdd.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "libqvsd.h"
#include "zcomp.h"

enum srv_login_mode { SRV_LOGIN_OPEN, SRV_LOGIN_LEGACY, SRV_LOGIN_CHALLENGE };
enum srv_ping_mode { SRV_PING_OK, SRV_PING_UNSUPPORTED, SRV_PING_FAIL };

enum srv_fault_action {
    SRV_FAULT_CLOSE,          // close instead of answering (the request is not carried out)
    SRV_FAULT_CLOSE_MID,      // send arg bytes of the reply, then close
    SRV_FAULT_STALL,          // wait arg ms, then close without answering
    SRV_FAULT_DELAY,          // wait arg ms, then answer
    SRV_FAULT_BAD_MAGIC,      // reply head "QX"
    SRV_FAULT_SHORT_HEAD,     // 5 bytes of the head, then close
    SRV_FAULT_ROOT_LEN,       // the head's root length is arg
    SRV_FAULT_DROP_FIELD,     // leave the field name out
    SRV_FAULT_BAD_STRING,     // the string field name without its NUL
    SRV_FAULT_DUP_ERRNO,      // a second errno after the reply's fields
    SRV_FAULT_ERRNO,          // answer errno arg (and text) without carrying it out
    SRV_FAULT_OVERSIZE_PACK,  // a read's data field of 2 x len + 1 bytes
    SRV_FAULT_CUT_DATA,       // an ioctl2 output cut to arg bytes
    SRV_FAULT_POS,            // a block information's offset is arg
};

// --fault cmd=C[,code=N],nth=K[,times=T],action=A: the K-th to
// (K+T-1)-th request of command C (with code: of the ioctl2 or file ioctl
// code N) the server receives, on any connection.
struct srv_fault {
    int cmd = -1;
    int32_t code = 0;  // 0: any
    int64_t nth = 1;
    int64_t times = 1;
    srv_fault_action action = SRV_FAULT_CLOSE;
    int64_t arg = 0;
    std::string name;  // field of drop-field and bad-string, text of errno
    int64_t seen = 0;  // requests of cmd so far (under the config's lock)
};

// --read-error OFF:LEN:ERRNO[:TIMES]: reads touching the range answer errno.
struct srv_read_error {
    int64_t off = 0;
    int64_t len = 0;
    int32_t eno = 0;
    int64_t times = -1;  // -1: every time
};

struct srv_config {
    std::string root;
    int root_fd = -1;
    int port = 0;
    std::string log_path;
    std::string ver = "1.8.2";
    bool no_ver = false;
    std::string plat = "linux";
    srv_login_mode login = SRV_LOGIN_OPEN;
    std::string user;
    std::string pwd;
    std::string cert = "qvsd-test-server-cert";
    std::string key_prefix = QV_LOGIN_KEY_PREFIX_DEFAULT;
    int proto = -1;  // -1: what the login mode needs
    int32_t sector = 512;
    srv_ping_mode ping = SRV_PING_OK;
    int ping_delay_ms = 0;
    bool lexical = false;  // --resolve lexical: never openat2
    int refuse_first = 0;
    int refuse_after_k = 0;  // --refuse-after K:N
    int refuse_after_n = 0;
    std::string dump_dir;
    int64_t dumped = 0;  // write requests dumped so far (under the lock)
    std::vector<srv_fault> faults;
    std::vector<srv_read_error> read_errors;
    uint64_t hash_algo = 0xfff;  // --hash-algo: the modes 10110 offers

    std::mutex lock;  // faults' and read errors' counts, the request log
    FILE *log = nullptr;
};

extern srv_config g_srv;

struct srv_work;

struct srv_file {
    int fd = -1;  // -1: a free slot
    int64_t pos = 0;
    bool append = false;
    srv_work *work = nullptr;  // the offload state of the file's set-ups, or NULL
};

// One connection, served by its own thread. Its buffers grow to the
// largest request and reply and are kept: no allocation per request.
struct srv_conn {
    int sock = -1;
    int id = 0;
    bool admitted = false;
    bool challenged = false;  // a challenge step 1 named the configured user
    uint8_t cmd = 0;
    uint8_t *req = nullptr;  // the request's root header word, then its children
    int64_t req_cap = 0;
    blobmsg_buf rsp{};
    uint8_t *scratch = nullptr;  // file data before packing, after unpacking
    int64_t scratch_cap = 0;
    zcomp_ctx codec{};
    std::vector<srv_file> files;
    const srv_fault *fault = nullptr;  // the fault this request draws, if any
    bool close_after = false;          // end the connection after this request
};

// ---- srv_conn.cpp: frames, replies, the request loop ----
void srv_serve(srv_conn *c);
// The reply under construction: errno, errno_str, then the handler's
// fields. Each add honours the request's drop-field and bad-string fault.
void srv_reply_begin(srv_conn *c, int32_t eno, const char *text = nullptr);
// An error reply: errno and its text (the status table's by default).
void srv_reply_error(srv_conn *c, int32_t eno, const char *text = nullptr);
// Offsets into the reply buffer (it moves as it grows); -1 when the field
// was dropped or did not fit.
int64_t srv_reply_u32(srv_conn *c, const char *name, uint32_t v);
int64_t srv_reply_u64(srv_conn *c, const char *name, uint64_t v);
int64_t srv_reply_string(srv_conn *c, const char *name, const char *text);
// A binary field of len bytes to fill at *data; the field's offset or -1.
int64_t srv_reply_reserve(srv_conn *c, const char *name, int len, void **data);
blobmsg_field *srv_reply_field(srv_conn *c, int64_t off);
void srv_reply_set_u32(srv_conn *c, int64_t off, uint32_t v);
// Room for n bytes in the connection's scratch buffer; NULL when out of memory.
uint8_t *srv_scratch(srv_conn *c, int64_t n);

// ---- srv_cmd.cpp: the commands ----
// Carries out the request in c->req (command c->cmd) and builds its reply.
void srv_handle(srv_conn *c, const blobmsg_field *children, int len);

// ---- srv_offload.cpp: hashing, counting, fills and chains (commands 8, 50) ----
// Made by the hashing framework itself, so its texts are the ones the
// client would compute for the same bytes.
void cmd_ioctl2(srv_conn *c, const blobmsg_field *children, int len);
void cmd_fill_write(srv_conn *c, const blobmsg_field *children, int len);
// Frees a file's offload state (at its close and the connection's end).
void srv_work_free(srv_file *h);
// The ioctl2 or file ioctl code of a request (its "cmd" field), or 0.
int32_t srv_request_code(const uint8_t *children, int len);

// ---- srv_fs.cpp: files beneath the root ----
// A descriptor for path beneath the root, or a negative status code.
// oflags are open(2) flags; with O_CREAT missing folders are made too.
int srv_open_beneath(const char *path, int oflags);
// The status code of an errno from a file call.
int srv_errno_code(int eno);
