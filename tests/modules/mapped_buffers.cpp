// Tries vmalloc: where buffers go, how failures are undone, and who can see a new page table.

#include "core/module.h"
#include "cpu_board/user_access.h"
#include "memory/address_space.h"
#include "memory/vmalloc.h"
#include "support/check.h"
#include "support/simulator.h"

#include <string.h>

namespace {

void buffers_lie_a_guard_page_apart()
{
    // The 64 pages also serve the sums below: a buffer and its guard page together take 65.
    constexpr size_t size = 64 * PAGE_SIZE; // more than any gap that loading has left
    auto* first = static_cast<char*>(vmalloc(size - 1));
    auto* second = static_cast<char*>(vmalloc(size));
    // `size - 1` is rounded up to whole pages, so the first buffer also covers 64 pages and the
    // second begins 65 pages after it.
    CHECK_EQ(second, first + size + PAGE_SIZE);
    memset(first, 'a', size);
    memset(second, 'b', size);

    {
        kernel_segment_guard kernel_buffers;
        char byte;
        CHECK_EQ(user_read_value(byte, as_user_ptr(first + size)), -EFAULT);

        static char copy[PAGE_SIZE + 2];
        address_t last_byte = address_of(first) + size - 1;
        // Marks both ends of the gap in the copy, to show that the guard page is read as zeros and
        // not skipped.
        copy[1] = copy[PAGE_SIZE] = 'x';
        CHECK_EQ(read_vmalloc_space(as_user_ptr(copy), last_byte, sizeof copy), sizeof copy);
        CHECK(copy[0] == 'a' && !copy[1] && !copy[PAGE_SIZE] && copy[PAGE_SIZE + 1] == 'b');
        // Two bytes are asked for from the buffer's last one, and only that one exists.
        CHECK_EQ(read_vmalloc_space(as_user_ptr(copy), address_of(second) + size - 1, 2), 1);
    }
    // The kernel segment is no longer in force, so a kernel address is refused as the destination.
    CHECK_EQ(read_vmalloc_space(as_user_ptr(second), address_of(first), 1), -EFAULT);

    // Neither this address nor the next begins a buffer, so both calls must leave it alone.
    vfree(first + 1);
    vfree(first + PAGE_SIZE);
    vfree(first);
    CHECK_EQ(vmalloc(size), first);
    vfree(first);
    vfree(second);
}

void failure_leaves_nothing_behind()
{
    CHECK_EQ(vmalloc(0), nullptr);
    // One page more than the machine has.
    CHECK_EQ(vmalloc((max_mapnr + 1) * PAGE_SIZE), nullptr);
    size_t free = free_page_count;
    simulator("fail __get_free_pages 3");
    CHECK_EQ(vmalloc(5 * PAGE_SIZE), nullptr);
    CHECK_EQ(free_page_count, free);
}

void new_tables_reach_spaces_that_have_no_task_yet()
{
    auto unborn = ref<mm_struct>::adopt(make_empty_address_space());
    // One byte more than a directory slot covers, so the last byte needs a page table in a later
    // slot.
    auto* buffer = static_cast<char*>(vmalloc(SLOT_SPAN + 1));
    buffer[SLOT_SPAN] = 1;
    address_t last = address_of(buffer + SLOT_SPAN);
    CHECK(unborn->page_dir->slot_for(last).entry_for(last).present());
    vfree(buffer);
}

} // namespace

int init_module()
{
    buffers_lie_a_guard_page_apart();
    failure_leaves_nothing_behind();
    new_tables_reach_spaces_that_have_no_task_yet();
    return 0;
}
