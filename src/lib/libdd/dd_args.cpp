// The options record and the command-line parser: defaults, the option
// table, the list words of conv/iflag/oflag/status and the exit statuses.
#include "dd_args.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "dd.h"
#include "log2.h"

#define args_log(level, ...) LOG2_AT(level, "tag", __VA_ARGS__)
// A value its option cannot take (a list word, a size, a fill): the run
// ends with status 1.
#define args_invalid(val, key) args_log(LOG2_CRIT | LOG2_NO_EXIT, "error: invalid arg [%s] in [%s]\n", (val), (key))

void dd_args_default(dd_args *args)
{
    memset(args, 0, sizeof *args);
    args->mode = DD_MODE_COPY;
    args->flags = DD_FLAGS_DEFAULT;
    args->ibs = DD_DEFAULT_BS;
    args->obs = DD_DEFAULT_BS;
    args->retry_mode = 1;
    args->retry_delay_seconds = 5;
    args->retry_timeout_minutes = 1;
    args->disable_os_hibernate = 1;
}

static void free_text(char **p)
{
    os_free(*p);
    *p = NULL;
}

void dd_args_free(dd_args *args)
{
    free_text(&args->if_);
    free_text(&args->of);
    free_text(&args->proxy);
    free_text(&args->proxy_url);
}

// ---- list words ---------------------------------------------------------------------
static const char *const conv_words[] = {
    "notrunc", "sync", "noerror", "fsync", "swab",
    "resume", "bad_read", "off_blocks", "cal_one_task", "cal_force_local",
};
static const char *const iflag_words[] = {"skip_bytes", "direct", "file", "vss"};
static const char *const oflag_words[] = {"seek_bytes", "direct", "file"};
static const char *const status_words[] = {"none", "noxfer", "md5", "sha1"};

#define WORDS(w) w, sizeof(w) / sizeof((w)[0])

// A word's bit in the flag word is its list's shift plus its position.
static_assert(DD_CONV_NOTRUNC == 1u << (DD_CONV_SHIFT + 0));
static_assert(DD_CONV_RESUME == 1u << (DD_CONV_SHIFT + 5));
static_assert(DD_CONV_CAL_FORCE_LOCAL == 1u << (DD_CONV_SHIFT + sizeof conv_words / sizeof *conv_words - 1));
static_assert(DD_IFLAG_SKIP_BYTES == 1u << (DD_IFLAG_SHIFT + 0));
static_assert(DD_IFLAG_PROBE == 1u << (DD_IFLAG_SHIFT + 2));
static_assert(DD_IFLAG_VSS == 1u << (DD_IFLAG_SHIFT + sizeof iflag_words / sizeof *iflag_words - 1));
static_assert(DD_OFLAG_SEEK_BYTES == 1u << (DD_OFLAG_SHIFT + 0));
static_assert(DD_OFLAG_PROBE == 1u << (DD_OFLAG_SHIFT + sizeof oflag_words / sizeof *oflag_words - 1));
static_assert(DD_STATUS_NONE == 1u << (DD_STATUS_SHIFT + 0));
static_assert(DD_STATUS_SHA1 == 1u << (DD_STATUS_SHIFT + sizeof status_words / sizeof *status_words - 1));
// the position of "file" in the iflag and oflag lists
static const int64_t word_file_bit = 1 << 2;

int64_t parse_comma_flags(const char *text, const char *const *words, size_t nwords, const char *name)
{
    std::string_view rest(text);
    int64_t bits = 0;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view word = rest.substr(0, comma);
        size_t n = 0;
        while (n < nwords && word != words[n]) n++;
        if (n == nwords) {
            std::string w(word);
            args_invalid(w.c_str(), name);
            return -1;
        }
        bits |= (int64_t)1 << n;
        if (comma == std::string_view::npos) return bits;
        rest.remove_prefix(comma + 1);
    }
}

// ---- option handlers ------------------------------------------------------------------
// What an option asks of the loop.
enum opt_ret { OPT_OK, OPT_USAGE, OPT_FAIL };

// A size that must be one and fit its field. A text that is not a size (a
// sign, a typo, an unknown suffix) would read as 0 or as its leading digits,
// and cutting a larger size to the field's bits would give another size:
// either way the engine would get a plausible-looking wrong size, so both
// are refused here.
static opt_ret size_arg(const char *key, const char *val, int64_t max, int64_t *out)
{
    uint64_t v = 0;
    if (!str_size_parse(val, &v)) {
        args_invalid(val, key);
        return OPT_FAIL;
    }
    if (v > (uint64_t)max) {
        args_log(LOG2_ERR, "error: %s=[%s] is out of range [0-%lld]\n", key, val, (long long)max);
        return OPT_FAIL;
    }
    *out = (int64_t)v;
    return OPT_OK;
}

static opt_ret size32_arg(const char *key, const char *val, int32_t *out)
{
    int64_t v;
    opt_ret r = size_arg(key, val, INT32_MAX, &v);
    if (r == OPT_OK) *out = (int32_t)v;
    return r;
}

static void set_text(char **field, const char *val)
{
    os_free(*field);
    *field = safe_strdup(val);
}

static opt_ret opt_bs(dd_args *a, const char *k, const char *v)
{
    int32_t n;
    opt_ret r = size32_arg(k, v, &n);
    if (r == OPT_OK) a->ibs = a->obs = n;
    return r;
}

static opt_ret opt_mbs(dd_args *a, const char *k, const char *v) { return size32_arg(k, v, &a->mbs); }
static opt_ret opt_ibs(dd_args *a, const char *k, const char *v) { return size32_arg(k, v, &a->ibs); }
static opt_ret opt_obs(dd_args *a, const char *k, const char *v) { return size32_arg(k, v, &a->obs); }
static opt_ret opt_seek(dd_args *a, const char *k, const char *v) { return size_arg(k, v, INT64_MAX, &a->seek); }
static opt_ret opt_skip(dd_args *a, const char *k, const char *v) { return size_arg(k, v, INT64_MAX, &a->skip); }

static opt_ret opt_count(dd_args *a, const char *k, const char *v)
{
    opt_ret r = size_arg(k, v, INT64_MAX, &a->count);
    if (r == OPT_OK) a->flags |= DD_FLAG_COUNT;
    return r;
}

static opt_ret opt_offset(dd_args *a, const char *k, const char *v)
{
    int64_t n;
    opt_ret r = size_arg(k, v, INT64_MAX, &n);
    if (r != OPT_OK) return r;
    a->seek = a->skip = n;
    a->flags |= DD_IFLAG_SKIP_BYTES | DD_OFLAG_SEEK_BYTES;
    return OPT_OK;
}

static opt_ret opt_if(dd_args *a, const char *, const char *v) { return set_text(&a->if_, v), OPT_OK; }
static opt_ret opt_of(dd_args *a, const char *, const char *v) { return set_text(&a->of, v), OPT_OK; }
static opt_ret opt_proxy(dd_args *a, const char *, const char *v) { return set_text(&a->proxy, v), OPT_OK; }
static opt_ret opt_proxy_url(dd_args *a, const char *, const char *v) { return set_text(&a->proxy_url, v), OPT_OK; }

static opt_ret list_arg(dd_args *a, const char *k, const char *v, const char *const *words, size_t n,
                        int shift, uint32_t file_clears)
{
    int64_t bits = parse_comma_flags(v, words, n, k);
    if (bits < 0) return OPT_FAIL;
    if (file_clears != 0 && (bits & word_file_bit) != 0) {
        a->flags &= ~file_clears;
        bits &= ~word_file_bit;
    }
    a->flags |= (uint32_t)bits << shift;
    return OPT_OK;
}

static opt_ret opt_status(dd_args *a, const char *k, const char *v)
{
    return list_arg(a, k, v, WORDS(status_words), DD_STATUS_SHIFT, 0);
}
static opt_ret opt_conv(dd_args *a, const char *k, const char *v)
{
    return list_arg(a, k, v, WORDS(conv_words), DD_CONV_SHIFT, 0);
}
static opt_ret opt_iflag(dd_args *a, const char *k, const char *v)
{
    return list_arg(a, k, v, WORDS(iflag_words), DD_IFLAG_SHIFT, DD_IFLAG_PROBE);
}
static opt_ret opt_oflag(dd_args *a, const char *k, const char *v)
{
    return list_arg(a, k, v, WORDS(oflag_words), DD_OFLAG_SHIFT, DD_OFLAG_PROBE);
}

static opt_ret opt_level(dd_args *, const char *, const char *v)
{
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, v, 0);
    if (strcmp(v, "dbg") == 0 || strcmp(v, "verb") == 0) log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS_STR, "time|tid|func", 0);
    return OPT_OK;
}

static opt_ret opt_retry_open(dd_args *a, const char *, const char *v)
{
    a->retry_open = str_atoi(v);
    a->retry_mode = 2;
    return OPT_OK;
}

static opt_ret opt_retry_timeout(dd_args *a, const char *, const char *v)
{
    a->retry_timeout_minutes = str_atoi(v);
    a->retry_mode = 1;
    return OPT_OK;
}

static opt_ret opt_bad_fill_str(dd_args *a, const char *, const char *v)
{
    // a text that does not fit leaves the pattern empty (logged by the copy)
    str_safecopy(a->bad_fill_str, sizeof a->bad_fill_str, v);
    return OPT_OK;
}

static opt_ret opt_bad_skip(dd_args *a, const char *, const char *v) { return a->bad_skip_sectors = str_atoi(v), OPT_OK; }
static opt_ret opt_bad_retry(dd_args *a, const char *, const char *v) { return a->bad_retry_count = str_atoi(v), OPT_OK; }
static opt_ret opt_retry_delay(dd_args *a, const char *, const char *v) { return a->retry_delay_seconds = str_atoi(v), OPT_OK; }

static opt_ret opt_hibernate(dd_args *a, const char *, const char *v)
{
    a->disable_os_hibernate = (uint8_t)str_atoi(v);
    return OPT_OK;
}

static opt_ret opt_pack(dd_args *a, const char *, const char *v)
{
    a->disable_pack_transport = (uint8_t)str_atoi(v);
    return OPT_OK;
}

static opt_ret opt_cool_down(dd_args *a, const char *, const char *v)
{
    std::string_view s(v);
    size_t sep = s.find_first_of("-_");
    if (sep == std::string_view::npos) return OPT_USAGE;
    std::string work(s.substr(0, sep)), rest(s.substr(sep + 1));
    // Minutes in 64 bits: a 32-bit product wraps for long periods and a
    // negative period would make the worker rest after every step.
    int64_t w = str_atoi(work.c_str()), r = str_atoi(rest.c_str());
    a->cool_work_ms = w > 0 ? w * 60000 : 0;
    a->cool_rest_ms = r > 0 ? r * 60000 : 0;
    return OPT_OK;
}

static opt_ret opt_bs_count(dd_args *a, const char *, const char *v)
{
    int n = str_atoi(v);
    a->bs_count = n > 0 ? n : 1;
    return OPT_OK;
}

// A fill that is not a hexadecimal number would have cleared with zeros.
static opt_ret opt_clear_mode(dd_args *a, const char *k, const char *v)
{
    char *end = NULL;
    long chr = strtol(v, &end, 16);
    if (end == v || *end != '\0') {
        args_invalid(v, k);
        return OPT_FAIL;
    }
    a->clear_chr = (int32_t)chr;
    a->mode = DD_MODE_CLEAR;
    return OPT_OK;
}

static opt_ret opt_hash_mode(dd_args *a, const char *, const char *v)
{
    int bits = file_hash_mode_parse(v);
    if (bits < 0) return OPT_USAGE;
    a->hash_mode = bits;
    a->mode = DD_MODE_HASH;
    a->bs_count = 32;
    return OPT_OK;
}

static opt_ret opt_bcount_mode(dd_args *a, const char *, const char *)
{
    a->mode = DD_MODE_BCOUNT;
    a->bs_count = 32;
    return OPT_OK;
}

static opt_ret opt_diff_mode(dd_args *a, const char *, const char *v)
{
    static const struct {
        const char *word;
        dd_mode mode;
        int32_t kind;
    } kinds[] = {
        {"byte", DD_MODE_DIFF, DD_DIFF_KIND_BYTE},
        {"bs", DD_MODE_DIFF, DD_DIFF_KIND_BLOCK},
        {"bin", DD_MODE_DIFF_BIN, DD_DIFF_KIND_BYTE},
    };
    for (auto &k : kinds) {
        if (strcmp(v, k.word) != 0) continue;
        a->mode = k.mode;
        a->diff_kind = k.kind;
        a->hash_mode = 0;
        a->diff_max_count = 8;
        a->mbs = 65536;
        a->bs_count = 1024;
        return OPT_OK;
    }
    return OPT_USAGE;
}

static opt_ret opt_diff_max(dd_args *a, const char *, const char *v)
{
    int n = str_atoi(v);
    a->diff_max_count = n > 0 ? n : 0;
    return OPT_OK;
}

static opt_ret opt_sync_mode(dd_args *a, const char *, const char *)
{
    a->mode = DD_MODE_SYNC;
    a->mbs = 65536;
    a->bs_count = 1024;
    return OPT_OK;
}

struct dd_opt {
    const char *key;
    opt_ret (*set)(dd_args *args, const char *key, const char *value);
};

// Looked up in this order, whole key, case-sensitive.
static const dd_opt dd_opts[] = {
    {"bs", opt_bs},
    {"mbs", opt_mbs},
    {"count", opt_count},
    {"seek", opt_seek},
    {"skip", opt_skip},
    {"offset", opt_offset},
    {"if", opt_if},
    {"of", opt_of},
    {"status", opt_status},
    {"proxy", opt_proxy},
    {"proxy_url", opt_proxy_url},
    {"ibs", opt_ibs},
    {"obs", opt_obs},
    {"conv", opt_conv},
    {"iflag", opt_iflag},
    {"oflag", opt_oflag},
    {"level", opt_level},
    {"retry_open", opt_retry_open},
    {"bad_fill_str", opt_bad_fill_str},
    {"bad_skip_sectors", opt_bad_skip},
    {"bad_retry_count", opt_bad_retry},
    {"retry_timeout_minutes", opt_retry_timeout},
    {"retry_delay_seconds", opt_retry_delay},
    {"disable_os_hibernate", opt_hibernate},
    {"disable_pack_transport", opt_pack},
    {"cool_down", opt_cool_down},
    {"bs_count", opt_bs_count},
    {"clear_mode", opt_clear_mode},
    {"hash_mode", opt_hash_mode},
    {"bcount_mode", opt_bcount_mode},
    {"diff_mode", opt_diff_mode},
    {"diff_max_count", opt_diff_max},
    {"sync_mode", opt_sync_mode},
};

static const dd_opt *find_opt(std::string_view key)
{
    for (auto &o : dd_opts)
        if (key == o.key) return &o;
    return NULL;
}

// The line before the usage text that says which argument is wrong: the
// key only, never its value. A text that is no key=value pair may be a
// device URL that lost its "if=", and a key with a scheme may be one whose
// query goes on after it: both are shown in their URL display form, which
// leaves out the credentials they may hold.
static void name_wrong_key(const char *arg, const char *eq)
{
    std::string key = eq ? std::string(arg, (size_t)(eq - arg)) : std::string(arg);
    char shown[URL_MAX_LEN];
    const char *name = key.c_str();
    if (!eq || !url_is_plain_path(name)) name = url_safe_hide_fmt(name, shown);
    os_color_fprintf(stderr, DD_COLOR_ERR, "error: invalid arg [%s]\n", name);
}

int dd_args_parse(dd_args *args, int argc, char **argv)
{
    if (argc == 2 && strcmp(argv[1], "-v") == 0) {
        printf("%s\n", DD_APP_VER);
        fflush(stdout);
        return DD_EXIT_OK;
    }
    for (int i = 1; i < argc; i++) {
        const char *arg = argv[i];
        if (strcmp(arg, "--") == 0) continue;
        const char *eq = strchr(arg, '=');
        const dd_opt *o = eq ? find_opt(std::string_view(arg, (size_t)(eq - arg))) : NULL;
        if (!o) name_wrong_key(arg, eq);
        opt_ret r = o ? o->set(args, o->key, eq + 1) : OPT_USAGE;
        if (r == OPT_USAGE) {
            dd_usage_print(stderr);
            return DD_EXIT_FATAL;
        }
        if (r == OPT_FAIL) return DD_EXIT_FATAL;
    }
    return DD_ARGS_RUN;
}

// ---- environment ----------------------------------------------------------------------
int dd_args_check_crypt_env(void)
{
    const char *name = getenv("QV_CRYPT_NAME");
    if (name == NULL) return 0;
    const char *key = getenv("QV_CRYPT_KEY");
    if (key != NULL && key[0] != '\0') return 0;
    // Encrypting under a key nobody knows makes data nobody can read back.
    args_log(LOG2_ERR, "error: QV_CRYPT_NAME=[%s] is set but QV_CRYPT_KEY is not\n", name);
    return DD_EXIT_FATAL;
}

// ---- exit statuses ----------------------------------------------------------------------
int dd_exit_status(int result)
{
    if (result > 0 || result < -DD_EXIT_STOPPED) return DD_EXIT_FATAL;
    return -result;
}
