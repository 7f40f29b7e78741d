// `new` and `delete`: blocks whose sizes are powers of two, cut from the data segment and kept on a
// list for each size once freed. A program that runs out of memory ends.

#include "runtime/calls.h"
#include "runtime/output.h"

#include <bit>
#include <new>

namespace {

union alignas(8) block_header {
    unsigned order;
    block_header* next_free;
};

constexpr unsigned order_count = 30;
block_header* free_blocks[order_count];

[[noreturn]] void out_of_memory()
{
    print_to(standard_error, "out of memory\n");
    sys::exit(1);
}

block_header* take_block(unsigned order)
{
    if (block_header* block = free_blocks[order]) {
        free_blocks[order] = block->next_free;
        return block;
    }
    address_t start = align_up(sys::brk(0), alignof(block_header));
    address_t end = start + (1UL << order);
    if (sys::brk(end) != end)
        out_of_memory();
    return pointer_to<block_header>(start);
}

} // namespace

void* operator new(size_t size)
{
    if (size > (1UL << (order_count - 1)) - sizeof(block_header))
        out_of_memory();
    unsigned order = std::bit_width(size + sizeof(block_header) - 1);
    block_header* block = take_block(order);
    block->order = order;
    return block + 1;
}

void operator delete(void* memory) noexcept
{
    if (!memory)
        return;
    block_header* block = static_cast<block_header*>(memory) - 1;
    unsigned order = block->order;
    block->next_free = free_blocks[order];
    free_blocks[order] = block;
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void operator delete(void* memory, size_t) noexcept
{
    operator delete(memory);
}

void operator delete[](void* memory) noexcept
{
    operator delete(memory);
}

void operator delete[](void* memory, size_t) noexcept
{
    operator delete(memory);
}

// A program ends without running the destructors of its static objects.
extern "C" int __cxa_atexit(void (*)(void*), void*, void*)
{
    return 0;
}
