// The sync job: copies only the blocks whose digests differ.
#include "dd.h"

const dd_mode_ops g_dd_mode_sync = DD_MODE_ROW(DD_MODE_SYNC, "sync", "copied", 1, 1);
