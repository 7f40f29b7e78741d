// Tries the map of an empty swap area of 300 slots, of which slot 5 is bad.

#include "abi/errno.h"
#include "core/module.h"
#include "memory/swap.h"
#include "support/check.h"

#include <string.h>

namespace {

constexpr unsigned slots = 300;
constexpr unsigned bad_slot = 5;
constexpr int saturated = 0x7fff;

swap_entry slot(unsigned number)
{
    return make_swap_entry(0, number);
}

void every_good_slot_is_handed_out_once()
{
    for (unsigned number = 1; number < slots; ++number)
        if (number != bad_slot)
            CHECK_EQ(alloc_swap_slot(), slot(number));
    CHECK_EQ(free_swap_slots, 0);
    CHECK_EQ(alloc_swap_slot(), 0);

    // These lie behind the cluster's position.
    swap_free(slot(20));
    swap_free(slot(10));
    CHECK_EQ(alloc_swap_slot(), slot(10));
    CHECK_EQ(alloc_swap_slot(), slot(20));
}

void pages_can_go_past_the_cache()
{
    owned_page page = owned_page::allocate();
    for (unsigned number : {2, 3}) {
        memset(page.text(), number, PAGE_SIZE);
        CHECK_EQ(swap_io_without_cache(swap_direction::write, slot(number), page.address()), 0);
    }
    CHECK_EQ(swap_io_without_cache(swap_direction::read, slot(2), page.address()), 0);
    CHECK(page.text()[0] == 2 && page.text()[PAGE_SIZE - 1] == 2);
    CHECK_EQ(swap_io_without_cache(swap_direction::read, slot(slots), page.address()), -EIO);
    CHECK_EQ(page_at(page.address()).count, 1);
    CHECK_EQ(swap_count(slot(2)), 1);
}

} // namespace

int init_module()
{
    every_good_slot_is_handed_out_once();
    pages_can_go_past_the_cache();

    for (int count = 1; count <= saturated; ++count)
        swap_duplicate(slot(1));
    for (unsigned number = 1; number < slots; ++number)
        swap_free(slot(number));
    CHECK_EQ(swap_count(slot(1)), saturated);

    swap_free(make_swap_entry(SHM_SWAP_AREA, 1));
    swap_free(make_swap_entry(1, 1));
    swap_free(slot(slots));
    swap_free(slot(2));
    CHECK(!swap_duplicate(slot(2)));
    CHECK_EQ(free_swap_slots, slots - 3);
    return 0;
}
