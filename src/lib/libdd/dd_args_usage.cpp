// The usage text. It is one format so the whole text reaches stderr in one
// write; the two numbers are the upper bounds shown for bs_count and
// diff_max_count.
#include "dd_args.h"

#include <cstdlib>

// Holds the help text as one printf format and offers it three ways: formatted into a caller's
// buffer, printed on a stream, or printed on stderr just before the process ends. The adjacent
// literals and the version macros merge at compile time, so the two %d are the only conversions
// left. Both formatting calls must pass the same two ints in the order the text uses them, and a
// literal percent sign added here has to be written twice.
static const char usage_fmt[] =
    "qvdd v" DD_APP_VER " (" DD_APP_DATE ") [little] - " DD_APP_DESC "\n"
    DD_APP_NOTICE "\n"
    "\n"
    "usage: qvdd [if=FILE] [of=FILE] [ibs=N] [obs=N] [bs=N] [count=N] [skip=N]\n"
    "[seek=N] conv=[notrunc|noerror|sync|fsync|resume]\n"
    "iflag=[skip_bytes|direct|file] oflag=[seek_bytes|direct|file]\n"
    "status=[noxfer|none|md5|sha1] retry=NUM level=[LEVEL]\n"
    "\tbs=BYTES    read and write BYTES bytes at a time\n"
    "\tibs=N       Read N bytes at a time\n"
    "\tobs=N       Write N bytes at a time\n"
    "\tmbs=N       Sync Diff N bytes at a time\n"
    "\tcount=N     copy only N input blocksn\n"
    "\tseek=BLOCKS skip BLOCKS obs-sized blocks at start of output\n"
    "\tskip=BLOCKS skip BLOCKS ibs-sized blocks at start of input\n"
    "\toffset=BLOCKS offset BLOCKS at input and output default is bytes\n"
    "\tif=FILE     read from FILE instead of stdin\n"
    "\tof=FILE     write to FILE instead of stdout\n"
    "\tconv=CONVS  [notrunc,noerror,sync,fsync,swab,resume,]\n"
    "\tconv=notrunc   Don't truncate output file\n"
    "\tconv=noerror   Continue after read errors\n"
    "\tconv=bad_read  Allows damaged sector fills to continue reading\n"
    "\tconv=sync      Pad blocks with zeros\n"
    "\tconv=fsync     Physically write data out before finishing\n"
    "\tconv=swab      Swap every pair of bytes\n"
    "\tconv=resume    Continue writing at the end of the output file\n"
    "\tconv=off_blocks offset=N is in BLOCKS\n"
    "\tconv=cal_one_task [hash bcount] is computed using one thread\n"
    "\tconv=cal_force_local [hash bcount] force local calculation\n"
    "\tiflag=skip_bytes skip=N is in bytes\n"
    "\toflag=seek_bytes seek=N is in bytes\n"
    "\tiflag=direct   use direct I/O for data\n"
    "\tiflag=file Open as a file, otherwise parse as a supported image format\n"
    "\tiflag=vss   use windows shadow copy file\n"
    "\tretry_timeout_minutes=NUM  Retry limit time minutes\n"
    "\tretry_delay_seconds=NUM  Retry delay interval seconds\n"
    "\tbad_fill_str=STR Write Pattern dor damaged source sectors\n"
    "\tbad_skip_sectors=NUM Avoid damaged areas, skip sectors\n"
    "\tbad_retry_count=NUM maximum number of retries for a sector read error\n"
    "\tdisable_os_hibernate=[1|0] Prohibit os hibernate during operation\n"
    "\tdisable_pack_transport=[1|0] disable pack transport\n"
    "\tcool_down=[N-N] specify the duty-cycle for cooling down the device\n"
    "\tbs_count=[1-%d] The number of hash blocks is cal each time\n"
    "\tclear_mode=[00-100] 00-FF [100] clear characters for random\n"
    "\thash_mode=[md5|sha1|sha256|sha512|sm3|xxh3] Calculate hash [+p...]\n"
    "\tbcount_mode=[u8] Calculate the distribution of data\n"
    "\tdiff_mode=[byte|bs|bin] Compare mode\n"
    "\tdiff_max_count=[1-%d] Record the maximum number of different positions\n"
    "\tsync_mode=[auto] Synchronize file data\n"
    "\tstatus=noxfer  Suppress rate output\n"
    "\tstatus=none    Suppress all output\n"
    "\tstatus=md5     output MD5 value of copy data\n"
    "\tproxy_name=[name] qv_proxy.ini proxy_name\n"
    "\tproxy_url=[http|sock4|sock5] set proxy url\n"
    "\tlevel=LEVEL    set log level: [verb, dbg, info, warn, err]\n"
    "\n"
    "\n"
    "may be suffixed by b(512), kB(1000), k(1024), MB(1000000), M, GB, G, TB, T\n";

// shown as the upper bounds of bs_count and diff_max_count
static const int usage_bs_count_max = 4096;
// Fills the second %d, so the text reads diff_max_count=[1-8192], while the constant above it
// gives bs_count=[1-4096]. Both stay int because a variadic call does not convert them to fit %d.
static const int usage_diff_max = 8192;

// The result is the full text length without the terminating zero, whatever the size. With size
// 100 the buffer gets 99 characters and a zero, yet the full length is returned; a buffer
// therefore needs that length plus one. A NULL buf with size 0 just measures.
int dd_usage_format(char *buf, size_t size)
{
    return snprintf(buf, size, usage_fmt, usage_bs_count_max, usage_diff_max);
}

void dd_usage_print(FILE *out)
{
    fprintf(out, usage_fmt, usage_bs_count_max, usage_diff_max);
    // A stream passed in may be buffered, so the text is pushed out before the caller goes on.
    fflush(out);
}

// The argument parser does not come through here: it prints the text itself and returns the
// status, which leaves its caller able to clean up.
void usage_exit(void)
{
    dd_usage_print(stderr);
    // The header declares this function noreturn, so control must not get past this call. exit
    // flushes stdio and runs atexit handlers, but destructors of the callers' local objects do not
    // run.
    exit(DD_EXIT_FATAL);
}
