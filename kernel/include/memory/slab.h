// Memory for small objects: named caches of one size each, and `kmalloc` for any size.
//
// Objects may be allocated (with `ALLOC_ATOMIC`) and freed in interrupts. Everything else here is
// for tasks and may sleep.
#pragma once

#include "memory/page_alloc.h"

#include <new>
#include <type_traits>

class bounded_writer;

constexpr unsigned CACHE_NO_REAP = 0x1000;
constexpr unsigned CACHE_LINE_ALIGN = 0x2000;

constexpr size_t MAX_OBJECT_SIZE = 128 * KB;

// Runs on every object when its slab is made or destroyed, not when it is allocated or freed.
using slab_callback = void (*)(void* object, kmem_cache* cache, unsigned flags);

// What a slab constructor is told.
namespace slab_call {
constexpr unsigned constructing = 1;
constexpr unsigned atomic = 2;
} // namespace slab_call

// `offset` is the least distance wanted between the colours of slabs. Caches live for ever.
kmem_cache* kmem_cache_create(const char* name, size_t size, size_t offset, unsigned flags,
                              slab_callback constructor, slab_callback destructor);
[[nodiscard]] void* kmem_cache_alloc(kmem_cache* cache, unsigned mask);
void kmem_cache_free(kmem_cache* cache, void* object);

// Gives back the cache's free slabs. Returns 0 if none is left, 1 if some are, 2 for a bad call.
int kmem_cache_shrink(kmem_cache* cache);

// Gives back the free slabs of one well-stocked cache, and counts the pages they held.
size_t kmem_cache_reap(unsigned mask);

// For reclaim, which has just emptied slabs of the cache: gives back its free slabs and counts the
// pages they held.
size_t kmem_cache_give_back(kmem_cache& cache);

[[nodiscard]] void* kmalloc(size_t size, unsigned mask);
void kfree(const void* object); // ignores null
void kfree_s(const void* object, size_t size);
kmem_cache* kmem_find_general_cachep(size_t size);

void list_slab_caches(bounded_writer& out);

address_t kmem_cache_boot_setup(address_t start, address_t end);
void kmem_cache_sizes_init();

// Makes `T{arguments...}` in `memory`, unless that is null.
template <typename T, typename... Arguments>
T* construct_in(void* memory, Arguments&&... arguments)
{
    return memory ? new (memory) T{std::forward<Arguments>(arguments)...} : nullptr;
}

// A new record in `kmalloc` memory, or null.
template <typename T, typename... Arguments>
[[nodiscard]] T* kmalloc_new(unsigned mask, Arguments&&... arguments)
{
    return construct_in<T>(kmalloc(sizeof(T), mask), std::forward<Arguments>(arguments)...);
}

// Destroys and frees it. Ignores null.
template <typename T>
void kmalloc_delete(T* record)
{
    if (record)
        record->~T();
    kfree(record);
}

// The one owner of a record or an array, which `Dispose` gets at the end of the scope.
template <typename T, void (*Dispose)(T*) = kmalloc_delete<T>>
class [[clang::trivial_abi]] owned {
public:
    constexpr owned() = default;
    constexpr owned(decltype(nullptr)) {}
    explicit owned(T* record) : record_(record) {}
    owned(owned&& other) : record_(other.release()) {}

    owned& operator=(owned&& other)
    {
        owned old{std::exchange(record_, other.release())};
        return *this;
    }

    constexpr ~owned()
    {
        if (record_)
            Dispose(record_);
    }

    T* release() { return std::exchange(record_, nullptr); }
    void reset() { *this = nullptr; }

    T* get() const { return record_; }
    T* operator->() const { return record_; }
    T& operator*() const { return *record_; }
    T& operator[](size_t index) const { return record_[index]; }
    explicit operator bool() const { return record_ != nullptr; }

private:
    T* record_ = nullptr;
};

// Both are empty when there is no memory.
template <typename T, typename... Arguments>
owned<T> make_owned(unsigned mask, Arguments&&... arguments)
{
    return owned<T>{kmalloc_new<T>(mask, std::forward<Arguments>(arguments)...)};
}

// The elements are not initialised.
template <typename T>
    requires std::is_trivially_destructible_v<T>
owned<T> make_owned_array(unsigned mask, size_t count)
{
    size_t size = count <= SIZE_MAX / sizeof(T) ? count * sizeof(T) : SIZE_MAX;
    return owned<T>{static_cast<T*>(kmalloc(size, mask))};
}

// A named cache of records that are constructed when allocated and destroyed when freed.
template <typename T>
class slab_cache {
public:
    [[nodiscard]] bool create(const char* name, unsigned flags = CACHE_LINE_ALIGN)
    {
        cache_ = kmem_cache_create(name, sizeof(T), 0, flags, nullptr, nullptr);
        return cache_ != nullptr;
    }

    // Null when there is no memory.
    template <typename... Arguments>
    [[nodiscard]] T* make(unsigned mask, Arguments&&... arguments)
    {
        return construct_in<T>(kmem_cache_alloc(cache_, mask),
                               std::forward<Arguments>(arguments)...);
    }

    void destroy(T* record)
    {
        record->~T();
        kmem_cache_free(cache_, record);
    }

    kmem_cache* get() const { return cache_; }

private:
    kmem_cache* cache_ = nullptr;
};
