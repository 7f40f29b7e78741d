// The pages of shared-memory segments: faulting them in, and swapping those that nobody maps.
//
// A segment holds one use of each resident page and one reference to each of its swap slots. The
// word for a page names a slot only once the page is safely there, and is read again after every
// sleep.

#include "core/ipc.h"
#include "memory/swap.h"
#include "memory/vmalloc.h"
#include "shared_segment.h"

namespace {

// Where the search for a page to swap goes on.
unsigned scan_slot;
size_t scan_index;

// Takes over a use of the page, which replaces whatever slot the word named.
void make_resident(page_entry& word, address_t page)
{
    if (!word.empty()) {
        swap_free(word.bits);
        --shm_usage.swapped;
    }
    word = page_entry::for_page(page, PAGE_WRITTEN);
    ++shm_usage.resident;
}

// Returns false if the page cannot be had. Otherwise the word has changed, though not always to
// present: others may have brought the page in and swapped it again meanwhile.
bool bring_in(page_entry& word)
{
    owned_page page = owned_page::allocate_zeroed(ALLOC_USER);
    if (!page) {
        kill_task_no_memory(*current);
        return false;
    }

    const page_entry seen = word;
    if (seen.present())
        return true;
    if (!seen.empty()) {
        // With this reference the slot cannot be used anew, so the same word means the same data.
        swap_duplicate(seen.bits);
        int error = swap_io_without_cache(swap_direction::read, seen.bits, page.address());
        swap_free(seen.bits);
        if (word != seen)
            return true;
        if (error)
            return false;
    }
    make_resident(word, page.release());
    return true;
}

// The page stays in the segment during the write. A fault on it meanwhile makes its word young,
// and then the copy is worthless.
bool swap_page_out(page_entry& word, swap_entry slot)
{
    ref<page_frame> page{&page_at(word.page())};
    word = word.made_old();
    if (swap_io_without_cache(swap_direction::write, slot, page->address()) || word.young())
        return false;

    // Reading around a neighbour may have cached what the slot held before the write.
    if (swap_count(slot) != 1)
        return false;

    word = {slot};
    drop_reference(*page);
    ++shm_usage.swap_successes;
    ++shm_usage.swapped;
    --shm_usage.resident;
    return true;
}

// The next word of a segment that may be swapped, or null after two ends of the table.
page_entry* next_word(unsigned& wraps)
{
    for (;;) {
        shared_segment* segment = shm_segments.at(scan_slot);
        if (segment && !(segment->status.permission.mode & SHM_LOCKED) &&
            scan_index < segment->pages.size())
            return &segment->pages[scan_index++];

        scan_index = 0;
        if (static_cast<int>(++scan_slot) > shm_segments.max_id()) {
            scan_slot = 0;
            if (wraps++)
                return nullptr;
        }
    }
}

page_entry* find_unmapped_page(unsigned budget, unsigned mask)
{
    unsigned wraps = 0;
    while (page_entry* word = next_word(wraps)) {
        if (!word->present())
            continue;
        const page_frame& page = page_at(word->page());
        if ((mask & ALLOC_DMA) && !page.has(PAGE_DMA))
            continue;

        ++shm_usage.swap_attempts;
        if (budget-- == 0)
            break;
        if (page.count == 1)
            return word;
    }
    return nullptr;
}

} // namespace

shared_segment::~shared_segment()
{
    for (page_entry word : pages) {
        if (word.present()) {
            free_pages(word.page(), 0);
            --shm_usage.resident;
        } else if (!word.empty()) {
            swap_free(word.bits);
            --shm_usage.swapped;
        }
    }
    shm_usage.pages -= pages.size();
    vfree(pages.data());
}

address_t shm_nopage(vm_area_struct& area, address_t address, bool)
{
    // An attach can be made longer than its segment with mremap.
    shared_segment* segment = segment_of(area);
    size_t index = area.offset_of(address) / PAGE_SIZE;
    if (!segment || index >= segment->pages.size())
        return 0;

    // The caller counts a major fault, which this is not when the page is at hand.
    page_entry& word = segment->pages[index];
    if (word.present() && area.mm == current->mm)
        --current->maj_flt;
    while (!word.present()) {
        if (!bring_in(word))
            return 0;
    }

    ++current->min_flt;
    word = word.made_young();
    take_reference(page_at(word.page()));
    return word.page();
}

bool shm_swap_out(int priority, unsigned mask)
{
    unsigned budget = shm_usage.resident >> priority;
    swap_entry slot = budget ? alloc_swap_slot() : 0;
    if (!slot)
        return false;

    if (page_entry* word = find_unmapped_page(budget, mask)) {
        ref<shared_segment> segment{shm_segments.at(scan_slot)};
        if (swap_page_out(*word, slot))
            return true;
    }
    swap_free(slot);
    return false;
}

void shm_release_swap_entry(swap_entry entry, page_frame& page)
{
    for (int slot = 0; shm_usage.swapped && slot <= shm_segments.max_id(); ++slot) {
        shared_segment* segment = shm_segments.at(slot);
        if (!segment)
            continue;
        auto word = std::ranges::find(segment->pages, page_entry{entry});
        if (word != segment->pages.end()) {
            take_reference(page);
            make_resident(*word, page.address());
            return;
        }
    }
}
