// Tries the object caches: their geometry, their callbacks, DMA, and wrong ways to call them.

#include "core/bottom_half.h"
#include "core/module.h"
#include "memory/slab.h"
#include "support/check.h"
#include "support/simulator.h"

#include <string.h>

namespace {

constexpr unsigned most_objects = 300;
void* objects[most_objects];
int live_objects;

kmem_cache* make_cache(const char* name, size_t size, size_t offset = 0, unsigned flags = 0)
{
    return kmem_cache_create(name, size, offset, flags, nullptr, nullptr);
}

// Grows the cache once, and takes all that it then has.
unsigned take_slab(kmem_cache* cache, unsigned first = 0)
{
    unsigned end = first;
    for (unsigned mask = ALLOC_KERNEL; (objects[end] = kmem_cache_alloc(cache, mask)); ++end)
        mask = ALLOC_KERNEL | ALLOC_NO_GROW;
    return end - first;
}

void give_back(kmem_cache* cache, unsigned count)
{
    while (count-- > 0)
        kmem_cache_free(cache, objects[count]);
}

void slabs_are_cut_and_coloured()
{
    static constexpr struct {
        const char* name;
        size_t size, offset;
        unsigned flags, objects;
        size_t first_colour, second_colour;
    } rows[] = {
        {"two to a line", 12, 0, CACHE_LINE_ALIGN, 254, 0, 0},
        {"32", 32, 0, CACHE_LINE_ALIGN, 63, 32, 0},
        {"64", 64, 0, CACHE_LINE_ALIGN, 42, 32, 0},
        {"128", 128, 0, CACHE_LINE_ALIGN, 25, 64, 32},
        {"256", 256, 0, CACHE_LINE_ALIGN, 14, 32, 0},
        {"512", 512, 0, CACHE_LINE_ALIGN, 8, 0, 0},
        {"1024", 1024, 0, CACHE_LINE_ALIGN, 8, 0, 0},
        {"4096", 4096, 0, CACHE_LINE_ALIGN, 2, 0, 0},
        {"header inside", 600, 0, 0, 6, 432, 416},
        {"wide colours", 600, 200, 0, 6, 400, 200},
        {"no room for them", 100, 100, 0, 39, 8, 4},
        {"largest", 131072, 0, 0, 1, 0, 0},
    };
    for (const auto& row : rows) {
        kmem_cache* cache = make_cache(row.name, row.size, row.offset, row.flags);
        unsigned count = take_slab(cache);
        CHECK_EQ(count, row.objects, "%s", row.name);
        objects[count] = kmem_cache_alloc(cache, ALLOC_KERNEL);
        CHECK_EQ(offset_in_page(address_of(objects[0])), row.first_colour, "%s", row.name);
        CHECK_EQ(offset_in_page(address_of(objects[count])), row.second_colour, "%s", row.name);

        for (unsigned index = 0; index <= count; ++index)
            memset(objects[index], 0xff, row.size);
        give_back(cache, count);
        CHECK_EQ(kmem_cache_shrink(cache), 1, "%s", row.name);
        kmem_cache_free(cache, objects[count]);
        CHECK_EQ(kmem_cache_shrink(cache), 0, "%s", row.name);
    }
}

void objects_are_constructed_with_their_slab()
{
    auto construct = [](void*, kmem_cache*, unsigned) { ++live_objects; };
    auto destroy = [](void*, kmem_cache*, unsigned) { --live_objects; };
    kmem_cache* cache = kmem_cache_create("built", 2048, 0, 0, construct, destroy);

    // The pages, the header and the link array may each be refused.
    size_t free = free_page_count;
    for (const char* line :
         {"fail __get_free_pages 1", "fail kmem_cache_alloc 2", "fail kmem_cache_alloc 3"}) {
        simulator(line);
        CHECK_EQ(kmem_cache_alloc(cache, ALLOC_KERNEL), nullptr, "%s", line);
    }
    CHECK_EQ(free_page_count, free);

    // Free slabs go to the end, past those in use, where shrinking finds them.
    unsigned count = 0;
    for (int slab = 0; slab < 3; ++slab)
        count += take_slab(cache, count);
    CHECK_EQ(live_objects, 12);
    for (unsigned index : {8, 0, 4, 5, 6, 7, 1, 2, 3})
        kmem_cache_free(cache, objects[index]);
    kmem_cache_shrink(cache);
    CHECK_EQ(live_objects, 4);
}

void special_memory_is_honoured()
{
    kmem_cache* cache = make_cache("mixed", 256);
    unsigned count = 0;
    do
        count += take_slab(cache, count);
    while (page_at(address_of(objects[count - 1])).has(PAGE_DMA) && count < most_objects - 20);
    give_back(cache, count);
    for (unsigned index = 0; index < count; ++index)
        CHECK(page_at(address_of(kmem_cache_alloc(cache, ALLOC_KERNEL | ALLOC_DMA))).has(PAGE_DMA));

    void* uncached = kmalloc(100, ALLOC_KERNEL | ALLOC_UNCACHED);
    CHECK_EQ(uncached, uncached_address(address_of(uncached)));
    kfree(uncached);
    CHECK_EQ(kmalloc(100, ALLOC_KERNEL), kernel_address(address_of(uncached)));
}

void bad_calls_are_reported()
{
    CHECK_EQ(make_cache(nullptr, 8), nullptr);
    CHECK_EQ(make_cache("huge", MAX_OBJECT_SIZE + 1), nullptr);
    CHECK(!kmem_cache_create("lonely", 8, 0, 0, nullptr, [](void*, kmem_cache*, unsigned) {}));
    kmem_cache* first = make_cache("odd", 3, 9, 1);
    kmem_cache* second = make_cache("odd", 5);

    CHECK_EQ(kmem_cache_alloc(nullptr, ALLOC_KERNEL), nullptr);
    CHECK(kmem_cache_alloc(first, ALLOC_KERNEL | 0x100));
    {
        bottom_half_guard as_in_an_interrupt;
        CHECK_EQ(make_cache("odd", 8), nullptr);
        CHECK(kmem_cache_alloc(second, ALLOC_KERNEL));
        CHECK_EQ(kmem_cache_shrink(second), 2);
    }
    CHECK_EQ(kmem_cache_shrink(reinterpret_cast<kmem_cache*>(objects)), 2);

    CHECK_EQ(kmalloc(MAX_OBJECT_SIZE + 1, ALLOC_KERNEL), nullptr);
    void* object = kmalloc(512, ALLOC_KERNEL);
    kfree_s(nullptr, 1);
    kfree_s(object, 513);
    kfree_s(object, 512);
    kfree(object);
}

} // namespace

int init_module()
{
    slabs_are_cut_and_coloured();
    objects_are_constructed_with_their_slab();
    special_memory_is_honoured();
    bad_calls_are_reported();
    return 0;
}
