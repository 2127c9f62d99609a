// Shared by the configuration store's own files only.
#pragma once

#include "log2.h"

#define conf_log(level, ...) log2_printf(NULL, (level), "conf", __FILE__, __LINE__, __func__, __VA_ARGS__)
