// System figures: the interfaces' hardware addresses (from the interface
// list's link-level entries) and total and available memory.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "pal.h"

// Packs six-byte link-level addresses into 64-bit numbers and stores the numbers themselves in the
// slots of a ptr_vector, so the slots must not be dereferenced or freed one by one. os_mac_get_one
// builds such a list, may sort it, takes slot 0 and frees the list. The memory calls stand apart
// from this; like the single-address calls, they answer 0 when there is no usable figure.
ptr_vector *os_mac_get_all(void)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) {
        pl_log(LOG2_ERR | LOG2_ERRNO, "getifaddrs error: ");
        return nullptr;
    }
    ptr_vector *v = ptr_vector_new(8);
    if (!v) {
        freeifaddrs(list);
        return nullptr;
    }
    for (struct ifaddrs *i = list; i; i = i->ifa_next) {
        // An interface without an address has a null ifa_addr, so that test must come before the
        // family is read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET) continue;
        auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        pl_log(LOG2_VERB, "net device %s\n", i->ifa_name ? i->ifa_name : "");
        if (ll->sll_halen != 6) continue;
        const uint8_t *m = ll->sll_addr;
        pl_log(LOG2_VERB, "mac=%.2X:%.2X:%.2X:%.2X:%.2X:%.2X\n", m[0], m[1], m[2], m[3], m[4], m[5]);
        uint64_t mac = os_bytes_be_to_u64(m, 6);
        // Values up to 0xFFFFFF have three leading zero bytes; this drops the all-zero address of
        // the loopback device.
        if (mac > 0xFFFFFF) ptr_vector_push_back(v, (void *)(uintptr_t)mac);
    }
    freeifaddrs(list);
    pl_log(LOG2_VERB, "interface num is intrface=%d\n", (int)v->count);
    return v;
}

uint64_t os_mac_get_one(int mode)
{
    ptr_vector *v = os_mac_get_all();
    if (!v) return 0;
    // the vector's slots hold the values themselves: compare them as u64
    if (mode == 1 || mode == 2) ptr_vector_sort(v, cmp_val_get_proc(14, mode == 2));
    uint64_t mac = v->count ? (uint64_t)(uintptr_t)v->items[0] : 0;
    ptr_vector_free(v);
    return mac;
}

uint64_t os_mac_get_first(void)
{
    return os_mac_get_one(0);
}

uint64_t os_mem_get_total(void)
{
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? (uint64_t)pages * (uint64_t)size : 0;
}

uint64_t os_mem_get_free(void)
{
    FILE *f = fopen("/proc/meminfo", "re");
    if (!f) return 0;
    char line[256];
    long long avail = -1, free_kb = -1;
    while (fgets(line, sizeof(line), f)) {
        long long v;
        if (sscanf(line, "MemAvailable: %lld kB", &v) == 1) avail = v;
        else if (sscanf(line, "MemFree: %lld kB", &v) == 1) free_kb = v;
    }
    fclose(f);
    // Kernels before 3.14 have no MemAvailable line.
    long long kb = avail >= 0 ? avail : free_kb;
    // The bound keeps the product within 64 bits. If neither line was found, kb is still -1 and
    // the answer is 0.
    return kb > 0 && (uint64_t)kb < UINT64_MAX / 1024 ? (uint64_t)kb * 1024 : 0;
}
