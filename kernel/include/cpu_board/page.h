// Pages, and where the kernel sees them.
#pragma once

#include "lib/types.h"

constexpr unsigned PAGE_SHIFT = 12;
constexpr size_t PAGE_SIZE = 1U << PAGE_SHIFT;

// All of RAM appears from this address on, cached and without the TLB.
constexpr address_t KERNEL_SEGMENT = 0x80000000;
