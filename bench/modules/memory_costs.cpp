// The costs of small allocations and of finding an area.

#include "abi/mman.h"
#include "core/module.h"
#include "core/task.h"
#include "memory/address_space.h"
#include "support/cost.h"

namespace {

// On loading, measures a small allocation with its release, then compares address lookups among
// few and many mapped areas.
constexpr unsigned rounds = 1000;

unsigned long lookup_cost(unsigned areas)
{
    // Areas start two pages apart, and the unmapped page between keeps neighbours from merging
    // into one.
    auto place = [](unsigned area) { return 0x40000000 + 2 * area * PAGE_SIZE; };
    for (unsigned area = 0; area < areas; ++area)
        do_mmap(nullptr, place(area), PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                0);

    // The stride shares no factor with 100 or 10,000, so no area repeats before all have been
    // visited. Among 100 the walk goes 19, 38, 57 and so on.
    constexpr unsigned stride = 7919;
    unsigned area = 0;
    return measure(rounds, [&] { find_vma(current->mm, place(area = (area + stride) % areas)); });
}

} // namespace

int init_module()
{
    report_cost("kmalloc and kfree", measure(rounds, [] { kfree(kmalloc(100, ALLOC_KERNEL)); }),
                rounds);
    // The small case must come first, because the areas stay mapped after a measurement.
    unsigned long among_few = lookup_cost(100);
    report_cost("find_vma among 10,000 areas against 100, ratio", lookup_cost(10000), among_few, 3);
    return 0;
}
