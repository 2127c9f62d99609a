// Pieces the URL source files share; not for other users.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "string/pl_str.h"

// Bounded appending into a caller's buffer that remembers an overflow
// instead of logging text (URL texts may carry credentials).
struct url_text_out {
    char *buf;
    size_t size;
    size_t len = 0;
    bool overflow = false;

    void add(std::string_view s)
    {
        if (overflow) return;
        if (s.size() + 1 > size - len) {
            overflow = true;
            return;
        }
        memcpy(buf + len, s.data(), s.size());
        len += s.size();
        buf[len] = '\0';
    }
    void add_port(unsigned port)
    {
        char tmp[16];
        str_sprintf_s(tmp, sizeof(tmp), ":%u", port);
        add(tmp);
    }
};
