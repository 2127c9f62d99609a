// The layer's start-free life: the TLS seam the TLS library fills, and
// the end that the block layer runs at its exit.
#include "libnet.h"

net_ssl_hooks g_net_ssl_hooks;

void sock_env_exit(void)
{
    // The socket event environment is never started here; nothing to stop.
    net_log(LOG2_VERB, "==>\n");
}

void libnet_exit(void)
{
    if (g_net_ssl_hooks.exit) g_net_ssl_hooks.exit();
    sock_env_exit();
}
