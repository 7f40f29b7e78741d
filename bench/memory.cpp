// Faults, cached reads, and the operations that must not grow faster than their work.
// @ram 16
// @seconds 60
// @disk 40M
// @module test_disk memory_costs

#include "support/memory.h"
#include "support/cost.h"

namespace {

constexpr unsigned pages = 500;

unsigned long store_to_each_page(volatile char* memory)
{
    return measure(pages, [&] { *std::exchange(memory, memory + page_size) = 1; });
}

// The walk starts at the newest pages, which here are the ones that stay.
unsigned long truncation_cost(size_t size)
{
    descriptor file{sys::open("/tmp/holes", O_RDWR | O_CREAT | O_TRUNC, 0600)};
    sys::ftruncate(file, size);
    char byte;
    for (size_t offset = size; offset > 0; offset -= page_size)
        sys::pread(file, &byte, 1, offset - page_size);
    return measure(1, [&] { sys::ftruncate(file, size / 2); });
}

// Each page comes back from the disk: one still in the swap cache would cost a fraction as much.
unsigned long swapoff_cost(size_t size)
{
    REQUIRE_EQ(sys::swapon("/dev/hda", 0), 0);
    char* memory = map_stamped(size, 1);
    swap_self_out();
    long reads = swap_transfers(swap_in);
    long start = simulator("get executed");
    CHECK_EQ(sys::swapoff("/dev/hda"), 0);
    long cost = simulator("get executed") - start;
    CHECK(swap_transfers(swap_in) - reads >= static_cast<long>(size / page_size),
          "pages read from the disk");
    sys::munmap(memory, size);
    return cost;
}

} // namespace

TEST_CASE(faults)
{
    char* memory = map_anonymous(pages * page_size);
    report_cost("first write to an anonymous page", store_to_each_page(memory), pages, 2400);
    in_child([&] { report_cost("copy-on-write fault", store_to_each_page(memory), pages); });
}

TEST_CASE(cached_read)
{
    constexpr size_t size = 64 * KB;
    constexpr unsigned rounds = 20;
    char* buffer = map_stamped(size, 1);
    REQUIRE_EQ(write_file("/tmp/data", {buffer, size}), 0);
    descriptor file{sys::open("/tmp/data", O_RDONLY)};
    report_cost("cached 64 KB read, a byte",
                measure(rounds, [&] { sys::pread(file, buffer, size, 0); }), rounds * size, 0.75);
}

TEST_CASE(growth)
{
    report_cost("truncating twice the pages, ratio", truncation_cost(8 * MB),
                truncation_cost(4 * MB), 2.2);
    sys::unlink("/tmp/holes");

    REQUIRE_EQ(load_module("test_disk"), 0);
    write_swap_header("/dev/hda", 40 * MB / page_size);
    report_cost("swapoff of twice the pages, ratio", swapoff_cost(8 * MB), swapoff_cost(4 * MB),
                2.2);
}

TEST_CASE(in_the_kernel)
{
    CHECK_EQ(load_module("memory_costs"), 0);
}
