// Processes that are larger than memory, on a disk that works and on one that does not.
// @ram 16
// @seconds 120
// @before truncate -s 81M disk.img
// @before printf '\0\0\0\0\203\0\0\0\10\0\0\0\0\100\1\0\0\0\0\0\203\0\0\0\10\100\1\0\0\100\1\0' | dd of=disk.img bs=1 seek=446 conv=notrunc status=none
// @before printf '\125\252' | dd of=disk.img bs=1 seek=510 conv=notrunc status=none
// @disk
// @module test_disk
// @reject swap_free
// @reject swap_duplicate
// @reject swap_count
// @reject try_to_unuse

#include "abi/ipc.h"
#include "support/memory.h"

namespace {

constexpr const char* disk = "/dev/hda1"; // both have 40 MB
constexpr const char* spare = "/dev/hda2";
// Must exceed the 16 MB of memory this test runs with, and still fit in the 40 MB of one area, so
// that touching all of it forces pages out and in again.
constexpr size_t large = 24 * MB;

} // namespace

// The later cases build on this one: `disk` stays on between them, so a case that switches it off
// switches it on again. `spare` gets its header here but is not switched on until the race between
// swapoff and the workers.
TEST_CASE(switch_swap_on)
{
    REQUIRE_EQ(load_module("test_disk"), 0);
    for (const char* area : {disk, spare})
        write_swap_header(area, 40 * MB / page_size);
    REQUIRE_EQ(sys::swapon(disk, 0), 0);
}

TEST_CASE(pages_come_back_as_they_left)
{
    // These pages are locked before the large mapping brings on the shortage, so they must still
    // be in memory when they are read again below.
    char* locked = map_stamped(MB, 1);
    REQUIRE_EQ(sys::mlock(locked, MB), 0);
    char* memory = map_stamped(large, 2);
    CHECK(pages_have_stamp(memory, large, 2));
    // used_swap() counts kilobytes, so 10 * KB stands for 10 MB. Of the 24 MB just stamped, at
    // least 8 MB cannot be in a memory of 16 MB.
    CHECK_RANGE(used_swap(), 10 * KB, 25 * KB);
    CHECK(swap_transfers(swap_in) > 2000 && swap_transfers(swap_out) > 2000);

    sleep_ms(100);
    long reads = swap_transfers(swap_in);
    CHECK(pages_have_stamp(locked, MB, 1));
    CHECK_RANGE(swap_transfers(swap_in) - reads, 0, 16, "only this program's own data may be read");

    // Meant to take the addresses just past `memory`, so that mremap cannot grow the mapping where
    // it is. The REQUIRE on `moved` confirms that it went elsewhere. The stamps then show that
    // swapped pages follow the move; the added last megabyte is not read.
    map_anonymous(page_size, PROT_NONE);
    auto moved =
        pointer_to<char>(sys::mremap(memory, large, large + MB, MREMAP_MAYMOVE | MAP_NORESERVE));
    REQUIRE(moved > memory);
    CHECK(pages_have_stamp(moved, large, 2));
}

TEST_CASE(swapped_pages_are_shared_across_fork_until_written)
{
    constexpr size_t part = 4 * MB;
    char* memory = map_stamped(part, 1);
    // With 4 MB in `memory` this makes 24 MB again, so part of the data is in swap when the fork
    // copies the page tables.
    char* rest = map_stamped(large - part, 2);
    pid_t child = spawn([&] {
        CHECK(pages_have_stamp(memory, part, 1));
        stamp_pages(memory, part, 3);
        CHECK(pages_have_stamp(rest, large - part, 2) && pages_have_stamp(memory, part, 3));
    });
    // The parent does not wait for the child first, so both write to the same 4 MB at about the
    // same time. Each must then see its own stamp there, 3 or 4, and the common 2 in `rest`.
    stamp_pages(memory, part, 4);
    CHECK(pages_have_stamp(rest, large - part, 2) && pages_have_stamp(memory, part, 4));
    CHECK_EQ(wait_for(child), 0);
}

TEST_CASE(slots_are_freed_with_their_owners)
{
    // In kilobytes. The cases before this one never unmap what they stamped, so a figure this low
    // means that the end of a process gave its slots back.
    CHECK_RANGE(used_swap(), 0, 256);
}

TEST_CASE(swapoff_brings_pages_back_if_they_fit)
{
    char* memory = map_stamped(6 * MB, 1);
    char* surplus = map_stamped(14 * MB, 2);
    // 6 MB and 14 MB make 20 MB, which 16 MB of memory cannot take back. The failed swapoff must
    // leave the data readable, and without the surplus the remaining 6 MB do fit.
    CHECK_EQ(sys::swapoff(disk), -ENOMEM);
    CHECK(pages_have_stamp(surplus, 14 * MB, 2));
    sys::munmap(surplus, 14 * MB);
    swap_self_out();

    // The child has the same slots, but at other addresses.
    CHECK_EQ(in_child([&] {
                 map_anonymous(page_size, PROT_NONE);
                 auto moved = pointer_to<char>(sys::mremap(memory, MB, 2 * MB, MREMAP_MAYMOVE));
                 CHECK_RANGE(used_swap(), 4 * KB, 10 * KB);
                 CHECK_EQ(sys::swapoff(disk), 0);
                 CHECK(pages_have_stamp(moved, MB, 1));
                 // Written by the child alone: the parent finds stamp 1 in all 6 MB at the end, so
                 // the pages that swapoff brought back must still be copied on a write.
                 stamp_pages(moved, MB, 3);
             }),
             0);
    CHECK_EQ(memory_figure("SwapTotal:"), 0);

    // What came back has no copy anywhere else, and must not be dropped as clean.
    REQUIRE_EQ(sys::swapon(disk, 0), 0);
    swap_self_out();
    CHECK(pages_have_stamp(memory, 6 * MB, 1));
}

TEST_CASE(shared_memory_is_swapped_too)
{
    constexpr size_t size = 4 * MB;
    auto ipc = [](ipc_call call, auto... arguments) {
        return sys::ipc(static_cast<u32>(call), arguments...);
    };
    auto swapped_pages = [&] {
        shared_memory_usage usage;
        ipc(ipc_call::shmctl, 0, SHM_INFO, 0, &usage);
        return usage.swapped;
    };
    long segment = ipc(ipc_call::shmget, IPC_PRIVATE, size, IPC_CREAT | 0600);
    char* memory = nullptr;
    // The call returns only a status; the address of the attached segment is stored through the
    // last argument.
    REQUIRE_EQ(ipc(ipc_call::shmat, segment, 0, &memory), 0);
    // A removed segment lives on until its last detach, so it stays usable here and goes away with
    // this process even if a check fails.
    ipc(ipc_call::shmctl, segment, IPC_RMID);
    stamp_pages(memory, size, 1);

    swap_self_out();
    CHECK(swapped_pages() > 0);
    CHECK(pages_have_stamp(memory, size, 1));
    // A new stamp before the second round, so that swapoff has to bring back this content and not
    // what the first round wrote out.
    stamp_pages(memory, size, 2);

    swap_self_out();
    CHECK(swapped_pages() > 0);
    CHECK_EQ(sys::swapoff(disk), 0);
    CHECK_EQ(swapped_pages(), 0);
    CHECK(pages_have_stamp(memory, size, 2));
    REQUIRE_EQ(sys::swapon(disk, 0), 0);
}

TEST_CASE(swapoff_may_race_with_faults_forks_and_exits)
{
    constexpr size_t pages = 1024;
    auto work = [](u32 seed) {
        random_numbers random{seed};
        char* memory = map_anonymous(pages * page_size);
        auto stamps = reinterpret_cast<u32*>(map_anonymous(pages * sizeof(u32)));
        auto touch_some = [&] {
            for (int step = 0; step < 300; ++step) {
                size_t page = random.below(pages);
                // A stamp of 0 means that the page has no known content yet, so it is not checked.
                REQUIRE(!stamps[page] ||
                        pages_have_stamp(memory + page * page_size, page_size, stamps[page]));
                if (random.below(2))
                    stamp_pages(memory + page * page_size, page_size, stamps[page] = random.next());
            }
        };
        for (int round = 0; round < 20; ++round) {
            // The fork copies the memory, the stamps and the state of the random numbers, so
            // parent and child go for the same pages while they still share them.
            pid_t child = spawn(touch_some);
            touch_some();
            REQUIRE_EQ(wait_for(child), 0);
        }
    };

    // The two partitions take turns at being emptied into each other.
    REQUIRE_EQ(sys::swapon(spare, 0), 0);
    for (u32 seed = 1; seed <= 5; ++seed)
        spawn([&] { work(seed); });
    int emptied = 0;
    // waitpid gives 0 while workers run, a pid for one that ended, and -ECHILD once none is left,
    // which ends the loop. `status` stays 0 until a worker fails.
    for (int status = 0, round = 0; sys::waitpid(-1, &status, WNOHANG) != -ECHILD; ++round) {
        CHECK_EQ(status, 0);
        const char* area = round % 2 ? disk : spare;
        // A swapoff that fails is accepted here, as the workers may need more than what is left;
        // only the successful ones count.
        if (sys::swapoff(area) == 0) {
            ++emptied;
            // The flag with no number added asks for priority 0, which is above the negative
            // priorities given by default, so the area just emptied is preferred for new pages.
            REQUIRE_EQ(sys::swapon(area, SWAP_FLAG_PREFER), 0);
        }
        sleep_ms(200);
    }
    CHECK(emptied >= 2);
    CHECK_EQ(sys::swapoff(spare), 0);
}

TEST_CASE(a_page_that_cannot_be_read_kills_its_process)
{
    // This process has to outlive the failing reads, so none of its own pages may be in swap by
    // then. The child locks itself for the same reason, but before it maps `memory`: MCL_CURRENT
    // does not cover later mappings, so only the stamped pages can go out.
    REQUIRE_EQ(sys::mlockall(MCL_CURRENT), 0);
    int status = in_child([] {
        sys::mlockall(MCL_CURRENT);
        char* memory = map_stamped(4 * MB, 1);
        swap_self_out();
        simulator("disk fail 0 81928 read");
        CHECK_EQ(sys::swapoff(disk), -ENOMEM);
        // The result is not used, since the process is expected to die at the first page that
        // cannot be read. A wait status equal to SIGKILL means death by that signal.
        pages_have_stamp(memory, 4 * MB, 1);
    });
    simulator("disk mend");
    CHECK_EQ(status, SIGKILL);
    CHECK_CONTAINS(kernel_log(), "Out of memory for");
}

TEST_CASE(a_page_that_cannot_be_written_stays_in_memory)
{
    // Emptied and switched on again, the area starts with all its slots free.
    REQUIRE_EQ(sys::swapoff(disk), 0);
    REQUIRE_EQ(sys::swapon(disk, 0), 0);
    clear_kernel_log(); // of the failed reads before
    simulator("disk fail 800 800 write");
    char* memory = map_stamped(large, 1);
    // 24 MB cannot stay in memory, so pages do go out past the failing spot. One whose write
    // failed has no good copy on the disk, and its stamp survives only if the page in memory is
    // kept.
    CHECK(pages_have_stamp(memory, large, 1));
    CHECK_CONTAINS(kernel_log(), "I/O error");
    simulator("disk mend");
}
