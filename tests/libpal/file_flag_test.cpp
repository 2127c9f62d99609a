// Flag words: the text form, the access-and-disposition form, error
// classes and the file-prefix strip.
#include <gtest/gtest.h>

#include <string>

#include "log_capture.h"
#include "pal.h"

namespace {

TEST(FileFlag, TextForm)
{
    struct row {
        const char *text;
        uint32_t want;
        const char *log;
    };
    // Words may be split by comma, dash or dot, and their case is ignored. Their bits are or-ed:
    // sync 0x800, direct 0x40, vss 0x10000 and rw 0x4 make 0x10844. An unknown word is logged and
    // skipped, so "bogus,sync" still yields 0x800.
    const row rows[] = {
        {"RW,sync", 0x804, nullptr},
        {"readonly-rw", 0x4, nullptr},
        {"rw.readonly", 0x1, nullptr},   // the last access word wins
        {"vss", 0x10000, nullptr},
        {"Direct", 0x40, nullptr},
        {"sync,direct-vss.rw", 0x10844, nullptr},
        {"", 0, nullptr},
        {",,-.", 0, nullptr},
        {"bogus,sync", 0x800, "flags=[bogus] not support"},
        {"rwx", 0, "flags=[rwx] not support"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        std::string text = r.text;
        // A new capture for each row, set up before the call, keeps one row's warning from
        // deciding another row's check.
        log_capture cap;
        EXPECT_EQ(os_sflag2pf(text.data()), r.want);
        if (r.log)
            EXPECT_TRUE(cap.contains(r.log)) << cap.text();
        else
            EXPECT_FALSE(cap.contains("not support")) << cap.text();
    }
    EXPECT_EQ(os_sflag2pf(nullptr), 0u);
}

TEST(FileFlag, AccessAndDisposition)
{
    const uint32_t RD = 1u << 31, WR = 1u << 30, EX = 1u << 29;
    struct row {
        uint32_t access, disposition, want;
    };
    // The disposition adds bits to the access value: 1 and 4 add 0x8, 2 adds 0x28, 5 adds 0x20,
    // while 0, 3 and 9 add nothing. So WR with 2 gives 0x2 + 0x28 = 0x2A. Execute counts as read.
    const row rows[] = {
        {RD, 3, 0x1},        {EX, 3, 0x1},       {RD | WR, 3, 0x4}, {EX | WR, 3, 0x4},
        {WR, 3, 0x2},        {0, 3, 0x0},        {RD, 1, 0x9},      {RD | WR, 4, 0xC},
        {WR, 2, 0x2A},       {RD, 5, 0x21},      {RD, 0, 0x1},      {RD, 9, 0x1},
        {0x1234, 3, 0x0},
    };
    for (const auto &r : rows)
        EXPECT_EQ(os_cflag2pf(r.access, r.disposition), r.want) << std::hex << r.access << " " << r.disposition;
}

TEST(FileFlag, ErrorClasses)
{
    struct row {
        int kind, error, want;
    };
    // The kind selects the number space: 5 is EIO on Linux and class 1 under kind 0, but class 3
    // under kind 1.
    const row rows[] = {
        {0, 0, 0},     {1, 0, 0},    {0, EIO, 1},  {0, ENXIO, 2}, {0, ENOENT, 3}, {0, ENOSPC, 3},
        {1, 2, 2},     {1, 55, 2},   {1, 23, 1},   {1, 1117, 1},  {1, 5, 3},      {2, ENXIO, 2},
    };
    for (const auto &r : rows) EXPECT_EQ(os_err_class(r.kind, r.error), r.want) << r.kind << " " << r.error;
}

TEST(FileFlag, FilePrefixStrip)
{
    struct row {
        const char *in, *want;
    };
    // The prefix is matched before backslashes are turned round; the other order would strip the
    // mixed-slash row down to "x".
    const row rows[] = {
        {"file:///tmp/x", "/tmp/x"},
        {"file://tmp/x", "tmp/x"},
        {"file:\\\\C:\\dir\\x", "C:/dir/x"},
        {"file://\\?\\C:\\x", "C:/x"},
        {"file:\\\\/?/C:/x", "C:/x"},
        {"file:/x", "file:/x"},
        {"file:/\\x", "file://x"},   // the two slashes must be of one kind
        {"a\\b\\c", "a/b/c"},
        {"/plain", "/plain"},
        {"", ""},
    };
    for (const auto &r : rows) {
        std::string s = r.in;
        EXPECT_STREQ(os_path_strip_file_prefix(s.data()), r.want) << r.in;
    }
}

}  // namespace
