// The qvdd binary the end-to-end tests run. The suite's sanitized twin links
// these same objects against the sanitized libraries and the sanitizer's
// runtime, and runs the sanitized qvdd; the plain suite runs the plain one.
#pragma once

extern "C" void __asan_init(void) __attribute__((weak));

#ifdef QVDD_SAN_BIN
#define QVDD_BIN (&__asan_init != nullptr ? QVDD_SAN_BIN : QVDD_PLAIN_BIN)
#else
#define QVDD_BIN QVDD_PLAIN_BIN
#endif
