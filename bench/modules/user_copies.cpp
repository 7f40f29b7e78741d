// Linked in place of a system call, to measure routines that only the kernel can call.

#include "cpu_board/checksum.h"
#include "cpu_board/page.h"
#include "cpu_board/user_access.h"
#include "network/iovec.h"
#include "support/cost.h"

long measure_copies(user_ptr<const u8> two_pages) asm("__wrap__Z19sys_port_permissionjji");

long measure_copies(user_ptr<const u8> two_pages)
{
    constexpr unsigned rounds = 20;
    alignas(u32) static u8 buffer[PAGE_SIZE];
    auto report = [](const char* name, budget limit, auto action) {
        report_cost(name, measure(rounds, action), rounds * PAGE_SIZE, limit);
    };

    report("an aligned user copy, a byte", 0.6,
           [&] { CHECK_EQ(user_copy_in(buffer, two_pages, PAGE_SIZE), 0); });
    report("a misaligned user copy, a byte", 0.9,
           [&] { CHECK_EQ(user_copy_in(buffer, two_pages + 1, PAGE_SIZE), 0); });
    report("a checksum, a byte", 1.1, [] { csum_partial(buffer, PAGE_SIZE, 0); });

    // A datagram from three pieces of a program's buffers, which start on words.
    constexpr size_t first_piece = 1500, second_piece = 1500;
    address_t start = two_pages.address();
    const iovec pieces[] = {
        {.base = start, .len = first_piece},
        {.base = start + first_piece, .len = second_piece},
        {.base = start + first_piece + second_piece, .len = PAGE_SIZE - first_piece - second_piece},
    };
    report("csum_partial_copy from a user vector, a byte", 1.5, [&] {
        u32 sum = 0;
        CHECK_EQ(csum_copy_fromiovec_at(buffer, pieces, 0, PAGE_SIZE, sum), 0);
    });
    return 0;
}
