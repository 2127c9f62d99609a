// The hash job: the digests of the input, whole-stream or per block.
#include "dd.h"

const dd_mode_ops g_dd_mode_hash = DD_MODE_ROW(DD_MODE_HASH, "hash", "hash", 1, 0);
