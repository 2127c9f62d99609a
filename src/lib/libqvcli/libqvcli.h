// The client configuration file "qv_client.ini": the default network
// time-outs, the image cache's directory and named sessions, short names
// for remote storage servers that device texts refer to as "///name/path".
//
// The file is looked for once, at block-layer start (conf_client_init), in
// the directory named by QV_ENV_CONF_DIR, the working directory and the
// executable's directory; the first that holds it wins. Its folder's
// "qv_proxy.ini" is exported as QV_PROXY_FILE (whether or not it exists)
// and its cache_dir as QV_CACHE, unless QV_CACHE is already set. Every
// later lookup loads the file afresh, so edits between opens are seen.
//
// The block layer reaches this module through its hooks, set at start-up:
//   g_bd_hooks.client_init = conf_client_init;
//   g_bd_hooks.resolve_url = conf_client_resolve_url;
//   g_bd_hooks.set_url_timeouts = conf_client_set_url_timeouts;
//
// Sessions carry a password: it travels only inside the URL built for the
// open, and no message or log line of this module shows it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "pal.h"

#define CONF_CLIENT_FILE_NAME "qv_client.ini"
#define CONF_CLIENT_PROXY_FILE_NAME "qv_proxy.ini"
#define CONF_CLIENT_ENV_DIR "QV_ENV_CONF_DIR"

// Defaults of section "conf", in seconds.
#define CONF_CLIENT_CONNECT_TIMEOUT_DEF 6
#define CONF_CLIENT_READ_TIMEOUT_DEF 15
#define CONF_CLIENT_WRITE_TIMEOUT_DEF 8

// The port texts that stand for the protocol's default port.
#define CONF_CLIENT_QVP_DEF_PORT "QVP_DEF_PORT"
#define CONF_CLIENT_QVPS_DEF_PORT "QVPS_DEF_PORT"

enum conf_client_kind : uint32_t {
    CONF_CLIENT_LOC = 2,  // a local path
    CONF_CLIENT_NET = 3,  // no driver serves it: refused when resolved
    CONF_CLIENT_QVP = 4,  // remote storage server, qvp:// or qvps://
};

// One session as read from section "session/<name>".
struct conf_client_info {
    uint32_t kind;
    char name[256];
    uint8_t use_ssl;  // any non-zero value of the file stays non-zero
    char ip[256];     // as written, '_' standing for ':'
    char port[32];
    char user[256];
    char pwd[256];
    char bs[8];       // bs, fmod and dmod are kept, not used
    char fmod[4];
    char dmod[4];
    char proxy[256];  // a section of the proxy file
};

// 0 when a client configuration file was found (now or earlier), -1 when
// none (every lookup then runs on the defaults).
int conf_client_init(void);
// 0 when dir holds the file, which is then taken (and the variables
// exported), else -1.
int conf_client_try_dir(const char *dir);
// One value of section "conf" (a set QV_CACHE stands for cache_dir),
// path-normalised; the empty text when absent or too long. Answers 0.
int conf_client_get_conf(const char *key, char *out, size_t out_size);
// Adds connect_timeout, read_timeout and write_timeout (from the file, else
// the defaults) to a URL of URL_MAX_LEN bytes that lacks them. Answers 0.
int conf_client_set_url_timeouts(char *url);
// Reads one session; 0, or -1 with err filled.
int conf_client_get_info(const char *name, conf_client_info *out, pl_err *err);
// The URL of a session, as the file gives it: "loc://", "net://<name>", or
// qvp:// or qvps:// with user, password, host, port and the proxy item.
// Other kinds leave out as it is.
void conf_client_info_to_url(const conf_client_info *s, char *out, size_t out_size);
// A session's URL (out of URL_MAX_LEN bytes); an empty name gives "".
// 0, or -1 with err filled: the session cannot be read, is a net session,
// or has a user or password that its URL cannot carry.
int conf_client_session_url(const char *name, char *out, pl_err *err);
// A device text made into the URL the block layer opens: "///name/rest"
// expands the session (a loc session leaves the plain path rest), any
// other text is only cleaned. out holds URL_MAX_LEN bytes. 0, or -1 with
// err filled.
int conf_client_resolve_url(const char *text, char *out, pl_err *err);
