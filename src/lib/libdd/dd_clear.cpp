// The clear job: overwrites the output with a fill byte or random data.
#include "dd.h"

const dd_mode_ops g_dd_mode_clear = DD_MODE_ROW(DD_MODE_CLEAR, "clear", "clear", 0, 1);
