// The sizes a mount transfers and reports blocks in.
#pragma once

#include "lib/types.h"

// 4096, 8192 or 16384: below 1024 the smallest, else the largest power of two not above the
// request. With `bits`, its logarithm too.
u32 nfs_round_block_size(u32 size, u8* bits);
