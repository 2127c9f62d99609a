// Printable form of double-NUL lists (strings each ended by NUL, the list
// ended by an empty string), as sent where a path must be one line.
#include <cstring>

#include "string/pl_str.h"
#include "string/pl_str2.h"

namespace {

const char k_empty_zz[] = "\\0\\0";

// The escape text of one byte into tmp (at most 2 characters).
const char *escape_byte(unsigned char c, char tmp[3])
{
    static const struct {
        unsigned char c;
        char esc;
    } tab[] = {
        {'\0', '0'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'}, {'\\', '\\'},
    };
    for (const auto &e : tab) {
        if (e.c == c) {
            tmp[0] = '\\';
            tmp[1] = e.esc;
            tmp[2] = '\0';
            return tmp;
        }
    }
    if (c < 0x20 || c == 0x7f) {  // other control bytes keep themselves behind the backslash
        tmp[0] = '\\';
        tmp[1] = (char)c;
        tmp[2] = '\0';
        return tmp;
    }
    tmp[0] = (char)c;
    tmp[1] = '\0';
    return tmp;
}

}  // namespace

int str_escape_tab_zz_imp(const char *bytes, size_t len, char *out, size_t size)
{
    pl_assert(out!=NULL);
    pl_assert(size>0);
    out[0] = '\0';
    // Track the length here instead of letting each append search for it;
    // an append that would not fit goes through str_safecat so the overflow
    // is logged and out emptied exactly as for any bounded append.
    size_t pos = 0;
    char tmp[3];
    for (size_t i = 0; i < len; i++) {
        const char *piece = escape_byte((unsigned char)bytes[i], tmp);
        size_t n = strlen(piece);
        if (pos + n + 1 > size) return str_safecat(out, size, piece);
        memcpy(out + pos, piece, n + 1);
        pos += n;
    }
    return 0;
}

int str_escape_tab_zz_buf(const char *list, size_t len, char *out, size_t size)
{
    pl_assert(out!=NULL);
    pl_assert(size>0);
    out[0] = '\0';
    if (len == 0) len = 65536;
    if (list == NULL || list[0] == '\0') return str_safecat(out, size, k_empty_zz);

    // The first NUL followed by a second NUL, both within len.
    size_t end = 0;
    bool found = false;
    for (size_t i = 0; i + 1 < len; i++) {
        if (list[i] == '\0' && list[i + 1] == '\0') {
            end = i;
            found = true;
            break;
        }
    }
    if (!found) {
        // the list need not hold any NUL within len: bound the head first
        char raw[32], head[32];
        size_t n = strnlen(list, len < sizeof raw - 1 ? len : sizeof raw - 1);
        memcpy(raw, list, n);
        raw[n] = '\0';
        pl_log(LOG2_ERR, "[%s] error: not zz end", str_get_head(raw, head, sizeof head));
        pl_dump_stack();
        int rc = str_safecat(out, size, k_empty_zz);
        return rc ? rc : -1;
    }
    return str_escape_tab_zz_imp(list, end + 2, out, size);
}

int64_t str_zz_index(const char *list, const char *text)
{
    if (list == NULL || text == NULL) return -1;
    int64_t i = 0;
    for (const char *p = list; *p; p += strlen(p) + 1, i++) {
        if (strcmp(p, text) == 0) return i;
    }
    return -1;
}
