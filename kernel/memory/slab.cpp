// Taking objects from slabs and putting them back, and making and destroying the slabs.
//
// A cache keeps its slabs sorted into full, partly used and free ones, so that an allocation looks
// at one slab only and the free ones can be given back from the end.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "lib/scope_exit.h"
#include "slab_records.h"

#include <span>

namespace {

// Hands out objects from the slab at first_free_slab, grows the cache by a new slab when there is
// none, and takes objects back onto their slab's free chain. Full slabs stand before
// first_free_slab, so an allocation reads one pointer, while release_free_slabs works backwards
// from the end of the list. List, chains and counts are changed with interrupts masked, but pages
// are obtained and slabs built outside that, with the growing count holding off the release of
// slabs meanwhile. The helpers that take or move a slab rely on their callers for the masking.
constexpr unsigned PRIORITY_BITS = ALLOC_DMA - 1;
constexpr unsigned LEGAL_MASK_BITS = PRIORITY_BITS | ALLOC_DMA | ALLOC_NO_GROW;

const char* name_of(const kmem_cache* cache)
{
    return cache && cache->name ? cache->name : "unknown";
}

[[gnu::cold]] void report_bad_alloc(const char* problem, const kmem_cache* cache)
{
    printk("<3>kmem_alloc: %s (name=%s)\n", problem, name_of(cache));
}

[[gnu::cold]] void report_bad_free(const char* problem, const void* object, const kmem_cache* cache)
{
    printk("<3>kmem_free: %s (objp=%p, name=%s)\n", problem, object, name_of(cache));
}

std::span<page_frame> pages_of(const kmem_cache& cache, address_t block)
{
    return {&page_at(block), 1U << cache.order};
}

void* object_in(const kmem_cache& cache, const slab_header& slab, unsigned index)
{
    return pointer_to(slab.first_object + index * cache.slot_size());
}

// The link lies object_step bytes past the start of its object; take_live_object subtracts the
// same distance to get back from link to object.
object_link* link_behind(const kmem_cache& cache, const void* object)
{
    return pointer_to<object_link>(address_of(object) + cache.object_step);
}

void prepare_objects(kmem_cache& cache, slab_header& slab, unsigned priority)
{
    unsigned call = slab_call::constructing | (priority == ALLOC_ATOMIC ? slab_call::atomic : 0);
    // The tail points at the place where the next link's address belongs, first the slab's own
    // free_chain and then the previous link's next_free, so the chain runs in address order and
    // needs no special first case.
    object_link** tail = &slab.free_chain;
    for (unsigned index = 0; index < cache.objects_per_slab; ++index) {
        void* object = object_in(cache, slab, index);
        if (cache.constructor)
            cache.constructor(object, &cache, call);
        *tail = slab.link_array ? &slab.link_array[index] : link_behind(cache, object);
        tail = &(*tail)->next_free;
    }
    *tail = nullptr;
}

// A slab of free objects that is on no list yet, or null.
slab_header* make_slab(kmem_cache& cache, unsigned mask, size_t colour_offset)
{
    address_t block = __get_free_pages(mask, cache.order);
    if (!block)
        return nullptr;
    // Every early return below gives the pages back through this guard, until it is dismissed once
    // nothing more can fail.
    scope_exit free_block{[&] { free_pages(block, cache.order); }};

    unsigned priority = mask & PRIORITY_BITS;
    // A header kept inside the block goes on the first cache line boundary after the objects. With
    // 32-byte lines, a colour offset of 32 and ten slots of 100 bytes, the objects end at 1032 and
    // the header starts at 1056.
    address_t objects_end = block + colour_offset + cache.objects_per_slab * cache.slot_size();
    auto* slab = construct_in<slab_header>(
        cache.has(CACHE_OFF_SLAB_HEADER) ? kmem_cache_alloc(slab_header_cache, priority)
                                         : pointer_to(align_up(objects_end, CACHE_LINE_SIZE)));
    if (!slab)
        return nullptr;
    if (cache.has(CACHE_OFF_SLAB_LINKS)) {
        void* links = kmem_cache_alloc(cache.link_array_cache, priority);
        if (!links) {
            kmem_cache_free(slab_header_cache, slab);
            return nullptr;
        }
        slab->link_array = static_cast<object_link*>(links);
    }
    free_block.dismiss();

    slab->first_object = block + colour_offset;
    slab->colour_offset = static_cast<u16>(colour_offset);
    // Starts true and is ANDed over the block's pages, so a single page without PAGE_DMA makes the
    // whole slab unfit for DMA requests.
    slab->dma = true;
    for (page_frame& page : pages_of(cache, block)) {
        page.set(PAGE_SLAB);
        // Lets kmem_cache_free get from an object's address to its slab when the links are kept
        // elsewhere.
        page.slab = {&cache, slab};
        slab->dma &= page.has(PAGE_DMA);
    }
    // Constructors run while the slab is on no list, so nobody can be given a half-prepared
    // object.
    prepare_objects(cache, *slab, priority);
    return slab;
}

void destroy_slab(kmem_cache& cache, slab_header& slab)
{
    // The slab must already be off the cache's list, as detach_free_slab leaves it; otherwise an
    // allocation could pick it during the destructors.
    if (cache.destructor)
        for (unsigned index = 0; index < cache.objects_per_slab; ++index)
            cache.destructor(object_in(cache, slab, index), &cache, 0);

    // Lets a later free that still reaches this header be reported as a free from an inactive
    // slab.
    slab.magic = DESTROYED_SLAB_MAGIC;
    if (slab.link_array)
        kmem_cache_free(cache.link_array_cache, slab.link_array);

    // Undoes the colouring to find the start of the block. This has to be read before free_pages,
    // since the header may lie inside the block.
    address_t block = slab.first_object - slab.colour_offset;
    for (page_frame& page : pages_of(cache, block)) {
        page.clear(PAGE_SLAB);
        page.link = {};
    }
    free_pages(block, cache.order);
    if (cache.has(CACHE_OFF_SLAB_HEADER))
        kmem_cache_free(slab_header_cache, &slab);
}

[[gnu::noinline]] bool kmem_grow(kmem_cache& cache, unsigned mask)
{
    if (mask & ~LEGAL_MASK_BITS) {
        printk("<4>kmem_grow: Illegal flgs %X (correcting) - %s\n", mask, cache.name);
        mask &= LEGAL_MASK_BITS;
    }
    if (mask & ALLOC_NO_GROW)
        return false;
    // An interrupt handler cannot sleep, so the request is reported and then carried on as an
    // atomic one.
    if (in_interrupt() && (mask & PRIORITY_BITS) != ALLOC_ATOMIC) {
        printk("<3>kmem_grow: Called nonatomically from int - %s\n", cache.name);
        mask = (mask & ~PRIORITY_BITS) | ALLOC_ATOMIC;
    }

    unsigned colour;
    {
        interrupt_guard masked;
        // Colours count down and wrap, so that successive slabs place their objects at different
        // offsets. With a colour_count of 3 and a step of 32 the offsets run 96, 64, 32, 0 and
        // then 96 again.
        colour = cache.next_colour;
        cache.next_colour = colour ? colour - 1 : cache.colour_count;
        // Makes the next reaping scan pass over this cache once, so that a new slab is not taken
        // away before it is used.
        cache.grew = true;
        ++cache.growing;
    }
    slab_header* slab = make_slab(cache, mask, colour * cache.colour_step);

    interrupt_guard masked;
    --cache.growing;
    if (!slab)
        return false;
    slab->magic = LIVE_SLAB_MAGIC;
    // A new slab is entirely free and so belongs at the end. It becomes the first free one only if
    // all others are full.
    cache.slabs.push_back(*slab);
    if (!cache.first_free_slab)
        cache.first_free_slab = slab;
    return true;
}

void make_first_free(kmem_cache& cache, slab_header& slab)
{
    if (cache.first_free_slab == &slab)
        return;
    // Placing the slab directly before the current first free one keeps the full slabs in front.
    // Without a first free slab all the others are full, and the end of the list is the right
    // place.
    slab.link.unlink();
    if (cache.first_free_slab)
        slab.link.link_before(cache.first_free_slab->link);
    else
        cache.slabs.push_back(slab);
    cache.first_free_slab = &slab;
}

void unlink_slab(kmem_cache& cache, slab_header& slab)
{
    // The successor has to be read while the slab is still linked.
    if (cache.first_free_slab == &slab)
        cache.first_free_slab = cache.slabs.after(slab);
    slab.link.unlink();
}

// The slab to allocate from, which is then the first free one.
slab_header* usable_slab(kmem_cache& cache, unsigned mask)
{
    slab_header* slab = cache.first_free_slab;
    if (!(mask & ALLOC_DMA))
        return slab;
    // A DMA request may pass over usable slabs. The one it finds is moved to the front of them,
    // because take_live_object advances first_free_slab from the slab it has just filled.
    while (slab && !slab->dma)
        slab = cache.slabs.after(*slab);
    if (slab)
        make_first_free(cache, *slab);
    return slab;
}

// Takes an object from a slab that is known to be live.
void* take_live_object(kmem_cache& cache, slab_header& slab)
{
    object_link& link = *slab.free_chain;
    ++slab.in_use;
    slab.free_chain = link.next_free;
    if (!slab.free_chain)
        cache.first_free_slab = cache.slabs.after(slab);

    if (!slab.link_array) {
        // While the object is in use its link names the slab, which is how kmem_cache_free finds
        // the header.
        link.slab = &slab;
        return pointer_to(address_of(&link) - cache.object_step);
    }
    void* object = object_in(cache, slab, &link - slab.link_array);
    link.object = object;
    return object;
}

void* take_object(kmem_cache& cache, slab_header& slab)
{
    if (slab.magic != LIVE_SLAB_MAGIC) {
        report_bad_alloc("Bad slab magic (corrupt)", &cache);
        return nullptr;
    }
    return take_live_object(cache, slab);
}

void put_object(kmem_cache& cache, slab_header& slab, object_link& link)
{
    --slab.in_use;
    link.next_free = std::exchange(slab.free_chain, &link);

    // A null next_free means that the chain was empty before this object, so the slab stood among
    // the full ones and has to move to where allocations look.
    bool was_full = !link.next_free;
    if (was_full) {
        make_first_free(cache, slab);
    } else if (slab.in_use == 0) {
        // A slab that has become empty moves to the end only if a used one follows it; otherwise
        // it already borders on the free slabs or is the last.
        slab_header* next = cache.slabs.after(slab);
        if (next && next->in_use != 0) {
            unlink_slab(cache, slab);
            cache.slabs.push_back(slab);
        }
    }
}

// Takes one of the free slabs at the end off the list.
slab_header* detach_free_slab(kmem_cache& cache, bool only_dma)
{
    interrupt_guard masked;
    for (slab_header& slab : cache.slabs.reversed()) {
        // The free slabs are gathered at the end, so the first one in use ends the search. While
        // the cache is growing none is taken.
        if (cache.growing || slab.in_use != 0)
            break;
        if (slab.dma || !only_dma) {
            unlink_slab(cache, slab);
            return &slab;
        }
    }
    return nullptr;
}

} // namespace

namespace {

// Grows the cache until an object can be had, or growing fails with nothing freed meanwhile.
[[gnu::noinline]] void* allocate_after_growing(kmem_cache* cache, unsigned mask)
{
    if (!cache) {
        report_bad_alloc("NULL ptr", cache);
        return nullptr;
    }
    for (;;) {
        slab_header* first_free;
        {
            interrupt_guard masked;
            if (slab_header* slab = usable_slab(*cache, mask))
                return take_object(*cache, *slab);
            // Remembered so that, after a failed growth, a changed first free slab shows that an
            // object was freed meanwhile and another try is worthwhile.
            first_free = cache->first_free_slab;
        }

        // Even when growing failed, an object may have been freed while it slept.
        if (!kmem_grow(*cache, mask) && (cache->first_free_slab == first_free || mask & ALLOC_HIGH))
            return nullptr;
    }
}

} // namespace

// The common case, a slab with a free object, stays apart from growing so that it saves little.
[[gnu::noinline]] void* kmem_cache_alloc(kmem_cache* cache, unsigned mask)
{
    if (cache) {
        // The guard ends with this block, so interrupts are no longer masked by it when the slow
        // path grows the cache, which may sleep.
        interrupt_guard masked;
        slab_header* slab = usable_slab(*cache, mask);
        if (slab && slab->magic == LIVE_SLAB_MAGIC)
            return take_live_object(*cache, *slab);
    }
    // Growing, and reporting a corrupt slab, are for the slow path.
    return allocate_after_growing(cache, mask);
}

void kmem_cache_free(kmem_cache* cache, void* object)
{
    if (!cache || !object)
        return report_bad_free("NULL ptr", object, cache);

    interrupt_guard masked;
    slab_header* slab;
    object_link* link;
    if (cache->has(CACHE_OFF_SLAB_LINKS)) {
        slab = page_at(address_of(object)).slab.header;
        // The division rounds down, so a pointer into the middle of an object also finds a link.
        // With a step of 256, offsets 768 and 784 both give index 3, but only the first matches
        // the address recorded at allocation.
        link = &slab->link_array[(address_of(object) - slab->first_object) / cache->object_step];
        if (link->object != object)
            return report_bad_free("Either bad obj addr or double free", object, cache);
    } else {
        link = link_behind(*cache, object);
        slab = link->slab;
    }

    if (slab->magic != LIVE_SLAB_MAGIC) {
        bool destroyed = slab->magic == DESTROYED_SLAB_MAGIC;
        report_bad_free(destroyed ? "free from inactive slab" : "Bad obj addr", object, cache);
        force_oops();
    }
    // Checked before put_object, which lowers the count without looking.
    if (slab->in_use == 0)
        return report_bad_free("free with no active objs", object, cache);
    put_object(*cache, *slab, *link);
}

size_t release_free_slabs(kmem_cache& cache, bool only_dma)
{
    size_t pages = 0;
    // Slabs are detached one at a time, and each is destroyed after detach_free_slab has dropped
    // its interrupt guard. Three slabs of order 1 count as 6 pages.
    while (slab_header* slab = detach_free_slab(cache, only_dma)) {
        destroy_slab(cache, *slab);
        pages += 1U << cache.order;
    }
    return pages;
}
