// Hash mode names: the name table, lists with unknown items, and the round
// trip from bits to names and back.
#include <gtest/gtest.h>

#include <string>

#include "dd_args.h"

namespace {
struct mode_row {
    const char *name;
    int bit;
};
// canonical order
const mode_row modes[] = {
    {"md5", 0x1},      {"sha1", 0x2},     {"sha256", 0x10},  {"sha512", 0x40},
    {"sm3", 0x100},    {"xxh3", 0x400},   {"pmd5", 0x4},     {"psha1", 0x8},
    {"psha256", 0x20}, {"psha512", 0x80}, {"psm3", 0x200},   {"pxxh3", 0x800},
};
}  // namespace

TEST(ArgsHashMode, EachNameAlone)
{
    for (auto &m : modes) {
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.bit, file_hash_mode_parse(m.name));
        EXPECT_STREQ(m.name, file_hash_mode_names((uint32_t)m.bit));
    }
}

TEST(ArgsHashMode, Lists)
{
    struct {
        const char *text;
        int bits;
    } const cases[] = {
        {"md5,,sha1", 0x3},
        {"MD5", -1},
        {"pxxh3,foo", 0x800},
        {"md5,sha256", 0x11},
        {"sha256,md5,sha256", 0x11},
        {"", -1},
        {",", -1},
        {" md5", -1},
        {"md5 ", -1},
        {"md5|sha1", -1},
        {"md5,sha1|sm3", 0x1},
        {"foo,bar,psm3", 0x200},
        {"md5,sha1,pmd5,psha1,sha256,psha256,sha512,psha512,sm3,psm3,xxh3,pxxh3", 0xFFF},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.bits, file_hash_mode_parse(c.text));
    }
}

TEST(ArgsHashMode, NamesInCanonicalOrder)
{
    EXPECT_STREQ("", file_hash_mode_names(0));
    EXPECT_STREQ("md5|pmd5|pxxh3", file_hash_mode_names(0x805));
    EXPECT_STREQ("sha1|sha512|psha1", file_hash_mode_names(0x4A));
    EXPECT_STREQ("md5|sha1|sha256|sha512|sm3|xxh3|pmd5|psha1|psha256|psha512|psm3|pxxh3",
                 file_hash_mode_names(0xFFF));
    // bits without a name are not shown
    EXPECT_STREQ("md5", file_hash_mode_names(0x1001));
    EXPECT_STREQ("", file_hash_mode_names(0xF000));
}

TEST(ArgsHashMode, RoundTripEverySet)
{
    for (int bits = 1; bits <= 0xFFF; bits++) {
        std::string list = file_hash_mode_names((uint32_t)bits);
        for (char &c : list)
            if (c == '|') c = ',';
        ASSERT_EQ(bits, file_hash_mode_parse(list.c_str())) << list;
    }
}
