#!/usr/bin/python3
"""An independent reader and writer of compressed block images (.qvz),
written from the format's description only, for the tests.

  check IMAGE           checks every structure rule; prints a JSON summary
  decode IMAGE OUT      writes the image's data, walking the blocks
  write IN IMAGE [opts] writes an image of IN's bytes
      --block-len N (1048576)  --endian 0|1 (0)  --codec 0|1 (1)  --hc
      --off-blksize N (134217728)  --no-trailer  --side (a side file with
      the entries, as an unfinished image has)  --sector N (512)
  pack IN OUT [--hc]    one lz4 block of IN's bytes
  unpack IN OUT SIZE    IN as one lz4 block of SIZE bytes

Layout: a 64-byte header (magic "QVZ0" little-endian or "QVZ1" big-endian,
u16 major, u16 minor, u32 pack_type, u32 block_len, u32 sector_size, u32 0,
i64 file_len, u32 off_blksize, u32 0, i64 off_cache, 16 bytes GUID); from
offset 64 blocks of u32 zlen, zlen packed bytes, zero padding to a multiple
of 4, zlen again; an optional trailer at off_cache: u32 0x80000000|L, L/8
u64 offsets (entry j: the block at j x step), the first word again, ending
the file. step = off_blksize (0 reads as 128 MiB) rounded down to whole
blocks. The side file "<image>_off": the GUID, then the entries.
"""
import json
import os
import struct
import sys

import lz4.block

MIB = 1 << 20
DEF_OFF_BLKSIZE = 128 * MIB
TOP = 0x80000000


class Bad(Exception):
    pass


def fmt(endian):
    return ">" if endian else "<"


def unpack_block(codec, data, size):
    if codec == 0:
        if len(data) != size:
            raise Bad("codec none: stored %d bytes for %d" % (len(data), size))
        return data
    if codec == 1:
        try:
            out = lz4.block.decompress(data, uncompressed_size=size)
        except Exception as e:  # noqa: BLE001
            raise Bad("lz4 block does not decode: %s" % e)
        if len(out) != size:
            raise Bad("lz4 block unpacks to %d bytes, not %d" % (len(out), size))
        return out
    raise Bad("unknown pack_type %d" % codec)


def pack_block(codec, data, hc):
    if codec == 0:
        return data
    if hc:
        return lz4.block.compress(data, mode="high_compression", compression=9, store_size=False)
    return lz4.block.compress(data, mode="fast", acceleration=1, store_size=False)


def read_header(raw):
    if len(raw) < 64:
        raise Bad("header of %d bytes" % len(raw))
    magic = raw[:4]
    if magic == b"QVZ0":
        endian = 0
    elif magic == b"QVZ1":
        endian = 1
    else:
        raise Bad("bad magic %r" % magic)
    f = fmt(endian)
    (major, minor, pack_type, block_len, sector, res1, file_len, off_blksize, res2, off_cache) = struct.unpack(
        f + "HHIIIIqIIq", raw[4:48])
    h = dict(endian=endian, major=major, minor=minor, pack_type=pack_type, block_len=block_len,
             sector_size=sector, file_len=file_len, off_blksize=off_blksize, off_cache=off_cache,
             guid=raw[48:64].hex(), reserved=[res1, res2])
    if not 1 <= block_len <= (1 << 30):
        raise Bad("block_len %d" % block_len)
    if file_len < 0 or off_cache < 0:
        raise Bad("negative file_len or off_cache")
    if res1 or res2:
        raise Bad("reserved fields not 0")
    return h


def step_of(h):
    ob = h["off_blksize"] or DEF_OFF_BLKSIZE
    return ob - ob % h["block_len"]


def walk(img, h, out=None):
    """Walks and checks every block; returns (end offset, [file offset of block k])."""
    f = fmt(h["endian"])
    bl, file_len = h["block_len"], h["file_len"]
    nblocks = (file_len + bl - 1) // bl
    pos, offs = 64, []
    for k in range(nblocks):
        if pos % 4:
            raise Bad("block %d at %d, not a multiple of 4" % (k, pos))
        if pos + 4 > len(img):
            raise Bad("block %d missing at %d" % (k, pos))
        (zlen,) = struct.unpack(f + "I", img[pos:pos + 4])
        if zlen & TOP:
            raise Bad("block %d: length word has the top bit" % k)
        if not 1 <= zlen <= 2 * bl:
            raise Bad("block %d: zlen %d" % (k, zlen))
        size = (zlen + 11) & ~3
        if pos + size > len(img):
            raise Bad("block %d cut short" % k)
        data = img[pos + 4:pos + 4 + zlen]
        pad = img[pos + 4 + zlen:pos + size - 4]
        if pad.strip(b"\0"):
            raise Bad("block %d: padding not zero" % k)
        (zlen2,) = struct.unpack(f + "I", img[pos + size - 4:pos + size])
        if zlen2 != zlen:
            raise Bad("block %d: length words %d and %d" % (k, zlen, zlen2))
        due = min(bl, file_len - k * bl)
        block = unpack_block(h["pack_type"], data, due)
        if out is not None:
            out.write(block)
        offs.append(pos)
        pos += size
    return pos, offs


def expected_entries(h, offs):
    step = step_of(h)
    if step == 0:
        return []
    bl = h["block_len"]
    return [offs[j * step // bl] for j in range(1, len(offs)) if j * step // bl < len(offs)]


def check(path, want_out=None):
    img = open(path, "rb").read()
    if len(img) == 0:
        return dict(empty=True, file_len=0)
    h = read_header(img)
    out = open(want_out, "wb") if want_out else None
    end, offs = walk(img, h, out)
    if out:
        out.close()
    f = fmt(h["endian"])
    want = expected_entries(h, offs)
    h["blocks"] = len(offs)
    h["block_offsets"] = offs if len(offs) <= 64 else None
    h["expected_entries"] = want
    h["file_size"] = len(img)
    oc = h["off_cache"]
    if oc == 0:
        if end != len(img):
            raise Bad("the blocks end at %d, the file at %d (no trailer)" % (end, len(img)))
        h["trailer"] = None
    else:
        if oc != end:
            raise Bad("off_cache %d, the blocks end at %d" % (oc, end))
        (w1,) = struct.unpack(f + "I", img[oc:oc + 4])
        (w2,) = struct.unpack(f + "I", img[-4:])
        if w1 != w2 or not w1 & TOP:
            raise Bad("trailer words %x %x" % (w1, w2))
        tlen = w1 & ~TOP
        if not 8 <= tlen <= 104857600 or tlen % 8 or oc + 8 + tlen != len(img):
            raise Bad("trailer length %d does not end the file" % tlen)
        entries = list(struct.unpack(f + "%dQ" % (tlen // 8), img[oc + 4:oc + 4 + tlen]))
        if entries != want:
            raise Bad("trailer entries %s, the blocks at the index points are at %s" % (entries, want))
        h["trailer"] = entries
    side = path + "_off"
    if os.path.exists(side):
        s = open(side, "rb").read()
        if len(s) < 16 or len(s) % 8:
            raise Bad("side file of %d bytes" % len(s))
        entries = list(struct.unpack(f + "%dQ" % ((len(s) - 16) // 8), s[16:]))
        h["side"] = dict(guid_ok=s[:16].hex() == h["guid"], entries=entries)
        if h["side"]["guid_ok"] and entries != want[:len(entries)]:
            raise Bad("side file entries %s, expected a prefix of %s" % (entries, want))
    else:
        h["side"] = None
    return h


def write(src, path, block_len=MIB, endian=0, codec=1, hc=False, off_blksize=DEF_OFF_BLKSIZE, trailer=True,
          side=False, sector=512):
    f = fmt(endian)
    guid = os.urandom(16)
    offs, pos, cache, total = [], 64, {}, 0
    h = dict(block_len=block_len, off_blksize=off_blksize, endian=endian)
    with open(src, "rb") as i, open(path, "wb") as o:
        o.write(b"\0" * 64)
        while True:
            chunk = i.read(block_len)
            if not chunk:
                break
            total += len(chunk)
            # Runs of equal blocks (zeros) are packed once.
            z = cache.get(chunk)
            if z is None:
                z = pack_block(codec, chunk, hc)
                if len(chunk) == block_len and not chunk.strip(b"\0"):
                    cache[chunk] = z
            size = (len(z) + 11) & ~3
            o.write(struct.pack(f + "I", len(z)) + z + b"\0" * (size - 8 - len(z)) + struct.pack(f + "I", len(z)))
            offs.append(pos)
            pos += size
            if len(chunk) < block_len:
                break
        entries = expected_entries(h, offs)
        off_cache = pos if trailer and entries else 0
        if off_cache:
            word = struct.pack(f + "I", TOP | (8 * len(entries)))
            o.write(word + struct.pack(f + "%dQ" % len(entries), *entries) + word)
        o.seek(0)
        o.write((b"QVZ1" if endian else b"QVZ0") + struct.pack(
            f + "HHIIIIqIIq", 1, 0, codec, block_len, sector, 0, total, off_blksize, 0, off_cache) + guid)
    if side:
        with open(path + "_off", "wb") as s:
            s.write(guid + struct.pack(f + "%dQ" % len(entries), *entries))
    return dict(entries=entries, blocks=len(offs))


def main(argv):
    cmd = argv[1]
    try:
        if cmd == "check":
            print(json.dumps(check(argv[2])))
        elif cmd == "decode":
            check(argv[2], argv[3])
        elif cmd == "write":
            opts = dict(block_len=MIB, endian=0, codec=1, hc=False, off_blksize=DEF_OFF_BLKSIZE, trailer=True,
                        side=False, sector=512)
            a = argv[4:]
            i = 0
            while i < len(a):
                k = a[i]
                if k == "--hc":
                    opts["hc"] = True
                elif k == "--no-trailer":
                    opts["trailer"] = False
                elif k == "--side":
                    opts["side"] = True
                else:
                    opts[k[2:].replace("-", "_")] = int(a[i + 1])
                    i += 1
                i += 1
            print(json.dumps(write(argv[2], argv[3], **opts)))
        elif cmd == "pack":
            data = open(argv[2], "rb").read()
            open(argv[3], "wb").write(pack_block(1, data, len(argv) > 4 and argv[4] == "--hc"))
        elif cmd == "unpack":
            data = open(argv[2], "rb").read()
            open(argv[3], "wb").write(unpack_block(1, data, int(argv[4])))
        else:
            raise Bad("unknown command " + cmd)
    except Bad as e:
        print("qvz_oracle: %s" % e, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
