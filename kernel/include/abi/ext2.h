// The attributes that ext2 keeps for a file beside its mode, and the requests that reach them.
#pragma once

#include "lib/types.h"

// Each takes the address of a 32-bit word.
constexpr unsigned EXT2_GET_FLAGS = 0x40046601;
constexpr unsigned EXT2_SET_FLAGS = 0x80046602;
constexpr unsigned EXT2_GET_GENERATION = 0x40047601;
constexpr unsigned EXT2_SET_GENERATION = 0x80047602;

namespace ext2_flag {
constexpr u32 synchronous = 0x08;
constexpr u32 immutable = 0x10;
constexpr u32 append_only = 0x20;
constexpr u32 no_access_time = 0x80;
constexpr u32 settable = 0xff;
constexpr u32 indexed = 0x1000; // a directory has an index, which any change here makes stale
} // namespace ext2_flag
