// Keeping the TLB in step with the page tables. Nothing here sleeps.
#pragma once

#include "cpu_board/page_table.h"

struct mm_struct;
struct vm_area_struct;

void tlb_invalidate_all();
void tlb_invalidate_mm(mm_struct& mm);
void tlb_invalidate_range(mm_struct& mm, address_t start, address_t end);
void tlb_invalidate_page(const vm_area_struct& area, address_t address);

// Loads an entry that is about to be used, to save the refill.
void tlb_update_entry(const vm_area_struct& area, address_t address);

// Loads the identifier of a space that is about to run, after renewing one that has lapsed.
// Interrupts are masked.
void load_address_space_id(mm_struct& mm);

// Makes the processor translate through `current->mm`. Call it whenever that pointer has changed,
// and before the old space's directory is freed.
void activate_current_mm();
