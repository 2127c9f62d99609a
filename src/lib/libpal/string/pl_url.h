// URL texts: the parsed record, writing a record back, query items read and
// edited inside a URL text, percent escaping of item values, the display
// form that keeps secrets out of logs, and Base64 (standard and URL-safe).
//
// URL texts travel in caller buffers of URL_MAX_LEN bytes; nothing here
// keeps state, every call is reentrant.
#pragma once

#include <cstddef>
#include <cstdint>

#include "comm/pl_comm.h"

// Size of every URL text buffer and of a record's buffer.
#define URL_MAX_LEN 8192

// Scheme kinds answered by url_get_type (scheme compared ignoring case).
enum url_type : int {
    URL_TYPE_OTHER = 0,
    URL_TYPE_FILE = 1,   // "file", every plain path
    URL_TYPE_HTTP = 3,   // "http", "https"
    URL_TYPE_QVP = 4,    // "qvp", "qvps": remote storage
    URL_TYPE_FTP = 5,    // "ftp", "ftps"
    URL_TYPE_DEV = 8,    // "dev"
    URL_TYPE_NET = 9,    // "net"
    URL_TYPE_NAME = 16,  // "///session/...": a client-configuration session
};

// How url_set_query treats items whose text begins with key=.
enum url_set_mode : int {
    URL_SET_ALWAYS = 1,     // replace them, or append key=value
    URL_SET_NOT_EXIST = 2,  // keep them, or append key=value
    URL_SET_EXIST = 3,      // replace them, else nothing
    URL_DEL_EXIST = 4,      // remove them
};

// Parsed URL. Every text lies in buf (scheme, user, passwd, host, path,
// query, fragment, one after another, each NUL-terminated); the record is
// valid as long as buf is, and there is nothing to free.
struct str_url {
    char *scheme;    // "file" for a plain path, "name" for "///session..."
    char *user;
    char *passwd;
    char *host;      // without the brackets of "[v6]"
    uint16_t port;   // 0 when absent
    char *path;      // "/" when a URL has none
    char *query;     // without '?'
    char *fragment;  // without '#'
    char *buf;
    uint64_t buf_size;
};

// ---- parsing and writing --------------------------------------------------
// 0, or -1 when buf is missing, the text is URL_MAX_LEN characters or
// longer, the fields do not fit buf, or a port lies outside 1..65535.
// On -1 every field is the empty text (when buf is usable).
int url_parser(str_url *u, char *buf, uint64_t buf_size, const char *text);
int url_parser_imp(str_url *u, const char *text);
// out holds URL_MAX_LEN bytes; answers out (empty when the text would not fit).
char *url_build(const str_url *u, char *out);
// Display form for logs and messages: user, password, host, port and the
// fragment become placeholders, and the values of secret query items
// (password, key, cookie, proxy_url, username) are left out. out holds URL_MAX_LEN bytes.
char *url_safe_hide_fmt(const char *text, char *out);
// True for the query keys whose values the display form and the logs leave out.
bool url_query_key_is_secret(const char *key, size_t len);

int url_get_scheme(const char *text, char *out);  // out: 4096 bytes
int url_get_type(const char *text);
int url_get_host(const char *text, char *out);    // out: 4096 bytes; -1 when empty
int url_get_path(const char *text, char *out, size_t out_size);
int url_get_port(const str_url *u);
bool url_is_net(const str_url *u);
bool url_is_ssl(const str_url *u);
bool url_is_plain_path(const char *text);
// "///name/rest": name and rest hold URL_MAX_LEN bytes each.
int url_split_name(const char *text, char *name, char *rest, int keep_slash);
bool str_is_digit_colon(const char *text);
char *url_clean(char *text);
char *url_clean2(char *text);
char *str_trim_quotes(char *text);

// ---- query items ------------------------------------------------------------
char *url_get_query(const char *url, const char *key, const char *def, char *out, size_t out_size);
int url_get_query_imp(const char *url, const char *key, const char *def, char *out, size_t out_size);
int url_get_query_int(const char *url, const char *key, int def);
int64_t url_get_query_int64(const char *url, const char *key, int64_t def);
uint64_t url_get_query_size(const char *url, const char *key, uint64_t def);
bool url_has_query(const char *url, const char *key);
int url_query_get(const char *query, const char *key, char *out, size_t out_size);
int str_kv_get(const char *list, const char *delims, const char *key, char *out, size_t out_size);
int str_kv_get_chr(const char *list, const char *delims, const char *key, char *out, size_t out_size, char sep);
int str_kv_get_bracket(const char *text, const char *key, char *out, size_t out_size);

// url holds URL_MAX_LEN bytes; 0, or -1 (logged) leaving url unchanged.
int url_set_query(char *url, const char *key, const char *val, int escape, int mode);
int url_set_query_str(char *url, const char *key, const char *val);
int url_set_query_str2(char *url, const char *key, const char *val);
int url_set_query_str_mode(char *url, const char *key, const char *val, int mode);
int url_set_query_int_mode(char *url, const char *key, int val, int mode);
int url_set_query_int(char *url, const char *key, int val);
int url_set_query_int64_mode(char *url, const char *key, int64_t val, int mode);
int url_set_query_int64(char *url, const char *key, int64_t val);
int url_set_query_base64(char *url, const char *key, const char *text);
int url_del_query(char *url, const char *key);
int url_add_query(char *url, const char *item);
int url_add_path(char *url, const char *sub);
const char *url_set_query_mode_name(int mode);

int str_escape_url_args(const char *val, char *out, size_t out_size);
int str_unescape_url_args(const char *text, char *out, size_t out_size);

// ---- Base64 -------------------------------------------------------------------
// Text size (NUL included) of the encoding of n bytes.
#define PL_BASE64_ENCODE_LEN(n) ((((size_t)(n) + 2) / 3) * 4 + 1)

int str_base64_encode(const void *ib, size_t in, char *ob, size_t on);
int str_base64url_encode(const void *ib, size_t in, char *ob, size_t on);
int str_base64_encode_imp(const void *ib, size_t in, char *ob, size_t on, int url_safe);
// Byte count, or -1; both alphabets (and a mix) are read; no NUL is written.
int str_base64_decode(const char *ib, void *ob, size_t on);
// Standard Base64 of a NUL-ended text into out; its length, or -1 on overflow.
int str_base64_encode2(const char *text, char *out, size_t out_size);
