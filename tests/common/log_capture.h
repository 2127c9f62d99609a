// Test helper: collects the console lines the process-wide logger hands to
// its line callbacks while the object lives.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log2.h"

// Info and error lines both go through one callback into a single static list, which the readers
// copy or count under the same mutex. Objects share that state: constructing a second one empties
// the list, and destroying either unhooks the callbacks for both, so keep one alive at a time.
class log_capture {
public:
    log_capture() {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
        log2_ioctl(nullptr, LOG2_IOCTL_SET_INFO_CB, (const void *)&on_line, 0);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_ERR_CB, (const void *)&on_line, 0);
    }
    ~log_capture() {
        log2_ioctl(nullptr, LOG2_IOCTL_SET_INFO_CB, nullptr, 0);
        log2_ioctl(nullptr, LOG2_IOCTL_SET_ERR_CB, nullptr, 0);
    }
    std::string text() const {
        std::lock_guard<std::mutex> g(mu());
        std::string all;
        for (auto &l : lines()) all += l;
        return all;
    }
    // Takes no lock here because text() does, and a std::mutex must not be locked twice by one
    // thread. The search runs over the joined lines, so a match may span two of them.
    bool contains(std::string_view s) const { return text().find(s) != std::string::npos; }
    size_t count() const {
        std::lock_guard<std::mutex> g(mu());
        return lines().size();
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu());
        lines().clear();
    }

private:
    static std::mutex &mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> v;
        return v;
    }
    // Static because the logger is given a plain function pointer with no object, which is why the
    // list and mutex are static too.
    static void on_line(int, const char *, const char *line, size_t len) {
        std::lock_guard<std::mutex> g(mu());
        lines().emplace_back(line, len);
    }
};
