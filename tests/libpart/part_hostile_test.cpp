// Tables crafted byte by byte: loops and long chains of links, GPT headers
// and entries out of range, Apple maps that end early or never, names
// without a NUL, boot flags that rule out an MBR. None crashes, hangs or
// reads outside its buffer (the suite also runs under AddressSanitizer);
// values out of range fail the probe with a text naming them.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "libpart.h"
#include "log_capture.h"
#include "qv_tmpdir.h"
#include "vdi_fixture.h"

namespace {

// An image being crafted, 512-byte sectors.
struct craft {
    // The whole image in memory. le and be index it without a bounds check, so callers must keep
    // off + n inside it.
    std::string b;
    explicit craft(int64_t sectors) : b(static_cast<size_t>(sectors * 512), '\0') {}
    // Low byte first: v = 0x0102 with n = 2 stores 02 01. n may be at most 8, as a shift by 64
    // bits is undefined.
    void le(int64_t off, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) b[off + i] = static_cast<char>(v >> (8 * i));
    }
    void be(int64_t off, uint64_t v, int n)
    {
        for (int i = 0; i < n; i++) b[off + i] = static_cast<char>(v >> (8 * (n - 1 - i)));
    }
    uint32_t get_be32(int64_t off) const
    {
        uint32_t v = 0;
        // The cast to uint8_t matters where char is signed: a byte of 0xFF would otherwise widen
        // to all ones and overwrite the bytes already gathered in v.
        for (int i = 0; i < 4; i++) v = v << 8 | static_cast<uint8_t>(b[off + i]);
        return v;
    }
    // Replaces as many bytes as s holds, so the image keeps its size as long as the text ends
    // inside it.
    void text(int64_t off, const std::string &s) { b.replace(off, s.size(), s); }
    // A DOS table in sector sec: entry i of {boot, type, start, count}.
    void dos(int64_t sec, int i, uint8_t boot, uint8_t type, uint32_t start, uint32_t count)
    {
        // i runs from 0 to 3: entry 3 takes bytes 494 to 509, right up to the signature at 510.
        // Each call writes the signature again, so one entry is enough to make a valid sector.
        int64_t e = sec * 512 + 446 + 16 * i;
        b[e] = static_cast<char>(boot);
        b[e + 4] = static_cast<char>(type);
        le(e + 8, start, 4);
        le(e + 12, count, 4);
        b[sec * 512 + 510] = '\x55';
        b[sec * 512 + 511] = '\xaa';
    }
    // Sets the big-endian word at sum_off so the first words of the block
    // at off add up to 0.
    void be_sum(int64_t off, int words, int64_t sum_off)
    {
        // The sum field lies inside the summed words, so an old value there would be counted too.
        be(sum_off, 0, 4);
        uint32_t s = 0;
        for (int i = 0; i < words; i++) s += get_be32(off + 4 * i);
        // Unsigned wraparound gives the negative: a sum of 5 stores 0xFFFFFFFB. Call this after
        // all other fields of the block are set, as any later change breaks the sum.
        be(sum_off, 0u - s, 4);
    }
};

struct part {
    // Both in sectors, like the start and length of the volumes they are compared with.
    uint64_t start, len;
    bool operator==(const part &o) const { return start == o.start && len == o.len; }
};

// ---- GPT --------------------------------------------------------------------------
// A protective MBR, the header in LBA 1 and entries of esize bytes from
// LBA 2; entry i (typed unless untyped) spans first..last.
struct gpt_entry {
    uint64_t first, last;
    // When false, the type bytes stay zero and mark the slot empty, even with first and last
    // filled in.
    bool typed = true;
    std::u16string name = u"";
};

// arr, count and esize go into the header as given, even when impossible. No checksum is filled
// in, so the rows expecting LIBPART_GPT rely on a probe that accepts the header without one.
craft gpt(const std::vector<gpt_entry> &entries, uint32_t esize = 128, uint32_t count = 128, uint64_t arr = 2,
          int64_t sectors = 2048)
{
    craft c(sectors);
    c.dos(0, 0, 0, 0xEE, 1, static_cast<uint32_t>(sectors - 1));
    c.text(512, "EFI PART");
    c.le(512 + 72, arr, 8);
    c.le(512 + 80, count, 4);
    c.le(512 + 84, esize, 4);
    for (size_t i = 0; i < entries.size(); i++) {
        // Entries are laid down from LBA 2 whatever arr says, so a bad arr changes only the
        // header. An esize of 0 falls back to steps of 128, or all entries would land on each
        // other.
        int64_t e = 2 * 512 + static_cast<int64_t>(i) * (esize ? esize : 128);
        // None of the 16 bytes is zero; a zero would end the literal early when it is turned into
        // a std::string.
        if (entries[i].typed) c.text(e, "\x0f\xc6\x3d\xaf\x84\x83\x47\x72\x8e\x79\x3d\x69\xd8\x47\x7d\xe4");
        c.le(e + 32, entries[i].first, 8);
        c.le(e + 40, entries[i].last, 8);
        // 36 units of 2 bytes from offset 56 end at 128, so a full name fills a 128-byte entry and
        // leaves no room for a NUL.
        for (size_t k = 0; k < entries[i].name.size() && k < 36; k++) c.le(e + 56 + 2 * k, entries[i].name[k], 2);
    }
    return c;
}

// ---- Amiga ------------------------------------------------------------------------
struct amiga_part {
    // blk is the sector that holds this block and next the sector of the following one, with
    // 0xFFFFFFFF ending the list. lo and hi are cylinders, both included: surfaces 1, per_track
    // 10, cylinders 10 to 19 give start 100 and length 100.
    uint32_t blk, next, surfaces, per_track, lo, hi;
};

craft amiga(uint32_t list, const std::vector<amiga_part> &parts, int64_t sectors = 2048)
{
    craft c(sectors);
    c.text(0, "RDSK");
    c.be(4, 128, 4);
    c.be(28, list, 4);
    c.be_sum(0, 128, 8);
    for (const amiga_part &p : parts) {
        int64_t o = int64_t{p.blk} * 512;
        c.text(o, "PART");
        c.be(o + 4, 128, 4);
        c.be(o + 16, p.next, 4);
        c.be(o + 140, p.surfaces, 4);
        c.be(o + 148, p.per_track, 4);
        c.be(o + 164, p.lo, 4);
        c.be(o + 168, p.hi, 4);
        // Comes last, since the sum covers all 128 words, that is, the full sector written above.
        c.be_sum(o, 128, o + 8);
    }
    return c;
}

// ---- Apple --------------------------------------------------------------------------
craft apple(int entries, uint32_t map_count, int64_t sectors, const std::string &name = "vol")
{
    craft c(sectors);
    c.be(0, 0x4552, 2);
    c.be(2, 512, 2);
    // The test against sectors keeps the writes inside the image: 64 entries asked for in 32
    // sectors give entries in sectors 1 to 31.
    for (int k = 1; k <= entries && k < sectors; k++) {
        int64_t o = int64_t{k} * 512;
        c.be(o, 0x504D, 2);
        c.be(o + 4, map_count, 4);
        // Entry k starts at sector 100 * k and is 10 long, which can lie past the end of these
        // small images; the rows still expect such entries to be listed.
        c.be(o + 8, 100 * k, 4);
        c.be(o + 12, 10, 4);
        // A name of 32 or more characters fills its field, and the type follows at once. A reader
        // that looks for a NUL would run on into "Apple_HFS".
        c.text(o + 16, name.substr(0, 32));
        c.text(o + 48, "Apple_HFS");  // the type right behind the name
    }
    return c;
}

struct row {
    const char *name;
    std::function<craft()> make;
    int rc;                   // of libpart_get
    int32_t kind;
    std::vector<part> parts;  // checked when rc is 0 (empty: count only)
    int32_t count;
    const char *text;         // in the error (rc -2) or, for rc 0, in the log
    const char *first_name;   // the first volume's name, or nullptr
};

// The partitions expected from the chain of extended records: record i sits at sector 1000 + 2 * i
// and its partition one sector later, so the first starts at 1001 and the 127th at 1253.
std::vector<part> chain_parts(int n)
{
    std::vector<part> v;
    for (int i = 0; i < n; i++) v.push_back({uint64_t(1000 + 2 * i + 1), 1});
    return v;
}

}  // namespace

TEST(PartHostile, CraftedTables)
{
    const std::vector<row> rows = {
        {"ebr pointing at itself",
         [] {
             craft c(8192);
             c.dos(0, 0, 0x80, 0x83, 100, 50);
             c.dos(0, 1, 0, 0x05, 2048, 4096);
             // The start counts from the record's own sector: 2048 + 10 gives the expected 2058.
             c.dos(2048, 0, 0, 0x83, 10, 20);
             // A link counts from the start of the extended partition, so 0 leads back to sector
             // 2048, this same record. The partitions found before the loop is noticed are kept.
             c.dos(2048, 1, 0, 0x05, 0, 4096);
             return c;
         },
         0, LIBPART_MBR, {{100, 50}, {2058, 20}}, 2, "enter circular read exit", "Linux (EXT2fs/xiafs)"},
        {"chain of 200 ebrs",
         [] {
             craft c(2048);
             c.dos(0, 0, 0, 0x05, 1000, 1000);
             for (int k = 0; k < 200; k++) {
                 c.dos(1000 + 2 * k, 0, 0, 0x0C, 1, 1);
                 // Links count from sector 1000, not from the record holding them: k = 0 stores 2
                 // and leads to 1002. The last record has no link, so only the nesting limit can
                 // cut the chain short.
                 if (k < 199) c.dos(1000 + 2 * k, 1, 0, 0x0F, static_cast<uint32_t>(2 * (k + 1)), 2);
             }
             return c;
         },
         // The MBR and 127 extended records: 128 tables.
         0, LIBPART_MBR, chain_parts(127), 127, "too much nesting exit", "32-bit FAT, EXT INT 13"},
        {"boot flag 0x01 in entry 2",
         [] {
             craft c(2048);
             // One flag other than 0x00 and 0x80 is enough to reject the whole table, leaving a
             // single volume over all 2048 sectors.
             for (int i = 0; i < 4; i++) c.dos(0, i, i == 1 ? 0x01 : 0x80, 0x83, 100 + 100 * i, 50);
             return c;
         },
         0, LIBPART_VOLUME, {{0, 2048}}, 1, "", "disk or volume"},
        {"boot flag 0x01 in entry 4",
         [] {
             craft c(2048);
             for (int i = 0; i < 4; i++) c.dos(0, i, i == 3 ? 0x01 : 0x00, 0x83, 100 + 100 * i, 50);
             return c;
         },
         0, LIBPART_VOLUME, {{0, 2048}}, 1, "", "disk or volume"},
        {"boot flags 0x80",
         [] {
             craft c(2048);
             // Several entries flagged 0x80 are still accepted; only the flag's value counts, not
             // how many carry it.
             for (int i = 0; i < 4; i++) c.dos(0, i, 0x80, 0x83, 100 + 100 * i, 50);
             return c;
         },
         0, LIBPART_MBR, {{100, 50}, {200, 50}, {300, 50}, {400, 50}}, 4, "", nullptr},
        {"every start 0",
         [] {
             craft c(2048);
             // With every start at 0 no entry is usable, so despite the signature the device
             // counts as one volume.
             for (int i = 0; i < 4; i++) c.dos(0, i, 0, 0x83, 0, 50);
             return c;
         },
         0, LIBPART_VOLUME, {{0, 2048}}, 1, "", nullptr},

        {"amiga list loop",
         [] { return amiga(1, {{1, 2, 1, 10, 10, 19}, {2, 1, 1, 10, 20, 29}}); },
         0, LIBPART_AMIGA, {{100, 100}, {200, 100}}, 2, "partition list returns to block 1 exit", ""},
        {"amiga list of 150 blocks",
         [] {
             std::vector<amiga_part> p;
             // One surface and one sector per track make a cylinder one sector. The list itself is
             // sound and ends properly, so only its length stops it: 128 volumes are kept and the
             // rest is logged, not treated as an error.
             for (uint32_t b = 1; b <= 150; b++) p.push_back({b, b < 150 ? b + 1 : 0xFFFFFFFF, 1, 1, b, b});
             return amiga(1, p);
         },
         0, LIBPART_AMIGA, {}, 128, "partition list longer than 128 blocks exit", nullptr},
        {"amiga bad checksum ends the list",
         [] {
             craft c = amiga(1, {{1, 2, 2, 8, 1, 2}, {2, 0xFFFFFFFF, 1, 1, 50, 60}});
             // Changes a byte after the sums were set, so block 2 no longer adds up to 0. Block 1
             // remains, with 2 * 8 = 16 sectors a cylinder: cylinders 1 to 2 give start 16 and
             // length 32.
             c.b[2 * 512 + 200] = 1;
             return c;
         },
         0, LIBPART_AMIGA, {{16, 32}}, 1, "", nullptr},
        {"amiga high cylinder below low", [] { return amiga(1, {{1, 0xFFFFFFFF, 1, 10, 10, 5}}); }, -2, 0, {}, 0,
         "high cylinder 5 below low cylinder 10", nullptr},
        {"amiga offset overflows", [] { return amiga(1, {{1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 3, 3}}); }, -2, 0, {},
         0, "lie past 2^63 bytes", nullptr},
        {"amiga block past the device", [] { return amiga(1, {{1, 100000, 1, 1, 1, 1}}); }, -2, 0, {}, 0,
         "amiga partition block 100000 lies past the device end", nullptr},

        {"gpt entry size 0", [] { return gpt({{34, 99}}, 0); }, -2, 0, {}, 0, "gpt entry size 0 invalid", nullptr},
        {"gpt entry size 100", [] { return gpt({{34, 99}}, 100); }, -2, 0, {}, 0, "gpt entry size 100 invalid",
         nullptr},
        {"gpt entry size above the sector", [] { return gpt({{34, 99}}, 1024); }, -2, 0, {}, 0,
         "gpt entry size 1024 invalid", nullptr},
        {"gpt entry size 256", [] { return gpt({{34, 99}, {100, 199}}, 256, 4); }, 0, LIBPART_GPT,
         {{34, 66}, {100, 100}}, 2, "", nullptr},
        {"gpt entry array past the device", [] { return gpt({{34, 99}}, 128, 100000); }, -2, 0, {}, 0,
         "runs past the device end", nullptr},
        {"gpt entry array lba overflows", [] { return gpt({{34, 99}}, 128, 128, uint64_t{1} << 61); }, -2, 0, {}, 0,
         "gpt entry array lba 2305843009213693952 lies past 2^63 bytes", nullptr},
        {"gpt negative count is none", [] { return gpt({{34, 99}}, 128, 0x80000000); }, 0, LIBPART_VOLUME,
         {{0, 2048}}, 1, "", nullptr},
        {"gpt first lba above last", [] { return gpt({{34, 99}, {500, 400}}); }, -2, 0, {}, 0,
         "gpt entry 2: first lba 500 above last lba 400", nullptr},
        {"gpt stale empty slot", [] { return gpt({{34, 99}, {500, 400, false}, {100, 100}}); }, 0, LIBPART_GPT,
         {{34, 66}, {100, 1}}, 2, "", nullptr},
        {"gpt lba past 2^63", [] { return gpt({{34, uint64_t{1} << 62}}); }, -2, 0, {}, 0,
         "gpt entry 1: last lba 4611686018427387904 lies past 2^63 bytes", nullptr},
        {"gpt name without a NUL",
         [] { return gpt({{34, 99, true, std::u16string(36, u'\u00e9')}}); },
         0, LIBPART_GPT, {{34, 66}}, 1, "", nullptr},

        {"apple third entry lacks PM", [] { return apple(2, 5, 64); }, 0, LIBPART_APPLE, {{100, 10}, {200, 10}}, 2,
         "partition 3: bad magic", "vol"},
        {"apple count 0xFFFFFFFF stops at the device end", [] { return apple(64, 0xFFFFFFFF, 32); }, 0, LIBPART_APPLE,
         {}, 31, "", nullptr},
        {"apple count past the device", [] { return apple(64, 100, 16); }, 0, LIBPART_APPLE, {}, 15, "", nullptr},
        {"apple name without a NUL", [] { return apple(1, 1, 16, std::string(40, 'N')); }, 0, LIBPART_APPLE,
         {{100, 10}}, 1, "", "NNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN"},

        {"dvh entries 0, 1 and 8, never 10",
         [] {
             craft c(2048);
             c.be(0, 0x0BE5A941, 4);
             // Each row is slot, length, start. Slot 10 spans the whole device and must not appear
             // among the volumes.
             const uint32_t e[][3] = {{0, 10, 100}, {1, 20, 200}, {8, 30, 0}, {10, 2048, 0}};
             for (auto &x : e) {
                 c.be(312 + 12 * x[0], x[1], 4);
                 c.be(312 + 12 * x[0] + 4, x[2], 4);
             }
             c.be_sum(0, 128, 504);
             return c;
         },
         0, LIBPART_DVH, {{100, 10}, {200, 20}, {0, 30}}, 3, "", ""},
        {"dvh checksum",
         [] {
             craft c(2048);
             c.be(0, 0x0BE5A941, 4);
             // No be_sum follows, so the words do not add up to 0 and the header is not taken for
             // a DVH table.
             c.be(312, 10, 4);
             return c;
         },
         0, LIBPART_VOLUME, {{0, 2048}}, 1, "", nullptr},
    };

    qv_tmpdir tmp("qv_part_hostile");
    ASSERT_TRUE(tmp.ok());
    bd_init();
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        const std::string img = tmp.path("h.img");
        // Every row overwrites the same file, so a row's table must be released and its checks
        // done before the next image is written.
        ASSERT_TRUE(vdifx::write_all(img, r.make().b));
        // Made anew for each row, so a message logged by an earlier row cannot satisfy this one's
        // text check.
        log_capture cap;
        libpart_table t{};
        pl_err err{};
        int rc = libpart_get(img.c_str(), &t, &err);
        EXPECT_EQ(rc, r.rc) << pl_err_msg(&err);
        if (rc != 0) {
            EXPECT_EQ(err.code, -2);
            EXPECT_NE(std::string(pl_err_msg(&err)).find(r.text), std::string::npos) << pl_err_msg(&err);
            // The volume lookup fails with it, never giving the whole device.
            int64_t start = -1, len = -1;
            pl_err e2{};
            // The lookup answers -1 where the probe answered -2, but passes on the same message.
            EXPECT_EQ(libpart_get_vol(img.c_str(), BD_OPEN_PROBE, 1, &start, &len, &e2), -1);
            EXPECT_STREQ(pl_err_msg(&e2), pl_err_msg(&err));
            continue;
        }
        EXPECT_EQ(t.kind, r.kind);
        EXPECT_EQ(t.count, r.count);
        std::vector<part> got;
        for (int32_t i = 0; i < t.count; i++) got.push_back({t.vols[i].start, t.vols[i].length});
        if (!r.parts.empty()) {
            EXPECT_TRUE(got == r.parts);
        }
        if (*r.text) {
            EXPECT_TRUE(cap.contains(r.text)) << cap.text();
        }
        // nullptr skips the check, while "" demands an empty name.
        if (r.first_name && t.count > 0) {
            EXPECT_STREQ(t.vols[0].name, r.first_name);
        }
        if (std::string(r.name) == "gpt name without a NUL") {
            std::string e36;
            // U+00E9 takes two bytes in UTF-8, so the 36 units become 72 bytes, and the volume
            // name must hold them all without being cut.
            for (int i = 0; i < 36; i++) e36 += "\xc3\xa9";
            EXPECT_EQ(std::string(t.vols[0].name), e36);
        }
        libpart_free_vols(&t);
        EXPECT_EQ(t.count, 0);
    }
}
