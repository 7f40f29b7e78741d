// The record of a shared-memory segment.
#pragma once

#include "memory/address_space.h"
#include "table.h"

#include <span>

struct shared_segment : ipc_object {
    // Gives back its pages and swap slots.
    ~shared_segment();

    shared_segment_status status = {};

    // For each page: empty while it was never touched, present, or the swap slot that holds it.
    std::span<page_entry> pages = {};

    area_chain areas = {}; // its attaches; the count in `status` is too narrow to rely on
};

extern ipc_table<shared_segment> shm_segments;
extern shared_memory_usage shm_usage;

// An attach names its segment in its private word.
shared_segment* segment_of(const vm_area_struct& area);

address_t shm_nopage(vm_area_struct& area, address_t address, bool private_copy);
