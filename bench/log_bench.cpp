// The logger's side of bench/log: lines through the process-wide logger
// set up as qvdd sets it (level dbg, flags time|tid|func, console at err).
//   log_bench syslog PORT FILE   every line of FILE as an info message to
//                                the syslog sink at udp://127.0.0.1:PORT
//   log_bench text PATH N        N info lines into a text log at PATH
//   log_bench pcap PATH N        N info lines into a pcap log at PATH
// The file modes print the cost per line; every mode exits 0 on success.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "log2.h"
#include "pal.h"

static void setup(void)
{
    pl_init();
    os_thread_name_set("main");
    log2_ioctl(NULL, LOG2_IOCTL_SET_LEVEL_STR, "dbg", 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_FLAGS_STR, "time|tid|func", 0);
    log2_ioctl(NULL, LOG2_IOCTL_SET_CONSOLE_LEVEL_STR, "err", 0);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: log_bench syslog PORT FILE | text PATH N | pcap PATH N\n");
        return 1;
    }
    setup();
    std::string mode = argv[1];
    if (mode == "syslog") {
        std::vector<std::string> lines;
        std::ifstream in(argv[3]);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        std::string url = std::string("udp://127.0.0.1:") + argv[2];
        if (log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_OPEN, url.c_str(), 0) < 0) return 1;
        log2_ioctl(NULL, LOG2_IOCTL_SYSLOG_ON, LOG2_NUM(1), 0);
        for (const std::string &l : lines) LOG2_AT(LOG2_INFO, "qvdd", "%s", l.c_str());
        log2_exit(NULL);
        return 0;
    }
    if (mode != "text" && mode != "pcap") return 1;
    long n = strtol(argv[3], nullptr, 10);
    if (log2_ioctl(NULL, LOG2_IOCTL_FILE_OPEN, argv[2], 0) != 0) {
        fprintf(stderr, "log_bench: cannot open %s\n", argv[2]);
        return 1;
    }
    log2_ioctl(NULL, LOG2_IOCTL_FILE_ON, LOG2_NUM(1), 0);
    // A cap no run reaches: the cost of a line, not of the trim.
    log2_ioctl(NULL, LOG2_IOCTL_FILE_SIZE, LOG2_NUM(1 << 30), 0);
    auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; i++)
        LOG2_AT(LOG2_INFO, "dd_a", "benchmark line %06ld of the log file, as long as an engine line", i);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    printf("%.2f\n", n > 0 ? us / (double)n : 0.0);
    log2_exit(NULL);
    return 0;
}
