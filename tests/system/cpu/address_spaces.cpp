// The TLB never shows a process a page that is not its own, or one that it no longer has.
// @seconds 60

#include "snippets.h"

namespace {

constexpr size_t page = 4096;
// R4000 address space identifiers have eight bits, so 300 processes alive together cannot each
// have one of their own.
constexpr unsigned more_than_the_identifiers = 300;

// Volatile makes each read go to memory again, and so through the TLB. A page number of -1 wraps
// around as a size_t, and the address comes out one page below the memory.
volatile u32& first_word(char* memory, size_t page_number)
{
    return *reinterpret_cast<u32*>(memory + page_number * page);
}

bool is_readable(char* address)
{
    return run_snippet(SNIPPET("lw $v0, 0($a0)"), address_of(address)).signal == 0;
}

} // namespace

TEST_CASE(processes_keep_their_own_pages_while_identifiers_are_reused)
{
    constexpr size_t pages = 4;
    char* memory = map_anonymous(pages * page);
    int gate[2];
    REQUIRE_EQ(sys::pipe(gate), 0);

    for (unsigned number = 1; number <= more_than_the_identifiers; ++number)
        spawn([&] {
            // The read on the gate ends only when no write end is left open, so each child closes
            // its copy. All 300 then exist together before any of them compares its pages.
            sys::close(gate[1]);
            for (size_t i = 0; i < pages; ++i)
                first_word(memory, i) = number;
            char byte;
            sys::read(gate[0], &byte, 1);
            for (int round = 0; round < 3; ++round, sys::sched_yield())
                for (size_t i = 0; i < pages; ++i)
                    REQUIRE_EQ(first_word(memory, i), number);
        });
    sys::close(gate[1]);
    for (unsigned left = more_than_the_identifiers; left > 0; --left) {
        int status = -1;
        sys::waitpid(-1, &status, 0);
        REQUIRE_EQ(status, 0);
    }
}

// Up to 32 pages are probed for one by one, and more take a new identifier.
TEST_CASE(unmapped_pages_are_gone_at_once)
{
    // The child shares the address space, and leaves without touching its stack.
    snippet share_briefly = SNIPPET("li $a0, 0x112; li $a1, 0; li $v0, 4120; syscall;"
                                    "bnez $v0, 1f; li $a0, 0; li $v0, 4001; syscall; 1:");
    for (bool after_clone : {false, true})
        for (size_t pages : {1, 2, 32, 34}) {
            // One page more at either end. These neighbours have to stay readable when what lies
            // between them is unmapped.
            char* memory = map_anonymous((pages + 2) * page) + page;
            for (int i = -1; i <= static_cast<int>(pages); ++i)
                first_word(memory, i) = 1;
            if (after_clone)
                share_briefly(0, 0);

            REQUIRE_EQ(sys::munmap(memory, pages * page), 0);
            for (int i = pages; i >= -1; --i)
                CHECK_EQ(is_readable(memory + i * page), i < 0 || i == static_cast<int>(pages),
                         "page %d of %u, cloned %d", i, pages, after_clone);
        }
}

TEST_CASE(a_page_allows_what_its_area_allows)
{
    snippet store = SNIPPET("sw $0, 0($a0)");
    char* memory = map_anonymous(page);
    // The write makes the page present and writable, so that the calls below have rights to take
    // back.
    first_word(memory, 0) = 1;

    sys::mprotect(memory, page, PROT_READ);
    CHECK(is_readable(memory));
    CHECK_EQ(run_snippet(store, address_of(memory)).signal, SIGSEGV);
    sys::mprotect(memory, page, PROT_NONE);
    CHECK(!is_readable(memory));
}

TEST_CASE(the_stack_grows_as_far_as_its_limit)
{
    constexpr address_t top = 0x80000000;
    resource_limit limit{1 * MB, 1 * MB};
    REQUIRE_EQ(sys::setrlimit(RLIMIT_STACK, &limit), 0);
    // The limit is exact to the word: 0x7ff00000 can be read and 0x7feffffc cannot.
    CHECK(is_readable(pointer_to<char>(top - MB)));
    CHECK(!is_readable(pointer_to<char>(top - MB - sizeof(u32))));
}

TEST_CASE(a_page_table_that_cannot_be_had_leaves_nothing_mapped)
{
    needs_simulator();
    // Touches one page in each 4 MB, until the cached tables are used up and an allocation fails.
    constexpr size_t span = 4 * MB, spans = 64;
    char* memory = map_anonymous(spans * span, PROT_READ);
    snippet load = SNIPPET("lw $v0, 0($a0)");
    CHECK(!is_readable(nullptr));

    simulator("fail __get_free_pages 1");
    size_t failed = 0;
    // Stops at the first load that ends in SIGBUS, the sign that no table could be had.
    while (failed < spans && run_snippet(load, address_of(memory) + failed * span).signal != SIGBUS)
        ++failed;
    // Switched off before the checks, as the load at the end needs its table.
    simulator("fail off");
    REQUIRE(failed < spans);

    char* place = memory + failed * span;
    // The area is read-only, so a store has to give SIGSEGV here too, and the load after it
    // succeeds now that a table can be had.
    CHECK_EQ(run_snippet(SNIPPET("sw $0, 0($a0)"), address_of(place)).signal, SIGSEGV);
    CHECK(is_readable(place));
}
