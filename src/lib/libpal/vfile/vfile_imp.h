// Shared inside the virtual-stream layer only.
#pragma once

#include "vfile/pl_vfile.h"

// A new stream over handle (idle, fully buffered, UTF-8); one that is not
// read-only joins the registry of writable streams. NULL when memory runs out.
VFILE *vfile_new(const vfile_ops *ops, void *handle, uint32_t stream_flags, int own_handle);
// Frees a stream that never left its maker (the handle is left alone).
void vfile_free(VFILE *f);
// Skips a UTF-8 byte-order mark at the start and leaves the stream idle.
void vfile_bom_check(VFILE *f);

// Fills the backend table (ids 0 to 4).
void vfile_drv_init(void);
// Wraps the platform file object's standard objects as g_qvstdin,
// g_qvstdout and g_qvstderr (those that exist).
void vfile_std_init(void);
// qvfile_attach with the byte-order mark check optional (standard input
// never gets it).
VFILE *vfile_attach_imp(void *handle, int id, int own_handle, const char *mode, bool bom);

// The command-output backend's table.
const vfile_ops *vfile_cmd_ops(void);

// Read-only text record behind the memory and command-output backends:
// reads copy from pos, seeks move pos (SEEK_SET, SEEK_CUR, SEEK_END; any
// other whence leaves it), size is len.
struct vfile_str {
    const char *text;
    size_t len;
    size_t pos;
    char *own_text;  // freed with the record (command output)
    void *user;      // the backend's own (the started command)
};
vfile_str *vfile_str_new(const char *text, size_t len, char *own_text);
int vfile_str_close(void *h);  // frees the record and own_text
int64_t vfile_str_size(void *h);
int64_t vfile_str_seek(void *h, int64_t off, int whence);
int64_t vfile_str_read(void *h, void *buf, size_t len);
