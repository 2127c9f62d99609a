// Insertion-ordered dictionary of the ini driver. Files are small (a few
// dozen keys), so lookups scan the slots; the hash only spares most string
// comparisons.
#include <cstring>
#include <utility>
#include <vector>

#include "conf_int.h"
#include "ini/dictionary.h"
#include "pal.h"

uint32_t dictionary_hash(const char *key)
{
    uint32_t h = 0;
    for (const char *p = key; *p; p++) {
        // Sign-extended on purpose: hashes must not depend on whether the
        // compiler's char is signed.
        h += (uint32_t)(int32_t)(int8_t)*p;
        h += h << 10;
        h ^= h >> 6;
    }
    h += h << 3;
    h ^= h >> 11;
    h += h << 15;
    return h;
}

ini_dict *dictionary_new(uint64_t size)
{
    if (size < INI_DICT_MIN_SIZE) size = INI_DICT_MIN_SIZE;
    ini_dict *d = (ini_dict *)os_zalloc(sizeof *d);
    if (!d) return NULL;
    d->size = size;
    d->val = (char **)os_calloc(size, sizeof(char *));
    d->key = (char **)os_calloc(size, sizeof(char *));
    d->comment = (char **)os_calloc(size, sizeof(char *));
    d->hash = (uint32_t *)os_calloc(size, sizeof(uint32_t));
    if (!d->val || !d->key || !d->comment || !d->hash) {
        dictionary_del(d);
        return NULL;
    }
    return d;
}

void dictionary_del(ini_dict *d)
{
    if (!d) return;
    for (uint64_t i = 0; d->key && i < d->size; i++) {
        if (!d->key[i]) continue;
        os_free(d->key[i]);
        os_free(d->val[i]);
        os_free(d->comment[i]);
    }
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    os_free(d->trailing);
    os_free(d);
}

int64_t dictionary_find(const ini_dict *d, const char *key)
{
    if (!d || !key) return -1;
    uint32_t h = dictionary_hash(key);
    for (uint64_t i = 0; i < d->size; i++) {
        if (d->key[i] && d->hash[i] == h && strcmp(d->key[i], key) == 0) return (int64_t)i;
    }
    return -1;
}

const char *dictionary_get(const ini_dict *d, const char *key, const char *def)
{
    int64_t i = dictionary_find(d, key);
    return i < 0 ? def : d->val[i];
}

// Doubles all four arrays; on failure the dictionary keeps its old ones.
static int dictionary_grow(ini_dict *d)
{
    uint64_t nsize = d->size * 2;
    char **val = (char **)os_calloc(nsize, sizeof(char *));
    char **key = (char **)os_calloc(nsize, sizeof(char *));
    char **comment = (char **)os_calloc(nsize, sizeof(char *));
    uint32_t *hash = (uint32_t *)os_calloc(nsize, sizeof(uint32_t));
    if (!val || !key || !comment || !hash) {
        os_free(val);
        os_free(key);
        os_free(comment);
        os_free(hash);
        return -1;
    }
    memcpy(val, d->val, d->size * sizeof(char *));
    memcpy(key, d->key, d->size * sizeof(char *));
    memcpy(comment, d->comment, d->size * sizeof(char *));
    memcpy(hash, d->hash, d->size * sizeof(uint32_t));
    os_free(d->val);
    os_free(d->key);
    os_free(d->comment);
    os_free(d->hash);
    d->val = val;
    d->key = key;
    d->comment = comment;
    d->hash = hash;
    d->size = nsize;
    return 0;
}

// A copy of s, or NULL for NULL; *fail is set when the copy failed.
static char *dup_or_null(const char *s, bool *fail)
{
    if (!s) return NULL;
    char *c = os_strdup(s);
    if (!c) *fail = true;
    return c;
}

int dictionary_set(ini_dict *d, const char *key, const char *val, const char *comment)
{
    if (!d || !key) return -1;
    bool fail = false;
    int64_t at = dictionary_find(d, key);
    if (at >= 0) {
        char *v = dup_or_null(val, &fail);
        if (fail) return -1;
        os_free(d->val[at]);
        d->val[at] = v;
        return 0;
    }
    if (d->n == INT32_MAX) return -1;
    if ((uint64_t)d->n >= d->size && dictionary_grow(d) != 0) return -1;

    char *k = os_strdup(key);
    char *v = dup_or_null(val, &fail);
    char *c = dup_or_null(comment, &fail);
    if (!k || fail) {
        os_free(k);
        os_free(v);
        os_free(c);
        return -1;
    }
    // Entries are never moved, so slot order is insertion order as long as
    // nothing was removed; after removals a new entry may fill a hole.
    uint64_t i = (uint64_t)d->n;
    for (uint64_t tries = 0; tries < d->size && d->key[i]; tries++) i = (i + 1) % d->size;
    d->key[i] = k;
    d->val[i] = v;
    d->comment[i] = c;
    d->hash[i] = dictionary_hash(key);
    d->n++;
    return 0;
}

static void dictionary_clear_slot(ini_dict *d, uint64_t i)
{
    os_free(d->key[i]);
    os_free(d->val[i]);
    os_free(d->comment[i]);
    d->key[i] = d->val[i] = d->comment[i] = NULL;
    d->hash[i] = 0;
    d->n--;
}

int dictionary_unset(ini_dict *d, const char *key)
{
    int64_t i = dictionary_find(d, key);
    if (i < 0) return -1;
    dictionary_clear_slot(d, (uint64_t)i);
    return 0;
}

// True when key begins with name and a TAB: a key of that section.
static bool key_under(const char *key, const char *name, size_t len)
{
    return strncmp(key, name, len) == 0 && key[len] == '\t';
}

int dictionary_secrename(ini_dict *d, const char *old_name, const char *new_name)
{
    if (!d || !old_name || !new_name) return -1;
    if (dictionary_find(d, new_name) >= 0) {
        conf_log(LOG2_ERR, "nsec=%s exist error\n", new_name);
        return -1;
    }
    // Every new key is built before any is changed, so that running out of
    // memory half-way cannot leave a section split between two names.
    size_t olen = strlen(old_name), nlen = strlen(new_name);
    std::vector<std::pair<uint64_t, char *>> todo;
    bool fail = false;
    for (uint64_t i = 0; i < d->size && !fail; i++) {
        const char *k = d->key[i];
        if (!k || !(strcmp(k, old_name) == 0 || key_under(k, old_name, olen))) continue;
        size_t rest = strlen(k + olen);
        char *nk = (char *)os_malloc(nlen + rest + 1);
        if (!nk) {
            fail = true;
            break;
        }
        memcpy(nk, new_name, nlen);
        memcpy(nk + nlen, k + olen, rest + 1);
        todo.emplace_back(i, nk);
    }
    if (fail) {
        for (auto &t : todo) os_free(t.second);
        return -1;
    }
    for (auto &[i, nk] : todo) {
        os_free(d->key[i]);
        d->key[i] = nk;
        d->hash[i] = dictionary_hash(nk);
    }
    return todo.empty() ? -2 : 0;
}
