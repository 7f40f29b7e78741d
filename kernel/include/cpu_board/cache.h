// Cache maintenance, through routines chosen at boot. Nothing here sleeps.
//
// The caches are write-back and indexed by virtual address, so one page seen at two addresses can
// be cached twice. What the kernel writes through a page's kernel address reaches a user mapping
// only after `flush_page_to_ram`; what a user wrote reaches the kernel's view, and a mapping may be
// changed, only after one of the `flush_cache_` routines.
#pragma once

#include "lib/types.h"

struct mm_struct;
struct vm_area_struct;

extern void (*flush_cache_all)();
extern void (*flush_cache_mm)(mm_struct& mm);
extern void (*flush_cache_range)(mm_struct& mm, address_t start, address_t end);

// Goes by the page-table entry, so call it before that is changed.
extern void (*flush_cache_page)(const vm_area_struct& area, address_t address);

// These three take the kernel addresses of pages.
extern void (*flush_page_to_ram)(address_t page);
extern void (*clear_page)(address_t page);
extern void (*copy_page)(address_t destination, address_t source);

// Lets the processor fetch a few instructions that were just written to the current space.
extern void (*flush_cache_trampoline)(address_t address);

extern void (*dma_cache_inv)(address_t start, size_t size);
extern void (*dma_cache_wback_inv)(address_t start, size_t size);
extern void (*dma_cache_wback)(address_t start, size_t size); // not supported: panics
