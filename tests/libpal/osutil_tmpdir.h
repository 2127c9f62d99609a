// Test helper: the OS-utility suites' temporary folder.
#pragma once

#include "qv_tmpdir.h"

struct osutil_tmpdir : qv_tmpdir {
    osutil_tmpdir() : qv_tmpdir("qv_osutil") {}
};
