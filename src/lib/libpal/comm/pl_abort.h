// Abort hooks handed by whoever opens a device down to the layers that
// wait or connect, so a stop request ends connects, waits and transfers.
#pragma once

#include <atomic>
#include <cstdint>

struct net_abort_ops {
    std::atomic<int32_t> stop;                      // non-zero stops
    bool (*callback)(void *user, int64_t budget_ms);  // answers true to stop
    void *user;
};
