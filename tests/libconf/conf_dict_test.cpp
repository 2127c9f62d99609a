// The ini driver's dictionary: hash, insertion order across growth,
// replacement rules, removal and section renaming.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "conf_test_util.h"
#include "log_capture.h"

namespace {

// Keys in slot order.
std::vector<std::string> keys_of(const ini_dict *d)
{
    std::vector<std::string> v;
    for (uint64_t i = 0; i < d->size; i++)
        if (d->key[i]) v.push_back(d->key[i]);
    return v;
}

TEST(ConfDict, HashIsOneAtATimeOverSignedBytes)
{
    // Values from an independent implementation of the one-at-a-time hash
    // (bytes from 0x80 up taken as negative numbers).
    struct row {
        const char *key;
        uint32_t hash;
    };
    const row rows[] = {
        {"", 0x0u},
        {"a", 0xca2e9442u},
        {"log\tlevel", 0x672e8f65u},
        {"s\xc3\xa9" "c\tk\xc3\xa9y", 0x05d04c2bu},
        {"\xff\x80", 0xd8d131c7u},
    };
    for (const row &r : rows) EXPECT_EQ(dictionary_hash(r.key), r.hash) << r.key;
}

TEST(ConfDict, SetGetReplaceKeepsCommentAndCase)
{
    dict_ptr d(dictionary_new(0));
    ASSERT_TRUE(d);
    EXPECT_EQ(d.get()->size, 128u);
    EXPECT_EQ(dictionary_set(d.get(), "s", nullptr, "# c\n"), 0);
    EXPECT_EQ(dictionary_set(d.get(), "s\tKey", "v1", "; first\n"), 0);
    EXPECT_EQ(dictionary_set(d.get(), "s\tKey", "v2", "; second\n"), 0);
    EXPECT_EQ(d.get()->n, 2);
    EXPECT_STREQ(dictionary_get(d.get(), "s\tKey", "def"), "v2");
    int64_t at = dictionary_find(d.get(), "s\tKey");
    ASSERT_GE(at, 0);
    EXPECT_STREQ(d.get()->comment[at], "; first\n");
    EXPECT_STREQ(dictionary_get(d.get(), "s\tkey", "def"), "def");
    // a section entry has no value; replacing with NULL keeps NULL
    EXPECT_EQ(dictionary_get(d.get(), "s", "def"), nullptr);
    EXPECT_EQ(dictionary_set(d.get(), "s", nullptr, nullptr), 0);
    EXPECT_EQ(dictionary_get(d.get(), "s", "def"), nullptr);
    EXPECT_EQ(dictionary_set(d.get(), nullptr, "x", nullptr), -1);
}

TEST(ConfDict, GrowsPastMinimumKeepingOrder)
{
    dict_ptr d(dictionary_new(0));
    std::vector<std::string> want;
    for (int i = 0; i < 300; i++) {
        want.push_back("s\tk" + std::to_string(i));
        ASSERT_EQ(dictionary_set(d.get(), want.back().c_str(), std::to_string(i).c_str(), nullptr), 0);
    }
    EXPECT_EQ(d.get()->n, 300);
    EXPECT_EQ(d.get()->size, 512u);
    EXPECT_EQ(keys_of(d.get()), want);
    for (int i = 0; i < 300; i += 37)
        EXPECT_EQ(dictionary_get(d.get(), want[i].c_str(), nullptr), std::to_string(i));
}

TEST(ConfDict, UnsetFreesSlotAndNewEntryFillsFirstFreeFromN)
{
    dict_ptr d(dictionary_new(0));
    for (const char *k : {"a", "b", "c", "d"}) ASSERT_EQ(dictionary_set(d.get(), k, "1", nullptr), 0);
    EXPECT_EQ(dictionary_unset(d.get(), "b"), 0);
    EXPECT_EQ(dictionary_unset(d.get(), "b"), -1);
    EXPECT_EQ(d.get()->n, 3);
    EXPECT_EQ(d.get()->key[1], nullptr);
    EXPECT_EQ(d.get()->hash[1], 0u);
    // n is 3 and slot 3 is taken: the new key goes to slot 4, not the hole
    ASSERT_EQ(dictionary_set(d.get(), "e", "1", nullptr), 0);
    EXPECT_STREQ(d.get()->key[4], "e");
    EXPECT_EQ(keys_of(d.get()), (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST(ConfDict, SectionRename)
{
    dict_ptr d(dictionary_new(0));
    for (const char *k : {"a", "a\tx", "ab", "ab\ty", "a\tz", "b"})
        ASSERT_EQ(dictionary_set(d.get(), k, strchr(k, '\t') ? "v" : nullptr, nullptr), 0);

    log_capture cap;
    EXPECT_EQ(dictionary_secrename(d.get(), "a", "b"), -1);
    EXPECT_TRUE(cap.contains("nsec=b exist error\n")) << cap.text();
    EXPECT_EQ(dictionary_secrename(d.get(), "nope", "c"), -2);

    EXPECT_EQ(dictionary_secrename(d.get(), "a", "c"), 0);
    // "ab" only shares a prefix: it is another section and stays
    EXPECT_EQ(keys_of(d.get()), (std::vector<std::string>{"c", "c\tx", "ab", "ab\ty", "c\tz", "b"}));
    EXPECT_STREQ(dictionary_get(d.get(), "c\tz", nullptr), "v");
    EXPECT_EQ(dictionary_find(d.get(), "a\tx"), -1);
}

} // namespace
