// The handler records of the image-library driver: one record per libyal
// library, each slot the library's own function, so that the driver is
// written once against the record. The five libraries share one C
// interface shape (bd_int.h), so the slots take their functions without
// any cast; a mismatch is a compile error here.
//
// Registry: 8 slots filled in the order vmdk, vhdi, ewf, smraw, qcow; the
// lookup asks them from the last to the first.
#include <libewf.h>
#include <libqcow.h>
#include <libsmraw.h>
#include <libvhdi.h>
#include <libvmdk.h>

#include <cstring>

#include "bd_int.h"

namespace {

// The one record with extent slots: a VMDK's descriptor can name separate data files, so after
// open the handle is given their folder through set_extent_data_files_path and then opens them
// with open_extent_data_files. All write slots are null, as is get_bytes_per_sector, so a caller
// has to test a slot before calling through it. Designated initializers must follow the field
// order of libyal_smif; moving a line out of order does not compile.
const libyal_smif vmdk_rec = {
    .id = SMIF_VMDK, .name = "vmdk", .patterns = "*.vmdk",
    .get_version = libvmdk_get_version,
    .error_sprint = libvmdk_error_sprint,
    .error_backtrace_sprint = libvmdk_error_backtrace_sprint,
    .error_free = libvmdk_error_free,
    .initialize = libvmdk_handle_initialize,
    .free = libvmdk_handle_free,
    .glob = nullptr, .glob_format = nullptr, .glob_free = nullptr,
    .open = libvmdk_handle_open,
    .open_list = nullptr,
    .open_extent_data_files = libvmdk_handle_open_extent_data_files,
    .close = libvmdk_handle_close,
    .set_extent_data_files_path = libvmdk_handle_set_extent_data_files_path,
    .get_bytes_per_sector = nullptr,
    .get_media_size = libvmdk_handle_get_media_size,
    .read_buffer_at_offset = libvmdk_handle_read_buffer_at_offset,
    .write_buffer_at_offset = nullptr, .set_media_size = nullptr, .write_finalize = nullptr,
    .get_utf8_header_value = nullptr, .set_utf8_header_value = nullptr,
    .get_utf8_hash_value = nullptr, .set_utf8_hash_value = nullptr,
    .set_maximum_segment_size = nullptr, .get_offset = nullptr, .set_bytes_per_sector = nullptr,
    .set_compression_method = nullptr, .set_compression_values = nullptr,
    .write_buffer = nullptr, .set_format = nullptr, .get_number_of_checksum_errors = nullptr,
    .get_checksum_error = nullptr, .get_chunk_size = nullptr, .write_chunk = nullptr,
};

// Opened from a single file name through open, with no glob or list step. Unlike the VMDK record
// it fills get_bytes_per_sector, so the sector size can come from the image itself.
const libyal_smif vhdi_rec = {
    .id = SMIF_VHDI, .name = "vhdi", .patterns = "*.vhd;*.vhdx",
    .get_version = libvhdi_get_version,
    .error_sprint = libvhdi_error_sprint,
    .error_backtrace_sprint = libvhdi_error_backtrace_sprint,
    .error_free = libvhdi_error_free,
    .initialize = libvhdi_file_initialize,
    .free = libvhdi_file_free,
    .glob = nullptr, .glob_format = nullptr, .glob_free = nullptr,
    .open = libvhdi_file_open,
    .open_list = nullptr,
    .open_extent_data_files = nullptr,
    .close = libvhdi_file_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = libvhdi_file_get_bytes_per_sector,
    .get_media_size = libvhdi_file_get_media_size,
    .read_buffer_at_offset = libvhdi_file_read_buffer_at_offset,
    .write_buffer_at_offset = nullptr, .set_media_size = nullptr, .write_finalize = nullptr,
    .get_utf8_header_value = nullptr, .set_utf8_header_value = nullptr,
    .get_utf8_hash_value = nullptr, .set_utf8_hash_value = nullptr,
    .set_maximum_segment_size = nullptr, .get_offset = nullptr, .set_bytes_per_sector = nullptr,
    .set_compression_method = nullptr, .set_compression_values = nullptr,
    .write_buffer = nullptr, .set_format = nullptr, .get_number_of_checksum_errors = nullptr,
    .get_checksum_error = nullptr, .get_chunk_size = nullptr, .write_chunk = nullptr,
};

// This libewf has no positioned write (its random write fails on every
// write after one that left a partial chunk) and no compression method
// call (deflate is fixed): those slots stay empty, and writes go through
// the sequential write at the library's offset.
const libyal_smif ewf_rec = {
    .id = SMIF_EWF, .name = "ewf", .patterns = "*.s01;*.e01;*.ex01;*.l01;*.lx01",
    .get_version = libewf_get_version,
    .error_sprint = libewf_error_sprint,
    .error_backtrace_sprint = libewf_error_backtrace_sprint,
    .error_free = libewf_error_free,
    .initialize = libewf_handle_initialize,
    .free = libewf_handle_free,
    .glob = nullptr,
    .glob_format = libewf_glob,
    .glob_free = libewf_glob_free,
    .open = nullptr,
    .open_list = libewf_handle_open,
    .open_extent_data_files = nullptr,
    .close = libewf_handle_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = libewf_handle_get_bytes_per_sector,
    .get_media_size = libewf_handle_get_media_size,
    .read_buffer_at_offset = libewf_handle_read_random,
    .write_buffer_at_offset = nullptr,
    .set_media_size = libewf_handle_set_media_size,
    .write_finalize = libewf_handle_write_finalize,
    .get_utf8_header_value = libewf_handle_get_utf8_header_value,
    .set_utf8_header_value = libewf_handle_set_utf8_header_value,
    .get_utf8_hash_value = libewf_handle_get_utf8_hash_value,
    .set_utf8_hash_value = libewf_handle_set_utf8_hash_value,
    .set_maximum_segment_size = libewf_handle_set_maximum_segment_size,
    .get_offset = libewf_handle_get_offset,
    .set_bytes_per_sector = libewf_handle_set_bytes_per_sector,
    .set_compression_method = nullptr,
    .set_compression_values = libewf_handle_set_compression_values,
    .write_buffer = libewf_handle_write_buffer,
    .set_format = libewf_handle_set_format,
    .get_number_of_checksum_errors = libewf_handle_get_number_of_checksum_errors,
    .get_checksum_error = libewf_handle_get_checksum_error,
    .get_chunk_size = libewf_handle_get_chunk_size,
    .write_chunk = libewf_handle_write_chunk,
};

// A split raw image is a set of segment files: glob finds them from one name, open_list takes the
// resulting list, and glob_free releases it. The globbing function sits in glob, not glob_format,
// because libewf_glob also takes a format argument and so has another signature. The patterns
// match first segments only: "disk.001" selects this record, "disk.002" does not.
const libyal_smif smraw_rec = {
    .id = SMIF_SMRAW, .name = "smraw", .patterns = "*.000;*.001",
    .get_version = libsmraw_get_version,
    .error_sprint = libsmraw_error_sprint,
    .error_backtrace_sprint = libsmraw_error_backtrace_sprint,
    .error_free = libsmraw_error_free,
    .initialize = libsmraw_handle_initialize,
    .free = libsmraw_handle_free,
    .glob = libsmraw_glob,
    .glob_format = nullptr,
    .glob_free = libsmraw_glob_free,
    .open = nullptr,
    .open_list = libsmraw_handle_open,
    .open_extent_data_files = nullptr,
    .close = libsmraw_handle_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = nullptr,
    .get_media_size = libsmraw_handle_get_media_size,
    .read_buffer_at_offset = libsmraw_handle_read_buffer_at_offset,
    .write_buffer_at_offset = nullptr, .set_media_size = nullptr, .write_finalize = nullptr,
    .get_utf8_header_value = nullptr, .set_utf8_header_value = nullptr,
    .get_utf8_hash_value = nullptr, .set_utf8_hash_value = nullptr,
    .set_maximum_segment_size = nullptr, .get_offset = nullptr, .set_bytes_per_sector = nullptr,
    .set_compression_method = nullptr, .set_compression_values = nullptr,
    .write_buffer = nullptr, .set_format = nullptr, .get_number_of_checksum_errors = nullptr,
    .get_checksum_error = nullptr, .get_chunk_size = nullptr, .write_chunk = nullptr,
};

// A single-file format like VHD, but with no sector size slot, so the caller needs another source
// for that value.
const libyal_smif qcow_rec = {
    .id = SMIF_QCOW, .name = "qcow", .patterns = "*.qcow;*.qcow2;*.qcow3",
    .get_version = libqcow_get_version,
    .error_sprint = libqcow_error_sprint,
    .error_backtrace_sprint = libqcow_error_backtrace_sprint,
    .error_free = libqcow_error_free,
    .initialize = libqcow_file_initialize,
    .free = libqcow_file_free,
    .glob = nullptr, .glob_format = nullptr, .glob_free = nullptr,
    .open = libqcow_file_open,
    .open_list = nullptr,
    .open_extent_data_files = nullptr,
    .close = libqcow_file_close,
    .set_extent_data_files_path = nullptr,
    .get_bytes_per_sector = nullptr,
    .get_media_size = libqcow_file_get_media_size,
    .read_buffer_at_offset = libqcow_file_read_buffer_at_offset,
    .write_buffer_at_offset = nullptr, .set_media_size = nullptr, .write_finalize = nullptr,
    .get_utf8_header_value = nullptr, .set_utf8_header_value = nullptr,
    .get_utf8_hash_value = nullptr, .set_utf8_hash_value = nullptr,
    .set_maximum_segment_size = nullptr, .get_offset = nullptr, .set_bytes_per_sector = nullptr,
    .set_compression_method = nullptr, .set_compression_values = nullptr,
    .write_buffer = nullptr, .set_format = nullptr, .get_number_of_checksum_errors = nullptr,
    .get_checksum_error = nullptr, .get_chunk_size = nullptr, .write_chunk = nullptr,
};

// Each library declares its own enum, so the values are turned into int before comparing. Equality
// lets one SMIF_ACCESS_READ go to whichever library the record names, with no translation per
// library.
static_assert(int{LIBEWF_ACCESS_FLAG_READ} == SMIF_ACCESS_READ && int{LIBVMDK_ACCESS_FLAG_READ} == SMIF_ACCESS_READ &&
                  int{LIBVHDI_ACCESS_FLAG_READ} == SMIF_ACCESS_READ &&
                  int{LIBQCOW_ACCESS_FLAG_READ} == SMIF_ACCESS_READ &&
                  int{LIBSMRAW_ACCESS_FLAG_READ} == SMIF_ACCESS_READ,
              "one read access flag for every library");
// Only EWF is checked because ewf_rec is the only record with write slots filled.
static_assert(int{LIBEWF_ACCESS_FLAG_WRITE} == SMIF_ACCESS_WRITE, "EWF's write access flag");
// These values reach the library through set_format, which ewf_rec alone provides.
static_assert(int{LIBEWF_FORMAT_UNKNOWN} == SMIF_EWF_FORMAT_UNKNOWN &&
                  int{LIBEWF_FORMAT_ENCASE6} == SMIF_EWF_FORMAT_ENCASE6,
              "EWF format values");

// Ties a record to the log line that reports its library's version.
struct smif_row {
    const libyal_smif *rec;
    // Used directly as the format string in libyal_smif_init, with the version string as its one
    // argument, so it must hold exactly one %s.
    const char *ver_fmt;
};
// Row order decides slot order on the first init: vmdk lands in slot 0 and qcow in slot 4. No two
// records share a file ending at present, so the order would matter only once a new row's patterns
// overlap an existing one's.
const smif_row smif_rows[] = {
    {&vmdk_rec, "libvmdk ver=%s\n"},
    {&vhdi_rec, "libvhdi ver=%s\n"},
    {&ewf_rec, "libewf ver=%s\n"},
    {&smraw_rec, "libsmraw ver=%s\n"},
    {&qcow_rec, "libqcow ver=%s\n"},
};

// Must be at least the number of rows in smif_rows; a row that finds no empty slot is left out
// without an error. Five rows leave slots 5 to 7 empty.
constexpr size_t SMIF_SLOTS = 8;
// Static storage starts as all null, and null marks a free slot. The entries point at the constant
// records above, so nothing here is ever freed.
const libyal_smif *g_smif[SMIF_SLOTS];

}  // namespace

// Fills the registry and must run before libyal_smif_lookup can find anything. Calling it again
// logs the versions once more but leaves the slots as they are.
int libyal_smif_init(void)
{
    for (const smif_row &r : smif_rows) {
        bd_log(LOG2_VERB, r.ver_fmt, r.rec->get_version());
        // The slot is taken by reference so that the assignment below changes the array and not a
        // copy.
        for (const libyal_smif *&slot : g_smif) {
            // This test has to come before the one for an occupied slot. On a second call ewf
            // passes slots 0 and 1 and stops at its own slot 2; with the tests swapped it would
            // run on to slot 5 and be registered twice.
            if (slot == r.rec) break;
            if (slot) continue;
            slot = r.rec;
            break;
        }
    }
    return 0;
}

// Chooses a record from the path's name alone, without opening the file. The result points at a
// static record that the caller must not free.
const libyal_smif *libyal_smif_lookup(const char *path)
{
    chk_assert_ret(path, nullptr);
    // The patterns are string literals, so the separators are changed in a local copy.
    char globs[8192];
    // The index is unsigned, so it is tested before it is decremented: the body sees 7 down to 0
    // and the loop ends without wrapping.
    for (size_t i = SMIF_SLOTS; i-- > 0;) {
        const libyal_smif *r = g_smif[i];
        // An empty slot, or a pattern list that fails to copy, skips just this record and the
        // search goes on.
        if (!r || str_safecopy(globs, sizeof(globs), r->patterns) != 0) continue;
        // The records separate patterns with ';' while the matcher is handed '|': "*.vhd;*.vhdx"
        // becomes "*.vhd|*.vhdx".
        for (char *p = globs; *p; p++)
            if (*p == ';') *p = '|';
        if (pl_glob_match_list_imp(path, globs, 1, 0)) return r;
    }
    // Reached when no pattern fits or the registry is still empty, so callers have to expect null.
    return nullptr;
}
