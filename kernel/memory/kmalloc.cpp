// Objects of any size, from general caches whose sizes are the powers of two.

#include "core/printk.h"
#include "cpu_board/cache.h"
#include "slab_records.h"

// Hands each request to the slab cache of the smallest sufficient size, and frees an object by
// asking its page frame which cache owns it, so kfree needs no size. Both directions depend on the
// caches that kmem_cache_sizes_init creates, so it must run before the first kmalloc. An uncached
// request gets an ordinary object under its uncached address, which kfree translates back.
kmem_cache* slab_header_cache;

namespace {

struct general_cache {
    size_t size;
    const char* name;
    kmem_cache* cache = nullptr;
};

constinit general_cache general_cache_sizes[] = {
    {32, "size-32"},         {64, "size-64"},       {128, "size-128"},     {256, "size-256"},
    {512, "size-512"},       {1024, "size-1024"},   {2048, "size-2048"},   {4096, "size-4096"},
    {8192, "size-8192"},     {16384, "size-16384"}, {32768, "size-32768"}, {65536, "size-65536"},
    {131072, "size-131072"},
};

// Null for anything but an address in a slab of a general cache.
kmem_cache* general_cache_holding(address_t object)
{
    page_frame* page = page_in_ram(object);
    if (!page || !page->has(PAGE_SLAB))
        return nullptr;
    kmem_cache* cache = page->slab.cache;
    return cache && cache->has(CACHE_GENERAL) ? cache : nullptr;
}

BOOT_CODE kmem_cache* create_or_panic(const char* name, size_t size)
{
    kmem_cache* cache = kmem_cache_create(name, size, 0, CACHE_LINE_ALIGN, nullptr, nullptr);
    if (!cache)
        panic("kmem_cache_sizes_init: Error creating caches");
    return cache;
}

} // namespace

kmem_cache* kmem_find_general_cachep(size_t size)
{
    // The rows must stay in ascending order, since the first one large enough wins: 100 bytes
    // skips 32 and 64 and gets size-128, and 0 bytes gets size-32.
    for (const general_cache& row : general_cache_sizes)
        if (row.size >= size)
            return row.cache;
    return nullptr;
}

namespace {

[[gnu::cold, gnu::noinline]] void* allocate_uncached(kmem_cache* cache, unsigned mask)
{
    void* object = kmem_cache_alloc(cache, mask);
    if (!object)
        return nullptr;
    // Cached lines of the object must be gone before it is used through its uncached address,
    // since a later write-back would overwrite what was stored there.
    flush_cache_all();
    return pointer_to(uncached_address(address_of(object)));
}

[[gnu::cold, gnu::noinline]] void refuse_bad_free(const void* object)
{
    printk("<3>kfree: Bad obj %p\n", object);
    force_oops();
}

} // namespace

// The rare cases are calls of their own, so that the common ones end in a jump to the slab.
[[gnu::noinline]] void* kmalloc(size_t size, unsigned mask)
{
    if (size > MAX_OBJECT_SIZE) {
        printk("<3>kmalloc: Size (%u) too large\n", size);
        return nullptr;
    }
    kmem_cache* cache = kmem_find_general_cachep(size);
    if (mask & ALLOC_UNCACHED)
        return allocate_uncached(cache, mask);
    return kmem_cache_alloc(cache, mask);
}

void kfree(const void* object)
{
    if (!object)
        return;
    address_t address = address_of(object);
    // An address that uncached_address leaves unchanged is already uncached, so it is turned back
    // into the one under which the slab knows the object.
    if (address == uncached_address(address))
        address = kernel_address(address);

    kmem_cache* cache = general_cache_holding(address);
    if (!cache)
        return refuse_bad_free(object);
    kmem_cache_free(cache, pointer_to(address));
}

void kfree_s(const void* object, size_t size)
{
    kmem_cache* cache = general_cache_holding(address_of(object));
    if (cache && cache->object_size >= size)
        kmem_cache_free(cache, const_cast<void*>(object));
    else
        printk("<3>kfree_s: Bad obj %p\n", object);
}

BOOT_CODE void kmem_cache_sizes_init()
{
    slab_header_cache = create_or_panic("slab_cache", sizeof(slab_header));
    for (general_cache& row : general_cache_sizes) {
        row.cache = create_or_panic(row.name, row.size);
        // Set on these caches but not on slab_header_cache, so kfree refuses a slab header.
        row.cache->flags |= CACHE_GENERAL;
    }
}
