// The challenge login's key.
#include "libpwd.h"

#include <cstdlib>
#include <cstring>

// Hashes the joined login texts into a hex key, looking the prefix up in the environment on each
// call.
const char *libpwd_key_prefix(void)
{
    const char *v = getenv("QV_LOGIN_KEY_PREFIX");
    return v && *v ? v : QV_LOGIN_KEY_PREFIX_DEFAULT;
}

int libpwd_build_key(const char *user, const char *pwd, const char *cert, char *out, size_t size)
{
    bool ret = out != NULL && size >= LIBPWD_KEY_SIZE;
    if (!ret) pl_assert_failed("ret != FALSE", __FILE__, __LINE__, __func__);
    // Emptied first, so both failure paths leave an empty string.
    out[0] = '\0';
    str_buf *b = str_buf_new();
    if (!b) {
        pwd_log(LOG2_ERR, "str_buf_new failed\n");
        return -1;
    }
    int rc = 0;
    // The order and the lack of separators are part of the key; changing either gives a different
    // digest.
    for (const char *part : {libpwd_key_prefix(), user, pwd, cert})
        if (part && str_buf_add_str(b, part) != 0) rc = -1;
    if (rc == 0) {
        uint8_t digest[PL_SHA1_LEN];
        pl_sha1_calc(b->data, (uint32_t)b->len, digest);
        str_bin_to_hex(digest, sizeof digest, out, size);
        explicit_bzero(digest, sizeof digest);
    } else {
        pwd_log(LOG2_ERR, "str_buf_add failed\n");
    }
    // Reached on failure too, as a partial join may hold the password.
    str_buf_free_wipe(b);
    return rc;
}
