// Anonymous memory: mapping, protecting, moving and locking it, the heap and the stack.
// @ram 64
// @reject inconsistent

#include "support/memory.h"

namespace {

constexpr address_t far_away = 0x50000000;
// Rounded up to whole pages, 0xfffff001 + 0xfff overflows 32 bits and becomes 0, so a length
// checked only after rounding would look empty.
constexpr size_t wraps_when_rounded = 0xfffff001;
constexpr uid_t nobody = 99;

// MAP_FIXED replaces whatever lies in the range.
char* map_at(address_t address, size_t pages, unsigned protection = read_write)
{
    REQUIRE_EQ(sys::mmap(address, pages * page_size, protection, anonymous | MAP_FIXED, -1, 0),
               address);
    return pointer_to<char>(address);
}

long minor_faults()
{
    resource_usage usage;
    sys::getrusage(RUSAGE_SELF, &usage);
    return usage.minor_faults;
}

// Each level takes a frame of 64 KB, so 128 KB take two. Adding frame[0] after the call keeps it
// from becoming a jump that reuses the frame, and the asm keeps the array. The sum is 0, which the
// caller takes for success.
int descend(size_t bytes)
{
    volatile char frame[64 * KB];
    frame[0] = 0;
    asm volatile("" : : "r"(frame) : "memory");
    return bytes > sizeof frame ? descend(bytes - sizeof frame) + frame[0] : 0;
}

} // namespace

TEST_CASE(the_search_for_room_starts_at_a_third_of_the_space)
{
    // 0x80000000 / 3 = 0x2aaaaaaa, rounded up to a page. The second call asks for that page, finds
    // it taken and gets the next.
    CHECK_EQ(map_anonymous(page_size), 0x2aaab000);
    CHECK_EQ(sys::mmap(0x2aaab000, 1, PROT_READ, anonymous, -1, 0), 0x2aaac000);
}

TEST_CASE(bad_mappings_are_refused)
{
    int pipe[2];
    REQUIRE_EQ(sys::pipe(pipe), 0);
    descriptor read_only{sys::open("/bin/sh", O_RDONLY)};
    descriptor write_only{sys::creat("/tmp/file", 0600)};
    // A length of 0 returns the address as it is, even unaligned. 0x70000000 bytes cannot fit
    // between 0x2aaab000 and 0x80000000, reserved or not. 100 MB would fit, but are more than the
    // 64 MB machine can promise, so the last row needs MAP_NORESERVE.
    const struct {
        address_t address;
        size_t length;
        unsigned flags;
        int file;
        u32 offset;
        long result;
    } rows[] = {
        {far_away + 1, 0, anonymous, -1, 0, far_away + 1},
        {0, page_size, MAP_SHARED | MAP_ANONYMOUS, -1, 0, -EINVAL},
        {0, page_size, anonymous, -1, 1, -EINVAL},
        {far_away + 1, page_size, anonymous | MAP_FIXED, -1, 0, -EINVAL},
        {0x7ffff000, 2 * page_size, anonymous | MAP_FIXED, -1, 0, -EINVAL},
        {far_away, wraps_when_rounded, anonymous, -1, 0, -EINVAL},
        {0, 2 * page_size, MAP_PRIVATE, read_only, 0xfffff000, -EINVAL},
        {0, page_size, MAP_TYPE, read_only, 0, -EINVAL},
        {0, page_size, MAP_SHARED, read_only, 0, -EACCES},
        {0, page_size, MAP_PRIVATE, write_only, 0, -EACCES},
        {0, page_size, MAP_PRIVATE, pipe[0], 0, -ENODEV},
        {0, 0x70000000, anonymous | MAP_NORESERVE, -1, 0, -ENOMEM},
        {far_away, 100 * MB, anonymous, -1, 0, -ENOMEM},
        {far_away, 100 * MB, anonymous | MAP_NORESERVE, -1, 0, far_away},
    };
    for (const auto& row : rows)
        CHECK_EQ(sys::mmap(row.address, row.length, read_write, row.flags, row.file, row.offset),
                 row.result, "row %d", &row - rows);

    CHECK_EQ(sys::munmap(far_away + 1, page_size), -EINVAL);
    CHECK_EQ(sys::munmap(far_away, 0), -EINVAL);
    CHECK_EQ(sys::munmap(far_away - page_size, page_size), 0);
}

TEST_CASE(unmapping_gives_back_address_space_pages_and_tables)
{
    long size = own_figure("VmSize:");
    long memory = available_memory();
    // The blocks are 4 MB apart, so each of the 150 needs a page table of its own, and 20 sweeps
    // reuse the addresses. Losing one page a round would add up to 12 MB.
    for (int round = 0; round < 3000; ++round) {
        char* block = map_at(far_away + round % 150 * 4 * MB, MB / page_size);
        block[0] = 1;
        REQUIRE_EQ(sys::munmap(block, MB), 0);
    }
    CHECK_EQ(own_figure("VmSize:"), size);
    CHECK_RANGE(memory - available_memory(), -100, 100);
}

TEST_CASE(pages_are_made_by_stores_and_shared_until_the_next)
{
    constexpr size_t pages = 1000;
    constexpr size_t size = pages * page_size;
    char* memory = map_anonymous(size);
    // The first reading may itself make pages of the test resident, so the second one is the base.
    own_figure("VmRSS:");
    long resident = own_figure("VmRSS:");
    for (size_t offset = 0; offset < size; offset += page_size)
        CHECK_EQ(static_cast<volatile char*>(memory)[offset], 0);
    CHECK_RANGE(own_figure("VmRSS:") - resident, 0, 8);

    long faults = minor_faults();
    stamp_pages(memory, size, 1);
    CHECK_RANGE(minor_faults() - faults, pages, pages + 2);
    CHECK_RANGE(own_figure("VmRSS:") - resident, 4000, 4016);

    long free = memory_figure("MemFree:");
    pid_t child = spawn([&] {
        // Copying at fork would cost 4000 KB. The parent stamps its half meanwhile, which accounts
        // for up to 2000.
        CHECK_RANGE(free - memory_figure("MemFree:"), 0, 2200);
        stamp_pages(memory + size / 2, size / 2, 3);
        // Gives the parent time to finish its stores, which must not show here.
        sleep_ms(200);
        CHECK(pages_have_stamp(memory, size / 2, 1));
    });
    stamp_pages(memory, size / 2, 2);
    CHECK_EQ(wait_for(child), 0);
    CHECK(pages_have_stamp(memory, size / 2, 2));

    free = memory_figure("MemFree:");
    // The child is gone and each half has been copied by one side, so these pages have a single
    // owner again and no new ones are needed.
    stamp_pages(memory, size, 4);
    CHECK_RANGE(free - memory_figure("MemFree:"), 0, 8);
}

TEST_CASE(protection_splits_and_merges_areas)
{
    char* memory = map_at(far_away, 3);
    char* middle = memory + page_size;
    stamp_pages(memory, 3 * page_size, 1);
    CHECK_EQ(sys::mprotect(middle, 1, PROT_NONE), 0);
    CHECK_EQ(areas_in(memory, 3 * page_size), 3);
    CHECK_EQ(signal_on_load(middle), SIGSEGV);
    CHECK_EQ(sys::mprotect(middle, page_size, read_write), 0);
    CHECK_EQ(areas_in(memory, 3 * page_size), 1);
    CHECK(pages_have_stamp(memory, 3 * page_size, 1));

    sys::munmap(middle, page_size);
    // The change goes from area to area and stops at the hole: the first page has become
    // read-only, the one behind the hole is still writable.
    CHECK_EQ(sys::mprotect(memory, 3 * page_size, PROT_READ), -EFAULT);
    CHECK_EQ(signal_on_store(memory), SIGSEGV);
    CHECK_EQ(signal_on_store(middle + page_size), 0);
    CHECK_EQ(sys::mprotect(memory, wraps_when_rounded, PROT_READ), -EINVAL);
    CHECK_EQ(sys::mprotect(memory, page_size, 8), -EINVAL);

    descriptor file{sys::open("/bin/sh", O_RDONLY)};
    // A shared mapping of a file opened for reading must not gain write access; in a private one
    // stores go to a copy.
    CHECK_EQ(sys::mprotect(sys::mmap(0, 1, PROT_READ, MAP_SHARED, file, 0), 1, read_write),
             -EACCES);
    CHECK_EQ(sys::mprotect(sys::mmap(0, 1, PROT_READ, MAP_PRIVATE, file, 0), 1, read_write), 0);
}

TEST_CASE(the_heap_is_one_area_that_keeps_its_distance)
{
    address_t start = align_up(sys::brk(0), page_size);
    CHECK_EQ(sys::brk(start + page_size), start + page_size);
    address_t end = sys::brk(start + 3 * page_size);
    CHECK_EQ(areas_in(pointer_to(start), 3 * page_size), 1);

    map_at(start + 6 * page_size, 1, PROT_READ);
    // One page must stay free below the mapping at page 6: a break of 5 pages is accepted, one
    // byte more rounds up to 6 and is refused. A refused break returns the old one, not an error.
    const address_t bad_breaks[] = {page_size, start + 5 * page_size + 1, 0x80000001,
                                    wraps_when_rounded};
    for (address_t refused : bad_breaks)
        CHECK_EQ(sys::brk(refused), end, "to %lx", refused);
    CHECK_EQ(sys::brk(start + 5 * page_size), start + 5 * page_size);
    CHECK_EQ(sys::brk(start), start);
    CHECK_EQ(signal_on_load(pointer_to(start)), SIGSEGV);

    set_limit(RLIMIT_DATA, page_size);
    CHECK_EQ(sys::brk(end), start);
}

TEST_CASE(the_stack_grows_to_its_limit)
{
    set_limit(RLIMIT_CORE, 0);
    // The margin of 128 KB, two frames, leaves room for what lies on the stack besides descend(),
    // under a limit of 8 MB.
    CHECK_EQ(in_child([] { return descend(8 * MB - 128 * KB); }), 0);
    CHECK_EQ(in_child([] { return descend(8 * MB + 128 * KB); }), SIGSEGV);
}

TEST_CASE(mappings_grow_in_place_or_move)
{
    char* memory = map_at(far_away, 2);
    stamp_pages(memory, 2 * page_size, 1);
    CHECK_EQ(sys::mremap(memory, 2 * page_size, 3 * page_size, 0), memory);
    // Now page 3 is free and page 4 taken, so four pages would fit in place but not five.
    map_at(far_away + 4 * page_size, 1, PROT_READ);
    long size = own_figure("VmSize:");

    CHECK_EQ(sys::mremap(memory, 3 * page_size, 5 * page_size, 0), -ENOMEM);
    CHECK_EQ(sys::mremap(memory, 4 * page_size, 5 * page_size, MREMAP_MAYMOVE), -EFAULT);
    CHECK_EQ(sys::mremap(memory, 3 * page_size, wraps_when_rounded, 0), -EINVAL);
    CHECK_EQ(sys::mremap(memory, 0x40000000, page_size, 0), -EINVAL, "the tail cannot be unmapped");

    auto moved =
        pointer_to<char>(sys::mremap(memory, 3 * page_size, 5 * page_size, MREMAP_MAYMOVE));
    REQUIRE_EQ(moved, memory + 5 * page_size);
    CHECK(pages_have_stamp(moved, 2 * page_size, 1));
    CHECK_EQ(signal_on_load(memory), SIGSEGV);
    // Five pages have replaced three: 2 * 4 KB more.
    CHECK_EQ(own_figure("VmSize:"), size + 8);

    CHECK_EQ(sys::mremap(moved, 5 * page_size, 1, 0), moved);
    CHECK_EQ(signal_on_load(moved + page_size), SIGSEGV);
}

TEST_CASE(locked_memory_is_resident_and_counted)
{
    char* memory = map_at(far_away, 100);
    long resident = own_figure("VmRSS:");
    // From byte 1 on, 50 pages touch 51. Unlocking pages 0 to 10 leaves 40, and unmapping 41 to 60
    // takes 10 locked ones with it, so 30 remain.
    CHECK_EQ(sys::mlock(memory + 1, 50 * page_size), 0);
    CHECK_EQ(own_figure("VmLck:"), 51 * 4);
    CHECK_RANGE(own_figure("VmRSS:") - resident, 51 * 4, 55 * 4);
    CHECK_EQ(in_child([] { CHECK_EQ(own_figure("VmLck:"), 0); }), 0);
    CHECK_EQ(sys::munlock(memory, 11 * page_size), 0);
    CHECK_EQ(sys::munmap(memory + 41 * page_size, 20 * page_size), 0);
    CHECK_EQ(own_figure("VmLck:"), 30 * 4);

    CHECK_EQ(sys::mlock(memory, 100 * page_size), -ENOMEM, "over a hole");
    CHECK_EQ(sys::mlock(map_anonymous(33 * MB), 33 * MB), -ENOMEM, "over half of memory");
    CHECK_EQ(sys::mlock(memory, wraps_when_rounded), -EINVAL);
    // The 33 MB mapped above still count, so everything together is over half of memory too.
    CHECK_EQ(sys::mlockall(MCL_CURRENT), -ENOMEM);
    CHECK_EQ(sys::mlockall(0), -EINVAL);
    // This comes last, since the process cannot become root again afterwards.
    sys::setuid(nobody);
    CHECK_EQ(sys::munlock(memory, page_size), -EPERM);
}

TEST_CASE(all_present_or_future_memory_can_be_locked)
{
    CHECK_EQ(sys::mlockall(MCL_CURRENT), 0);
    CHECK_EQ(own_figure("VmLck:"), own_figure("VmSize:"));
    // Without MCL_CURRENT this unlocks what the call before had locked, so the 20 pages below are
    // the whole figure.
    CHECK_EQ(sys::mlockall(MCL_FUTURE), 0);
    char* memory = map_at(far_away, 10);
    CHECK_EQ(sys::mremap(memory, 10 * page_size, 20 * page_size, 0), memory);
    CHECK_EQ(own_figure("VmLck:"), 20 * 4);

    set_limit(RLIMIT_MEMLOCK, 20 * page_size);
    CHECK_EQ(sys::mmap(0, 1, read_write, anonymous, -1, 0), -EAGAIN);
    CHECK_EQ(sys::mremap(memory, 20 * page_size, 21 * page_size, 0), -EAGAIN);
    CHECK_EQ(sys::munlockall(), 0);
    map_anonymous(page_size);
    CHECK_EQ(own_figure("VmLck:"), 0);
}

TEST_CASE(the_number_of_areas_is_limited)
{
    constexpr size_t most_areas = 65536;
    // The 1 is for the mapping made next. Each hole cuts one area in two, and the loop runs until
    // the kernel refuses to make another.
    int areas = areas_in(nullptr, 0x80000000) + 1;
    char* memory = map_at(far_away, 2 * most_areas, PROT_NONE);
    for (char* hole = memory + page_size; sys::munmap(hole, page_size) == 0; hole += 2 * page_size)
        ++areas;
    CHECK_EQ(areas, most_areas);
}

TEST_CASE(failed_allocations_leave_the_space_as_it_was)
{
    needs_simulator();
    constexpr size_t size = 9 * MB;
    // A page on either side belongs to the same area, so changing the middle has to split it,
    // which takes allocations. 9 MB reach into three page tables.
    char* memory = map_at(far_away, size / page_size + 2) + page_size;
    stamp_pages(memory, size, 1);
    long total = own_figure("VmSize:");

    // Failures are switched off first, because undoing and checking may allocate as well. A call
    // that went through is undone, so the areas must be one again in both cases.
    auto unchanged_or = [&](long result, long error, auto undo) {
        simulator("fail off");
        if (result != error)
            undo();
        CHECK_EQ(areas_in(memory, size), 1);
        CHECK_EQ(own_figure("VmSize:"), total);
        return result != error;
    };
    fail_each_call("kmem_cache_alloc", [&] {
        return unchanged_or(sys::mprotect(memory, size, PROT_READ), -ENOMEM,
                            [&] { sys::mprotect(memory, size, read_write); });
    });
    fail_each_call("kmem_cache_alloc", [&] {
        return unchanged_or(sys::mlock(memory, page_size), -EAGAIN,
                            [&] { sys::munlock(memory, page_size); });
    });

    for (const char* function : {"kmem_cache_alloc", "pte_alloc_slow"}) {
        long before = available_memory();
        fail_each_call(function, [&] {
            long child = sys::fork();
            simulator("fail off");
            if (child == 0)
                sys::exit(!pages_have_stamp(memory, size, 1));
            // After a failed fork there is no child to wait for.
            return child != -ENOMEM && CHECK_EQ(wait_for(child), 0);
        });
        CHECK_RANGE(before - available_memory(), -100, 100);

        fail_each_call(function, [&] {
            long moved = sys::mremap(memory, size, size + page_size, MREMAP_MAYMOVE);
            simulator("fail off");
            // The grown mapping has one page more than `size`, and that page keeps the next
            // attempt from growing in place, so the second function is tried on a move too.
            if (moved != -ENOMEM)
                memory = pointer_to<char>(moved);
            return pages_have_stamp(memory, size, 1) && moved != -ENOMEM;
        });
    }
}
