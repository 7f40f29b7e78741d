// The lock manager's traces, selected by bits of `nlm_debug`.
#pragma once

#include "core/printk.h"
#include "netfs/rpc/debug.h"

namespace nlm_debug_bit {
constexpr u32 service = 0x0001;
constexpr u32 client = 0x0002;
constexpr u32 client_lock = 0x0004;
constexpr u32 server_lock = 0x0008;
constexpr u32 monitor = 0x0010;
constexpr u32 server_files = 0x0020;
constexpr u32 xdr = 0x0040;
constexpr u32 hosts = 0x0080;
} // namespace nlm_debug_bit

inline bool nlm_tracing(u32 bits)
{
    return nlm_debug & bits;
}
