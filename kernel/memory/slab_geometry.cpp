// How a cache cuts up its slabs: their size, where the header and the link words go, and how far
// successive slabs are shifted ("coloured") so that their objects use different cache lines.

#include "slab_records.h"

namespace {

constexpr size_t WORD = sizeof(object_link);
constexpr size_t LARGE_OBJECT = 512;
constexpr unsigned MAX_SLAB_ORDER = 5;

// A slab below this order is doubled if it holds fewer objects than that.
constexpr unsigned SLAB_ORDER_LIMIT = 1;
constexpr unsigned MIN_OBJECTS_PER_SLAB = 5;

// A slab is also doubled if more than this fraction of it is not objects.
constexpr size_t WASTE_DIVISOR = 8;

// Link arrays must come from a general cache that needs none itself.
constexpr unsigned OFFSLAB_LINK_LIMIT = LARGE_OBJECT / 2 / WORD;

// A link word behind such an object would cost a whole further one.
bool packs_pages_exactly(size_t size)
{
    return size % PAGE_SIZE == 0 || PAGE_SIZE % size == 0;
}

// Small slots share a line, but none straddles two.
size_t line_aligned_slot(size_t slot)
{
    if (slot > CACHE_LINE_SIZE / 2)
        return align_up(slot, CACHE_LINE_SIZE);
    size_t per_line = CACHE_LINE_SIZE / slot;
    if (CACHE_LINE_SIZE % per_line != 0)
        --per_line;
    return CACHE_LINE_SIZE / per_line;
}

// Counts the objects for the present order, and returns the bytes left over.
size_t fill_slab(kmem_cache& cache)
{
    size_t header = cache.has(CACHE_OFF_SLAB_HEADER) ? 0 : sizeof(slab_header);
    size_t space = (PAGE_SIZE << cache.order) - header;
    cache.objects_per_slab = space / cache.slot_size();
    return space % cache.slot_size();
}

// Returns the bytes left over in a slab of the chosen order.
size_t choose_order(kmem_cache& cache)
{
    for (;; ++cache.order) {
        size_t leftover = fill_slab(cache);
        unsigned objects = cache.objects_per_slab;
        if (objects == 0)
            continue;
        if (cache.has(CACHE_OFF_SLAB_LINKS) && objects > OFFSLAB_LINK_LIMIT) {
            --cache.order;
            return fill_slab(cache);
        }
        if (cache.order == MAX_SLAB_ORDER)
            return leftover;
        if (objects < MIN_OBJECTS_PER_SLAB && cache.order < SLAB_ORDER_LIMIT)
            continue;

        size_t slab_size = PAGE_SIZE << cache.order;
        size_t waste = slab_size - objects * cache.object_step;
        if (leftover <= CACHE_LINE_SIZE || waste * WASTE_DIVISOR <= slab_size)
            return leftover;
    }
}

// The more room is left over, the wider the steps. None ever misaligns an object.
size_t choose_colour_step(bool line_aligned, size_t leftover, size_t wanted)
{
    size_t alignment = line_aligned ? CACHE_LINE_SIZE : WORD;
    wanted = align_up(wanted, alignment);
    if (wanted != 0)
        return wanted <= leftover ? wanted : alignment;

    size_t steps = leftover / alignment;
    if (line_aligned)
        return steps < 8 ? alignment : 2 * alignment;
    return steps < 10 ? alignment : steps < 16 ? 2 * alignment : 4 * alignment;
}

} // namespace

void choose_slab_geometry(kmem_cache& cache, size_t least_colour_step)
{
    if (cache.object_size >= LARGE_OBJECT) {
        cache.flags |= CACHE_OFF_SLAB_HEADER;
        if (packs_pages_exactly(cache.object_size))
            cache.flags |= CACHE_OFF_SLAB_LINKS;
    }

    size_t link_size = cache.has(CACHE_OFF_SLAB_LINKS) ? 0 : WORD;
    size_t slot = cache.object_size + link_size;
    if (cache.has(CACHE_LINE_ALIGN))
        slot = line_aligned_slot(slot);
    else if (is_aligned(slot, CACHE_LINE_SIZE))
        cache.flags |= CACHE_LINE_ALIGN;
    cache.object_step = slot - link_size;

    size_t leftover = choose_order(cache);
    if (cache.has(CACHE_OFF_SLAB_LINKS)) {
        cache.link_array_cache = kmem_find_general_cachep(cache.objects_per_slab * WORD);
    } else if (cache.has(CACHE_OFF_SLAB_HEADER) && leftover >= sizeof(slab_header)) {
        cache.flags &= ~CACHE_OFF_SLAB_HEADER;
        leftover -= sizeof(slab_header);
    }

    cache.colour_step =
        choose_colour_step(cache.has(CACHE_LINE_ALIGN), leftover, least_colour_step);
    cache.colour_count = leftover / cache.colour_step;
    cache.next_colour = cache.colour_count;
}
