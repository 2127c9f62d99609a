// Whether this system refuses to keep a thread on one processor (some
// sandboxes forbid it); the probe binds a thread of its own, so the caller
// stays free.
#pragma once

#include <cerrno>
#include <thread>

#include "pal.h"

inline bool thread_binding_refused()
{
    int rc = 0, err = 0;
    std::thread([&] {
        rc = os_thread_bind_cpu(0);
        err = errno;
    }).join();
    return rc != 0 && err == EPERM;
}
