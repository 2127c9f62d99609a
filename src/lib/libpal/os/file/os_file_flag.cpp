// Flag words of the file object: the text form of the device URLs' flags
// item, the access-and-disposition form, error classes and the path prefix
// strip that every open runs.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "os/file/os_file_int.h"
#include "pal.h"

uint32_t os_sflag2pf(char *text)
{
    struct word_bits {
        const char *word;
        uint32_t add;     // bits or'ed into the result
        uint32_t access;  // access value set (last one wins), 0 for none
    };
    static const word_bits words[] = {
        {"rw", 0, OS_FILE_RDWR},
        {"readonly", 0, OS_FILE_RDONLY},
        {"direct", OS_FILE_DIRECT, 0},
        {"sync", OS_FILE_SYNC, 0},
        {"vss", OS_FILE_VSS, 0},
    };
    uint32_t bits = 0, access = 0;
    if (!text) return 0;
    char *save = nullptr;
    for (char *w = strtok_r(text, ",.-", &save); w; w = strtok_r(nullptr, ",.-", &save)) {
        const word_bits *hit = nullptr;
        for (const auto &row : words)
            if (strcasecmp(w, row.word) == 0) hit = &row;
        if (!hit) {
            pl_log(LOG2_WARN, "flags=[%s] not support\n", w);
            continue;
        }
        bits |= hit->add;
        if (hit->access) access = hit->access;
    }
    return bits | access;
}

uint32_t os_cflag2pf(uint32_t access, uint32_t disposition)
{
    static const uint32_t ACC_READ = 1u << 31, ACC_WRITE = 1u << 30, ACC_EXEC = 1u << 29;
    uint32_t flags = 0;
    if (access & (ACC_READ | ACC_EXEC))
        flags = (access & ACC_WRITE) ? OS_FILE_RDWR : OS_FILE_RDONLY;
    else if (access & ACC_WRITE)
        flags = OS_FILE_WRONLY;
    switch (disposition) {
    case 1:  // create new
    case 4:  // open always
        flags |= OS_FILE_CREATE;
        break;
    case 2:  // create always
        flags |= OS_FILE_CREATE | OS_FILE_TRUNC;
        break;
    case 5:  // truncate existing
        flags |= OS_FILE_TRUNC;
        break;
    default:  // 3 open existing, and anything unknown
        break;
    }
    return flags;
}

int os_err_class(int kind, int error)
{
    if (error == 0) return 0;
    if (kind == 1) {  // Windows error numbers
        if (error == 2 || error == 55) return 2;
        if (error == 23 || error == 1117) return 1;
        return 3;
    }
    if (error == ENXIO) return 2;
    if (error == EIO) return 1;
    return 3;
}

static bool is_slash(char c)
{
    return c == '/' || c == '\\';
}

char *os_path_strip_file_prefix(char *path)
{
    if (!path) return path;
    if (strncmp(path, "file:", 5) == 0 && is_slash(path[5]) && path[6] == path[5]) {
        size_t cut = 7;
        // A long-path marker "\?\" may follow, written with either slash.
        if (is_slash(path[7]) && path[8] == '?' && is_slash(path[9])) cut = 10;
        memmove(path, path + cut, strlen(path + cut) + 1);
    }
    for (char *p = path; *p; p++)
        if (*p == '\\') *p = '/';
    return path;
}

uint32_t os_file_access(uint32_t flags)
{
    if (flags & OS_FILE_RDONLY) return OS_FILE_RDONLY;
    if (flags & OS_FILE_WRONLY) return OS_FILE_WRONLY;
    if (flags & OS_FILE_RDWR) return OS_FILE_RDWR;
    return OS_FILE_RDONLY;
}
