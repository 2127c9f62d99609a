// Range check for integer settings: out-of-range values are replaced by a
// fixed fallback rather than rejected, with a warning naming the setting.
#include "pal.h"

int var_int_check(int value, const char *name, int min, int max, int fix)
{
    if (value < min) {
        if (name) pl_log(LOG2_WARN, "[%s]=%d < min=%d fix=%d", name, value, min, fix);
        return fix;
    }
    // max 0 means the setting has no upper bound.
    if (max != 0 && value > max) {
        if (name) pl_log(LOG2_WARN, "[%s]=%d > max=%d fix=%d", name, value, max, fix);
        return fix;
    }
    return value;
}
