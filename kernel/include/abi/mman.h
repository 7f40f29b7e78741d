// The arguments of the calls that map, protect, lock and swap memory.
#pragma once

#include "lib/types.h"

constexpr unsigned PROT_NONE = 0;
constexpr unsigned PROT_READ = 1;
constexpr unsigned PROT_WRITE = 2;
constexpr unsigned PROT_EXEC = 4;

constexpr unsigned MAP_SHARED = 1;
constexpr unsigned MAP_PRIVATE = 2;
constexpr unsigned MAP_TYPE = 0xf;
constexpr unsigned MAP_FIXED = 0x10;
constexpr unsigned MAP_NORESERVE = 0x400; // also a flag of mremap
constexpr unsigned MAP_ANONYMOUS = 0x800;
constexpr unsigned MAP_GROWSDOWN = 0x1000;
constexpr unsigned MAP_DENYWRITE = 0x2000; // these two are only the kernel's to give
constexpr unsigned MAP_EXECUTABLE = 0x4000;

constexpr unsigned MS_ASYNC = 1;
constexpr unsigned MS_INVALIDATE = 2;

constexpr unsigned MCL_CURRENT = 1;
constexpr unsigned MCL_FUTURE = 2;

constexpr unsigned MREMAP_MAYMOVE = 1;

constexpr unsigned SWAP_FLAG_PREFER = 0x8000; // the bits below are the area's priority
constexpr unsigned SWAP_PRIORITY_MASK = 0x7fff;
