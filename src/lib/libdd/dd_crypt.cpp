// The stream cipher over the data read (QV_CRYPT_NAME, QV_CRYPT_KEY, QV_CRYPT_ENC).
#include "dd.h"

// NULL: the stream cipher is not available.
const dd_crypt_ops *g_dd_crypt_ops = NULL;
