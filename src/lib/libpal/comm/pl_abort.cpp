// Placeholder crash path until the signal layer lands.
#include <unistd.h>

#include "pal.h"

void pl_assert_abort(void)
{
    _exit(254);
}
