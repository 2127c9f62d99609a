// The diff jobs: by per-block digests and byte for byte.
#include "dd.h"

const dd_mode_ops g_dd_mode_diff_hash = DD_MODE_ROW(DD_MODE_DIFF_HASH, "diff", "diff_hash", 1, 1);
const dd_mode_ops g_dd_mode_diff_bin = DD_MODE_ROW(DD_MODE_DIFF_BIN, "binary diff", "diff_bin", 1, 1);
