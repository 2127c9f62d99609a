// The outputs of a logger instance that leave the process: the log file,
// the syslog client and the telemetry UDP sink. Each record lives inside
// its log2_inst; the file and syslog calls run under the instance's mutex.
// None of them reports through the logger (their messages would be dropped
// by its re-entry guard); they use log2_debug.
#pragma once

#include <cstddef>
#include <cstdint>

struct log2_inst;
struct os_mutex;
struct os_thread;
struct VFILE;
struct bsvf_pcap;

#define LOG_FILE_PATH_SIZE 4096
#define LOG_FILE_KEY_SIZE 128
#define LOG_FILE_SIZE_DEFAULT 2097152
#define LOG_FILE_SIZE_MIN 1024
#define LOG_FILE_KIND_PCAP 1
#define LOG_FILE_KIND_TEXT 2
#define LOG_NET_URL_SIZE 8192
#define LOG_NET_UDP 2
#define LOG_NET_TCP 4
#define LOG_NET_MSG_SIZE 1536
#define LOG_NET_CONNECT_MS 2000   // longest wait for a connect
#define LOG_NET_RETRY_MS 10000    // no attempt this soon after a failed one
#define LOG_BSV_PORT_DEFAULT 514
#define LOG_BSV_PACKET_SIZE 8192

struct log_file_sink {
    char cur_name[LOG_FILE_PATH_SIZE];  // absolute path of the open file, "" when none
    char prune_pat[LOG_FILE_PATH_SIZE]; // configured name, variable references as "?*"
    char dir[LOG_FILE_PATH_SIZE];       // directory for relative names
    char key[LOG_FILE_KEY_SIZE];
    char mode[2];                       // "w" or "a"
    int32_t size_cap;
    int32_t kind;
    bsvf_pcap *pcap;
    VFILE *fp;
};

struct log_net_sink {
    char url[LOG_NET_URL_SIZE];
    char host[LOG_NET_URL_SIZE];
    int32_t port;        // 0: the service name
    int32_t transport;   // LOG_NET_UDP, LOG_NET_TCP
    int32_t sock;        // descriptor + 1, 0 when none
    int32_t state;       // 0 not configured, 1 configured, 2 connection tried
    log2_inst *owner;
    int64_t retry_at_ms; // monotonic time of the next attempt after a failed one, 0 none
};

struct log_bsv_udp_sink {
    char url[LOG_NET_URL_SIZE];
    char host[LOG_NET_URL_SIZE];
    int32_t port;
    uint64_t sock;       // UDP handle: descriptor + 1, 0 when none
    int32_t pending_len;
    os_thread *conn;
    int32_t conn_running;  // 1 until the connector has stored its socket
    char pending[LOG_BSV_PACKET_SIZE];
    os_mutex *lock;
};

// ---- log file ---------------------------------------------------------------
void log_file_init(log_file_sink *s);
int log_file_open(log_file_sink *s, const char *name);
int log_file_set_dir(log_file_sink *s, const char *dir);
int log_file_set_mode(log_file_sink *s, const char *mode);
// Cap := n, at least LOG_FILE_SIZE_MIN.
int log_file_set_size(log_file_sink *s, int n);
int log_file_set_key(log_file_sink *s, const char *key);
// Deletes the files of the directory matching the name's pattern except
// the n whose names sort last; only for n of 2 or more and a directory.
int log_file_prune(log_file_sink *s, int n);
// The current file as a new text stream in mode (the key applied); NULL
// when it cannot be opened.
VFILE *log_file_reopen(log_file_sink *s, const char *mode);
// The record layer's pcap hook: one record into the pcap log, trimmed to
// the cap and flushed.
int log_file_pcap_write(uint32_t level, const void *rec, size_t len, void *sink);
// One plain message line; the sink adds its own prefix.
int log_file_write(log_file_sink *s, int level, const char *tag, const char *text, size_t len);
void log_file_close(log_file_sink *s);
void log_file_exit(log_file_sink *s);

// Observer of every text handed to log_file_write, before the sink looks at
// it; for tests that check what the file side receives. NULL normally.
typedef void (*log_file_tap_fn)(int level, const char *tag, const char *text, size_t len);
extern log_file_tap_fn log_file_tap;

// ---- syslog -----------------------------------------------------------------
// Configures the sink (no connection yet): the URL parser's result, or -1.
int log_net_open(log_net_sink *s, const char *url);
// Connects (not sooner than log_net_retry_ms after a failed attempt); the
// descriptor or -1.
int log_net_connect(log_net_sink *s);
// One console line as one message: what was sent, -1, or 0 unconfigured.
int log_net_write(log_net_sink *s, int level, const char *tag, const char *line, size_t len);
void log_net_close(log_net_sink *s);

struct syslog_code {
    const char *name;
    int value;
};
// Resolves and connects (port NULL: the service "syslog" over UDP,
// "syslog-conn" over TCP, else 514 and 601); a descriptor or -1, the
// failure printed on standard error.
int syslog_open(const char *host, const char *port, int transport);
// Builds and sends one message with its terminating zero byte; the send's
// answer.
int syslog_write(log2_inst *owner, int fd, const char *pri_text, const char *tag, const char *line);
const char *syslog_pri_name(int level);
int syslog_decode(const char *text, const syslog_code *table);
int syslog_priority(const char *text);
// The connect wait and the pause after a failed attempt, in ms; tests
// shorten them.
extern int log_net_connect_ms;
extern int log_net_retry_ms;

// ---- telemetry UDP ------------------------------------------------------------
void log_bsv_udp_init(log_bsv_udp_sink *s);
// Configures the sink, installs the record layer's UDP hook and starts the
// connector "bsvnet"; 0, or -1 (bad URL, a "udps" URL without its key).
int log_bsv_udp_open(log_bsv_udp_sink *s, const char *url);
int log_bsv_udp_send(uint32_t level, const void *pkt, size_t len, void *sink);
void *log_bsv_udp_thread(void *sink);
void log_bsv_udp_write(const void *pkt, size_t len, log_bsv_udp_sink *s);
// Waits for the connector, removes the hook and closes the socket.
void log_bsv_udp_close(log_bsv_udp_sink *s);
// Called by the connector before it resolves and connects; tests hold it
// there. NULL normally.
extern void (*log_bsv_udp_conn_hook)(log_bsv_udp_sink *s);
