#pragma once
#include "comm/pl_comm.h"
