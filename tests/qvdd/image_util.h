// Disk-image fixtures for the end-to-end tests, made at test time by the
// real tools (qemu-img, ewfacquire, split), and the oracles that read
// them back (qemu-img convert, ewfexport, ewfverify, ewfinfo, md5sum,
// sha1sum). Every path handed to the shell is a scratch path without
// blanks or quotes.
#pragma once

#include <string>
#include <vector>

#include "cmd_output.h"
#include "eng_run.h"
#include "need_tool.h"

namespace img {

using namespace eng;

// Runs a shell command quietly; true when it ended with 0.
inline bool sh(const std::string &cmd)
{
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string digest_of(const std::string &tool, const std::string &path)
{
    std::string out = cmd_output(tool + " " + path);
    size_t sp = out.find(' ');
    return sp == std::string::npos ? out : out.substr(0, sp);
}
inline std::string md5_of(const std::string &path) { return digest_of("md5sum", path); }
inline std::string sha1_of(const std::string &path) { return digest_of("sha1sum", path); }

// The text between <tag> and </tag> in ewfinfo's DFXML, or "<none>".
inline std::string dfxml_value(const std::string &xml, const std::string &tag)
{
    size_t at = xml.find("<" + tag + ">");
    if (at == std::string::npos) return "<none>";
    at += tag.size() + 2;
    size_t end = xml.find("</" + tag + ">", at);
    return end == std::string::npos ? "<none>" : xml.substr(at, end - at);
}

// The stored digest of one type ("md5", "sha1") in ewfinfo's DFXML.
inline std::string dfxml_digest(const std::string &xml, const std::string &type)
{
    std::string head = "<hashdigest type=\"" + type + "\" coding=\"base16\">";
    size_t at = xml.find(head);
    if (at == std::string::npos) return "<none>";
    at += head.size();
    size_t end = xml.find("</hashdigest>", at);
    return end == std::string::npos ? "<none>" : xml.substr(at, end - at);
}

inline std::string ewf_dfxml(const std::string &image)
{
    return cmd_output("ewfinfo -f dfxml " + image);
}

// ewfverify's verdict over MD5 and SHA-1: true for "ewfverify: SUCCESS".
inline bool ewf_verifies(const std::string &image)
{
    return cmd_output("ewfverify -q -d sha1 " + image + " 2>&1").find("ewfverify: SUCCESS") != std::string::npos;
}

// The media data of an EWF image as ewfexport writes it; "<failed>" when
// the export fails.
inline bytes ewf_export(const std::string &image, const std::string &target)
{
    if (!sh("ewfexport -u -q -f raw -t " + target + " " + image)) return "<failed>";
    return read_file(target + ".raw");
}

// The data followed by zeros up to the next multiple of 512.
inline bytes sector_padded(bytes b)
{
    b.resize((b.size() + 511) / 512 * 512, '\0');
    return b;
}

// Data that deflates to about a third: runs of text, zeros and random
// bytes, so chunks of each kind occur (stored and packed ones).
inline bytes mixed_bytes(size_t n, uint32_t seed)
{
    bytes b = random_bytes(n, seed);
    static const char text[] = "the quick brown fox jumps over the lazy dog 0123456789\n";
    for (size_t at = 0; at < n; at += 96 * 1024) {
        size_t end = std::min(n, at + 64 * 1024);
        for (size_t i = at; i < end; i++)
            b[i] = (at / (96 * 1024)) % 3 == 1 ? '\0' : text[i % (sizeof(text) - 1)];
    }
    return b;
}

// "LABEL: hex" of stdout without colour codes; "" when absent.
inline std::string digest_line(const std::string &out, const std::string &label)
{
    std::string plain;
    for (size_t i = 0; i < out.size(); i++) {
        if (out[i] == '\033') {
            size_t m = out.find('m', i);
            if (m != std::string::npos) {
                i = m;
                continue;
            }
        }
        plain += out[i];
    }
    for (const std::string &l : lines_of(plain))
        if (l.rfind(label + ": ", 0) == 0) return l.substr(label.size() + 2);
    return "";
}

// The tools every image test needs, checked at the top of a test body.
#define IMG_NEED_TOOLS()                              \
    do {                                              \
        QV_NEED_TOOL("qemu-img", "qemu-utils");       \
        QV_NEED_TOOL("ewfacquire", "ewf-tools");      \
        QV_NEED_TOOL("ewfexport", "ewf-tools");       \
        QV_NEED_TOOL("ewfverify", "ewf-tools");       \
        QV_NEED_TOOL("ewfinfo", "ewf-tools");         \
    } while (0)

// Options of a qvdd run over EWF images: libewf keeps about 3 MiB of a cut
// image's chunk data when it is closed, a leak inside the library that the
// sanitizer build is told to pass over (that frame only).
inline run_opts ewf_opts(run_opts o = {})
{
    o.env["LSAN_OPTIONS"] = "suppressions=" QV_LSAN_SUPP;
    return o;
}

}  // namespace img
