// Helpers of the command-line tests: run the parser on a list of arguments
// with stdout and stderr captured, and compare two options records field by
// field.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dd_args.h"

struct args_run {
    int ret;
    std::string out;
    std::string err;
};

// Defaults, then the arguments (after a program name) into *a.
inline args_run args_parse(const std::vector<std::string> &list, dd_args *a)
{
    std::vector<std::string> store{"qvdd"};
    store.insert(store.end(), list.begin(), list.end());
    std::vector<char *> argv;
    for (auto &s : store) argv.push_back(s.data());
    argv.push_back(nullptr);
    dd_args_default(a);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    args_run r;
    r.ret = dd_args_parse(a, (int)store.size(), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

// The defaults as written in the option table, built here by hand.
inline dd_args args_want_defaults()
{
    dd_args a;
    memset(&a, 0, sizeof a);
    a.mode = DD_MODE_COPY;
    a.flags = (1u << 18) | (1u << 22);
    a.ibs = 2097152;
    a.obs = 2097152;
    a.retry_mode = 1;
    a.retry_delay_seconds = 5;
    a.retry_timeout_minutes = 1;
    a.disable_os_hibernate = 1;
    return a;
}

inline std::string args_text(const char *s) { return s ? std::string("\"") + s + "\"" : "NULL"; }

inline void args_expect_eq(const dd_args &want, const dd_args &got)
{
    EXPECT_EQ(want.mode, got.mode);
    EXPECT_EQ(want.flags, got.flags) << std::hex << "want 0x" << want.flags << " got 0x" << got.flags;
    EXPECT_EQ(args_text(want.if_), args_text(got.if_));
    EXPECT_EQ(args_text(want.of), args_text(got.of));
    EXPECT_EQ(args_text(want.proxy), args_text(got.proxy));
    EXPECT_EQ(args_text(want.proxy_url), args_text(got.proxy_url));
    EXPECT_EQ(want.count, got.count);
    EXPECT_EQ(want.seek, got.seek);
    EXPECT_EQ(want.skip, got.skip);
    EXPECT_EQ(want.ibs, got.ibs);
    EXPECT_EQ(want.obs, got.obs);
    EXPECT_EQ(want.mbs, got.mbs);
    EXPECT_EQ(want.bs_count, got.bs_count);
    EXPECT_EQ(want.bad_retry_count, got.bad_retry_count);
    EXPECT_EQ(want.bad_skip_sectors, got.bad_skip_sectors);
    EXPECT_STREQ(want.bad_fill_str, got.bad_fill_str);
    EXPECT_EQ(want.retry_mode, got.retry_mode);
    EXPECT_EQ(want.retry_delay_seconds, got.retry_delay_seconds);
    EXPECT_EQ(want.retry_timeout_minutes, got.retry_timeout_minutes);
    EXPECT_EQ(want.retry_open, got.retry_open);
    EXPECT_EQ(want.disable_os_hibernate, got.disable_os_hibernate);
    EXPECT_EQ(want.disable_pack_transport, got.disable_pack_transport);
    EXPECT_EQ(want.cool_work_ms, got.cool_work_ms);
    EXPECT_EQ(want.cool_rest_ms, got.cool_rest_ms);
    EXPECT_EQ(want.clear_chr, got.clear_chr);
    EXPECT_EQ(want.hash_mode, got.hash_mode);
    EXPECT_EQ(want.bcount_mode, got.bcount_mode);
    EXPECT_EQ(want.diff_kind, got.diff_kind);
    EXPECT_EQ(want.diff_max_count, got.diff_max_count);
    EXPECT_EQ(want.stack_size, got.stack_size);
}

// Joins a list for trace messages.
inline std::string args_join(const std::vector<std::string> &list)
{
    std::string s;
    for (auto &a : list) s += (s.empty() ? "" : " ") + a;
    return s.empty() ? "(none)" : s;
}
