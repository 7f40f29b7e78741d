// DMA channels, I/O ranges and execution domains. What stays registered shows in /proc.

#include "core/exec_domain.h"
#include "core/module.h"
#include "core/resources.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "support/kernel_trail.h"

namespace {

// Checks registries that must turn down conflicting claims: DMA channels, address ranges in
// separate port and memory spaces, and execution domains. The cases run in a fixed order and leave
// entries behind on purpose. The one that exhausts the pool has to come after the one that tests
// overlaps, as no further range can be entered once it is done. The domain case swaps the built-in
// domain out for a moment and must put it back before it ends.
constexpr resource_kind ports = resource_kind::io_port;
constexpr resource_kind memory = resource_kind::memory;
constexpr unsigned pool_size = 128;
constexpr size_t range_size = 4 * KB;

constinit exec_domain domain = {.name = "test",
                                .handler = [](entry_frame&) { events.note('d'); },
                                .pers_low = 1,
                                .pers_high = 2,
                                .module = &this_module};

void a_channel_has_one_owner()
{
    // Channel 4 is taken before this module asks, and 8 lies past the last channel.
    CHECK_EQ(request_dma(4, "x"), -EBUSY);
    CHECK_EQ(request_dma(8, "x"), -EINVAL);
    CHECK_EQ(request_dma(1, "sound"), 0);
    CHECK_EQ(request_dma(3, "brief"), 0);
    // Freeing channel 3 a second time and freeing the invalid 8 must both do no harm. Channel 1
    // stays with "sound".
    for (unsigned channel : {3, 3, 8})
        free_dma(channel);
}

void ranges_never_overlap()
{
    // Covers 0x130 to 0x137, so the next request, which starts at 0x137, collides on a single
    // address.
    request_resource(ports, 0x130, 8, "first");
    request_resource(ports, 0x137, 2, "overlapping");
    request_resource(ports, 0, 0, "empty");
    // Around 0x130 to 0x137 the neighbours 0x12f and 0x138 are free, while a range that lies
    // inside, straddles the start or encloses it is busy. At the top, one byte at 0xffffffff fits,
    // but two would wrap past the end of the address space.
    constexpr struct {
        address_t start;
        size_t size;
        int result;
    } rows[] = {{0x130, 8, -EBUSY},      {0x134, 2, -EBUSY}, {0x12f, 2, -EBUSY},
                {0x100, 0x100, -EBUSY},  {0x12f, 1, 0},      {0x138, 1, 0},
                {0xffffffff, 2, -EBUSY}, {0xffffffff, 1, 0}};
    for (auto [start, size, result] : rows)
        CHECK_EQ(check_resource(ports, start, size), result, "%lx + %x", start, size);
    CHECK_EQ(check_resource(memory, 0x130, 8), 0);

    release_resource(ports, 0x130, 8);
    CHECK_EQ(check_resource(ports, 0x130, 8), 0);
    CHECK_EQ(check_resource(ports, 0x134, 2), -EBUSY);

    // 0x120 would touch the next range, and 0x150 the window's end.
    for (address_t expected : {0x100, 0x110, 0x140, 0})
        CHECK_EQ(occupy_resource(ports, 0x100, 0x160, 0x10, 0x10, "found"), expected);

    // This range ends on the very last address, so its start plus its size overflows to 0 in 32
    // bits.
    request_resource(ports, 0xfffffff0, 0x10, "top");
    // The whole window is taken, and the search must stop at the top and not wrap round to low
    // addresses. A result of 0 means that nothing was found.
    CHECK_EQ(occupy_resource(ports, 0xfffffff0, 0xffffffff, 1, 1, "wrapped"), 0);
    vacate_resource(ports, 0xfffffff0, 0x10);
    CHECK_EQ(check_resource(ports, 0xfffffff8, 1), 0);
}

void the_pool_runs_out()
{
    for (unsigned number = 1; number <= pool_size; ++number)
        request_resource(memory, number * range_size, range_size, "a range with a long name");
    // The request for number 128, at 128 * 4 KB = 0x80000, came when the pool had nothing left, so
    // its range is still free.
    CHECK_EQ(check_resource(memory, pool_size * range_size, range_size), 0);
    // The window has room, as the ranges above end below 1 MB. It is the lack of a pool entry that
    // makes this fail.
    CHECK_EQ(occupy_resource(memory, 1 * MB, 2 * MB, 1, 1, "late"), 0);
}

void the_newest_domain_serves_its_personalities()
{
    default_domain_handler(user_frame(*current));
    CHECK(current->signal.contains(SIGSEGV));
    // Clears the SIGSEGV just provoked, which would otherwise hit the process that is loading the
    // module.
    flush_signals(*current);

    CHECK_EQ(register_exec_domain(nullptr), -EINVAL);
    CHECK_EQ(unregister_exec_domain(&domain), -EINVAL);
    CHECK_EQ(register_exec_domain(&domain), 0);
    CHECK_EQ(register_exec_domain(&domain), -EBUSY);
    CHECK_EQ(register_exec_domain(&default_exec_domain), -EBUSY);
    // Our domain covers 1 to 2, so 3 falls to the built-in one.
    CHECK_EQ(lookup_exec_domain(3), &default_exec_domain);

    default_domain_handler(user_frame(*current));
    CHECK_EQ(events.marks(), "d");
    CHECK_EQ(current->exec_domain, &domain);

    // Putting the built-in domain back in front would hide ours, so ours follows it.
    unregister_exec_domain(&default_exec_domain);
    // With the built-in domain gone, ours is no match for this personality and nothing else is.
    CHECK_EQ(lookup_exec_domain(0x142), nullptr);
    unregister_exec_domain(&domain);
    register_exec_domain(&default_exec_domain);
    register_exec_domain(&domain);
}

} // namespace

int init_module()
{
    a_channel_has_one_owner();
    ranges_never_overlap();
    the_pool_runs_out();
    the_newest_domain_serves_its_personalities();
    return 0;
}

// The ranges keep pointing at their names in this module, so they are not listed after this.
void cleanup_module()
{
    // The domain lies in this module's memory, so it has to leave the list before that memory goes
    // away.
    unregister_exec_domain(&domain);
}
