// Works on the address space of the task that loads it: the area tree, damaged directories, device
// mappings, and the operations that no built-in file system uses.

#include "abi/mman.h"
#include "core/module.h"
#include "cpu_board/user_access.h"
#include "memory/address_space.h"
#include "memory/page_cache.h"
#include "memory/syscalls.h"
#include "support/check.h"
#include "vfs/file.h"

#include <string.h>

namespace {

constexpr address_t arena = 0x50000000;

void map(address_t address, size_t pages, unsigned protection = PROT_READ | PROT_WRITE)
{
    CHECK_EQ(do_mmap(nullptr, address, pages * PAGE_SIZE, protection,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, 0),
             address);
}

directory_slot& slot_of(address_t address)
{
    return current->mm->page_dir->slot_for(address);
}

// Returns the height, and moves `expected` along the list as it passes the areas in order.
int check_tree(const vm_area_struct* node, const vm_area_struct*& expected)
{
    if (!node)
        return 0;
    int left = check_tree(node->tree_left, expected);
    CHECK_EQ(node, std::exchange(expected, node->next()));
    int right = check_tree(node->tree_right, expected);
    CHECK_RANGE(left - right, -1, 1);
    CHECK_EQ(node->tree_height, 1 + (left > right ? left : right));
    return node->tree_height;
}

void the_tree_stays_balanced()
{
    constexpr unsigned places = 512;
    u32 random = 1;
    for (unsigned step = 1; step <= 4000; ++step) {
        random = random * 1664525 + 1013904223;
        address_t address = arena + (random >> 16) % places * PAGE_SIZE;
        if (random >> 31)
            map(address, 1, random >> 28 & PROT_READ);
        else
            do_munmap(address, PAGE_SIZE);

        if (step % 200 == 0) {
            const vm_area_struct* expected = current->mm->areas.front();
            check_tree(current->mm->area_tree, expected);
            CHECK_EQ(expected, nullptr);
        }
    }
    do_munmap(arena, places * PAGE_SIZE);
}

void damaged_slots_are_reported_and_emptied()
{
    auto damage = [] { slot_of(arena).table = pointer_to<page_table>(0xbad); };
    map(arena, 1);
    damage();
    CHECK_EQ(sys_mprotect(arena, PAGE_SIZE, PROT_READ), 0);
    CHECK(slot_of(arena).empty());
    damage();
    CHECK_EQ(do_munmap(arena, PAGE_SIZE), 0);

    map(arena - PAGE_SIZE, 1);
    map(arena + SLOT_SPAN, 1);
    damage();
    CHECK_EQ(do_munmap(arena - PAGE_SIZE, SLOT_SPAN + 2 * PAGE_SIZE), 0);
    CHECK(slot_of(arena).empty());
}

void only_reserved_memory_can_be_remapped()
{
    constexpr address_t vectors = 0;
    owned_page ordinary = owned_page::allocate();
    auto entry = [] { return slot_of(arena).entry_for(arena); };
    map(arena, 1);
    CHECK_EQ(remap_page_range(arena, physical_address(ordinary.address()), PAGE_SIZE, PAGE_SHARED),
             0);
    CHECK(entry().empty());
    CHECK_EQ(remap_page_range(arena, vectors, PAGE_SIZE, without_caching(PAGE_READONLY)), 0);
    CHECK_EQ(sys_mprotect(arena, PAGE_SIZE, PROT_READ), 0);
    CHECK_EQ(entry().bits, without_caching(PAGE_READONLY));
    CHECK_EQ(map_range_to_zero_page(arena, PAGE_SIZE, PAGE_SHARED), 0);
    CHECK(!entry().writable());
    do_munmap(arena, PAGE_SIZE);
}

void an_area_may_swap_its_own_pages_in()
{
    static constexpr vm_area_ops operations = {
        .swapin =
            [](vm_area_struct& area, u32 offset, u32 entry) {
                address_t page = __get_free_pages(ALLOC_KERNEL, 0);
                *pointer_to<u32>(page) = entry + offset;
                return page_entry::for_page(page, area.page_prot);
            },
    };
    constexpr u32 token = 0x12300;
    constexpr address_t second = arena + PAGE_SIZE;
    map(arena, 2);
    find_vma(current->mm, arena)->operations = &operations;
    CHECK_EQ(user_write_value(0, user_ptr<u32>{arena}), 0);
    slot_of(second).entry_for(second) = {token};

    u32 word;
    CHECK(user_read_value(word, user_ptr<u32>{second}) == 0 && word == token + PAGE_SIZE);
    do_munmap(arena, 2 * PAGE_SIZE);
}

void invalidation_spares_locked_pages()
{
    owned<inode> node = make_owned<inode>(ALLOC_KERNEL);
    ref<page_frame> pages[3];
    for (u32 offset = 0; ref<page_frame>& page : pages) {
        page = allocate_page(ALLOC_KERNEL);
        CHECK(!add_to_page_cache_if_absent(*page, *node, offset, page_hash(*node, offset)));
        offset += PAGE_SIZE;
    }
    put_cached_page(pages[0].release()->address());
    unlock_page(*pages[1]);

    invalidate_inode_pages(*node);
    CHECK_EQ(node->cached_pages, 1);
    CHECK(pages[2]->inode);
    unlock_page(*pages[2]);
    truncate_inode_pages(*node, 0);
    CHECK(pages[1]->count == 1 && pages[2]->count == 1);
}

// Each page fails to be saved in its own way, and the two errors must not blend into a third.
void the_first_failure_to_save_is_reported()
{
    error_or<ref<open_file>> opened = filp_open("/tmp/two_pages", O_RDWR | O_CREAT, 0600);
    if (!CHECK(opened))
        return;
    open_file& file = *opened.value();
    owned_page zeros = owned_page::allocate();
    memset(zeros.text(), 0, PAGE_SIZE);
    for (s64 position = 0; position < 2 * PAGE_SIZE;) {
        kernel_segment_guard kernel_buffers;
        if (!CHECK_EQ(file.operations->write(file, as_user_ptr(zeros.text()), PAGE_SIZE, position),
                      PAGE_SIZE))
            return;
    }

    inode& node = file.inode();
    static inode_operations failing;
    failing = *node.operations;
    failing.write_page = [](open_file&, page_frame& page) { return page.offset ? -ENOSPC : -EIO; };
    const inode_operations* saved = std::exchange(node.operations, &failing);

    CHECK_EQ(do_mmap(&file, arena, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, 0), arena);
    CHECK(user_write_value(1, user_ptr<u32>{arena}) == 0 &&
          user_write_value(2, user_ptr<u32>{arena + PAGE_SIZE}) == 0);
    vm_area_struct& area = *find_vma(current->mm, arena);
    CHECK_EQ(area.operations->sync(area, arena, 2 * PAGE_SIZE, MS_ASYNC), -EIO);
    node.operations = saved;
    do_munmap(arena, 2 * PAGE_SIZE);
}

} // namespace

int init_module()
{
    the_tree_stays_balanced();
    damaged_slots_are_reported_and_emptied();
    only_reserved_memory_can_be_remapped();
    an_area_may_swap_its_own_pages_in();
    invalidation_spares_locked_pages();
    the_first_failure_to_save_is_reported();
    return 0;
}
