// Hash mode names: the text form of the hash mode bits used by the
// hash_mode option, the settings lines and the range hasher.
#include "dd_args.h"

#include <cstring>
#include <string_view>

struct hash_mode_name {
    const char *name;
    uint32_t bit;
};

// Canonical order: the six whole-stream modes, then the six per-block
// ones. Every text that lists modes follows it, not the bit order.
static constexpr hash_mode_name hash_mode_names[] = {
    {"md5", 0x1},     {"sha1", 0x2},     {"sha256", 0x10},  {"sha512", 0x40},
    {"sm3", 0x100},   {"xxh3", 0x400},   {"pmd5", 0x4},     {"psha1", 0x8},
    {"psha256", 0x20}, {"psha512", 0x80}, {"psm3", 0x200},  {"pxxh3", 0x800},
};

static constexpr uint32_t all_bits()
{
    uint32_t m = 0;
    for (auto &n : hash_mode_names) m |= n.bit;
    return m;
}
static_assert(all_bits() == 0xFFF, "every hash mode bit has one name");

int file_hash_mode_parse(const char *text)
{
    std::string_view rest(text ? text : "");
    uint32_t bits = 0;
    bool found = false;
    for (;;) {
        size_t comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        for (auto &n : hash_mode_names) {
            if (item == n.name) {
                bits |= n.bit;
                found = true;
            }
        }
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return found ? (int)bits : -1;
}

const char *file_hash_mode_names(uint32_t modes)
{
    static char buf[512];
    buf[0] = '\0';
    for (auto &n : hash_mode_names)
        if (modes & n.bit) strcat_printf(buf, sizeof buf, "%s|", n.name);
    size_t len = strlen(buf);
    if (len > 0) buf[len - 1] = '\0';
    return buf;
}
