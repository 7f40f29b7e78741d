// Large kernel buffers, put together from single pages in the mapped segment. For tasks only.
#pragma once

#include "lib/user_ptr.h"

// Null when there is no memory. The buffer is not cleared.
[[nodiscard]] void* vmalloc(size_t size);
void vfree(const void* buffer); // ignores null

// Copies out of the mapped segment, with zeros for the gaps, up to the end of the last buffer.
// Returns the bytes copied, or -EFAULT.
long read_vmalloc_space(user_ptr<char> buffer, address_t address, size_t count);
