// Random changes to a stretch of address space, checked against a model that knows only pages.
// @reject inconsistent

#include "support/memory.h"

#include <algorithm>

namespace {

constexpr address_t arena = 0x503c0000; // it straddles two page tables
// The first 64 pages lie below the boundary of the tables at 0x50400000.
constexpr unsigned arena_pages = 400;
constexpr unsigned longest_run = 8;

// `contents` stands for the first word of the page, which is 0 when freshly mapped.
struct page_model {
    bool mapped;
    unsigned protection;
    u32 contents;
};

// A move may end up behind the part that is chosen from.
page_model model[arena_pages + 2 * longest_run];

address_t address_of_page(unsigned page)
{
    return arena + page * page_size;
}

u32& word_in(unsigned page)
{
    return *pointer_to<u32>(address_of_page(page));
}

bool same_area(unsigned page, unsigned other)
{
    return model[page].mapped && model[other].mapped &&
           model[page].protection == model[other].protection;
}

void map(unsigned first, unsigned count, unsigned protection)
{
    REQUIRE_EQ(sys::mmap(address_of_page(first), count * page_size, protection,
                         anonymous | MAP_FIXED, -1, 0),
               address_of_page(first));
    std::fill_n(model + first, count, page_model{true, protection, 0});
}

void unmap(unsigned first, unsigned count)
{
    REQUIRE_EQ(sys::munmap(address_of_page(first), count * page_size), 0);
    std::fill_n(model + first, count, page_model{});
}

// As in the kernel, the pages before a hole keep the change although the call fails. If 5 to 7 are
// mapped and 8 is not, a change of 5 to 9 alters three pages and gives -EFAULT.
void protect(unsigned first, unsigned count, unsigned protection)
{
    unsigned page = first;
    for (; page < first + count && model[page].mapped; ++page)
        model[page].protection = protection;
    REQUIRE_EQ(sys::mprotect(address_of_page(first), count * page_size, protection),
               page < first + count ? -EFAULT : 0);
}

// Makes one page into `count`, at the first place from there on that has room.
void grow(unsigned first, unsigned count)
{
    auto is_free = [](unsigned from, unsigned pages) {
        return std::none_of(model + from, model + from + pages, [](auto& it) { return it.mapped; });
    };
    // With free pages behind `first` it grows in place. Otherwise the search starts at `first`
    // itself, which, if mapped, is still marked so and is passed over.
    unsigned target = first;
    if (!is_free(first + 1, count - 1))
        while (target < arena_pages && !is_free(target, count))
            ++target;
    // Without room in the arena the kernel would move the page to where the model does not reach.
    if (target == arena_pages)
        return;

    page_model old = std::exchange(model[first], {});
    REQUIRE_EQ(sys::mremap(address_of_page(first), page_size, count * page_size, MREMAP_MAYMOVE),
               old.mapped ? address_of_page(target) : -EFAULT);
    if (!old.mapped)
        return;
    std::fill_n(model + target, count, page_model{true, old.protection, 0});
    // The old page keeps its word; the added ones start with 0.
    model[target] = old;

    // Growing in place merges nothing, but a change of protection does.
    protect(target, count, old.protection);
}

// Returns the number of areas.
int compare_with_kernel()
{
    std::string_view maps = file_text("/proc/self/maps");
    int areas = 0;
    for (unsigned page = 0, end; page < std::size(model); page = end) {
        for (end = page + 1; end < std::size(model) && same_area(page, end);)
            ++end;
        if (!model[page].mapped)
            continue;

        ++areas;
        char line[32];
        bounded_writer{line}.print("%08lx-%08lx %c%c", address_of_page(page), address_of_page(end),
                                   model[page].protection & PROT_READ ? 'r' : '-',
                                   model[page].protection & PROT_WRITE ? 'w' : '-');
        REQUIRE(maps.contains(line), "no area %s", line);
        // Pages under PROT_NONE are skipped, since loading from them would fault.
        for (; page < end && model[page].protection; ++page)
            REQUIRE_EQ(word_in(page), model[page].contents, "page %u", page);
    }
    // Twice the length of the model, so that an area left behind its end spoils the count.
    REQUIRE_EQ(areas_in(pointer_to(arena), 2 * sizeof model / sizeof *model * page_size), areas);
    return areas;
}

} // namespace

TEST_CASE(areas_and_contents_follow_the_model)
{
    constexpr unsigned protections[] = {PROT_NONE, PROT_READ, read_write, read_write};
    random_numbers random{5};
    int most_areas = 0;
    for (u32 step = 1; step <= 4000; ++step) {
        unsigned first = random.below(arena_pages);
        unsigned count = 1 + random.below(longest_run);
        unsigned protection = protections[random.below(std::size(protections))];
        switch (random.below(4)) {
        case 0:
            map(first, count, protection);
            break;
        case 1:
            unmap(first, count);
            break;
        case 2:
            protect(first, count, protection);
            break;
        default:
            // This makes 2 to 9 pages. At the farthest a move starts at page 399 and ends with
            // 407, within the 416 of the model.
            grow(first, count + 1);
        }

        // `step` starts at 1, so a written page differs from a fresh one. Unmapped pages have
        // protection 0 in the model and are left alone.
        for (unsigned page = first; page < first + count; ++page)
            if (model[page].protection & PROT_WRITE)
                word_in(page) = model[page].contents = step;
        if (step % 200 == 0)
            most_areas = std::max(most_areas, compare_with_kernel());
    }
    // Few areas would mean that the steps had hardly split anything.
    CHECK_RANGE(most_areas, 64, arena_pages);
    // A fork copies the model along with the areas, so the child can compare its own.
    CHECK_EQ(in_child([] { compare_with_kernel(); }), 0);
}
