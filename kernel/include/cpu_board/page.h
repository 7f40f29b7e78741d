// Pages, and the processor's fixed division of the address space.
#pragma once

#include "lib/types.h"

constexpr unsigned PAGE_SHIFT = 12;
constexpr unsigned long PAGE_SIZE = 1UL << PAGE_SHIFT;

// The alignment that keeps an object from sharing a data-cache line, on every supported processor.
constexpr size_t CACHE_LINE_SIZE = 32;

constexpr address_t USER_SPACE_END = 0x80000000;
constexpr address_t KERNEL_BASE = 0x80000000;   // physical memory, cached
constexpr address_t UNCACHED_BASE = 0xa0000000; // the same memory and the devices, uncached
constexpr address_t VMALLOC_START = 0xc0000000; // mapped by the kernel half of every directory
constexpr address_t VMALLOC_END = 0xe0000000;

// The end of RAM as a kernel address, and the number of pages below it.
extern address_t high_memory;
extern size_t max_mapnr;

constexpr address_t page_align_down(address_t address)
{
    return align_down(address, PAGE_SIZE);
}

constexpr address_t page_align_up(address_t address)
{
    return align_up(address, PAGE_SIZE);
}

constexpr size_t offset_in_page(address_t address)
{
    return address & (PAGE_SIZE - 1);
}

// Of an address in the cached or the uncached segment.
constexpr address_t physical_address(address_t unmapped)
{
    return unmapped & (UNCACHED_BASE - KERNEL_BASE - 1);
}

// These two take a physical address, or one in either unmapped segment.
constexpr address_t kernel_address(address_t address)
{
    return physical_address(address) | KERNEL_BASE;
}

constexpr address_t uncached_address(address_t address)
{
    return physical_address(address) | UNCACHED_BASE;
}

// The index of the page record for an address in either unmapped segment.
constexpr unsigned long page_number(address_t unmapped)
{
    return physical_address(unmapped) >> PAGE_SHIFT;
}
