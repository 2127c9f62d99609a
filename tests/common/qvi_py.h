// An independent reader of image-cache files, in Debian's Python with its
// struct module only: the header, the index, and the overlay the cache
// makes of its raw device (raw bytes with every cached block put in). It
// knows the layout from the format's description, not from the code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_output.h"

inline const char *const qvi_py_source = R"PY(
import struct, sys
def load(path):
    d = open(path, 'rb').read()
    if d[:4] == b'QVI0':
        e = '<'
    elif d[:4] == b'QVI1':
        e = '>'
    else:
        sys.exit('bad magic %r' % d[:4])
    major, minor, sector, block, raw = struct.unpack(e + 'HHIIQ', d[4:24])
    count = (raw + block - 1) // block
    ents = list(struct.unpack(e + '%dQ' % count, d[24:24 + 8 * count]))
    for b, ent in enumerate(ents):
        if ent and (ent < 24 + 8 * count or ent + block > len(d)):
            sys.exit('entry %d=%d outside the blocks' % (b, ent))
    head = dict(magic=d[:4].decode(), major=major, minor=minor, sector=sector, block=block,
                raw=raw, count=count, size=len(d))
    return d, head, ents
cmd, path = sys.argv[1], sys.argv[2]
d, h, ents = load(path)
if cmd == 'info':
    for k in ('magic', 'major', 'minor', 'sector', 'block', 'raw', 'count', 'size'):
        print(k, h[k])
    print('entries', *ents)
elif cmd == 'overlay':
    raw = bytearray(open(sys.argv[3], 'rb').read())
    if len(raw) != h['raw']:
        sys.exit('raw size %d, header %d' % (len(raw), h['raw']))
    for b, ent in enumerate(ents):
        if ent:
            at = b * h['block']
            n = min(h['block'], h['raw'] - at)
            raw[at:at + n] = d[ent:ent + n]
    open(sys.argv[4], 'wb').write(raw)
)PY";

struct qvi_py_info {
    bool ok = false;
    std::string text;                         // what the reader printed
    std::map<std::string, std::string> head;  // magic, major, minor, sector, block, raw, count, size
    std::vector<uint64_t> entries;
    uint64_t num(const std::string &k) const
    {
        auto it = head.find(k);
        return it == head.end() ? ~0ull : std::stoull(it->second);
    }
};

// Writes the reader into dir once and answers its path.
inline std::string qvi_py_script(const std::string &dir)
{
    std::string path = dir + "/qvi_reader.py";
    std::ofstream(path) << qvi_py_source;
    return path;
}

inline qvi_py_info qvi_py_read(const std::string &dir, const std::string &cache)
{
    qvi_py_info r;
    r.text = cmd_output("/usr/bin/python3 " + qvi_py_script(dir) + " info '" + cache + "' 2>&1");
    if (r.text.rfind("<command failed", 0) == 0) return r;
    std::istringstream in(r.text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string k;
        ls >> k;
        if (k == "entries") {
            uint64_t e;
            while (ls >> e) r.entries.push_back(e);
        } else if (!k.empty()) {
            ls >> r.head[k];
        }
    }
    r.ok = r.head.count("magic") == 1;
    return r;
}

// The overlay of raw with the cache's blocks, written to out; true on success.
inline bool qvi_py_overlay(const std::string &dir, const std::string &cache, const std::string &raw,
                           const std::string &out)
{
    std::string r = cmd_output("/usr/bin/python3 " + qvi_py_script(dir) + " overlay '" + cache + "' '" + raw + "' '" +
                               out + "' 2>&1");
    return r.rfind("<command failed", 0) != 0;
}
