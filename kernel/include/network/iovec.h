// Copies between kernel buffers and the `iovec` arrays of messages, which hold user addresses
// unless a kernel caller made them under a `kernel_segment_guard`. Each returns 0 or -EFAULT.
#pragma once

#include "abi/socket.h"

// These three consume the vector: the elements used move their bases on and shrink.
int memcpy_toiovec(iovec* vector, const void* data, size_t length);
void memcpy_tokerneliovec(iovec* vector, const void* data, size_t length); // kernel bases
int memcpy_fromiovec(void* data, iovec* vector, size_t length);

// These leave the vector as it is, and start `offset` bytes into it.
int memcpy_fromiovec_at(void* data, const iovec* vector, size_t offset, size_t length);
// Adds the bytes to a partial checksum, which is stored only on success.
int csum_copy_fromiovec_at(u8* data, const iovec* vector, size_t offset, size_t length,
                           u32& checksum);

enum class io_way : u8 { sending = 0, receiving = 1 };

// Copies the message's vector into `vector`, which has room for `iov_count` elements, and points
// the message at it; points `name` at `address` (for sending, copied in), or makes it null when it
// has no length. Returns the total length, -EFAULT or -EMSGSIZE.
long msghdr_import_iovec(msghdr& message, iovec* vector, void* address, io_way direction);
