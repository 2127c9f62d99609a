// The independent reader of telemetry records, packets and pcap logs
// (tests/common/bsv_decode.py through Debian's python3, with crcmod,
// cryptography and tshark), and small helpers around it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "cmd_output.h"

#ifndef QV_BSV_DECODE_PY
#error "the test target defines QV_BSV_DECODE_PY"
#endif

using bsv_fields = std::map<std::string, std::string>;

inline std::string bsv_hex(const void *data, size_t len)
{
    static const char digits[] = "0123456789abcdef";
    const uint8_t *p = static_cast<const uint8_t *>(data);
    std::string s;
    for (size_t i = 0; i < len; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// "name=value" lines, records ended by "--".
inline std::vector<bsv_fields> bsv_parse(const std::string &out)
{
    std::vector<bsv_fields> recs;
    bsv_fields cur;
    size_t at = 0;
    while (at < out.size()) {
        size_t end = out.find('\n', at);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(at, end - at);
        at = end + 1;
        if (line == "--") {
            recs.push_back(cur);
            cur.clear();
            continue;
        }
        size_t eq = line.find('=');
        if (eq != std::string::npos) cur[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return recs;
}

// args: "record HEX", "packet HEX [KEY]", "pcap FILE", ...
inline std::vector<bsv_fields> bsv_decode(const std::string &args)
{
    return bsv_parse(cmd_output("/usr/bin/python3 " QV_BSV_DECODE_PY " " + args + " 2>/dev/null"));
}

inline std::string bsv_rc4_oracle(const std::string &key_hex, const std::string &data_hex)
{
    std::string out = cmd_output("/usr/bin/python3 " QV_BSV_DECODE_PY " rc4 " + key_hex + " " + data_hex);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// The value as the decoder escapes it: backslash, newline, tab and other
// control or non-ASCII bytes.
inline std::string bsv_esc(const std::string &s)
{
    static const char digits[] = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        if (c == '\\') o += "\\\\";
        else if (c == '\n') o += "\\n";
        else if (c == '\t') o += "\\t";
        else if (c < 0x20 || c > 0x7e) o += std::string("\\x") + digits[c >> 4] + digits[c & 15];
        else o += (char)c;
    }
    return o;
}

#define QV_NEED_BSV_ORACLE()                                   \
    do {                                                       \
        QV_NEED_PY("crcmod", "python3-crcmod");                \
        QV_NEED_PY("cryptography", "python3-cryptography");    \
    } while (0)
