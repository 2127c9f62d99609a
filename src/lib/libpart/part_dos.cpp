// The DOS tables: the master boot record, its chain of extended boot
// records, and the GUID partition table behind a protective entry; the
// names of DOS partition types.
#include <algorithm>
#include <cstring>

#include "part_int.h"

namespace {

// Turns the partition tables of a DOS-style disk into volumes appended to the probe context.
// Control enters at dos_get_parts, which checks sector 0 and then hands over either to
// gpt_get_parts or to get_extended_parts, which reads sector 0 again as the first record of the
// chain and calls itself for each linked one. These readers share the one-sector buffer c->buf, so
// whatever is needed after another read must be copied out first. last_ebr and tables bound the
// chain walk and must be reset before it starts.
struct dos_type_row {
    uint8_t type;
    const char *name;
};

// Searched by value, so the order of rows is free, but the first row wins if a type appears twice.
// The text is passed on as the volume's name, so rewording a row changes what is reported.
const dos_type_row dos_types[] = {
    {0x00, "unknown type or empty"},
    {0x01, "12-bit FAT"},
    {0x02, "XENIX root file system"},
    {0x03, "XENIX /usr file system (obsolete)"},
    {0x04, "16-bit FAT, partition <32 MB"},
    {0x05, "Extended partition or Extended volume"},
    {0x06, "16-bit FAT, partition >=32 MB"},
    {0x07, "HPFS, NTFS"},
    {0x08, "AIX bootable partition"},
    {0x09, "AIX data partition"},
    {0x0A, "Coherent swap partition"},
    {0x0B, "32-bit FAT"},
    {0x0C, "32-bit FAT, EXT INT 13"},
    {0x0E, "16-bit FAT >= 32 MB, Ext INT 13"},
    {0x0F, "Extended partition, Ext INT 13"},
    {0x10, "OPUS"},
    {0x11, "Hidden 12-bit FAT"},
    {0x14, "Hidden 16-bit FAT, partition <32 MB"},
    {0x16, "Hidden 16-bit FAT, partition >= 32 MB"},
    {0x17, "Hidden IFS"},
    {0x18, "AST Windows swap file"},
    {0x19, "Willowtech Photon coS"},
    {0x1B, "Hidden 32-bit FAT"},
    {0x1C, "Hidden 32-bit FAT, Ext INT 13"},
    {0x1E, "Hidden 16-bit FAT >32 MB, Ext INT 13 (PowerQuest specific)"},
    {0x20, "Willowsoft Overture File System (OFS1)"},
    {0x21, "officially listed as reserved (HP Volume Expansion, SpeedStor variant)"},
    {0x22, "Oxygen Extended"},
    {0x23, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x24, "NEC MS-DOS 3.x"},
    {0x26, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x31, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x33, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x34, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x36, "officially listed as reserved (HP Volume Expansion, SpeedStor variant?)"},
    {0x38, "Theos"},
    {0x3C, "PowerQuest Files Partition Format"},
    {0x3D, "Hidden NetWare"},
    {0x40, "VENIX 80286"},
    {0x43, "Alternative Linux native file system (EXT2fs)"},
    {0x45, "Priam"},
    {0x46, "EUMEL/Elan"},
    {0x47, "EUMEL/Elan"},
    {0x48, "EUMEL/Elan"},
    {0x4A, "ALFS/THIN lightweight filesystem for DOS"},
    {0x4D, "QNX"},
    {0x4E, "QNX"},
    {0x4F, "QNX"},
    {0x50, "Ontrack Disk Manager, read-only partition, FAT partition (Logical sector size varies)"},
    {0x51, "Ontrack Disk Manager, read/write partition, FAT partition (Logical sector size varies)"},
    {0x52, "CP/M"},
    {0x54, "Ontrack Disk Manager 6.0 (DDO)"},
    {0x55, "EZ-Drive 3.05"},
    {0x56, "Golden Bow VFeature"},
    {0x5C, "Priam EDISK"},
    {0x61, "Storage Dimensions SpeedStor"},
    {0x63, "GNU HURD"},
    {0x64, "Novell NetWare 286"},
    {0x65, "Novell NetWare (3.11 and 4.1)"},
    {0x66, "Novell NetWare 386"},
    {0x67, "Novell NetWare"},
    {0x68, "Novell NetWare"},
    {0x69, "Novell NetWare 5+; Novell Storage Services (NSS)"},
    {0x70, "DiskSecure Multi-Boot"},
    {0x75, "IBM PC/IX"},
    {0x80, "Minix v1.1 - 1.4a"},
    {0x81, "Linux/Minix v1.4b+"},
    {0x82, "Linux Swap partition"},
    {0x83, "Linux (EXT2fs/xiafs)"},
    {0x84, "OS/2 hiding type 04h partition"},
    {0x86, "NT Stripe Set, Volume Set?"},
    {0x87, "NT Stripe Set, Volume Set?"},
    {0x8E, "Linux LVM2 Container"},
    {0x93, "Amoeba file system"},
    {0x94, "Amoeba bad block table"},
    {0x99, "Mylex EISA SCSI"},
    {0x9F, "BSDI"},
    {0xA0, "IBM hibernation"},
    {0xA1, "HP Volume Expansion (SpeedStor variant)"},
    {0xA3, "HP Volume Expansion (SpeedStor variant)"},
    {0xA4, "HP Volume Expansion (SpeedStor variant)"},
    {0xA5, "FreeBSD/386"},
    {0xA6, "OpenBSD"},
    {0xA7, "NextStep Partition"},
    {0xA9, "NetBSD"},
    {0xAA, "Olivetti DOS with FAT12"},
    {0xB0, "part of Bootmanager BootStar by Star-Tools GmbH"},
    {0xB1, "HP Volume Expansion (SpeedStor variant)"},
    {0xB3, "HP Volume Expansion (SpeedStor variant)"},
    {0xB4, "HP Volume Expansion (SpeedStor variant)"},
    {0xB6, "HP Volume Expansion (SpeedStor variant)"},
    {0xB7, "BSDI file system or secondarily swap"},
    {0xB8, "BSDI swap partition or secondarily file system"},
    {0xBB, "PTS BootWizard"},
    {0xBE, "Solaris boot partition"},
    {0xC0, "Novell DOS/OpenDOS/DR-OpenDOS/DR-DOS secured partition"},
    {0xC1, "DR-DOS 6.0 LOGIN.EXE-secured 12-bit FAT partition"},
    {0xC2, "Reserved for DR-DOS 7+"},
    {0xC3, "Reserved for DR-DOS 7+"},
    {0xC4, "DR-DOS 6.0 LOGIN.EXE-secured 16-bit FAT partition"},
    {0xC6, "DR-DOS 6.0 LOGIN.EXE-secured Huge partition"},
    {0xC7, "Syrinx"},
    {0xC8, "Reserved for DR-DOS 7+"},
    {0xC9, "Reserved for DR-DOS 7+"},
    {0xCA, "Reserved for DR-DOS 7+"},
    {0xCB, "Reserved for DR-DOS secured FAT32"},
    {0xCC, "Reserved for DR-DOS secured FAT32X (LBA)"},
    {0xCD, "Reserved for DR-DOS 7+"},
    {0xCE, "Reserved for DR-DOS secured FAT16X (LBA)"},
    {0xCF, "Reserved for DR-DOS secured extended partition (LBA)"},
    {0xD0, "Multiuser DOS secured (FAT12)"},
    {0xD1, "Old Multiuser DOS secured FAT12"},
    {0xD4, "Old Multiuser DOS secured FAT16 (<= 32M)"},
    {0xD5, "Old Multiuser DOS secured extended partition"},
    {0xD6, "Old Multiuser DOS secured FAT16 (BIGDOS > 32 Mb)"},
    {0xDB, "CP/M, Concurrent CP/M, Concurrent DOS"},
    {0xDE, "DeLL partition"},
    {0xDF, "BootIt EMBRM"},
    {0xE1, "SpeedStor 12-bit FAT extended partition"},
    {0xE4, "SpeedStor 16-bit FAT extended partition"},
    {0xE5, "Tandy DOS with logical sectored FAT"},
    {0xE6, "Storage Dimensions SpeedStor"},
    {0xEB, "BeOS file system"},
    {0xF2, "DOS 3.3+ second partition"},
    {0xF3, "Storage Dimensions SpeedStor"},
    {0xF5, "Prologue"},
    {0xF6, "Storage Dimensions SpeedStor"},
    {0xFE, "LANstep"},
    {0xFF, "Xenix bad-block table"},
};

// Four entries of 16 bytes fill 446 to 509, right up to the signature at 510. Within an entry the
// boot flag is at byte 0, the type at 4, the start sector at 8 and the sector count at 12, both
// little-endian.
constexpr int MBR_ENTRIES = 446;
constexpr int MBR_ENTRY_SIZE = 16;
constexpr uint8_t TYPE_GPT = 0xEE;

// These entries are links to a further record, never volumes: get_extended_parts skips them in its
// first pass and follows them in its second.
bool is_extended(uint8_t type)
{
    return type == 0x05 || type == 0x0F || type == 0x85;
}

// The position is fixed at byte 510 even when sectors are larger, so sec must hold at least 512
// bytes.
bool has_signature(const uint8_t *sec)
{
    return sec[510] == 0x55 && sec[511] == 0xAA;
}

// A sector of the DOS chain through the plain positioned read: 0, or
// PART_FAIL for a failed or short read.
int read_sector(part_ctx *c, uint64_t sector, const char *short_fmt, int short_level)
{
    // Keeps the shift below from overflowing a signed offset. With 512-byte sectors the shift is 9
    // and the highest sector let through is 2^54 - 1, at byte 2^63 - 512.
    if (sector > static_cast<uint64_t>(INT64_MAX) >> c->sector_shift)
        return part_bad(c, "partition table at sector %llu lies past 2^63 bytes", (unsigned long long)sector);
    int64_t n = bd_pread(c->dev, c->buf, c->sector, static_cast<int64_t>(sector << c->sector_shift));
    if (n < 0) {
        pl_err_copy(&c->err, &c->dev->err);
        return PART_FAIL;
    }
    // short_fmt must take exactly two ints, the bytes got and the bytes wanted, as it serves both
    // the log and the error text.
    if (n != c->sector) {
        part_log(short_level, short_fmt, (int)n, (int)c->sector);
        PL_ERR_SET(&c->err, -2, short_fmt, (int)n, (int)c->sector);
        // The format's line end is for the log only.
        size_t len = strlen(c->err.msg);
        if (len && c->err.msg[len - 1] == '\n') c->err.msg[len - 1] = '\0';
        return PART_FAIL;
    }
    return 0;
}

}  // namespace

// Gives a static string that the caller must not free, and never NULL: a type without a row, such
// as 0x85, gets the same text as type 0.
const char *dos_type_name(uint8_t type)
{
    for (const dos_type_row &r : dos_types)
        if (r.type == type) return r.name;
    return "unknown type or empty";
}

int dos_get_parts(part_ctx *c)
{
    part_log(LOG2_DBG, "==>\n");
    // Must be -1, not 0: the walk starts at sector 0, and a 0 here would make it look like a
    // circular link and end with no volumes.
    c->last_ebr = -1;
    c->tables = 0;
    int rc = read_sector(c, 0, "read_len %d!=%d error\n", LOG2_ERR);
    if (rc != 0) return rc;
    if (!has_signature(c->buf)) {
        part_log(LOG2_DBG, "invalid magaic\n");
        return PART_NONE;
    }
    // Points into c->buf, which both readers called below overwrite; it is not used after either
    // call.
    const uint8_t *ent = c->buf + MBR_ENTRIES;
    // Comes before the boot flag test, so odd flags do not hide a GUID table. The answer of
    // gpt_get_parts is final: if it finds no header, the DOS entries are not tried instead.
    for (int i = 0; i < 4; i++)
        if (ent[i * MBR_ENTRY_SIZE + 4] == TYPE_GPT) return gpt_get_parts(c);
    // Boot flags other than 0x00 and 0x80, or no entry at all: no table.
    bool any = false;
    for (int i = 0; i < 4; i++) {
        // A FAT boot sector carries the same signature but has other data where the entries would
        // be; this test turns away many of those.
        if (ent[i * MBR_ENTRY_SIZE] & 0x7F) return PART_NONE;
        // An entry counts here by its start sector, not its type, so a table whose four starts are
        // all 0 is turned down.
        if (part_le32(ent + i * MBR_ENTRY_SIZE + 8) != 0) any = true;
    }
    if (!any) return PART_NONE;
    return get_extended_parts(c, 0, 0);
}

// first is the sector of the record to read; relative is the base for its links, 0 for the MBR.
// Say the MBR links to 2048: the call is (2048, 2048), and a volume there with start 63 begins at
// 2111. If that record links to 10000, the next call is (12048, 2048), and start 63 there means
// 12111.
int get_extended_parts(part_ctx *c, uint64_t first, uint64_t relative)
{
    part_log(LOG2_DBG, "start=%llu relative=%llu ==>\n", (unsigned long long)first, (unsigned long long)relative);
    // The MBR counts as one table. As the count rises before each recursion, this also limits the
    // depth of the stack. Returning 0 keeps the volumes found so far.
    if (c->tables >= LIBPART_MAX_TABLES) {
        part_log(LOG2_WARN, "too much nesting exit\n");
        return 0;
    }
    // Catches only a link back to the record visited just before; a longer loop runs until the
    // table limit stops it.
    if (static_cast<int64_t>(first) == c->last_ebr) {
        part_log(LOG2_WARN, "enter circular read exit\n");
        return 0;
    }
    c->last_ebr = static_cast<int64_t>(first);
    c->tables++;
    int rc = read_sector(c, first, "read len %d!=%d error\n", LOG2_ERR);
    if (rc != 0) return rc;
    if (!has_signature(c->buf)) {
        part_log(LOG2_DBG, "sector=%lld sec_size=%d size=%lld invalid magaic\n", (long long)first, (int)c->sector,
                 (long long)c->size);
        return PART_NONE;
    }
    // The sector buffer is read again by the records this one links to.
    uint8_t ent[4 * MBR_ENTRY_SIZE];
    memcpy(ent, c->buf + MBR_ENTRIES, sizeof(ent));
    // Volumes of this record are added before any link is followed, so primary partitions come
    // ahead of logical ones even when the extended entry sits in the first slot.
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = ent + i * MBR_ENTRY_SIZE;
        uint8_t type = e[4];
        part_log(LOG2_VERB, "sys_ind=%02x\n", type);
        if (type == 0 || is_extended(type)) continue;
        // Volume starts count from the record holding them, while links count from relative. In
        // the MBR first is 0, so the start is absolute.
        uint64_t start = first + part_le32(e + 8);
        part_log(LOG2_VERB, "find vol_start=%llu\n", (unsigned long long)start);
        if (part_add(c, start, part_le32(e + 12), dos_type_name(type)) != 0) return PART_FAIL;
        // Set only once a volume was added; a record with nothing but links leaves the kind as it
        // was.
        c->kind = LIBPART_MBR;
    }
    for (int i = 0; i < 4; i++) {
        const uint8_t *e = ent + i * MBR_ENTRY_SIZE;
        if (!is_extended(e[4])) continue;
        part_log(LOG2_VERB, "extended sys_ind=%02x call\n", e[4]);
        // The MBR's extended partition is the base every later link counts from.
        uint64_t next = relative + part_le32(e + 8);
        // first == 0 means the MBR here: a link to sector 0 can only come from the MBR itself, and
        // the circular test ends that call before it gets this far.
        rc = get_extended_parts(c, next, first == 0 ? next : relative);
        // PART_NONE from a linked record without a signature also goes up through every level and
        // ends the walk; volumes already added are not removed here.
        if (rc != 0) return rc;
    }
    part_log(LOG2_DBG, "<==\n");
    return 0;
}

// Looks for the header at sector 1 for sector sizes of 1 to 64 times the device's, then scales the
// table's LBAs by that factor. On a 512-byte device with a table written for 4096-byte sectors,
// the header is at byte 512 << 3, so j is 3 and LBA 6 becomes device sector 48.
int gpt_get_parts(part_ctx *c)
{
    int j = -1;
    // The loop ends as soon as j is set, so c->buf still holds the header afterwards. The smallest
    // matching k wins.
    for (int k = 0; k <= 6 && j < 0; k++) {
        int rc = part_read(c, static_cast<int64_t>(c->sector) << k, c->buf, c->sector);
        if (rc == PART_FAIL) return rc;
        if (rc == 1) break;  // past the device
        if (memcmp(c->buf, "EFI PART", 8) == 0) j = k;
    }
    if (j < 0) return PART_NONE;
    // The table was written with sectors 2^j times the device's.
    const uint64_t arr_lba = part_le64(c->buf + 72);
    // A negative count means none.
    const int32_t count = std::max(static_cast<int32_t>(part_le32(c->buf + 80)), 0);
    // The header fields are taken out now because the entry loop reads into the same buffer.
    const uint32_t esize = part_le32(c->buf + 84);
    // Every entry's fields (up to its name's end at byte 128) must lie in
    // one sector buffer.
    if (esize < 128 || esize > c->sector || c->sector % esize != 0)
        return part_bad(c, "gpt entry size %u invalid for %u-byte sectors", esize, c->sector);
    // Sectors of the device below 2^63 bytes: the largest LBA of the table.
    const uint64_t lba_lim = (static_cast<uint64_t>(INT64_MAX) >> c->sector_shift) >> j;
    if (arr_lba >= lba_lim)
        return part_bad(c, "gpt entry array lba %llu lies past 2^63 bytes", (unsigned long long)arr_lba);
    const int64_t arr = static_cast<int64_t>((arr_lba << j) << c->sector_shift);
    const int64_t arr_bytes = static_cast<int64_t>(count) * esize;
    // Written as a subtraction because arr + arr_bytes could overflow; the first half keeps size -
    // arr from going negative. For example, 128 entries of 128 bytes at byte 1024 need a device of
    // at least 17408 bytes.
    if (arr > c->size || arr_bytes > c->size - arr)
        return part_bad(c, "gpt entry array [lba %llu, %d entries of %u bytes] runs past the device end %lld",
                        (unsigned long long)arr_lba, count, esize, (long long)c->size);
    static const uint8_t no_type[16] = {};
    int64_t at = arr;
    // Starting at a full sector forces a read before the first entry. With 512-byte sectors and
    // 128-byte entries, in then goes 0, 128, 256, 384, and 512 triggers the next read; it lands
    // there exactly because the entry size divides the sector.
    uint32_t in = c->sector;
    for (int32_t i = 0; i < count; i++, in += esize) {
        if (in >= c->sector) {
            int rc = part_read(c, at, c->buf, c->sector);
            // Whole sectors are read, so an array that fits can still end in a read crossing the
            // device's end when the size is no multiple of the sector.
            if (rc != 0) return rc == 1 ? part_bad(c, "gpt entry array runs past the device end") : rc;
            at += c->sector;
            in = 0;
        }
        const uint8_t *e = c->buf + in;
        // Empty slots count but give no volume; their other bytes may be stale.
        if (memcmp(e, no_type, sizeof(no_type)) == 0) continue;
        // Both LBAs are inclusive and in the table's own sector size.
        uint64_t first = part_le64(e + 32), last = part_le64(e + 40);
        if (first > last)
            return part_bad(c, "gpt entry %d: first lba %llu above last lba %llu", i + 1, (unsigned long long)first,
                            (unsigned long long)last);
        // With first <= last already known, this one limit keeps both shifts passed to part_add
        // from overflowing.
        if (last >= lba_lim)
            return part_bad(c, "gpt entry %d: last lba %llu lies past 2^63 bytes", i + 1, (unsigned long long)last);
        // The name holds 36 UTF-16 units and need not end in a NUL.
        uint8_t raw[74];
        memcpy(raw, e + 56, 72);
        raw[72] = raw[73] = 0;
        char name[LIBPART_NAME_SIZE];
        // A name that does not convert becomes empty; the volume is still added.
        if (!str_utf16_to_utf8(raw, name, sizeof(name))) name[0] = '\0';
        // The + 1 is for the inclusive end: first 6 and last 9 with j = 3 give start 48 and length
        // 32.
        if (part_add(c, first << j, (last - first + 1) << j, name) != 0) return PART_FAIL;
        c->kind = LIBPART_GPT;
    }
    return 0;
}
