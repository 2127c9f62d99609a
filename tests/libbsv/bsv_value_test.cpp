// Record schemas and the descriptor that reads fields through them, the
// table of known record types, the application ids and the type registry
// with its subscribers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bsv.h"
#include "log_capture.h"

namespace {

// One field as the schema parser should report it. Strings have size -1, and an offset of -1 means
// that the place depends on the record and is known only after walking the strings before it.
struct field_row {
    const char *name;
    int32_t type;
    int32_t size;
    int32_t offset;
};

// Frees the descriptor when an ASSERT leaves the test early. The pointer may be null, as it is for
// a type that could not be opened.
struct value_guard {
    bsv_value *v;
    ~value_guard()
    {
        if (v) bsv_value_exit(v);
    }
};

TEST(BsvValue, SchemasGiveFieldsTypesAndOffsets)
{
    struct row {
        const char *schema;
        int swap;
        std::vector<field_row> fields;
        // Index of the first string field, or -1 when the schema has none.
        int str_idx;
    };
    // Names joined by | share the type after the dash. Offsets add up without padding, so the u32
    // after a u8 sits at 1, and the first string of the log schema at 8 + 4 + 4 + 4 + 1 = 21.
    const row rows[] = {
        // the example of the format: strings start right after the u32
        {"a-u8,b-u32,s1|s2-str", 0,
         {{"a", VALUE_TYPE_U8, 1, 0}, {"b", VALUE_TYPE_U32, 4, 1}, {"s1", VALUE_TYPE_STRING, -1, 5},
          {"s2", VALUE_TYPE_STRING, -1, -1}},
         2},
        {"w-u16,q-u64", 1, {{"w", VALUE_TYPE_U16, 2, 0}, {"q", VALUE_TYPE_U64, 8, 2}}, -1},
        {BSV_LOG_SCHEMA, 0,
         {{"sec", VALUE_TYPE_U64, 8, 0}, {"usec", VALUE_TYPE_U32, 4, 8}, {"pid", VALUE_TYPE_U32, 4, 12},
          {"tid", VALUE_TYPE_U32, 4, 16}, {"level", VALUE_TYPE_U8, 1, 20}, {"tag", VALUE_TYPE_STRING, -1, 21},
          {"tid_name", VALUE_TYPE_STRING, -1, -1}, {"file", VALUE_TYPE_STRING, -1, -1},
          {"line", VALUE_TYPE_STRING, -1, -1}, {"func", VALUE_TYPE_STRING, -1, -1},
          {"msg", VALUE_TYPE_STRING, -1, -1}},
         5},
        // a name of more than 31 characters is cut there
        {"abcdefghijklmnopqrstuvwxyz0123456789-u8", 0, {{"abcdefghijklmnopqrstuvwxyz01234", VALUE_TYPE_U8, 1, 0}},
         -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.schema);
        // Without an output array the parser only counts the fields.
        EXPECT_EQ(value_get_info(NULL, r.schema), (int)r.fields.size());
        value_guard g{bsv_value_init(r.schema, r.swap)};
        ASSERT_NE(g.v, nullptr);
        // The count must be right before the loop indexes val with it.
        ASSERT_EQ(g.v->count_idx, (int)r.fields.size());
        EXPECT_EQ(g.v->str_idx, r.str_idx);
        EXPECT_EQ(g.v->swap, r.swap);
        EXPECT_STREQ(g.v->schema, r.schema);
        for (size_t i = 0; i < r.fields.size(); i++) {
            SCOPED_TRACE(i);
            EXPECT_STREQ(g.v->val[i].name, r.fields[i].name);
            EXPECT_EQ(g.v->val[i].type, r.fields[i].type);
            EXPECT_EQ(g.v->val[i].size, r.fields[i].size);
            EXPECT_EQ(g.v->val[i].offset, r.fields[i].offset);
        }
    }
}

TEST(BsvValue, BadSchemasAreRefusedWithTheirMessage)
{
    struct row {
        const char *schema;
        const char *message;
    };
    // A field is split at its dash and everything behind it is the type, so "x-str|y" asks for the
    // type "str|y". A comma at the end starts an empty field, which is an error too.
    const row rows[] = {
        {"a-u8,b-u24", "type=[u24] error\n"},
        {"a-u8,b", "buf=[b] info=[a-u8,b] error\n"},
        {"a-u8,", "buf=[] info=[a-u8,] error\n"},
        {"x-str|y", "type=[str|y] error\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.schema);
        log_capture cap;
        EXPECT_EQ(value_get_info(NULL, r.schema), -1);
        EXPECT_EQ(bsv_value_init(r.schema, 0), nullptr);
        EXPECT_TRUE(cap.contains(r.message)) << cap.text();
        EXPECT_TRUE(cap.contains("value_get_info failed\n")) << cap.text();
    }
}

TEST(BsvValue, ReadsNumbersStringsAndNamesWithinTheRecord)
{
    value_guard g{bsv_value_init("a-u8,b-u32,s1|s2|s3-str", 0)};
    ASSERT_NE(g.v, nullptr);
    std::string rec;
    rec += (char)0xAB;
    uint32_t b = 0x11223344;
    rec.append((const char *)&b, 4);
    // Byte 0 is the u8 and bytes 1 to 4 the u32. "first" starts at 5, "second" at 11 and "third"
    // at 18, which makes a record of 23 bytes.
    rec += std::string("first") + '\0' + "second" + '\0' + "third";  // the last one is not ended
    EXPECT_EQ(bsv_value_get(g.v, rec.data(), rec.size(), 0), 0xABu);
    EXPECT_EQ(bsv_value_get_u32(g.v, rec.data(), rec.size(), 1), 0x11223344u);
    // A string comes back as an address inside the 64-bit result, so the caller has to know the
    // field's type before using it.
    EXPECT_STREQ((const char *)(uintptr_t)bsv_value_get(g.v, rec.data(), rec.size(), 2), "first");
    // the second string is found by walking over the first
    EXPECT_STREQ((const char *)(uintptr_t)bsv_value_get(g.v, rec.data(), rec.size(), 3), "second");
    // The walk stores what it found: 5 plus the six bytes of "first" and its zero byte. Such an
    // offset holds for this record only, which is why the descriptor also notes the record's
    // address.
    EXPECT_EQ(g.v->val[3].offset, 11);
    EXPECT_EQ(g.v->last_rec, rec.data());
    // a text that does not end inside the record is not handed out, and a
    // shorter length never lets the walk look further
    EXPECT_EQ(bsv_value_get(g.v, rec.data(), rec.size(), 4), 0u);
    // 14 bytes end after "sec", so no zero byte is found, even though the offset is known from the
    // earlier read. The u32 below needs 5 bytes and gets 3.
    EXPECT_EQ(bsv_value_get(g.v, rec.data(), 14, 3), 0u);
    EXPECT_EQ(bsv_value_get(g.v, rec.data(), 3, 1), 0u);

    bsv_field f;
    // The lookup by name reports success apart from the value, whereas a 0 from the getters may be
    // a real number or a failure.
    ASSERT_EQ(bsv_value_get_by_name(g.v, rec.data(), rec.size(), "s2", &f), 0);
    EXPECT_EQ(f.type, VALUE_TYPE_STRING);
    EXPECT_STREQ(f.str, "second");
    ASSERT_EQ(bsv_value_get_by_name(g.v, rec.data(), rec.size(), "b", &f), 0);
    EXPECT_EQ(f.type, VALUE_TYPE_U32);
    EXPECT_EQ(f.num, 0x11223344u);
    EXPECT_EQ(bsv_value_get_by_name(g.v, rec.data(), rec.size(), "nope", &f), -1);

    // a bad index or a string read as a number: the check message and 0
    struct row {
        int which;
        int idx;
        const char *message;
    };
    // The schema has five fields, so index 5 is the first bad one. The general getter and the
    // number getters word their check differently, and only the latter refuse a string field.
    const row rows[] = {
        {0, 5, "expr[idx<ctx->count_idx]: chk_assert failed\n"},
        {1, 5, "expr[idx < ctx->count_idx]: chk_assert failed\n"},
        {2, 9, "expr[idx < ctx->count_idx]: chk_assert failed\n"},
        {1, 2, "expr[ctx->val[idx].type!=VALUE_TYPE_STRING]: chk_assert failed\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.message);
        log_capture cap;
        uint64_t v = r.which == 0   ? bsv_value_get(g.v, rec.data(), rec.size(), r.idx)
                     : r.which == 1 ? bsv_value_get_u32(g.v, rec.data(), rec.size(), r.idx)
                                    : bsv_value_get_u64(g.v, rec.data(), rec.size(), r.idx);
        EXPECT_EQ(v, 0u);
        EXPECT_TRUE(cap.contains(r.message)) << cap.text();
    }
}

TEST(BsvValue, SwappedSchemasSwapWideNumbers)
{
    value_guard g{bsv_value_init("a-u8,w-u16,d-u32,q-u64", 1)};
    ASSERT_NE(g.v, nullptr);
    // Numbers are stored high byte first, 1 + 2 + 4 + 8 = 15 bytes in all. Without the swap a
    // little-endian machine would read the u16 as 0x0201; the single byte has no order to change.
    const uint8_t rec[] = {0x7f, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04, 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(bsv_value_get(g.v, rec, sizeof rec, 0), 0x7fu);
    EXPECT_EQ(bsv_value_get(g.v, rec, sizeof rec, 1), 0x0102u);
    EXPECT_EQ(bsv_value_get(g.v, rec, sizeof rec, 2), 0x01020304u);
    EXPECT_EQ(bsv_value_get_u64(g.v, rec, sizeof rec, 3), 0x0102030405060708ull);
}

TEST(BsvType, KnownTypesSchemasAndByteOrder)
{
    struct row {
        int id;
        int fields;  // -1: unknown
        int endian;
        bool endian_known;
    };
    // Types 5 and 6 have a schema but no known byte order: the query answers 0, as it does for
    // type 1, and only the log message tells the two cases apart.
    const row rows[] = {
        {1, 11, 0, true}, {2, 11, 1, true}, {3, 13, 0, true}, {5, 10, 0, false},
        {6, 10, 0, false}, {0, -1, 0, false}, {4, -1, 0, false}, {7, -1, 0, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.id);
        log_capture cap;
        value_guard g{bsv_type_open_value(r.id)};
        std::string nf = "type=" + std::to_string(r.id) + " error: not found\n";
        if (r.fields < 0) {
            EXPECT_EQ(g.v, nullptr);
            EXPECT_TRUE(cap.contains(nf)) << cap.text();
        } else {
            ASSERT_NE(g.v, nullptr);
            EXPECT_EQ(g.v->count_idx, r.fields);
            EXPECT_EQ(g.v->swap, r.id == 2 || r.id == 6);
        }
        // Opening an unknown type logs the same text as the query below, so the capture must be
        // emptied between them.
        cap.clear();
        EXPECT_EQ(bsv_type_get_os_endian(r.id), r.endian);
        EXPECT_EQ(cap.contains(nf), !r.endian_known) << cap.text();
    }
}

TEST(BsvType, ApplicationIds)
{
    struct row {
        const char *name;
        int id;
    };
    // The match is exact: other case, a longer name and a mere prefix give 0, and so do an empty
    // name and NULL.
    const row rows[] = {{"qvdd", 11}, {"", 0}, {NULL, 0}, {"QVDD", 0}, {"qvdd2", 0}, {"qvd", 0}};
    for (const row &r : rows) EXPECT_EQ(bsv_app_id(r.name), r.id) << (r.name ? r.name : "(null)");
}

// The registry is process-wide, so slots taken by an earlier test would upset the counting of free
// ones.
class BsvRegistry : public ::testing::Test {
protected:
    void SetUp() override { bsv_exit(); }
    void TearDown() override { bsv_exit(); }
};

TEST_F(BsvRegistry, EightSlotsAndRegisteringTwiceIsNoError)
{
    ASSERT_EQ(bsv_reg_log(), 0);
    EXPECT_EQ(bsv_reg_log_id(), 1);
    EXPECT_EQ(bsv_reg_log(), 0);
    bsv_type *log = bsv_log_type();
    EXPECT_STREQ(log->name, "log");
    EXPECT_EQ(log->max_size, 1472);
    EXPECT_EQ(log->sub_slots, 8);
    ASSERT_NE(log->subs, nullptr);

    // The registry works on the caller's own structures, as bsv_exit shows below by clearing their
    // subs. The vector therefore has its full size from the start and must not grow while they are
    // registered.
    std::vector<bsv_type> types(8);
    for (size_t i = 0; i < types.size(); i++) {
        types[i] = bsv_type{"t", "a-u8", (int32_t)(20 + i), 64, 2, 0, NULL};
        // seven more fit beside the log type, the eighth does not
        EXPECT_EQ(bsv_reg_type(&types[i]), i < 7 ? 0 : -1) << i;
    }
    // A type already present is recognised before the table is found full, so this succeeds with
    // no slot left.
    EXPECT_EQ(bsv_reg_type(&types[0]), 0);
    EXPECT_NE(types[0].subs, nullptr);
    // A refused type gets no subscriber array.
    EXPECT_EQ(types[7].subs, nullptr);
    bsv_exit();
    EXPECT_EQ(types[0].subs, nullptr);
    // The slots are free again after bsv_exit, so the type refused before now fits.
    EXPECT_EQ(bsv_reg_type(&types[7]), 0);
    bsv_exit();  // before the records go
}

struct sub_log {
    static std::vector<std::string> got;
    static void write(bsv_sub *, const void *rec, size_t len) { got.emplace_back((const char *)rec, len); }
    // True means that the record is dropped. The first byte is read without a look at the length,
    // so records must not be empty.
    static bool drop_x(bsv_sub *, const void *rec, size_t) { return ((const char *)rec)[0] == 'x'; }
};
std::vector<std::string> sub_log::got;

TEST_F(BsvRegistry, DispatchReachesActiveSubscribersThatKeepTheRecord)
{
    ASSERT_EQ(bsv_reg_log(), 0);
    bsv_type *log = bsv_log_type();
    EXPECT_FALSE(bsv_log_has_subs());
    // Subscribers are allocated with os_zalloc because bsv_exit frees them; one on the stack would
    // break that. The fields not set here stay zero.
    auto make = [](int state, bool (*drop)(bsv_sub *, const void *, size_t)) {
        bsv_sub *s = (bsv_sub *)os_zalloc(sizeof(bsv_sub));
        s->state = state;
        s->drop = drop;
        s->write = sub_log::write;
        return s;
    };
    log->subs[0] = make(1, NULL);
    log->subs[1] = make(0, NULL);           // not active
    log->subs[2] = make(1, sub_log::drop_x);  // its filter drops "x..."
    // The slots were filled by hand, so the count has to be set by hand as well.
    log->sub_count = 3;
    EXPECT_TRUE(bsv_log_has_subs());
    sub_log::got.clear();
    bsv_sub_dispatch(log, "abc", 3);
    bsv_sub_dispatch(log, "xyz", 3);
    // "abc" reaches slots 0 and 2, "xyz" only slot 0.
    EXPECT_EQ(sub_log::got, (std::vector<std::string>{"abc", "abc", "xyz"}));
    // bsv_exit frees the subscribers (the sanitizer build sees any leak)
}

} // namespace
