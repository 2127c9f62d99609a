// An independent reader of stream-optimized VMDK files, in Debian's Python
// with its struct and zlib modules only: the header with its resume state,
// the embedded descriptor, the grain directory and tables (followed as the
// directory names them), every grain record (marker, one zlib stream, zero
// padding), the end-of-stream marker, and the virtual disk the grains make.
// It knows the layout from the format's description, not from the code.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd_output.h"

// Parses a stream-optimized VMDK image in a Python script held as a string, and turns what the
// script prints into C++ values. vmdk_py_read writes the script to disk, runs it through the shell
// and sorts the printed lines into a vmdk_py_info, which tests then query. The script gathers
// faults in grain records as problem lines and carries on, printing its report only once the whole
// image has been walked. A file shorter than one sector yields a lone error line instead, with
// exit status 0, so failure shows in the text.
inline const char *const vmdk_py_source = R"PY(
import struct, sys, zlib
S = 512
def fail(msg):
    print('error', msg)
    sys.exit(0)
cmd, path = sys.argv[1], sys.argv[2]
d = open(path, 'rb').read()
if len(d) < S:
    fail('short file')
h = d[:S]
magic = h[:4].decode('latin-1')
version, flags, capacity, grain, desc_off, desc_size, gtes, rgd, gd, overhead = \
    struct.unpack('<IIQQQQIQQQ', h[4:72])
unclean = h[72]
nl = h[73:77].hex()
compress, = struct.unpack('<H', h[77:79])
resume, = struct.unpack('<Q', h[79:87])
next_free, = struct.unpack('<I', h[87:91])
level = h[91]
out = {}
out.update(magic=magic, version=version, flags=flags, capacity=capacity, grain=grain, desc_offset=desc_off,
           desc_size=desc_size, gtes=gtes, rgd=rgd, gd=gd, overhead=overhead, unclean=unclean, nl=nl,
           compress=compress, resume=resume, next_free=next_free, level=level,
           head_tail_zero=int(h[92:] == bytes(S - 92)), file_size=len(d))
desc = d[desc_off * S:(desc_off + desc_size) * S]
text = desc.split(b'\0', 1)[0]
out['desc_len'] = len(text)
out['desc_rest_zero'] = int(desc[len(text):] == bytes(len(desc) - len(text)))
grains = (capacity + grain - 1) // grain
tables = (grains + gtes - 1) // gtes
gd_sectors = (tables * 4 + S - 1) // S
out['grains'] = grains
out['tables'] = tables
gdir = struct.unpack('<%dI' % tables, d[gd * S:gd * S + 4 * tables])
out['gd_rest_zero'] = int(d[gd * S + 4 * tables:(gd + gd_sectors) * S] == bytes(gd_sectors * S - 4 * tables))
ents = []
for t in range(tables):
    n = min(gtes, grains - t * gtes)
    ents += list(struct.unpack('<%dI' % n, d[gdir[t] * S:gdir[t] * S + 4 * n]))
disk = bytearray(capacity * S)
bad = []
recs = []
zheads = set()
for g, e in enumerate(ents):
    if e == 0:
        continue
    at = e * S
    if e < overhead or at + 12 > len(d):
        bad.append('grain %d entry %d outside the grains' % (g, e))
        continue
    lba, size = struct.unpack('<QI', d[at:at + 12])
    if lba != g * grain:
        bad.append('grain %d marker lba %d' % (g, lba))
    end = at + 12 + size
    rec_end = (end + S - 1) // S * S
    if rec_end > len(d):
        bad.append('grain %d record past the end' % g)
        continue
    if d[end:rec_end] != bytes(rec_end - end):
        bad.append('grain %d padding not zero' % g)
    z = d[at + 12:end]
    zheads.add(z[:2].hex())
    try:
        o = zlib.decompressobj()
        data = o.decompress(z)
        if not o.eof or o.unused_data:
            bad.append('grain %d not one whole zlib stream' % g)
    except zlib.error as x:
        bad.append('grain %d zlib: %s' % (g, x))
        continue
    want = min(grain * S, capacity * S - g * grain * S)
    if len(data) != want:
        bad.append('grain %d holds %d bytes, %d expected' % (g, len(data), want))
    if data == bytes(len(data)):
        bad.append('grain %d stored although all zeros' % g)
    disk[g * grain * S:g * grain * S + len(data)] = data
    recs.append((e, rec_end // S))
recs.sort()
for (a, b), (c, _) in zip(recs, recs[1:]):
    if b > c:
        bad.append('records at sectors %d and %d overlap' % (a, c))
last = recs[-1][1] if recs else overhead
out['records'] = len(recs)
out['records_end'] = last
out['zheads'] = ','.join(sorted(zheads))
out['eos'] = int(len(d) == (last + 1) * S and d[last * S:] == bytes(S))
out['bad'] = len(bad)
for k, v in out.items():
    print(k, v)
print('entries', *ents)
print('directory', *gdir)
for b in bad:
    print('problem', b)
if cmd == 'desc':
    open(sys.argv[3], 'wb').write(text)
elif cmd == 'disk':
    open(sys.argv[3], 'wb').write(disk)
)PY";

struct vmdk_py_info {
    // True when a report arrived, which says nothing about the image being sound: the magic is
    // printed unchecked and faults land in problems.
    bool ok = false;
    std::string text;                        // what the reader printed
    std::map<std::string, std::string> head; // every "key value" line
    // The grain tables joined in order: the sector where the grain's record starts, or 0 for a
    // grain with no record. Entry 128 means byte 65536.
    std::vector<uint64_t> entries;           // one per grain
    // Start sector of each grain table. With 1600 grains and 512 entries per table there are 4,
    // the last covering 64 grains.
    std::vector<uint64_t> directory;
    std::vector<std::string> problems;
    // A missing key gives all ones, so it can't pass for a real 0. Use it for decimal fields only:
    // stoull throws on text without leading digits, and stops early on hex text, so "0a20" would
    // give 0.
    uint64_t num(const std::string &k) const
    {
        auto it = head.find(k);
        return it == head.end() ? ~0ull : std::stoull(it->second);
    }
    // The marker keeps a missing key apart from an empty value, such as zheads when no grain is
    // stored.
    std::string str(const std::string &k) const
    {
        auto it = head.find(k);
        return it == head.end() ? "<none>" : it->second;
    }
};

// Runs the reader on the image; with extra "desc OUT" or "disk OUT" it also
// writes the descriptor text or the virtual disk to OUT.
inline vmdk_py_info vmdk_py_read(const std::string &dir, const std::string &image, const std::string &cmd = "info",
                                 const std::string &out = "")
{
    vmdk_py_info info;
    // Rewritten on every call, so dir must already exist, and calls running at once need separate
    // directories.
    std::string script = dir + "/vmdk_reader.py";
    {
        // The inner scope closes the stream, so the script is flushed to disk before Python opens
        // it.
        std::ofstream f(script);
        f << vmdk_py_source;
    }
    // Single quotes let paths hold spaces, but a path must not contain a single quote itself.
    info.text = cmd_output("/usr/bin/python3 '" + script + "' " + cmd + " '" + image + "'" +
                           (out.empty() ? "" : " '" + out + "'"));
    std::istringstream in(info.text);
    std::string line;
    while (std::getline(in, line)) {
        // Only the first space splits: "problem grain 3 padding not zero" gives the key "problem"
        // and keeps the rest whole. A line without a space becomes a key with an empty value.
        size_t sp = line.find(' ');
        std::string k = line.substr(0, sp), v = sp == std::string::npos ? "" : line.substr(sp + 1);
        if (k == "entries" || k == "directory") {
            std::istringstream nums(v);
            auto &list = k == "entries" ? info.entries : info.directory;
            for (uint64_t n; nums >> n;) list.push_back(n);
        } else if (k == "problem") {
            info.problems.push_back(v);
        } else {
            info.head[k] = v;
        }
    }
    // A script that dies on an exception has printed no magic line yet, so that case fails here
    // too.
    info.ok = info.head.count("magic") && !info.head.count("error");
    return info;
}
