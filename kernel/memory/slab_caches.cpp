// The chain of all object caches: adding to it, listing it, and reaping free slabs along it.

#include "core/bottom_half.h"
#include "core/printk.h"
#include "core/semaphore.h"
#include "lib/format.h"
#include "lib/string.h"
#include "slab_records.h"

namespace {

// Creates object caches, keeps them on one chain and picks from it the cache whose free slabs are
// worth giving back. The chain and the reaper's position on it are used under cache_chain_sem,
// while a cache's slab list is read with interrupts masked. The semaphore is dropped before slabs
// are released, so destroying them does not hold up other users of the chain.
// kmem_cache_boot_setup has to run first, because the descriptor of every later cache is allocated
// from the cache set up there.
constexpr unsigned PUBLIC_FLAGS = CACHE_NO_REAP | CACHE_LINE_ALIGN;
constexpr size_t WORD = sizeof(object_link);

// One reap looks at so many caches, and takes the first that has so many free slabs.
constexpr unsigned REAP_SCAN_LIMIT = 10;
constexpr unsigned WELL_STOCKED = 10;

// Results of `kmem_cache_shrink`.
constexpr int NO_SLABS_LEFT = 0;
constexpr int SLABS_LEFT = 1;
constexpr int BAD_SHRINK = 2;

// Defined statically because no cache exists yet from which its own descriptor could come.
// CACHE_NO_REAP makes the reaper pass over it.
constinit kmem_cache cache_of_caches{
    .flags = CACHE_NO_REAP | CACHE_LINE_ALIGN,
    .object_size = sizeof(kmem_cache),
    .name = "kmem_cache",
};

// The cache of caches, then the others from the newest to the oldest.
constinit list<kmem_cache, &kmem_cache::link> cache_chain;
constinit counting_sem cache_chain_sem;
constinit kmem_cache* reap_clock = &cache_of_caches;

// Wraps from the end of the chain to its head, so the reaper's clock runs in a circle.
kmem_cache* following(kmem_cache& cache)
{
    kmem_cache* next = cache_chain.after(cache);
    return next ? next : &cache_of_caches;
}

// Reports what is wrong with a request for a cache, and corrects what can be.
bool vet_request(const char* name, size_t& size, size_t& offset, unsigned& flags,
                 bool lone_destructor)
{
    // Size, offset and flags are references, so corrections reach the caller's variables. With a
    // word of 4 bytes, a size of 10 is reported and becomes 12.
    constexpr const char* prefix = "<3>kmem_create: ";
    if (!name) {
        printk("%sNULL ptr\n", prefix);
        return false;
    }
    if (in_interrupt()) {
        printk("%sCalled during int - %s\n", prefix, name);
        return false;
    }
    if (size < WORD) {
        printk("%sSize too small %d - %s\n", prefix, static_cast<int>(size), name);
        size = WORD;
    }
    if (size > MAX_OBJECT_SIZE) {
        printk("%sSize too large %d - %s\n", prefix, static_cast<int>(size), name);
        return false;
    }
    // A destructor would run on objects that no constructor had prepared, so this is refused
    // rather than corrected.
    if (lone_destructor) {
        printk("%sDecon but no con - %s\n", prefix, name);
        return false;
    }
    if (offset > size) {
        printk("%sOffset weird %d - %s\n", prefix, static_cast<int>(offset), name);
        offset = 0;
    }
    if (flags & ~PUBLIC_FLAGS) {
        printk("%sIllgl flg %X - %s\n", prefix, flags, name);
        flags &= PUBLIC_FLAGS;
    }
    if (!is_aligned(size, WORD)) {
        printk("%sForcing size word alignment - %s\n", prefix, name);
        size = align_up(size, WORD);
    }
    return true;
}

// Whether the cache is on the chain. If so, the reaper's next scan will not start with it.
bool claim_for_shrinking(kmem_cache* wanted)
{
    semaphore_guard held{cache_chain_sem};
    for (kmem_cache& cache : cache_chain) {
        // Addresses are compared before anything is read through the pointer, so an unknown one is
        // simply not found. The cache of caches is refused.
        if (&cache == wanted && wanted != &cache_of_caches) {
            if (reap_clock == wanted)
                reap_clock = following(cache);
            return true;
        }
    }
    return false;
}

// The free slabs that reaping the cache is worth. One that has just grown is spared once.
unsigned reapable_slabs(kmem_cache& cache, bool for_dma)
{
    interrupt_guard masked;
    // The test order matters: grew is cleared only if the cache is reapable and not growing at the
    // moment. A cache that has just grown yields 0 in this scan and is counted in the next.
    if (cache.has(CACHE_NO_REAP) || cache.growing || std::exchange(cache.grew, false))
        return 0;
    if (cache.magic != CACHE_MAGIC) {
        printk("<3>kmem_reap: Corrupted cache struct for %s\n", cache.name);
        return 0;
    }

    unsigned count = 0;
    bool any_dma = false;
    for (slab_header& slab : cache.slabs.reversed()) {
        if (slab.in_use != 0)
            break;
        ++count;
        any_dma |= slab.dma;
    }
    // For a DMA request one suitable slab makes the whole count valid. Five free slabs, one of
    // them fit for DMA, count as 5; the number serves to compare caches, not to foretell the pages
    // won.
    return any_dma || !for_dma ? count : 0;
}

kmem_cache* choose_cache_to_reap(bool for_dma)
{
    semaphore_guard held{cache_chain_sem};
    kmem_cache* const first = reap_clock;
    kmem_cache* best = nullptr;
    // Starting at 1 keeps caches without free slabs from being chosen. Ties go to the later cache:
    // counts of 3, 0 and 3 select the third.
    unsigned most = 1;
    for (unsigned scanned = 0; scanned < REAP_SCAN_LIMIT; ++scanned) {
        unsigned count = reapable_slabs(*reap_clock, for_dma);
        // Returning before the clock moves on means that the next scan starts with this same
        // cache.
        if (count >= WELL_STOCKED)
            return reap_clock;
        if (count >= most) {
            most = count;
            best = reap_clock;
        }
        reap_clock = following(*reap_clock);
        if (reap_clock == first)
            break;
    }
    return best;
}

} // namespace

kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned flags,
                              slab_callback constructor, slab_callback destructor)
{
    if (!vet_request(name, size, offset, flags, destructor && !constructor))
        return nullptr;
    auto* cache = construct_in<kmem_cache>(kmem_cache_alloc(&cache_of_caches, ALLOC_KERNEL));
    if (!cache)
        return nullptr;

    // The pointer is stored, not the text, so the name must stay valid as long as the cache does.
    cache->name = name;
    cache->flags = flags;
    cache->object_size = size;
    cache->constructor = constructor;
    cache->destructor = destructor;
    // Has to be complete before the cache joins the chain, where a reaper may look at it.
    choose_slab_geometry(*cache, offset);

    semaphore_guard held{cache_chain_sem};
    for (kmem_cache& other : cache_chain) {
        if (strcmp(other.name, name) == 0) {
            // A duplicate name is reported but does not stop the creation.
            printk("<3>kmem_create: Dup name - %s\n", name);
            break;
        }
    }
    // Keeps the cache of caches at the head, where following() wraps to.
    cache->link.link_after(cache_of_caches.link);
    return cache;
}

int kmem_cache_shrink(kmem_cache* cache)
{
    if (!cache) {
        printk("<3>kmem_shrink: NULL ptr\n");
        return BAD_SHRINK;
    }
    if (in_interrupt()) {
        printk("<3>kmem_shrink: Called during int - %s\n", cache->name);
        return BAD_SHRINK;
    }
    if (!claim_for_shrinking(cache)) {
        printk("<3>kmem_shrink: Invalid cache addr %p\n", cache);
        return BAD_SHRINK;
    }
    release_free_slabs(*cache, false);
    // Slabs remain if objects are still in use, or if the cache was growing and nothing could be
    // detached.
    return cache->slabs.empty() ? NO_SLABS_LEFT : SLABS_LEFT;
}

size_t kmem_cache_reap(unsigned mask)
{
    // Choosing a cache takes a semaphore, which may sleep, and an interrupt handler must not.
    if (in_interrupt()) {
        printk("kmem_cache_reap() called within int!\n");
        return 0;
    }
    bool for_dma = mask & ALLOC_DMA;
    kmem_cache* cache = choose_cache_to_reap(for_dma);
    // Returns pages, not slabs, which reclaim_pass subtracts from its goal.
    return cache ? release_free_slabs(*cache, for_dma) : 0;
}

size_t kmem_cache_give_back(kmem_cache& cache)
{
    return release_free_slabs(cache, false);
}

void list_slab_caches(bounded_writer& out)
{
    out.append("slabinfo - version: 1.0\n");
    semaphore_guard held{cache_chain_sem};
    for (kmem_cache& cache : cache_chain) {
        unsigned long in_use = 0;
        unsigned long allocated = 0;
        {
            // Masked for one cache at a time, so that its two totals agree without keeping
            // interrupts off for the whole listing. Three slabs of 40 objects add 120 to the
            // second figure, used or not.
            interrupt_guard masked;
            for (slab_header& slab : cache.slabs) {
                in_use += slab.in_use;
                allocated += cache.objects_per_slab;
            }
        }
        if (!out.print_whole("%-17s %6lu %6lu\n", cache.name, in_use, allocated))
            return;
    }
}

BOOT_CODE address_t kmem_cache_boot_setup(address_t start, address_t)
{
    choose_slab_geometry(cache_of_caches, 0);
    cache_chain.push_front(cache_of_caches);
    // The start address is returned unchanged, as this setup takes nothing from the boot memory
    // range.
    return start;
}
