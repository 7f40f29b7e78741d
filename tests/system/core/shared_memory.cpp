// Shared-memory segments: where they attach, who sees what, and when they go.
// @reject shm_open
// @reject shm nono

#include "runtime/ipc.h"
#include "support/memory.h"

namespace {

// Three pages, so that unmapping the middle one leaves a piece on either side.
constexpr size_t segment_size = 3 * page_size;
constexpr ipc_key key = 1;

int new_segment(size_t size = segment_size)
{
    int id = sys::shmget(IPC_PRIVATE, size, 0600);
    REQUIRE(id >= 0);
    return id;
}

char* attach(int segment, address_t address = 0, u32 flags = 0)
{
    long result = sys::shmat(segment, address, flags);
    // User addresses end below 0x80000000, so a valid result is never negative as a long.
    REQUIRE(result > 0, "error %ld", result);
    return pointer_to<char>(result);
}

shared_segment_status status_of(int segment)
{
    shared_segment_status status{};
    CHECK_EQ(sys::shmctl(segment, IPC_STAT, &status), 0);
    return status;
}

} // namespace

TEST_CASE(a_removed_segment_lasts_until_its_last_detach)
{
    int segment = sys::shmget(key, segment_size, IPC_CREAT | 0600);
    CHECK_EQ(sys::shmget(key, segment_size + 1, 0), -EINVAL);
    char* memory = attach(segment);
    CHECK_EQ(sys::shmctl(segment, IPC_RMID), 0);
    // With one attach left, removal only marks the segment. Its key answers -EIDRM until the last
    // detach, and -ENOENT after that.
    CHECK_EQ(status_of(segment).permission.mode, SHM_DEST | 0600);
    CHECK_EQ(sys::shmget(key, 1, IPC_CREAT), -EIDRM);

    // Not even an attach that replaces the last one ends it.
    stamp_pages(memory, segment_size, 1);
    // The new attach takes the place of the only old one. If the count touched 0 in between, the
    // marked segment would be destroyed.
    attach(segment, address_of(memory), SHM_REMAP);
    CHECK(pages_have_stamp(memory, segment_size, 1));

    // The pieces of an attach count one by one, and are detached together.
    sys::munmap(memory + page_size, page_size);
    // This is not where the attach began, so the call returns 0 but detaches nothing, and two
    // pieces remain. The detach at the start address then removes both.
    CHECK_EQ(sys::shmdt(memory + 2 * page_size), 0);
    CHECK_EQ(status_of(segment).attaches, 2);
    CHECK_EQ(sys::shmdt(memory), 0);
    CHECK_EQ(areas_in(memory, segment_size), 0);
    CHECK_EQ(sys::shmget(key, 1, 0), -ENOENT);

    shared_memory_usage usage;
    sys::shmctl(0, SHM_INFO, &usage);
    CHECK(usage.segments == 0 && usage.pages == 0 && usage.resident == 0);
}

TEST_CASE(every_attach_shows_the_same_pages)
{
    int segment = new_segment();
    char* first = attach(segment);
    char* second = attach(segment, 0, SHM_RDONLY);
    // The two addresses are joined by OR, so the result is aligned only if both are.
    CHECK(is_aligned(address_of(first) | address_of(second), SHM_ALIGNMENT));
    CHECK_EQ(second[page_size], 0);

    pid_t child = spawn([&] {
        // A fork copies both attaches, which makes 4. The child's exit brings the count back to 2
        // and makes it the last user.
        CHECK_EQ(status_of(segment).attaches, 4);
        stamp_pages(first, segment_size, 2);
    });
    CHECK_EQ(wait_for(child), 0);
    CHECK(pages_have_stamp(second, segment_size, 2));
    shared_segment_status status = status_of(segment);
    CHECK(status.attaches == 2 && status.last_user == child && status.creator == sys::getpid());
    CHECK(status.attach_time && status.detach_time);

    CHECK_EQ(signal_on_store(second), SIGSEGV);
    // A read-only attach must not become writable afterwards.
    CHECK_EQ(sys::mprotect(second, page_size, read_write), -EACCES);
    sys::shmdt(first);
    sys::shmdt(second);
    // Without IPC_RMID the contents outlast the last detach, so a later attach finds the child's
    // stamp.
    CHECK(pages_have_stamp(attach(segment), segment_size, 2));
}

// Attaches share the data cache's lines only while they lie alike against its size. One page, as
// more would evict each other's lines from a small cache and so hide the fault.
TEST_CASE(a_moved_attach_keeps_its_place_in_the_cache)
{
    int segment = new_segment(page_size);
    char* first = attach(segment);
    char* second = attach(segment);

    // So that the first free place lies at an odd page.
    constexpr size_t obstacle_size = 2 * page_size;
    // The obstacle sits directly behind the second attach, which therefore cannot grow in place
    // and has to move.
    address_t behind = address_of(second) + page_size;
    REQUIRE_EQ(sys::mmap(behind, obstacle_size, read_write, anonymous | MAP_FIXED, -1, 0),
               static_cast<long>(behind));

    long moved = sys::mremap(second, page_size, 2 * page_size, MREMAP_MAYMOVE);
    REQUIRE(moved > 0 && moved != static_cast<long>(address_of(second)), "mremap gave %ld", moved);
    CHECK(is_aligned(static_cast<address_t>(moved), SHM_ALIGNMENT), "moved to %#lx", moved);
    char* third = pointer_to<char>(static_cast<address_t>(moved));
    // The writer changes sides each round, so stale lines would show in either direction, and a
    // new seed each time keeps old contents from passing.
    for (u32 seed = 1; seed <= 4; ++seed) {
        char* writer = seed % 2 ? first : third;
        char* reader = seed % 2 ? third : first;
        stamp_pages(writer, page_size, seed);
        CHECK(pages_have_stamp(reader, page_size, seed), "round %u", seed);
    }
}

TEST_CASE(an_attach_cannot_grow_beyond_its_segment)
{
    // A segment of 1 byte still has a whole page, so its last byte can be stored to. The mapping
    // may be enlarged, but touching anything past that page raises SIGBUS.
    char* memory = attach(new_segment(1));
    CHECK_EQ(sys::mremap(memory, page_size, 8 * MB, 0), address_of(memory));
    CHECK_EQ(signal_on_store(memory + page_size - 1), 0);
    CHECK_EQ(signal_on_load(memory + page_size), SIGBUS);
    CHECK_EQ(signal_on_store(memory + 8 * MB - 1), SIGBUS);
}

TEST_CASE(addresses)
{
    constexpr long place = SHM_ALIGNMENT;
    constexpr address_t user_space_end = 0x80000000;
    int segment = new_segment(SHM_ALIGNMENT);
    // The rows build on each other. The second rounds down and occupies `place`, so the third
    // finds it taken and the fourth needs SHM_REMAP. At -SHM_ALIGNMENT the end of the segment
    // would wrap around to 0.
    constexpr struct {
        address_t address;
        u32 flags;
        long result;
    } rows[] = {
        {place + 1, 0, -EINVAL},
        {place + 1, SHM_RND, place},
        {place, 0, -EINVAL},
        {place, SHM_REMAP, place},
        {2 * place, 0, 2 * place},
        {0, SHM_REMAP, -EINVAL},
        {user_space_end, 0, -EINVAL},
        {-SHM_ALIGNMENT, SHM_REMAP, -EINVAL},
        {user_space_end - SHM_ALIGNMENT, SHM_REMAP, -EINVAL}, // the stack
    };
    for (auto [address, flags, result] : rows)
        CHECK_EQ(sys::shmat(segment, address, flags), result, "at %#lx with %#x", address, flags);

    // The limit leaves room for one more page, which is less than the segment needs. The failed
    // attach must not be counted, so the 2 are those at `place` and twice `place`.
    set_limit(RLIMIT_AS, own_figure("VmSize:") * KB + page_size);
    CHECK_EQ(sys::shmat(segment), -ENOMEM);
    CHECK_EQ(status_of(segment).attaches, 2);
}

TEST_CASE(attaches_are_counted_right_when_memory_runs_out)
{
    needs_simulator();
    int segment = new_segment();
    fail_each_call("kmem_cache_alloc", [&] { return sys::shmat(segment) > 0; });
    fail_each_call("kmem_cache_alloc", [] {
        pid_t child = sys::fork();
        if (child == 0)
            sys::exit(0);
        return child > 0 && wait_for(child) == 0;
    });
    // Only the one shmat that went through may count. Failed attaches, forks that failed halfway
    // and children that have exited must all have given theirs back.
    CHECK_EQ(status_of(segment).attaches, 1);

    int status = in_child([&] {
        volatile char* memory = attach(segment, 2 * SHM_ALIGNMENT);
        // This store goes through while memory is to be had, so the failure set up next meets only
        // the fault on the second page.
        memory[0] = 1;
        simulator("fail __get_free_pages 1");
        memory[page_size] = 1;
    });
    CHECK_EQ(status, SIGKILL);
}

TEST_CASE(sizes_and_locks)
{
    shared_memory_limits limits;
    sys::shmctl(0, IPC_INFO, &limits);
    CHECK_EQ(limits.max_size, 32 * MB);
    for (int size : {-1, 0, limits.max_size + 1})
        CHECK_EQ(sys::shmget(IPC_PRIVATE, size, 0), -EINVAL, "size %d", size);
    int segment = new_segment(limits.max_size);

    REQUIRE_EQ(write_file("/proc/sys/kernel/shmmax", "0x7fffffff"), 0);
    // Raising the limit lets the segment be made, but the program already occupies part of the 2
    // GB of user space, so it cannot be attached.
    CHECK_EQ(sys::shmat(new_segment(INT32_MAX)), -ENOMEM);

    CHECK_EQ(sys::shmctl(segment, SHM_UNLOCK), -EINVAL);
    CHECK_EQ(sys::shmctl(segment, SHM_LOCK), 0);
    CHECK_EQ(sys::shmctl(segment, SHM_LOCK), -EINVAL);
    // The segment is still locked here, so the refusal comes from the missing privilege and not
    // from its state.
    sys::setuid(1);
    CHECK_EQ(sys::shmctl(segment, SHM_UNLOCK), -EPERM);
}
