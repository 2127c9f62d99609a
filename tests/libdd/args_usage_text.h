// The usage text as users see it, line by line, kept apart from the code
// that prints it so a change to either shows up as a difference.
#pragma once

#include <string>

inline std::string args_expected_usage()
{
    static const char *const head[] = {
        "qvdd v1.7.7.0 (2025-11-27) [little] - convert and copy a file [staic]",
        "Copyright (c) 2025 the qvdd authors. No warranty; see the license for details.",
        "",
        "usage: qvdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]",
        "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]",
        "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]",
        "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]",
    };
    // each of these begins with a tab
    static const char *const body[] = {
        "bs=BYTES    read and write BYTES bytes at a time",
        "ibs=N       Read N bytes at a time",
        "obs=N       Write N bytes at a time",
        "mbs=N       Sync Diff N bytes at a time",
        "count=N     copy only N input blocksn",
        "seek=BLOCKS skip BLOCKS obs-sized blocks at start of output",
        "skip=BLOCKS skip BLOCKS ibs-sized blocks at start of input",
        "offset=BLOCKS offset BLOCKS at input and output default is bytes",
        "if=FILE     read from FILE instead of stdin",
        "of=FILE     write to FILE instead of stdout",
        "conv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]",
        "conv=notrunc   Don't truncate output file",
        "conv=noerror   Continue after read errors",
        "conv=bad_read  Allows damaged sector fills to continue reading",
        "conv=sync      Pad blocks with zeros",
        "conv=fsync     Physically write data out before finishing",
        "conv=swab      Swap every pair of bytes",
        "conv=resume    Continue writing at the end of the output file",
        "conv=off_blocks offset=N is in BLOCKS",
        "conv=cal_one_task [hash bcount] is computed using one thread",
        "conv=cal_force_local [hash bcount] force local calculation",
        "iflag=skip_bytes skip=N is in bytes",
        "oflag=seek_bytes seek=N is in bytes",
        "iflag=direct   use direct I/O for data",
        "iflag=file Open as a file, otherwise parse as a supported image format",
        "iflag=vss   use windows shadow copy file",
        "retry_timeout_minutes=NUM  Retry limit time minutes",
        "retry_delay_seconds=NUM  Retry delay interval seconds",
        "bad_fill_str=STR Write Pattern dor damaged source sectors",
        "bad_skip_sectors=NUM Avoid damaged areas, skip sectors",
        "bad_retry_count=NUM maximum number of retries for a sector read error",
        "disable_os_hibernate=[1|0] Prohibit os hibernate during operation",
        "disable_pack_transport=[1|0] disable pack transport",
        "cool_down=[N-N] specify the duty-cycle for cooling down the device",
        "bs_count=[1-4096] The number of hash blocks is cal each time",
        "clear_mode=[00-100] 00-FF [100] clear characters for random",
        "hash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]",
        "bcount_mode=[u8] Calculate the distribution of data",
        "diff_mode=[byte|bs|bin] Compare mode",
        "diff_max_count=[1-8192] Record the maximum number of different positions",
        "sync_mode=[auto] Synchronize file data",
        "status=noxfer  Suppress rate output",
        "status=none    Suppress all output",
        "status=md5     output MD5 value of copy data",
        "proxy_name=[name] qv_proxy.ini proxy_name",
        "proxy_url=[http|sock4|sock5] set proxy url",
        "level=LEVEL    set log level: [verb, dbg, info, warn, err]",
    };
    static const char *const tail[] = {
        "",
        "",
        "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T",
    };
    static_assert(sizeof head / sizeof *head + sizeof body / sizeof *body + sizeof tail / sizeof *tail == 57);
    static_assert(sizeof body / sizeof *body == 47);
    std::string t;
    for (const char *l : head) t += std::string(l) + "\n";
    for (const char *l : body) t += "\t" + std::string(l) + "\n";
    for (const char *l : tail) t += std::string(l) + "\n";
    return t;
}
