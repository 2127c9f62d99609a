// POSIX extended regular expressions.
#pragma once

// 1 when pattern matches somewhere in text, else 0; a pattern that does
// not compile answers 0 after the "regcomp" line.
int regmatch(const char *text, const char *pattern);
int regmatch_icase(const char *text, const char *pattern);
int regmatch_imp(const char *pattern, const char *text, int icase);
