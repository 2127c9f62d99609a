// The threads of this process as the system lists them. A joined thread
// can stay listed for a moment: the system wakes the joiner before it has
// removed the thread, so checks that a thread is gone wait for it.
#pragma once

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "pal.h"

inline bool thread_alive(uint32_t tid)
{
    struct stat st;
    return stat(("/proc/self/task/" + std::to_string(tid)).c_str(), &st) == 0;
}

// Waits (up to 10 s) until the thread with that id has left the process.
inline bool wait_thread_gone(uint32_t tid)
{
    for (int i = 0; i < 10000 && thread_alive(tid); i++) os_msleep(1);
    return !thread_alive(tid);
}

inline int thread_count()
{
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// The thread count once it has fallen to at most want, or after 10 s.
inline int thread_count_settled(int want)
{
    int n = thread_count();
    for (int i = 0; i < 10000 && n > want; i++) {
        os_msleep(1);
        n = thread_count();
    }
    return n;
}
