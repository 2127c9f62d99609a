// Device descriptions: what a disk calls itself, read straight from the
// vendor and model attributes the system lists for it under its block
// class. No command runs, so a path can never reach a shell.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "comm/pl_comm.h"
#include "string/pl_str.h"
#include "tframe/pl_app.h"

namespace {

const char k_class_dir[] = "/sys/class/block";
const char *const k_phys_mem_paths[] = {"/dev/mem", "/dev/pmem", "/dev/ram"};

// The attribute's text without surrounding blanks (the system pads some of
// them); empty when it is missing.
void read_attr(const char *dir, const char *attr, char *out, size_t size)
{
    out[0] = '\0';
    char path[PATH_MAX];
    if ((size_t)snprintf(path, sizeof path, "%s/device/%s", dir, attr) >= sizeof path) return;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, out, size - 1);
    close(fd);
    size_t len = n > 0 ? (size_t)n : 0;
    while (len && isspace((unsigned char)out[len - 1])) len--;
    out[len] = '\0';
    size_t lead = 0;
    while (isspace((unsigned char)out[lead])) lead++;
    memmove(out, out + lead, len - lead + 1);
}

}  // namespace

int os_dev_info_sys(const char *class_dir, const char *name, char *out, size_t size)
{
    chk_assert_ret(class_dir != NULL && name != NULL && out != NULL && size > 0, -1);
    out[0] = '\0';
    if (!*name || strchr(name, '/') || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return 0;
    char dir[PATH_MAX], probe[PATH_MAX];
    if ((size_t)snprintf(dir, sizeof dir, "%s/%s", class_dir, name) >= sizeof dir) return 0;
    if ((size_t)snprintf(probe, sizeof probe, "%s/partition", dir) < sizeof probe && access(probe, F_OK) == 0) {
        // A partition has no device of its own; it lives inside its disk's
        // directory.
        char real[PATH_MAX];
        if (!realpath(dir, real)) return 0;
        char *slash = strrchr(real, '/');
        if (!slash || slash == real) return 0;
        *slash = '\0';
        str_safecopy2(dir, sizeof dir, real);
    }
    char vendor[128], model[128];
    read_attr(dir, "vendor", vendor, sizeof vendor);
    read_attr(dir, "model", model, sizeof model);
    str_safecopy2(out, size, vendor);
    if (vendor[0] && model[0]) str_safecat2(out, size, " ");
    str_safecat2(out, size, model);
    return 0;
}

int os_get_dev_info(int, char *out, size_t size, const char *path)
{
    chk_assert_ret(out != NULL && size > 0, -1);
    out[0] = '\0';
    if (!path) return 0;
    for (const char *mem : k_phys_mem_paths) {
        if (strcmp(path, mem) == 0) {
            str_safecopy2(out, size, "PhysicalMemory");
            return 0;
        }
    }
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISBLK(st.st_mode)) return 0;
    // The node may carry any name; the system's own name for the device
    // follows from its numbers.
    char link[64], real[PATH_MAX];
    snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    if (!realpath(link, real)) return 0;
    const char *name = strrchr(real, '/');
    return os_dev_info_sys(k_class_dir, name ? name + 1 : real, out, size);
}
