// Shared pieces of the logger tests: a separate logger instance whose
// lines, plain file-side texts and telemetry calls are recorded.
#pragma once

#include <gtest/gtest.h>

#include <regex.h>

#include <mutex>
#include <string>
#include <vector>

#include "log2_inst.h"

struct rec_line {
    int level;
    std::string tag;
    std::string text;
};

// One recorder for the whole test binary; the fixture resets it.
struct log2_recorder {
    std::mutex mu;
    std::vector<rec_line> lines;  // from the line callbacks
    std::vector<rec_line> plain;  // handed to the log file sink
    std::vector<rec_line> bsv;    // handed to the telemetry hook (level word in level)

    static log2_recorder &get()
    {
        static log2_recorder r;
        return r;
    }
    void reset()
    {
        std::lock_guard<std::mutex> g(mu);
        lines.clear();
        plain.clear();
        bsv.clear();
    }
    std::vector<rec_line> take_lines()
    {
        std::lock_guard<std::mutex> g(mu);
        return lines;
    }
    std::vector<rec_line> take_plain()
    {
        std::lock_guard<std::mutex> g(mu);
        return plain;
    }
    std::vector<rec_line> take_bsv()
    {
        std::lock_guard<std::mutex> g(mu);
        return bsv;
    }

    static void on_line(int level, const char *tag, const char *line, size_t len)
    {
        auto &r = get();
        std::lock_guard<std::mutex> g(r.mu);
        r.lines.push_back({level, tag, std::string(line, len)});
    }
    static void on_file(int level, const char *tag, const char *text, size_t len)
    {
        auto &r = get();
        std::lock_guard<std::mutex> g(r.mu);
        r.plain.push_back({level, tag, std::string(text, len)});
    }
    static void on_bsv(uint32_t level, const char *tag, const char *, int, const char *, const char *msg)
    {
        auto &r = get();
        std::lock_guard<std::mutex> g(r.mu);
        r.bsv.push_back({(int)level, tag, msg});
    }
};

// A fresh separate instance per test: callbacks recorded, console off
// (tests that look at the console switch it on), file side tapped.
class Log2Fixture : public ::testing::Test {
protected:
    log2_inst *inst = nullptr;
    log2_bsv_hook_fn bsv_hook_was = nullptr;

    void SetUp() override
    {
        log2_recorder::get().reset();
        inst = log2_new();
        ASSERT_NE(inst, nullptr);
        log2_ioctl(inst, LOG2_IOCTL_SET_INFO_CB, (const void *)&log2_recorder::on_line, 0);
        log2_ioctl(inst, LOG2_IOCTL_SET_ERR_CB, (const void *)&log2_recorder::on_line, 0);
        log2_ioctl(inst, LOG2_IOCTL_CONSOLE_ON, LOG2_NUM(0), 0);
        log2_ioctl(inst, LOG2_IOCTL_FILE_ON, LOG2_NUM(1), 0);
        log_file_tap = &log2_recorder::on_file;
        bsv_hook_was = bsv_log_hook;
        bsv_log_hook = &log2_recorder::on_bsv;
    }
    void TearDown() override
    {
        bsv_log_hook = bsv_hook_was;
        log_file_tap = nullptr;
        log2_exit(inst);
    }
    int level_of(log2_inst *i)
    {
        int32_t v = -100;
        EXPECT_EQ(log2_ioctl(i, LOG2_IOCTL_GET_LEVEL, &v, sizeof v), 0);
        return v;
    }
};

// Whole-text match of a POSIX extended expression; groups gets the
// sub-matches (index 0 is the whole text).
inline bool re_match(const std::string &text, const char *re, std::vector<std::string> *groups = nullptr)
{
    regex_t rx;
    if (regcomp(&rx, re, REG_EXTENDED) != 0) return false;
    regmatch_t m[10];
    bool ok = regexec(&rx, text.c_str(), 10, m, 0) == 0 && m[0].rm_so == 0 && (size_t)m[0].rm_eo == text.size();
    if (ok && groups) {
        groups->clear();
        for (size_t i = 0; i <= rx.re_nsub && i < 10; i++)
            groups->push_back(m[i].rm_so < 0 ? std::string() : text.substr(m[i].rm_so, m[i].rm_eo - m[i].rm_so));
    }
    regfree(&rx);
    return ok;
}

// Log into the fixture's instance from a fixed function name.
#define T_LOG(level, ...) log2_printf(inst, (level), "test", "dir/sub/t.cpp", 77, "fn", __VA_ARGS__)
