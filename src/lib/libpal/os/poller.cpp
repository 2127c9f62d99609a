// The wake-up hooks of a poller; their owner fills them.
#include "pal.h"

void os_poller_kill(os_poller *poller)
{
    chk_assert_void(poller);
    if (poller->kill) poller->kill(poller);
}

void os_poller_exit(os_poller *poller)
{
    chk_assert_void(poller);
    if (poller->kill) poller->kill(poller);
    if (poller->exit) poller->exit(poller);
}
