// The configuration store over the ini driver: loading files and texts,
// the file-name filter, typed reads with defaults, editing, saving with a
// byte-order mark, and the driver registry.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "conf_test_util.h"
#include "log_capture.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// The text is written so that saving changes its form: blanks around =, and quotes that "Disk One"
// does not need. "15x" and the empty value are there as odd but present values.
const char *const k_sample =
    "; client settings\n"
    "[conf]\n"
    "connect_timeout = 6\n"
    "read_timeout = 15x\n"
    "empty =\n"
    "name = \"Disk One\"\n"
    "\n"
    "# sessions\n"
    "[session/a]\n"
    "url = qvp://h/p\n";

// Takes over v: the strings are copied out before the vector is freed, so the caller must not
// touch v again. A null v gives an empty list, so callers cannot tell it from a vector without
// items.
std::vector<std::string> items(str_vector *v)
{
    std::vector<std::string> out;
    for (uint64_t i = 0; v && i < v->count; i++) out.push_back(v->items[i]);
    str_vector_free(v);
    return out;
}

class ConfStore : public ConfTmp {};

TEST_F(ConfStore, LoadFileAndTextAnswerTheSameValues)
{
    conf_ptr f(conf_load(write("client.ini", k_sample).c_str()));
    conf_ptr t(conf_load_str(k_sample, CONF_TYPE_INI));
    ASSERT_TRUE(f);
    ASSERT_TRUE(t);
    // Both handles go through the same checks, so a difference between reading a file and reading
    // a text shows up as a failure for one of them.
    for (conf_handle *h : {f.get(), t.get()}) {
        EXPECT_STREQ(conf_get_str(h, "conf", "name", "-"), "Disk One");
        EXPECT_STREQ(conf_get_str(h, "session/a", "url", "-"), "qvp://h/p");
        EXPECT_STREQ(conf_get_str(h, "conf", "missing", "dflt"), "dflt");
        EXPECT_STREQ(conf_get_str(h, "nosuch", "name", "dflt"), "dflt");
        // The key exists with an empty value, so the default must not be used.
        EXPECT_STREQ(conf_get_str(h, "conf", "empty", "dflt"), "");
        EXPECT_EQ(items(conf_sections(h)), (std::vector<std::string>{"conf", "session/a"}));
        EXPECT_EQ(items(conf_keys(h, "conf")),
                  (std::vector<std::string>{"connect_timeout", "read_timeout", "empty", "name"}));
        EXPECT_EQ(conf_has_section(h, "session/a"), 1);
        EXPECT_EQ(conf_has_section(h, "Session/a"), 0);
        // Only the whole name counts; "session" is just the front part of "session/a".
        EXPECT_EQ(conf_has_section(h, "session"), 0);
    }
}

TEST_F(ConfStore, GetIntFollowsStrAtoi)
{
    conf_ptr h(conf_load_str("[s]\nn = 42\nbad = 15x\nempty =\nmark = NOT_EXIST_VAL_!!!\nbig = 9000000000\n", 0));
    ASSERT_TRUE(h);
    struct row {
        const char *key;
        int want;
    };
    const row rows[] = {
        {"n", 42},
        {"bad", str_atoi("15x")},
        {"empty", str_atoi("")},
        {"missing", -7},
        // a file may hold the marker's text: the key still exists
        {"mark", str_atoi("NOT_EXIST_VAL_!!!")},
    };
    // The default -7 is expected only for the absent key. For text that is no clean number the
    // wanted value comes from str_atoi itself, so this test ties conf_get_int to that function
    // without fixing what it returns for "15x" or "".
    for (const row &r : rows) EXPECT_EQ(conf_get_int(h.get(), "s", r.key, -7), r.want) << r.key;
    // 9000000000 is above 2147483647, the largest 32-bit int, so a read that passed through int
    // would lose the value.
    EXPECT_EQ(conf_get_int64(h.get(), "s", "big", -1), 9000000000LL);
    EXPECT_EQ(conf_get_int64(h.get(), "x", "big", -1), -1);
}

TEST_F(ConfStore, FileNameFilter)
{
    // Every row writes the same valid text, so only the name can decide whether it loads. The rows
    // cover upper and mixed case, a known ending that is not the last one, and a name without a
    // dot.
    const std::string body = "[s]\nk=v\n";
    struct row {
        const char *name;
        bool loads;
    };
    const row rows[] = {
        {"a.ini", true},     {"B.INI", true},    {"c.qvi", true},      {"d.inf", true},
        {"e.Cfg", true},     {"f.dat", false},   {"g.DAT", false},     {"h.txt", false},
        {"i.ini.bak", false}, {"ini", false},     {"j.conf", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        conf_ptr h(conf_load(write(r.name, body).c_str()));
        EXPECT_EQ((bool)h, r.loads);
        if (h) {
            EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "v");
        }
    }
}

TEST_F(ConfStore, DatLoadsOnlyThroughADecoder)
{
    // A toy encoding: every byte XOR 0x5A.
    std::string enc = "[s]\nk=secret-free\n";
    // XOR with the same byte undoes itself: 'k' is 0x6B, stored as 0x31, and 0x31 ^ 0x5A is 0x6B
    // again. The hook below can therefore use the same step.
    for (char &c : enc) c ^= 0x5A;
    std::string p = write("enc.dat", enc);
    // The hook is a global, so a value left by another test would decode the file and spoil the
    // check that follows.
    ASSERT_EQ(iniparser_decode_hook, nullptr);
    EXPECT_EQ(conf_load(p.c_str()), nullptr);

    // The hook changes the buffer in place and returns the length of the decoded text, here the
    // same as before. The lambda captures nothing, which lets it convert to a plain function
    // pointer.
    iniparser_decode_hook = [](char *buf, int64_t len) -> int64_t {
        for (int64_t i = 0; i < len; i++) buf[i] ^= 0x5A;
        return len;
    };
    conf_ptr h(conf_load(p.c_str()));
    // Reset before the assertion, because a failed ASSERT leaves the test at once and the hook
    // would stay set for later tests.
    iniparser_decode_hook = nullptr;
    ASSERT_TRUE(h);
    EXPECT_STREQ(conf_get_str(h.get(), "s", "k", ""), "secret-free");
}

TEST_F(ConfStore, LoadFailures)
{
    {
        log_capture cap;
        EXPECT_EQ(conf_load(nullptr), nullptr);
        EXPECT_TRUE(cap.contains("expr[name != NULL]: chk_assert failed\n")) << cap.text();
    }
    EXPECT_EQ(conf_load(path("missing.ini").c_str()), nullptr);
    // no driver of that type
    EXPECT_EQ(conf_load_str("[s]\n", 3), nullptr);
    // a line too long fails the file, whatever the rest holds
    std::string p = write("long.ini", "[s]\nk=" + std::string(2000, 'x') + "\nj=1\n");
    EXPECT_EQ(conf_load(p.c_str()), nullptr);
    // a directory opens for reading with the system library but is no file
    ASSERT_EQ(mkdir(path("dir.ini").c_str(), 0755), 0);
    // Keeps what the failing load may print out of the test's own output. The capture has to be
    // ended by the matching call, whose text is dropped because only the null result matters.
    CaptureStderr();
    EXPECT_EQ(conf_load(path("dir.ini").c_str()), nullptr);
    GetCapturedStderr();
}

// NUL bytes count towards a line's length like any other byte: a file of
// zeros (or the zero device itself) fails at its first line instead of
// reading as an endless run of empty lines; a line that fits keeps its
// text up to the first NUL byte.
TEST_F(ConfStore, NulBytesCountTowardsTheLineLength)
{
    // Built by count, since a "\0" literal converted to a string would come out empty. The
    // continued row below holds 3 characters from "k=v" and 1020 NUL bytes, 1023 in all, while the
    // row with 1022 fits.
    const std::string nul(1, '\0');
    struct row {
        const char *name;
        std::string bytes;
        int lineno;  // 0: loads
    } rows[] = {
        {"5000 NUL bytes and a newline", "[s]\nk=v\n" + std::string(5000, '\0') + "\nj=w\n", 3},
        {"NUL bytes to the end", "[s]\n" + std::string(3000, '\0'), 2},
        {"1024 NUL bytes and a newline", std::string(1024, '\0') + "\n[s]\nk=v\n", 1},
        {"a value, then NUL bytes", "[s]\nk=v" + std::string(1100, '\0') + "\n", 2},
        {"continued after NUL bytes", "[s]\nk=v\\\n" + std::string(1020, '\0') + "\n", 3},
        {"1022 NUL bytes and a newline", "[s]\n" + std::string(1022, '\0') + "\nk=v\n", 0},
        {"NUL inside a value", "[s]\nk=v" + nul + "hidden\nj=w\n", 0},
        {"lone NUL lines", "[s]\n" + nul + "\n" + nul + nul + "\nk=v\n", 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        // These cases must go through a file: conf_load_str takes a C string, which would end at
        // the first NUL byte.
        std::string p = write("n.ini", r.bytes);
        log_capture cap;
        conf_ptr h(conf_load(p.c_str()));
        if (r.lineno == 0) {
            ASSERT_TRUE(h);
            EXPECT_STREQ(conf_get_str(h.get(), "s", "k", "none"), "v");
        } else {
            EXPECT_FALSE(h);
            EXPECT_TRUE(cap.contains("input line too long in (" + std::to_string(r.lineno) + "): \n")) << cap.text();
        }
    }
    // The device gives neither a newline nor an end of file, so only the length limit can end this
    // load. The link has an .ini name because the name decides whether a file is accepted.
    ASSERT_EQ(symlink("/dev/zero", path("zero.ini").c_str()), 0);
    log_capture cap;
    EXPECT_EQ(conf_load(path("zero.ini").c_str()), nullptr);
    EXPECT_TRUE(cap.contains("input line too long in (1): \n")) << cap.text();
}

TEST_F(ConfStore, CreateFlagMakesAnEmptyFile)
{
    std::string p = path("new.ini");
    // path() only composes the name, so the file seen afterwards was made by this call with its
    // flag set to 1.
    conf_ptr h(conf_load_imp(p.c_str(), 1));
    ASSERT_TRUE(h);
    EXPECT_EQ(read_file(p), "");
    EXPECT_EQ(items(conf_sections(h.get())), std::vector<std::string>{});
}

TEST_F(ConfStore, SaveWritesByteOrderMarkAndReloadsEqual)
{
    std::string p = write("edit.ini", k_sample);
    {
        // The inner scope frees the handle before the file is read back and loaded again.
        conf_ptr h(conf_load(p.c_str()));
        ASSERT_TRUE(h);
        // Replacing a value keeps the key's place, as the expected text shows. The new key "note"
        // is added after the entries of [session/a], yet it is written at the end of [conf], so
        // the output is grouped by section.
        EXPECT_EQ(conf_set_str(h.get(), "conf", "read_timeout", "20"), 0);
        EXPECT_EQ(conf_set_str(h.get(), "conf", "note", "a;b # not a comment"), 0);
        // The value ends in a backslash, which would join the next line if it were written without
        // quotes.
        EXPECT_EQ(conf_set_str(h.get(), "new", "path", "C:\\dir\\"), 0);
        EXPECT_EQ(conf_set_str(h.get(), "new", "pad", "  both  "), 0);
        EXPECT_EQ(conf_save(h.get()), 0);
    }
    std::string bytes = read_file(p);
    // substr(3) below throws on a shorter string, so the test stops here first.
    ASSERT_GE(bytes.size(), 3u);
    EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
    EXPECT_EQ(bytes.substr(3),
              "; client settings\n"
              "[conf]\n"
              "connect_timeout=6\n"
              "read_timeout=20\n"
              "empty=\n"
              "name=Disk One\n"
              "note=\"a;b # not a comment\"\n"
              "\n"
              "# sessions\n"
              "[session/a]\n"
              "url=qvp://h/p\n"
              "\n"
              "[new]\n"
              "path=\"C:\\dir\\\"\n"
              "pad=\"  both  \"\n"
              "\n");

    conf_ptr h(conf_load(p.c_str()));
    ASSERT_TRUE(h);
    EXPECT_EQ(items(conf_sections(h.get())), (std::vector<std::string>{"conf", "session/a", "new"}));
    EXPECT_STREQ(conf_get_str(h.get(), "conf", "read_timeout", ""), "20");
    EXPECT_STREQ(conf_get_str(h.get(), "conf", "note", ""), "a;b # not a comment");
    EXPECT_STREQ(conf_get_str(h.get(), "new", "path", ""), "C:\\dir\\");
    EXPECT_STREQ(conf_get_str(h.get(), "new", "pad", ""), "  both  ");
    EXPECT_STREQ(conf_get_str(h.get(), "conf", "name", ""), "Disk One");
    // saving what was loaded changes nothing any more
    EXPECT_EQ(conf_save(h.get()), 0);
    // The first save already brought the text to its written form, so a second one must give the
    // same bytes, with one byte-order mark and not two.
    EXPECT_EQ(read_file(p), bytes);
}

TEST_F(ConfStore, SaveFailures)
{
    conf_ptr t(conf_load_str("[s]\nk=v\n", 0));
    ASSERT_TRUE(t);
    EXPECT_EQ(conf_save(t.get()), -1);  // made from a text: nowhere to write

    std::string sub = path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    std::string p = sub + "/x.ini";
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the load.
    std::ofstream(p) << "[s]\nk=v\n";
    conf_ptr h(conf_load(p.c_str()));
    ASSERT_TRUE(h);
    // The whole directory goes, not just the file: with the directory still there, opening for
    // writing would simply create the file again.
    std::filesystem::remove_all(sub);
    log_capture cap;
    EXPECT_EQ(conf_save(h.get()), -1);
    EXPECT_TRUE(cap.contains("fopen [" + p + "] err: ")) << cap.text();
}

TEST_F(ConfStore, EditingSlots)
{
    conf_ptr h(conf_load_str("g=1\n[a]\nx=1\ny=2\n[b]\nz=3\n", 0));
    ASSERT_TRUE(h);
    // The steps below share this one handle and build on each other, so their order matters.
    conf_handle *c = h.get();

    EXPECT_EQ(conf_del_key(c, "a", "x"), 0);
    EXPECT_EQ(conf_del_key(c, "a", "x"), -1);
    EXPECT_STREQ(conf_get_str(c, "a", "x", "gone"), "gone");

    EXPECT_EQ(conf_rename_key(c, "a", "y", "why"), 0);
    EXPECT_STREQ(conf_get_str(c, "a", "why", ""), "2");
    EXPECT_EQ(conf_rename_key(c, "a", "y", "q"), -1);    // no such key
    // Renaming a key to its own name counts as a target that exists.
    EXPECT_EQ(conf_rename_key(c, "b", "z", "z"), -1);    // target exists

    {
        log_capture cap;
        EXPECT_EQ(conf_rename_section(c, "a", "b"), -1);
        EXPECT_TRUE(cap.contains("nsec=b exist error\n"));
    }
    EXPECT_EQ(conf_rename_section(c, "a", "c"), 0);
    // The section became "c" one line above. A missing source gives -2, a target name already
    // taken gives -1.
    EXPECT_EQ(conf_rename_section(c, "a", "d"), -2);
    EXPECT_STREQ(conf_get_str(c, "c", "why", ""), "2");

    EXPECT_EQ(conf_del_section(c, "b"), 0);
    EXPECT_EQ(conf_del_section(c, "b"), -2);
    EXPECT_EQ(conf_has_section(c, "b"), 0);
    // The keys go with their section; none is left to be found under the old name.
    EXPECT_STREQ(conf_get_str(c, "b", "z", "gone"), "gone");

    // keys outside every section: empty section name
    EXPECT_STREQ(conf_get_str(c, "", "g", ""), "1");
    EXPECT_EQ(conf_set_str(c, "", "h", "2"), 0);
    EXPECT_EQ(items(conf_keys(c, "")), (std::vector<std::string>{"g", "h"}));
    EXPECT_EQ(items(conf_sections(c)), std::vector<std::string>{"c"});

    testing::internal::CaptureStdout();
    EXPECT_EQ(conf_dump(c), 0);
    // The keys without a section come first, although "h" was the last one added, because after a
    // header they would be read back as keys of that section.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "g=1\nh=2\n[c]\nwhy=2\n\n");
}

TEST_F(ConfStore, LongNamesAreCutBeforeLookup)
{
    conf_ptr h(conf_load_str("[s]\n", 0));
    ASSERT_TRUE(h);
    std::string k1024(1024, 'k');
    // The two long names differ only after their first 1024 characters. Both are cut to the same
    // key, so a value set under one is read under the other, and under the bare 1024 characters
    // too.
    EXPECT_EQ(conf_set_str(h.get(), "s", (k1024 + "tail-1").c_str(), "v"), 0);
    EXPECT_STREQ(conf_get_str(h.get(), "s", (k1024 + "tail-2").c_str(), ""), "v");
    EXPECT_STREQ(conf_get_str(h.get(), "s", k1024.c_str(), ""), "v");
}

// ---- driver registry ---------------------------------------------------------------
struct fake_drv {
    // Count the calls, and their addresses also serve as the non-null handles that the open
    // functions return.
    static int opens, str_opens;
    // 0 accepts the name and 1 declines it.
    static int probe(const char *name) { return str_iendswith(name, ".fake") ? 0 : 1; }
    // The comma operator raises the count first and then yields the address as the result.
    static void *open(const char *, int) { return opens++, (void *)&opens; }
    static void *open_str(const char *, int32_t) { return str_opens++, (void *)&str_opens; }
    static int close(void *) { return 0; }
    // Answers a single key whatever the handle or section, so a "fake" result proves that the call
    // reached this driver.
    static const char *get(void *, const char *, const char *key, const char *def)
    {
        return strcmp(key, "who") == 0 ? "fake" : def;
    }
};
int fake_drv::opens, fake_drv::str_opens;

// The type is the number that conf_load_str selects the driver by. The null slots are left so on
// purpose for the failure checks below. Designated initializers must follow the order in which the
// struct declares its fields.
const conf_ops fake_ops = {
    .type = 9,
    .probe = fake_drv::probe,
    .open = fake_drv::open,
    .open_str = fake_drv::open_str,
    .close = fake_drv::close,
    .get = fake_drv::get,
    .set = nullptr,
    .sections = nullptr,
    .keys = nullptr,
    .del_section = nullptr,
    .del_key = nullptr,
    .rename_section = nullptr,
    .rename_key = nullptr,
    .dump = nullptr,
    .save = nullptr,
};

TEST(ConfRegistry, DriversByNameAndTypeUntilSlotsAreFull)
{
    // The ini driver takes its slot on the first load.
    conf_ptr ini(conf_load_str("[s]\n", 0));
    ASSERT_TRUE(ini);

    // Has to come before the registration, and counts on no other test having registered this
    // driver in the same process.
    EXPECT_EQ(conf_load("x.fake"), nullptr);  // not registered yet
    ASSERT_EQ(conf_drv_register(&fake_ops), 0);
    conf_ptr f(conf_load("x.fake"));
    conf_ptr s(conf_load_str("anything", 9));
    ASSERT_TRUE(f);
    ASSERT_TRUE(s);
    // One call each: the load attempted before registration did not reach the driver.
    EXPECT_EQ(fake_drv::opens, 1);
    EXPECT_EQ(fake_drv::str_opens, 1);
    EXPECT_STREQ(conf_get_str(f.get(), "any", "who", ""), "fake");
    // slots the driver leaves empty answer failure, not a crash
    EXPECT_EQ(conf_set_str(f.get(), "a", "b", "c"), -1);
    EXPECT_EQ(conf_save(f.get()), -1);
    EXPECT_EQ(conf_has_section(f.get(), "any"), 0);
    // ini names still reach the ini driver
    conf_ptr i2(conf_load_str("[t]\nk=v\n", 0));
    EXPECT_STREQ(conf_get_str(i2.get(), "t", "k", ""), "v");

    // two slots left, then full
    EXPECT_EQ(conf_drv_register(&fake_ops), 0);
    EXPECT_EQ(conf_drv_register(&fake_ops), 0);
    // The ini driver and three registrations of the same table fill the four slots. Registering a
    // table twice is not refused and uses up another slot.
    EXPECT_EQ(conf_drv_register(&fake_ops), -1);
}

} // namespace
