// Clears, copies, reads back and runs pages, for a run on the exact cache model of another
// processor: wrong data here is a cache routine that missed a line. Prints "pages kept" when
// every check held.

#include "runtime/program.h"
#include "runtime/signals.h"
#include "support/harness.h"

namespace {

constexpr size_t page = 4096;
constexpr size_t pages = 64; // eight times the primary data cache
constexpr size_t words = pages * page / sizeof(u32);

// How many words of `memory` differ from `seed` + their index.
size_t unlike(const u32* memory, u32 seed)
{
    size_t count = 0;
    for (size_t i = 0; i < words; ++i)
        count += memory[i] != seed + i;
    return count;
}

void fill(u32* memory, u32 seed)
{
    for (size_t i = 0; i < words; ++i)
        memory[i] = seed + i;
}

volatile int handled;

} // namespace

int program_main(argument_list)
{
    constexpr u32 parents = 0x10000000, childs = 0x20000000;
    auto* memory = reinterpret_cast<u32*>(map_anonymous(pages * page));
    size_t nonzero = 0; // fresh pages read as zero
    for (size_t i = 0; i < words; ++i)
        nonzero += memory[i] != 0;
    CHECK_EQ(nonzero, 0);

    // Each write of the child copies a page that it shares with the parent.
    fill(memory, parents);
    CHECK_EQ(in_child([&] {
                 CHECK_EQ(unlike(memory, parents), 0);
                 fill(memory, childs);
                 CHECK_EQ(unlike(memory, childs), 0);
             }),
             0);
    CHECK_EQ(unlike(memory, parents), 0);

    // Through the page cache, by both ways of reading a file.
    const char* path = "/tmp/cache_workout";
    int file = sys::open(path, O_RDWR | O_CREAT | O_TRUNC, 0600);
    REQUIRE(file >= 0);
    CHECK_EQ(sys::write(file, memory, pages * page), static_cast<long>(pages * page));
    auto* mapped =
        reinterpret_cast<u32*>(sys::mmap(0, pages * page, PROT_READ, MAP_SHARED, file, 0));
    REQUIRE(!is_error(reinterpret_cast<long>(mapped)));
    CHECK_EQ(unlike(mapped, parents), 0);
    fill(memory, 0);
    CHECK_EQ(sys::pread(file, memory, pages * page, 0), static_cast<long>(pages * page));
    CHECK_EQ(unlike(memory, parents), 0);
    sys::munmap(mapped, pages * page);

    // A page written through a mapping at each offset within the data cache's span, then unmapped
    // and read: few enough lines that the writes are still in the cache, unless flushed.
    constexpr size_t colours = 4;
    constexpr size_t page_words = page / sizeof(u32);
    for (size_t colour = 0; colour < colours; ++colour) {
        char* span = reinterpret_cast<char*>(
            sys::mmap(0, colours * page, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0));
        REQUIRE(!is_error(reinterpret_cast<long>(span)));
        sys::munmap(span, colours * page);
        auto* shared = reinterpret_cast<u32*>(sys::mmap(
            span + colour * page, page, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, 0));
        REQUIRE(!is_error(reinterpret_cast<long>(shared)));
        for (size_t i = 0; i < page_words; ++i)
            shared[i] = childs + colour + i;
        sys::munmap(shared, page);
        CHECK_EQ(sys::pread(file, memory, page, 0), static_cast<long>(page));
        size_t stale = 0;
        for (size_t i = 0; i < page_words; ++i)
            stale += memory[i] != childs + colour + i;
        CHECK_EQ(stale, 0, "mapped at offset %u", colour * page);
    }
    sys::close(file);
    sys::unlink(path);

    // Code that the kernel reads in, and the trampoline of each signal handler.
    constexpr int runs = 8;
    for (int run = 0; run < runs; ++run)
        CHECK_EQ(run_program({"/bin/false"}), wait_status::exited(1), "run %d", run);
    handle_signal(SIGALRM, [](int) { handled = handled + 1; });
    for (int run = 0; run < runs; ++run)
        sys::kill(sys::getpid(), SIGALRM);
    CHECK_EQ(handled, runs);

    print("pages kept\n");
    return 0;
}
