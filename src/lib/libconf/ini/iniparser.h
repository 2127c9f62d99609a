// Ini text to dictionary and back. Files and texts are read line by line
// through the platform's virtual streams; comments and blank lines are kept
// with the entry that follows them so that a written file reads like the
// one that was loaded.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ini/dictionary.h"

struct VFILE;

// A line, continued parts included, must fit into this buffer with its
// newline; a longer one fails the whole load.
#define INI_LINE_SIZE 1024

// Receives the "cannot open" messages; the default writes to stderr.
typedef int (*iniparser_error_fn)(const char *fmt, ...);
// NULL restores the default.
void iniparser_set_error_callback(iniparser_error_fn fn);

// Decoder for encoded ".dat" files: decodes len bytes in place and answers
// the decoded length (at most len), or a negative value. The system
// installs none, so ".dat" files do not load.
typedef int64_t (*iniparser_decode_fn)(char *buf, int64_t len);
extern iniparser_decode_fn iniparser_decode_hook;

// NULL when the file cannot be opened (reported through the error
// printer), for a ".dat" file without a decoder, for a line too long or a
// read error (logged), or when out of memory.
ini_dict *iniparser_load(const char *path);
// The same over a NUL-terminated text.
ini_dict *iniparser_load_str(const char *text);
// The line parser over an open stream; the caller closes it.
ini_dict *iniparser_load_all(VFILE *in);
void iniparser_freedict(ini_dict *d);

// Writes d as ini text: sections with their keys, each preceded by its
// comment; without any section, every entry as "key = value".
void iniparser_dump_ini(const ini_dict *d, FILE *out);
