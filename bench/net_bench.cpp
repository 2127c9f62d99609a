// The networking layer's side of bench/net: moves bytes over one TCP
// connection opened with net_open3, in 2 MiB calls.
//   net_bench send PORT BYTES   connect to 127.0.0.1:PORT, net_write BYTES
//   net_bench recv PORT BYTES   connect to 127.0.0.1:PORT, net_read until
//                               the peer closes; fails unless BYTES came
// Exit status 0 on success, 1 on any failure (with a line on stderr).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "libnet.h"

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[1], "send") != 0 && strcmp(argv[1], "recv") != 0)) {
        fprintf(stderr, "usage: net_bench send|recv PORT BYTES\n");
        return 1;
    }
    pl_init();
    log2_set_level(NULL, LOG2_ERR);
    bool sending = argv[1][0] == 's';
    int64_t total = strtoll(argv[3], nullptr, 10);
    const int64_t chunk = 2 << 20;
    char *buf = static_cast<char *>(os_malloc_align((size_t)chunk, 4096));
    if (!buf || total < 0) return 1;
    for (int64_t i = 0; i < chunk; i++) buf[i] = (char)(i * 131 + 7);

    std::string url = std::string("tcp://127.0.0.1:") + argv[2] + "/?connect_timeout=10&read_timeout=120";
    net_conn c{};
    pl_err err{};
    if (net_open3(&c, url.c_str(), nullptr, &err) != 0) {
        fprintf(stderr, "net_bench: open failed: %s\n", pl_err_msg(&err));
        return 1;
    }
    int64_t done = 0;
    int rc = 0;
    if (sending) {
        while (done < total) {
            int64_t n = total - done < chunk ? total - done : chunk;
            if (net_write(&c, buf, n) != n) {
                fprintf(stderr, "net_bench: write failed at %lld: %s\n", (long long)done, pl_err_msg(&c.err));
                rc = 1;
                break;
            }
            done += n;
        }
    } else {
        for (;;) {
            int64_t n = net_read(&c, buf, chunk);
            if (n < 0) {
                fprintf(stderr, "net_bench: read failed at %lld: %s\n", (long long)done, pl_err_msg(&c.err));
                rc = 1;
                break;
            }
            done += n;
            if (n < chunk) {
                if (!c.eof) {
                    fprintf(stderr, "net_bench: short read at %lld: %s\n", (long long)done, pl_err_msg(&c.err));
                    rc = 1;
                }
                break;
            }
        }
        if (rc == 0 && done != total) {
            fprintf(stderr, "net_bench: got %lld bytes, not %lld\n", (long long)done, (long long)total);
            rc = 1;
        }
    }
    net_close(&c);
    os_free_align(buf);
    return rc;
}
