// Physical pages: their records, and the allocator that hands them out in blocks of 2^order.
//
// Interrupts change the counts and flags of pages, so both are only changed with interrupts masked.
// Freeing never sleeps; allocating may if the mask has `ALLOC_WAIT`.
#pragma once

#include "core/wait.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/page.h"
#include "lib/compiler.h"
#include "lib/ref.h"

struct buffer_head;
struct kmem_cache;
struct slab_header;

// What an allocation may do.
constexpr unsigned ALLOC_WAIT = 0x01; // sleep, and reclaim memory itself
constexpr unsigned ALLOC_LOW = 0x02;
constexpr unsigned ALLOC_MEDIUM = 0x04; // this and the next: take the last free blocks
constexpr unsigned ALLOC_HIGH = 0x08;
constexpr unsigned ALLOC_IO = 0x10; // start writes while reclaiming
constexpr unsigned ALLOC_SWAP = 0x20;
constexpr unsigned ALLOC_UNCACHED = 0x40; // `kmalloc` only: return the uncached alias
constexpr unsigned ALLOC_DMA = 0x80;
constexpr unsigned ALLOC_NO_GROW = 0x1000; // object caches only: use the slabs that exist

constexpr unsigned ALLOC_KERNEL = ALLOC_WAIT | ALLOC_MEDIUM | ALLOC_IO;
constexpr unsigned ALLOC_USER = ALLOC_WAIT | ALLOC_LOW | ALLOC_IO;
constexpr unsigned ALLOC_BUFFER = ALLOC_WAIT | ALLOC_LOW;
constexpr unsigned ALLOC_ATOMIC = ALLOC_HIGH;
constexpr unsigned ALLOC_KSWAPD = ALLOC_IO | ALLOC_SWAP;

// Bits of `page_frame::flags`.
constexpr u32 PAGE_LOCKED = 1U << 0;
constexpr u32 PAGE_ERROR = 1U << 1;      // the last transfer failed
constexpr u32 PAGE_REFERENCED = 1U << 2; // used since the page clock last came by
constexpr u32 PAGE_UPTODATE = 1U << 3;
constexpr u32 PAGE_DROP_AFTER_IO = 1U << 4; // these three: what the end of swap I/O has to do
constexpr u32 PAGE_COUNT_ASYNC_IO = 1U << 5;
constexpr u32 PAGE_RELEASE_SWAP_AFTER_IO = 1U << 6;
constexpr u32 PAGE_DMA = 1U << 7;
constexpr u32 PAGE_SLAB = 1U << 8;
constexpr u32 PAGE_SWAP_CACHE = 1U << 9;
constexpr u32 PAGE_RESERVED = 1U << 31; // never allocated and never freed

struct page_frame {
    struct slab_owner {
        kmem_cache* cache;
        slab_header* header;
    };

    union {
        list_link link = {}; // on a free list, or among its inode's pages
        slab_owner slab;
    };
    struct inode* inode = nullptr; // set exactly while in the page cache
    u32 offset = 0;                // in the file; the swap entry for a page of the swap cache
    chain_link hash_link;
    int count = 0;
    u32 flags = 0;
    wait_head wait;                 // for the lock
    buffer_head* buffers = nullptr; // a ring, which holds one use of the page
    task_record* owner = nullptr;   // of the lock

    size_t number() const;
    address_t address() const { return KERNEL_BASE + (number() << PAGE_SHIFT); }
    u8* data() const { return pointer_to<u8>(address()); }

    // Whether any of the bits is set.
    bool has(u32 bits) const { return flags & bits; }

    void set(u32 bits)
    {
        interrupt_guard masked;
        flags |= bits;
    }

    void clear(u32 bits)
    {
        interrupt_guard masked;
        flags &= ~bits;
    }

    bool test_and_clear(u32 bits)
    {
        interrupt_guard masked;
        return std::exchange(flags, flags & ~bits) & bits;
    }
};

struct free_page_marks {
    unsigned min; // at or below this, allocations start to reclaim
    unsigned low;
    unsigned high; // and they go on until this many pages are free
};

extern page_frame* mem_map;
extern size_t total_ram_pages; // handed to the allocator at boot
extern size_t free_page_count;
extern bool low_memory_mode;
extern free_page_marks freepages;

inline size_t page_frame::number() const
{
    return this - mem_map;
}

// The record of the page that holds a directly mapped kernel address.
inline page_frame& page_at(address_t address)
{
    return mem_map[(address - KERNEL_BASE) >> PAGE_SHIFT];
}

// The same for any address: null outside RAM.
inline page_frame* page_in_ram(address_t address)
{
    size_t number = (address - KERNEL_BASE) >> PAGE_SHIFT;
    return number < max_mapnr ? &mem_map[number] : nullptr;
}

// Returns the kernel address of a block whose first page has one use, or 0. It is not cleared.
[[nodiscard]] address_t __get_free_pages(unsigned mask, unsigned order);

// Each drops one use, and frees the block with the last. Reserved pages are left alone.
void free_pages(address_t address, unsigned order);
void __free_page(page_frame* page);

inline void take_reference(page_frame& page)
{
    interrupt_guard masked;
    ++page.count;
}

inline void drop_reference(page_frame& page)
{
    __free_page(&page);
}

// One page, by its record; empty when there is no memory.
ref<page_frame> allocate_page(unsigned mask);

// One page that is freed at the end of its scope. Empty when there was no memory.
class [[clang::trivial_abi]] owned_page {
public:
    constexpr owned_page() = default;
    owned_page(owned_page&& other) : address_(other.release()) {}

    owned_page& operator=(owned_page&& other)
    {
        owned_page old = adopt(std::exchange(address_, other.release()));
        return *this;
    }

    ~owned_page()
    {
        if (address_)
            free_pages(address_, 0);
    }

    static owned_page allocate(unsigned mask = ALLOC_KERNEL)
    {
        return adopt(__get_free_pages(mask, 0));
    }

    static owned_page allocate_zeroed(unsigned mask = ALLOC_KERNEL);

    static owned_page adopt(address_t address)
    {
        owned_page page;
        page.address_ = address;
        return page;
    }

    [[nodiscard]] address_t release() { return std::exchange(address_, 0); }
    void reset() { *this = {}; }

    explicit operator bool() const { return address_ != 0; }
    address_t address() const { return address_; }
    char* text() const { return as<char>(); }

    template <typename T>
    T* as() const
    {
        return pointer_to<T>(address_);
    }

private:
    address_t address_ = 0;
};

// Places `mem_map` and the allocator's tables at `start` and returns their end. Every page starts
// out reserved; the caller frees the usable ones.
address_t page_allocator_boot_setup(address_t start, address_t end);

// A block for a hash table at boot: the smallest that has `bytes`, or while memory is short a
// smaller one, of two pages at least. Its address is 0 when even that cannot be had.
struct boot_table_block {
    address_t address;
    unsigned order;

    size_t bytes() const { return PAGE_SIZE << order; }
};

boot_table_block allocate_boot_table(size_t bytes);

void report_free_pages();
