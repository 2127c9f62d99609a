// The platform layer's public declarations.
#pragma once

#include "comm/pl_comm.h"
#include "os/pl_os.h"
#include "os/pl_color.h"
#include "env/pl_env.h"
#include "string/pl_str.h"
#include "string/pl_str_buf.h"
#include "string/pl_str2.h"
#include "string/pl_url.h"
#include "basic/pl_basic.h"
#include "memory/pl_mem.h"
