// The layer's start-free life: the TLS seam the TLS library fills, and
// the end that the block layer runs at its exit.
#include "libnet.h"

#include <cstdlib>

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

const char *net_ca_file(void)
{
    // An empty value counts as unset: no setting ever means "verify nothing".
    const char *v = getenv("QV_CA_FILE");
    return v && *v ? v : NET_CA_FILE_DEFAULT;
}
