// The records behind the object caches.
//
// A slab is a block of pages cut into equal objects. Each object has a link word, just behind it or
// in a separate array, which chains it to the next free one. While the object is in use the word
// names its slab (if behind it) or the object itself (if in the array).
#pragma once

#include "memory/slab.h"

// Flags that a cache is given by its geometry or its purpose.
constexpr unsigned CACHE_OFF_SLAB_HEADER = 0x10000;
constexpr unsigned CACHE_OFF_SLAB_LINKS = 0x20000;
constexpr unsigned CACHE_GENERAL = 0x80000;

constexpr u32 CACHE_MAGIC = 0x4f17a36d;
constexpr u32 LIVE_SLAB_MAGIC = 0xa5c32f2b;
constexpr u32 DESTROYED_SLAB_MAGIC = 0xb2f23c5a;

union object_link {
    object_link* next_free;
    slab_header* slab;
    const void* object;
};

struct slab_header {
    object_link* free_chain = nullptr; // null when full
    object_link* link_array = nullptr;
    u32 magic = 0;
    unsigned in_use = 0;
    list_link link;
    address_t first_object = 0;
    u16 colour_offset = 0; // of the first object from the first page
    bool dma = false;
};
static_assert(sizeof(slab_header) == CACHE_LINE_SIZE);

// The slabs and their order change only with interrupts masked.
struct kmem_cache {
    slab_header* first_free_slab = nullptr; // the first that is not full
    unsigned flags = 0;
    size_t object_step = 0; // to its link word if that is behind it, else to the next object
    unsigned objects_per_slab = 0;
    u32 magic = CACHE_MAGIC;
    list<slab_header, &slab_header::link> slabs; // full, then partly used, then free
    unsigned growing = 0;
    bool grew = false; // since the reaper last looked
    size_t object_size = 0;
    unsigned order = 0;
    slab_callback constructor = nullptr;
    slab_callback destructor = nullptr;
    size_t colour_step = 0;
    unsigned colour_count = 0; // besides colour 0
    unsigned next_colour = 0;
    const char* name = nullptr;
    list_link link;
    kmem_cache* link_array_cache = nullptr;

    bool has(unsigned bits) const { return flags & bits; }

    // From one object to the next.
    size_t slot_size() const
    {
        return object_step + (has(CACHE_OFF_SLAB_LINKS) ? 0 : sizeof(object_link));
    }
};

// Where the headers come from that are not inside their slab.
extern kmem_cache* slab_header_cache;

// Lays out a cache whose object size and public flags are set.
void choose_slab_geometry(kmem_cache& cache, size_t least_colour_step);

// Destroys the cache's free slabs, or only those fit for DMA, and counts their pages. Enables
// interrupts in between.
size_t release_free_slabs(kmem_cache& cache, bool only_dma);
