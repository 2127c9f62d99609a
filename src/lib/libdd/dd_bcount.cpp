// The byte-count job: the table of byte values of the input.
#include "dd.h"

const dd_mode_ops g_dd_mode_bcount = DD_MODE_ROW(DD_MODE_BCOUNT, "byte count", "bcount", 1, 0);
