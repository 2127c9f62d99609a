// The running digests of a copy (status=md5, status=sha1).
#include "dd.h"

// NULL: status=md5/sha1 not available.
const dd_digest_ops *g_dd_digest_ops = NULL;
