// Arguments as the logs may show them. Device texts and proxy URLs carry
// user names, passwords and keys; every argument goes through the URL
// display form before it is printed anywhere.
#include "dd_args.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

char *dd_arg_display(const char *arg, char *out)
{
    const char *eq = strchr(arg, '=');
    if (eq == NULL) return url_safe_hide_fmt(arg, out);
    // The key is one of ours and never secret; the display form is taken of
    // the value alone, since "if=qvp://..." as a whole reads as a plain path.
    size_t klen = (size_t)(eq - arg) + 1;
    std::unique_ptr<char[]> val(new char[URL_MAX_LEN]);
    url_safe_hide_fmt(eq + 1, val.get());
    if (klen + strlen(val.get()) >= URL_MAX_LEN) {
        out[0] = '\0';
        return out;
    }
    memcpy(out, arg, klen);
    strcpy(out + klen, val.get());
    return out;
}

int dd_cmdline_display(int argc, char **argv, char *buf, size_t size)
{
    std::vector<std::string> shown;
    std::vector<const char *> ptrs;
    std::unique_ptr<char[]> one(new char[URL_MAX_LEN]);
    shown.reserve((size_t)(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; i++) shown.emplace_back(dd_arg_display(argv[i], one.get()));
    for (auto &s : shown) ptrs.push_back(s.c_str());
    return os_cmdline_join(argc, ptrs.data(), buf, size);
}
