// The ini driver of the configuration store (type id 0): ini files by name
// (CONF_INI_PATTERNS, case ignored) and ini texts, held as a dictionary
// that keeps the file's comments, editable and written back with a UTF-8
// byte-order mark. Section and key names are cut to INI_NAME_MAX
// characters before every lookup.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "conf.h"
#include "conf_int.h"
#include "ini/iniparser.h"
#include "pal.h"

// Carries out the driver operations on an ini_dict kept together with the path it was loaded from.
// Opening parses a file or text into the dictionary; after that, section and key names from the
// caller pass through ini_conf_sec or ini_conf_key, so that reads, edits and listings build the
// same dictionary keys. Edits change memory only, until ini_conf_save rewrites the file. The store
// reaches all this through the table at the end, copied out by ini_conf_get_ops.
#define INI_NAME_MAX 1024
// A composed key needs at most 1024 + 1 + 1024 + 1 = 2050 bytes, so it fits whole.
#define INI_KEY_BUF 8192

struct ini_conf {
    char *path;  // NULL for a handle made from a text
    ini_dict *dict;
};

// "<section>\t<key>" into buf; each name cut to INI_NAME_MAX characters.
static const char *ini_conf_key(char *buf, size_t size, const char *section, const char *key)
{
    // Section "net" and key "port" give "net\tport". A NULL or empty section gives "\tport", the
    // form the parser stores for keys before any section. key must not be NULL; the callers check
    // it.
    snprintf(buf, size, "%.*s\t%.*s", INI_NAME_MAX, section ? section : "", INI_NAME_MAX, key);
    return buf;
}

static const char *ini_conf_sec(char *buf, size_t size, const char *section)
{
    snprintf(buf, size, "%.*s", INI_NAME_MAX, section ? section : "");
    return buf;
}

static int ini_conf_probe(const char *name)
{
    // The matcher's non-zero for a hit is turned round, since conf_load_imp takes 0 as a match.
    return name && pl_glob_match_list_nocase(name, CONF_INI_PATTERNS) ? 0 : 1;
}

// Owns d from the call on: it ends up in the new handle or is deleted on failure. path is copied.
static void *ini_conf_wrap(ini_dict *d, const char *path)
{
    if (!d) return NULL;
    ini_conf *c = (ini_conf *)os_zalloc(sizeof *c);
    if (c && path) c->path = os_strdup(path);
    if (!c || (path && !c->path)) {
        if (c) os_free(c);
        dictionary_del(d);
        return NULL;
    }
    c->dict = d;
    return c;
}

static void *ini_conf_open(const char *name, int create)
{
    if (!name) return NULL;
    FILE *f = fopen(name, "r");
    // "w+" empties a file that exists, so it is tried only after opening for reading has failed.
    if (!f && create) f = fopen(name, "w+");
    if (!f) return NULL;
    // The stream only proves that the file opens; iniparser_load opens the path again itself.
    fclose(f);
    return ini_conf_wrap(iniparser_load(name), name);
}

static void *ini_conf_open_str(const char *text, int32_t)
{
    return ini_conf_wrap(iniparser_load_str(text), NULL);
}

static int ini_conf_close(void *h)
{
    ini_conf *c = (ini_conf *)h;
    if (!c) return 0;
    os_free(c->path);
    dictionary_del(c->dict);
    os_free(c);
    return 0;
}

static const char *ini_conf_get(void *h, const char *section, const char *key, const char *def)
{
    ini_conf *c = (ini_conf *)h;
    if (!c || !key) return def;
    char buf[INI_KEY_BUF];
    const char *v = dictionary_get(c->dict, ini_conf_key(buf, sizeof buf, section, key), def);
    // An entry whose value is NULL answers like an absent key. Otherwise the result is the
    // dictionary's own string, not a copy.
    return v ? v : def;
}

static int ini_conf_set(void *h, const char *section, const char *key, const char *value)
{
    ini_conf *c = (ini_conf *)h;
    if (!c || !key) return -1;
    char sec[INI_KEY_BUF], buf[INI_KEY_BUF];
    ini_conf_sec(sec, sizeof sec, section);
    // Keys outside every section have no section entry to add.
    if (sec[0] && dictionary_find(c->dict, sec) < 0 && dictionary_set(c->dict, sec, NULL, NULL) != 0) return -1;
    // NULL is stored as an empty text, because a NULL value is the mark of a section entry. A new
    // key may land in a slot far from its section; the writer gathers keys by section name, so it
    // is still written under the right heading.
    return dictionary_set(c->dict, ini_conf_key(buf, sizeof buf, section, key), value ? value : "", NULL);
}

static bool is_section_key(const char *key)
{
    return !strchr(key, '\t');
}

static str_vector *ini_conf_sections(void *h)
{
    ini_conf *c = (ini_conf *)h;
    if (!c) return NULL;
    str_vector *v = str_vector_new(STR_VEC_COPY | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
    if (!v) return NULL;
    const ini_dict *d = c->dict;
    // Runs over all slots, not the first n: removals leave free slots between entries.
    for (uint64_t i = 0; i < d->size; i++) {
        if (!d->key[i] || !is_section_key(d->key[i])) continue;
        if (str_vector_push_back(v, d->key[i]) != 0) {
            str_vector_free(v);
            return NULL;
        }
    }
    return v;
}

static str_vector *ini_conf_keys(void *h, const char *section)
{
    ini_conf *c = (ini_conf *)h;
    if (!c) return NULL;
    str_vector *v = str_vector_new(STR_VEC_COPY | STR_VEC_NO_EMPTY | STR_VEC_UNIQUE);
    if (!v) return NULL;
    char sec[INI_KEY_BUF];
    size_t len = strlen(ini_conf_sec(sec, sizeof sec, section));
    const ini_dict *d = c->dict;
    for (uint64_t i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        // The TAB test keeps sections with a common prefix apart: for "net", "net\tport" passes,
        // while "network\tport" has 'w' at index 3. With an empty section len is 0, which selects
        // the keys outside every section.
        if (!k || strncmp(k, sec, len) != 0 || k[len] != '\t') continue;
        if (str_vector_push_back(v, k + len + 1) != 0) {
            str_vector_free(v);
            return NULL;
        }
    }
    return v;
}

static int ini_conf_del_section(void *h, const char *section)
{
    ini_conf *c = (ini_conf *)h;
    if (!c) return -1;
    char sec[INI_KEY_BUF];
    size_t len = strlen(ini_conf_sec(sec, sizeof sec, section));
    ini_dict *d = c->dict;
    int removed = 0;
    for (uint64_t i = 0; i < d->size; i++) {
        const char *k = d->key[i];
        // Unlike the key listing, this also accepts the end of the string, so the section's own
        // entry goes along with its keys. Removal clears a slot without moving others, so the scan
        // can go on.
        if (!k || strncmp(k, sec, len) != 0 || (k[len] != 0 && k[len] != '\t')) continue;
        // Copy: unsetting frees the key the lookup would compare against.
        char key[INI_KEY_BUF];
        snprintf(key, sizeof key, "%s", k);
        if (dictionary_unset(d, key) == 0) removed++;
    }
    return removed ? 0 : -2;
}

static int ini_conf_del_key(void *h, const char *section, const char *key)
{
    ini_conf *c = (ini_conf *)h;
    if (!c || !key) return -1;
    char buf[INI_KEY_BUF];
    // Removing the last key leaves the section entry, so the section is still listed.
    return dictionary_unset(c->dict, ini_conf_key(buf, sizeof buf, section, key));
}

static int ini_conf_rename_section(void *h, const char *old_name, const char *new_name)
{
    ini_conf *c = (ini_conf *)h;
    if (!c || !old_name || !new_name) return -1;
    char o[INI_KEY_BUF], n[INI_KEY_BUF];
    // Both names are cut before the check for an existing target, and renaming an existing section
    // to its own name is refused with -1.
    return dictionary_secrename(c->dict, ini_conf_sec(o, sizeof o, old_name), ini_conf_sec(n, sizeof n, new_name));
}

// Renames in place, so the key keeps its slot (file position) and comment.
static int ini_conf_rename_key(void *h, const char *section, const char *old_key, const char *new_key)
{
    ini_conf *c = (ini_conf *)h;
    if (!c || !old_key || !new_key) return -1;
    char o[INI_KEY_BUF], n[INI_KEY_BUF];
    int64_t i = dictionary_find(c->dict, ini_conf_key(o, sizeof o, section, old_key));
    if (i < 0 || dictionary_find(c->dict, ini_conf_key(n, sizeof n, section, new_key)) >= 0) return -1;
    // Copied before the old key is freed, so running out of memory leaves the entry as it was.
    char *k = os_strdup(n);
    if (!k) return -1;
    os_free(c->dict->key[i]);
    c->dict->key[i] = k;
    // dictionary_find compares hashes before texts; with the old hash the renamed key could not be
    // found.
    c->dict->hash[i] = dictionary_hash(k);
    return 0;
}

static int ini_conf_dump(void *h)
{
    ini_conf *c = (ini_conf *)h;
    if (!c) return -1;
    iniparser_dump_ini(c->dict, stdout);
    return fflush(stdout) == 0 ? 0 : -1;
}

static int ini_conf_save(void *h)
{
    ini_conf *c = (ini_conf *)h;
    if (!c || !c->path) return -1;
    FILE *f = fopen(c->path, "w+");
    if (!f) {
        conf_log(LOG2_DBG | LOG2_ERRNO, "fopen [%s] err: ", c->path);
        return -1;
    }
    static const unsigned char bom[3] = {0xEF, 0xBB, 0xBF};
    fwrite(bom, 1, sizeof bom, f);
    iniparser_dump_ini(c->dict, f);
    // A short write (full disk) must not pass for a saved file.
    bool bad = fflush(f) != 0 || ferror(f) != 0;
    // Buffered data may fail to reach the disk as late as the close, so its result counts too; the
    // stream is closed even when an earlier step failed.
    if (fclose(f) != 0) bad = true;
    if (bad) {
        conf_log(LOG2_ERR | LOG2_ERRNO, "write [%s] err: ", c->path);
        return -1;
    }
    return 0;
}

// C++ requires these designators to follow the order of the fields in conf_ops.
static const conf_ops ini_conf_ops = {
    .type = CONF_TYPE_INI,
    .probe = ini_conf_probe,
    .open = ini_conf_open,
    .open_str = ini_conf_open_str,
    .close = ini_conf_close,
    .get = ini_conf_get,
    .set = ini_conf_set,
    .sections = ini_conf_sections,
    .keys = ini_conf_keys,
    .del_section = ini_conf_del_section,
    .del_key = ini_conf_del_key,
    .rename_section = ini_conf_rename_section,
    .rename_key = ini_conf_rename_key,
    .dump = ini_conf_dump,
    .save = ini_conf_save,
};

void ini_conf_get_ops(conf_ops *ops)
{
    if (ops) *ops = ini_conf_ops;
}
