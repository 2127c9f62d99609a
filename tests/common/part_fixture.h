// Partition-table fixtures written by the real tools (sfdisk, sgdisk, fdisk,
// parted) over an image whose every sector is stamped with its number, and
// the volumes those tools report, in 512-byte sectors and in the prober's
// volume order: MBR primaries in entry order, then the logical partitions
// in chain order; GPT entries in slot order, empty slots left out; the
// Apple map's entries in map order with the free ("Extra") ones after
// them; DVH entries in entry order.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_output.h"
#include "vdi_fixture.h"

namespace partfx {

using vdifx::quote;
using vdifx::sh;

struct vol {
    int64_t start;  // 512-byte sectors
    int64_t len;
    std::string name;
    bool operator==(const vol &o) const { return start == o.start && len == o.len; }
};

constexpr int64_t IMG_BYTES = 16 << 20;

// Every sector holds its number and bytes that follow from it, so a slice
// read from the wrong place never matches.
inline std::string stamped(int64_t bytes)
{
    std::string s(static_cast<size_t>(bytes), '\0');
    for (int64_t sec = 0; sec < bytes / 512; sec++) {
        char *p = s.data() + sec * 512;
        for (int i = 0; i < 8; i++) p[i] = static_cast<char>(sec >> (8 * i));
        for (int i = 8; i < 512; i++) p[i] = static_cast<char>(sec * 31 + i);
    }
    return s;
}

inline std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

// sfdisk -J as "start size type name" lines (Debian's python3 reads the JSON).
inline std::vector<std::vector<std::string>> sfdisk_parts(const std::string &img)
{
    const std::string py =
        "import json,sys\n"
        "for p in json.load(sys.stdin)['partitiontable']['partitions']:\n"
        "  print(p['start'], p['size'], p.get('type', '-'), p.get('name', ''))\n";
    std::vector<std::vector<std::string>> rows;
    for (const std::string &l : lines(cmd_output("sfdisk -J " + quote(img) + " | /usr/bin/python3 -c " + quote(py)))) {
        std::vector<std::string> f;
        std::istringstream in(l);
        std::string w;
        for (int i = 0; i < 3 && in >> w; i++) f.push_back(w);
        std::string name;
        std::getline(in, name);
        f.push_back(name.empty() ? "" : name.substr(1));
        if (f.size() == 4) rows.push_back(f);
    }
    return rows;
}

// parted -m lines "N:Ss:Es:Ls:..." of a print (with "free" the free ones).
inline std::vector<std::vector<std::string>> parted_rows(const std::string &img, bool free)
{
    std::vector<std::vector<std::string>> rows;
    for (const std::string &l : lines(cmd_output("parted -m -s " + quote(img) + " unit s print" +
                                                 (free ? " free" : "") + " 2>/dev/null"))) {
        std::vector<std::string> f;
        std::string cell;
        std::istringstream in(l);
        while (std::getline(in, cell, ':')) f.push_back(cell);
        if (f.size() >= 5 && !f[0].empty() && isdigit(static_cast<unsigned char>(f[0][0]))) rows.push_back(f);
    }
    return rows;
}

inline int64_t sectors(const std::string &cell)
{
    return std::stoll(cell);  // "2048s" reads as 2048
}

// Writes the table kind over a fresh stamped image and answers the
// volumes its tool reports; empty on failure.
inline std::vector<vol> make_table(const std::string &kind, const std::string &img)
{
    std::vector<vol> v;
    if (!vdifx::write_all(img, stamped(IMG_BYTES))) return v;
    const std::string q = quote(img);
    if (kind == "mbr") {
        // Two primaries, an extended partition, a fourth primary; then three
        // logical partitions inside the extended one.
        if (!sh("printf 'label: dos\\nstart=2048, size=4096, type=83\\nstart=6144, size=2048, type=7\\n"
                "start=8192, size=16384, type=5\\nstart=24576, size=2048, type=c\\n' | sfdisk -q " + q) ||
            !sh("printf 'size=2048, type=83\\nsize=1024, type=82\\nsize=3072, type=b\\n' | sfdisk -q -a " + q))
            return v;
        for (auto &f : sfdisk_parts(img))
            if (f[2] != "5" && f[2] != "f" && f[2] != "85") v.push_back({std::stoll(f[0]), std::stoll(f[1]), f[2]});
    } else if (kind == "gpt-sfdisk") {
        if (!sh("printf 'label: gpt\\nstart=2048, size=4096, name=\"root fs\"\\nstart=8192, size=2048, "
                "name=\"donn\\303\\251es\"\\n' | sfdisk -q " + q))
            return v;
        for (auto &f : sfdisk_parts(img)) v.push_back({std::stoll(f[0]), std::stoll(f[1]), f[3]});
    } else if (kind == "gpt-sgdisk") {
        // Slot 3 stays empty. Without -q: with it sgdisk wrote nothing and
        // still exited 0.
        if (!sh("sgdisk -n 1:2048:+1M -n 2:0:+2M -n 4:0:+3M " + q)) return v;
        bool body = false;
        for (const std::string &l : lines(cmd_output("sgdisk -p " + q))) {
            if (l.rfind("Number", 0) == 0) {
                body = true;
                continue;
            }
            long long n, s, e;
            if (body && sscanf(l.c_str(), "%lld %lld %lld", &n, &s, &e) == 3) v.push_back({s, e - s + 1, ""});
        }
    } else if (kind == "gpt-4k") {
        // Written with 4096-byte sectors; the prober reads 512-byte ones.
        if (!sh("printf 'g\\nn\\n1\\n\\n+2M\\nn\\n2\\n\\n+3M\\nw\\n' | fdisk -b 4096 " + q)) return v;
        for (const std::string &l : lines(cmd_output("fdisk -l -b 4096 " + q))) {
            char dev[4096];
            long long s, e;
            if (l.rfind(img, 0) == 0 && sscanf(l.c_str(), "%4095s %lld %lld", dev, &s, &e) == 3)
                v.push_back({s * 8, (e - s + 1) * 8, ""});
        }
    } else if (kind == "amiga" || kind == "mac" || kind == "dvh") {
        // DVH keeps sectors 0-4095 for its volume header.
        const std::string first = kind == "dvh" ? "4096s" : "2048s";
        if (!sh("parted -s " + q + " mklabel " + kind + " mkpart primary " + first +
                " 8191s mkpart primary 8192s 20479s"))
            return v;
        auto rows = parted_rows(img, false);
        std::sort(rows.begin(), rows.end(),
                  [](const auto &a, const auto &b) { return std::stoi(a[0]) < std::stoi(b[0]); });
        for (auto &f : rows) v.push_back({sectors(f[1]), sectors(f[3]), f.size() > 5 ? f[5] : ""});
        if (kind == "mac")
            for (auto &f : parted_rows(img, true))
                if (f[4].rfind("free", 0) == 0) v.push_back({sectors(f[1]), sectors(f[3]), "Extra"});
    }
    return v;
}

inline const std::vector<std::string> &table_kinds()
{
    static const std::vector<std::string> k = {"mbr", "gpt-sfdisk", "gpt-sgdisk", "gpt-4k", "amiga", "mac", "dvh"};
    return k;
}

// The tool that writes a kind, and its Debian package.
inline std::pair<const char *, const char *> table_tool(const std::string &kind)
{
    if (kind == "gpt-sgdisk") return {"sgdisk", "gdisk"};
    if (kind == "gpt-4k") return {"fdisk", "fdisk"};
    if (kind == "amiga" || kind == "mac" || kind == "dvh") return {"parted", "parted"};
    return {"sfdisk", "fdisk"};
}

}  // namespace partfx
