// Matching with POSIX extended regular expressions, compiled for each call.
#include <regex.h>

#include "pal.h"

// Compiles the pattern, runs it once and frees it, so calls share no compiled state and each pays
// for compiling again.
int regmatch_imp(const char *pattern, const char *text, int icase)
{
    chk_assert_ret(pattern && text, 0);
    regex_t re;
    int rc = regcomp(&re, pattern, REG_EXTENDED | REG_NOSUB | (icase ? REG_ICASE : 0));
    if (rc != 0) {
        char why[256];
        regerror(rc, &re, why, sizeof why);
        pl_log(LOG2_ERR, "regcomp: %s\n", why);
        // A failed regcomp leaves nothing to free.
        return 0;
    }
    int hit = regexec(&re, text, 0, nullptr, 0) == 0;
    regfree(&re);
    return hit;
}

int regmatch(const char *text, const char *pattern)
{
    // The public forms take text first, the worker pattern first.
    return regmatch_imp(pattern, text, 0);
}

int regmatch_icase(const char *text, const char *pattern)
{
    return regmatch_imp(pattern, text, 1);
}
