// The Internet checksum. A partial sum is a 32-bit ones'-complement sum that the caller folds.
#pragma once

#include "lib/user_ptr.h"

u32 csum_partial(const void* buffer, size_t length, u32 sum);
u32 csum_partial_copy(const void* source, void* destination, size_t length, u32 sum);

// What cannot be read is stored and summed as zeros, and sets `error` to -EFAULT. May sleep.
u32 csum_copy_from_user(user_ptr<const void> source, void* destination, size_t length, u32 sum,
                        int& error);
