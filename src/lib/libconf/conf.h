// The configuration store: named values addressed by section and key, read
// from configuration files or texts through a small table of drivers. The
// one driver is the ini driver (type id 0), which takes file names matching
// CONF_INI_PATTERNS; ".dat" files need a decoder that is not installed, so
// they do not load. Names keep their case and are compared exactly.
//
// No locks: loads happen on one thread at a time, and a loaded handle is
// read by its owner only.
#pragma once

#include <cstdint>

struct str_vector;

#define CONF_TYPE_INI 0
#define CONF_DRV_MAX 4
#define CONF_INI_PATTERNS "*.ini|*.qvi|*.inf|*.cfg|*.dat"
// The default conf_get_int asks with to tell an absent key from a present one.
#define CONF_NOT_EXIST_VAL "NOT_EXIST_VAL_!!!"

// Driver table. Handles are the driver's own. Texts a driver answers from
// get stay valid until the handle is closed or the key is set or removed.
struct conf_ops {
    int32_t type;
    // 0 when the driver takes the name, else non-zero.
    int (*probe)(const char *name);
    // create 1: a missing file is created empty. NULL on failure.
    void *(*open)(const char *name, int create);
    void *(*open_str)(const char *text, int32_t type);
    int (*close)(void *h);
    // The value, or def when the key (or section) is absent.
    const char *(*get)(void *h, const char *section, const char *key, const char *def);
    // Adds the section when it is new. 0 or negative.
    int (*set)(void *h, const char *section, const char *key, const char *value);
    // New vectors of copies, without empty names or duplicates, in file
    // order; the caller frees them with str_vector_free. NULL when out of
    // memory.
    str_vector *(*sections)(void *h);
    str_vector *(*keys)(void *h, const char *section);
    // 0, or -2 when there was no such section.
    int (*del_section)(void *h, const char *section);
    // 0, or -1 when there was no such key.
    int (*del_key)(void *h, const char *section, const char *key);
    // 0; -1 when new_name exists; -2 when there was no such section.
    int (*rename_section)(void *h, const char *old_name, const char *new_name);
    // 0; -1 when old_key is absent or new_key exists.
    int (*rename_key)(void *h, const char *section, const char *old_key, const char *new_key);
    // Writes the configuration to standard output. 0 or -1.
    int (*dump)(void *h);
    // Writes the configuration back to the file it came from. 0 or -1
    // (always for a handle made from a text).
    int (*save)(void *h);
};

// Owned by the caller of conf_load or conf_load_str; freed by conf_free.
struct conf_handle {
    void *h;
    const conf_ops *ops;
};

// ---- drivers ---------------------------------------------------------------------
// Puts ops into the first free of CONF_DRV_MAX slots. 0, or -1 when all are
// full (nothing registered). The ini driver registers itself on the first
// load.
int conf_drv_register(const conf_ops *ops);
// The ini driver's table.
void ini_conf_get_ops(conf_ops *ops);

// ---- loading ---------------------------------------------------------------------------
// conf_load_imp(name, 0).
conf_handle *conf_load(const char *name);
// Opens name with the first registered driver whose probe takes it. NULL
// when none takes it or its open fails.
conf_handle *conf_load_imp(const char *name, int create);
// Opens a configuration text with the first driver of that type id.
conf_handle *conf_load_str(const char *text, int type);
// Closes the driver handle and frees h; NULL is allowed. Answers 0.
int conf_free(conf_handle *h);

// ---- reading ----------------------------------------------------------------------------
// The value (valid until conf_free or a change of that key), or def.
const char *conf_get_str(conf_handle *h, const char *section, const char *key, const char *def);
// str_atoi / str_atoll of the value when the key exists, else def.
int conf_get_int(conf_handle *h, const char *section, const char *key, int def);
int64_t conf_get_int64(conf_handle *h, const char *section, const char *key, int64_t def);
// 1 when the section exists (exact name), else 0.
int conf_has_section(conf_handle *h, const char *section);
str_vector *conf_sections(conf_handle *h);
str_vector *conf_keys(conf_handle *h, const char *section);

// ---- editing ------------------------------------------------------------------------------
int conf_set_str(conf_handle *h, const char *section, const char *key, const char *value);
int conf_del_section(conf_handle *h, const char *section);
int conf_del_key(conf_handle *h, const char *section, const char *key);
int conf_rename_section(conf_handle *h, const char *old_name, const char *new_name);
int conf_rename_key(conf_handle *h, const char *section, const char *old_key, const char *new_key);
int conf_dump(conf_handle *h);
int conf_save(conf_handle *h);
