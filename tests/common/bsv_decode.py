#!/usr/bin/python3
# Independent reader of the telemetry formats, written from their layout
# alone: the log record, the "bsv" packet (CRC-8 through crcmod, RC4
# through python3-cryptography) and pcap log files read by tshark.
#
#   bsv_decode.py record HEX          a whole log record
#   bsv_decode.py packet HEX [KEY]    a packet (KEY: 32 hex digits)
#   bsv_decode.py pcap FILE           every packet of a pcap log (tshark)
#   bsv_decode.py rc4 KEY HEX         RC4 of the bytes under the key
#
# Prints one "name=value" line per field, records separated by "--";
# values escape backslash, newline, tab and other control or non-ASCII
# bytes (\\, \n, \t, \xNN).
import struct
import subprocess
import sys

STRINGS = ["tag", "tid_name", "file", "line", "func", "msg"]


def esc(b):
    out = []
    for c in b:
        if c == 0x5C:
            out.append("\\\\")
        elif c == 0x0A:
            out.append("\\n")
        elif c == 0x09:
            out.append("\\t")
        elif c < 0x20 or c > 0x7E:
            out.append("\\x%02x" % c)
        else:
            out.append(chr(c))
    return "".join(out)


def strings(rest, names):
    # NUL-ended texts one after another; a text without its NUL is kept
    # as "cut" and ends the walk.
    fields = []
    count = 0
    for name in names:
        if not rest:
            break
        count += 1
        end = rest.find(b"\0")
        if end < 0:
            fields.append((name, esc(rest)))
            fields.append((name + "_unterminated", "1"))
            rest = b""
            break
        fields.append((name, esc(rest[:end])))
        rest = rest[end + 1:]
    return fields, count, rest


def record_from_pid(b):
    # The record without its sec and usec fields (what a pcap packet holds).
    pid, tid, level = struct.unpack_from("<IIB", b, 0)
    fields = [("pid", pid), ("tid", tid), ("level", level)]
    s, count, rest = strings(b[9:], STRINGS)
    fields += s
    fields.append(("strings_count", count))
    fields.append(("trailing", len(rest)))
    return fields


def record(b):
    sec, usec = struct.unpack_from("<QI", b, 0)
    return [("len", len(b)), ("sec", sec), ("usec", usec)] + record_from_pid(b[12:])


def rc4(key, data):
    from cryptography.hazmat.primitives.ciphers import Cipher
    try:
        from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4
    except ImportError:
        from cryptography.hazmat.primitives.ciphers.algorithms import ARC4
    c = Cipher(ARC4(key), mode=None).encryptor()
    return c.update(data) + c.finalize()


def packet(b, key=None):
    import crcmod.predefined
    crc8 = crcmod.predefined.mkCrcFun("crc-8")
    b = bytearray(b)
    flags = b[3]
    if flags & 4:
        if key is None:
            return [("error", "enciphered packet without a key")]
        b[4:] = rc4(key, bytes(b[4:]))
    length, ptype = struct.unpack_from("<HH", b, 4)
    sid, bid, stime, ver_id, app_id, os_id, arch_id, type_id = struct.unpack_from("<QQQIHBBH", b, 8)
    fields = [("magic", esc(b[0:3])), ("flags", flags), ("length", length), ("wire_len", len(b)),
              ("pkt_type", ptype), ("sid", sid), ("bid", bid), ("stime", stime), ("ver_id", "0x%08x" % ver_id),
              ("app_id", app_id), ("os_id", os_id), ("arch_id", arch_id), ("type_id", type_id)]
    body = bytes(b[42:length - 1]) if flags & 2 else bytes(b[42:length])
    if flags & 2:
        fields.append(("crc_ok", int(crc8(bytes(b[3:length - 1])) == b[length - 1])))
    end = body.find(b"\0")
    fields.append(("hostname", esc(body[:end] if end >= 0 else body)))
    rec = body[end + 1:] if end >= 0 else b""
    fields += [("rec_" + k, v) for k, v in record(rec)] if len(rec) >= 21 else [("rec_len", len(rec))]
    return fields


def emit(fields):
    for k, v in fields:
        print("%s=%s" % (k, v))
    print("--")


def main():
    mode = sys.argv[1]
    if mode == "record":
        emit(record(bytes.fromhex(sys.argv[2])))
    elif mode == "packet":
        key = bytes.fromhex(sys.argv[3]) if len(sys.argv) > 3 else None
        emit(packet(bytes.fromhex(sys.argv[2]), key))
    elif mode == "rc4":
        print(rc4(bytes.fromhex(sys.argv[2]), bytes.fromhex(sys.argv[3])).hex())
    elif mode == "pcap":
        out = subprocess.run(["tshark", "-r", sys.argv[2], "-T", "fields", "-e", "frame.time_epoch", "-e",
                              "frame.len", "-e", "data.data"], check=True, capture_output=True, text=True).stdout
        for line in out.splitlines():
            if not line.strip():
                continue
            epoch, flen, data = (line.split("\t") + ["", ""])[:3]
            sec, _, frac = epoch.partition(".")
            fields = [("time_sec", sec), ("time_usec", int((frac + "000000")[:6])), ("frame_len", flen)]
            emit(fields + record_from_pid(bytes.fromhex(data.replace(":", ""))))
    else:
        sys.exit("unknown mode " + mode)


main()
