// Shared memory that has to make way, on a disk that works, stalls or fails.
// @ram 16
// @seconds 120
// @disk 40M
// @module test_disk
// @reject swap_free
// @reject swap_duplicate
// @reject swap_count
// @reject try_to_unuse

#include "runtime/ipc.h"
#include "support/memory.h"
#include "support/tasks.h"

namespace {

constexpr const char* disk = "/dev/hda";
constexpr size_t disk_size = 40 * MB;
constexpr size_t usual_size = 2 * MB;
constexpr size_t usual_pages = usual_size / page_size;

// Attached only while it is used, and removed at the end.
struct segment : pinned {
    explicit segment(size_t size = usual_size) : size(size) { stamp(1); }
    ~segment() { sys::shmctl(id, IPC_RMID); }

    // Each call makes a new attach, which the caller has to detach. One left over would keep the
    // segment alive after its removal.
    char* attach() const { return pointer_to<char>(sys::shmat(id)); }

    void stamp(u32 seed) const
    {
        char* memory = attach();
        stamp_pages(memory, size, seed);
        sys::shmdt(memory);
    }

    // Reading every page also brings the swapped ones back into memory, which the cases below rely
    // on when they count.
    bool has_stamp(u32 seed) const
    {
        char* memory = attach();
        bool intact = pages_have_stamp(memory, size, seed);
        sys::shmdt(memory);
        return intact;
    }

    // `size` must stay declared before `id`, whose initializer reads it.
    size_t size;
    int id = sys::shmget(IPC_PRIVATE, size, 0600);
};

shared_memory_usage usage()
{
    shared_memory_usage figures{};
    sys::shmctl(0, SHM_INFO, &figures);
    return figures;
}

// Writes to 16 MB on a machine that has 16 MB in all, so other pages have to go to swap. It
// returns without waiting, for cases that act while memory is short.
pid_t start_squeezing()
{
    return spawn([] { map_stamped(16 * MB, 0); });
}

// Pushes everything else out of memory.
void squeeze()
{
    CHECK_EQ(wait_for(start_squeezing()), 0);
}

void fail_disk(const char* direction)
{
    // The range is given in sectors of 512 bytes: 40 MB make 81920, which is the whole disk.
    simulator(formatted("disk fail 0 %u %s", disk_size / 512, direction));
}

} // namespace

TEST_CASE_IN_INIT(switch_swap_on)
{
    // The later cases need this swap space, and the disk must have its header before swapon
    // accepts it.
    REQUIRE_EQ(load_module("test_disk"), 0);
    write_swap_header(disk, disk_size / page_size);
    REQUIRE_EQ(sys::swapon(disk, 0), 0);
    REQUIRE_EQ(sys::mlockall(MCL_CURRENT), 0);
}

TEST_CASE(a_page_that_is_touched_during_its_write_stays)
{
    sys::mlockall(MCL_CURRENT);
    // Locked memory to be freed later. With the disk stalled nothing can be swapped out, and the
    // store to the shared pages would otherwise find no free ones.
    char* reserve = map_stamped(3 * MB, 0);
    sys::mlock(reserve, 3 * MB);
    segment shared;

    simulator("disk stall");
    pid_t squeezer = start_squeezing();
    sleep_ms(2000);
    // Writes have begun and none has ended, so the stamp that follows hits pages on their way out.
    // Dropping them once written would lose it.
    CHECK(usage().swap_attempts > 0 && usage().swap_successes == 0);
    sys::munmap(reserve, 3 * MB);
    shared.stamp(2);
    simulator("disk resume");
    CHECK_EQ(wait_for(squeezer), 0);
    CHECK(shared.has_stamp(2));
}

TEST_CASE(a_key_is_made_once_although_making_it_sleeps)
{
    constexpr ipc_key key = 1;
    journal results;
    auto create = [&] {
        // Memory locks are not inherited by a fork, so each child locks its own pages. Otherwise
        // it could wait for the disk before it even reached shmget.
        sys::mlockall(MCL_CURRENT);
        sleep_ms(1000);
        long id = sys::shmget(key, 32 * MB, IPC_CREAT | IPC_EXCL);
        results.note(id == -EEXIST ? 'e' : id >= 0 ? 'c' : '?');
    };
    sys::mlockall(MCL_CURRENT);
    pid_t creators[] = {spawn(create), spawn(create)};
    let_others_run();

    simulator("disk stall");
    pid_t squeezer = start_squeezing();
    sleep_ms(2000);
    // No mark yet means that both creators are still held up. Once the disk resumes, one makes the
    // key and the other must notice that it now exists.
    CHECK_EQ(results.marks(), "");
    simulator("disk resume");
    for (pid_t child : {creators[0], creators[1], squeezer})
        wait_for(child);
    std::string_view marks = results.marks();
    CHECK(marks == "ce" || marks == "ec");
    sys::shmctl(sys::shmget(key, 0, 0), IPC_RMID);
}

TEST_CASE(only_unlocked_segments_are_swapped)
{
    segment locked, unlocked;
    sys::shmctl(locked.id, SHM_LOCK);
    squeeze();
    // With 4 KB pages this is 384 to 512. The upper bound is the size of one segment, as the
    // locked one must not add to it.
    CHECK_RANGE(usage().swapped, usual_pages * 3 / 4, usual_pages);
    CHECK(locked.has_stamp(1));
    CHECK_RANGE(usage().swapped, usual_pages * 3 / 4, usual_pages);
    CHECK(unlocked.has_stamp(1));
    // Reading the unlocked segment has brought its pages back, so both segments are resident and
    // no slot is in use.
    CHECK(usage().swapped == 0 && usage().resident == 2 * usual_pages);
}

TEST_CASE(two_processes_share_a_segment_that_is_larger_than_memory)
{
    segment shared{18 * MB};
    pid_t other = spawn([&] { CHECK(shared.has_stamp(1)); });
    CHECK(shared.has_stamp(1));
    CHECK_EQ(wait_for(other), 0);
    // Each page is either in memory or in swap. One that was lost, or counted in both, would upset
    // the sum.
    CHECK_EQ(usage().swapped + usage().resident, shared.size / page_size);
}

TEST_CASE(slots_go_with_their_segments)
{
    // This relies on the cases before it, whose segments were removed when they ended.
    CHECK(usage().swapped == 0 && usage().resident == 0);
    CHECK_RANGE(used_swap(), 0, 200);
}

TEST_CASE(swapoff_brings_pages_back_fit_to_be_swapped_again)
{
    segment shared;
    // The second round swaps out the pages that swapoff brought back. If one were taken for
    // unchanged and not written again, the old stamp 2 would return in place of 3.
    for (u32 seed : {2, 3}) {
        shared.stamp(seed);
        squeeze();
        CHECK(usage().swapped > usual_pages * 3 / 4);
        CHECK_EQ(sys::swapoff(disk), 0);
        CHECK(usage().swapped == 0 && usage().resident == usual_pages);
        CHECK(shared.has_stamp(seed));
        REQUIRE_EQ(sys::swapon(disk, 0), 0);
    }
}

TEST_CASE(a_failing_disk_loses_nothing)
{
    sys::mlockall(MCL_CURRENT);
    segment shared;
    fail_disk("write");
    u32 attempts = usage().swap_attempts;
    pid_t squeezer = start_squeezing();
    // Waits for ten more attempts and not for a fixed time, so that writes have certainly been
    // tried on the failing disk.
    while (usage().swap_attempts < attempts + 10)
        sleep_ms(10);
    CHECK_EQ(usage().swapped, 0);
    simulator("disk mend");
    wait_for(squeezer);
    CHECK(shared.has_stamp(1));

    squeeze();
    int status = in_child([&] {
        // A core dump would read the same pages again from the failing disk, so it is turned off.
        set_limit(RLIMIT_CORE, 0);
        sys::mlockall(MCL_CURRENT);
        fail_disk("read");
        shared.has_stamp(1);
    });
    simulator("disk mend");
    CHECK_EQ(status, SIGBUS);
    // A failed read must leave the page in its slot, so the same contents can be read once the
    // disk works.
    CHECK(shared.has_stamp(1));
}

TEST_CASE(a_sender_looks_at_its_queue_again_after_waiting_for_its_text)
{
    constexpr size_t text_size = 4000;
    static s32 filler[text_size] = {1};
    sys::mlockall(MCL_CURRENT);
    for (int result : {-EAGAIN, -EIDRM}) {
        segment shared;
        squeeze();

        // The type ends the first page that was swapped, and the text is in the next.
        char* memory = shared.attach();
        char* text = memory;
        // Touches the end of one page after another until the swapped count changes. The page just
        // touched has then come back, and `text` points at the start of the next.
        for (u32 swapped = usage().swapped; usage().swapped == swapped;) {
            text += page_size;
            reinterpret_cast<volatile s32*>(text)[-1] = 1;
        }

        int queue = sys::msgget(IPC_PRIVATE, 0600);
        pid_t rival = spawn([&] {
            // Gives the sender time to read the type and fall asleep over its text before the
            // queue is filled.
            let_others_run();
            while (sys::msgsnd(queue, filler, text_size, IPC_NOWAIT) == 0) {
            }
            if (result == -EIDRM)
                sys::msgctl(queue, IPC_RMID);
            simulator("disk resume");
        });
        simulator("disk stall");
        // The queue had room when the call began. By the time the text arrives it is full or
        // removed, and the sender must report that instead of adding its message.
        CHECK_EQ(sys::msgsnd(queue, text - sizeof(s32), text_size, IPC_NOWAIT), result);
        CHECK_EQ(wait_for(rival), 0);
        sys::shmdt(memory);
    }
}
