// Tries the page allocator on a machine with more than 16 MB.

#include "core/module.h"
#include "memory/page_alloc.h"
#include "support/check.h"

namespace {

constexpr unsigned largest_order = 9;
constexpr address_t dma_limit = KERNEL_BASE + 16 * MB;

// Takes every block of an order that it can get, and gives them back at the end of its scope.
class hoard : pinned {
public:
    hoard(unsigned mask, unsigned order) : order_(order)
    {
        for (; address_t block = __get_free_pages(mask, order); ++count) {
            CHECK(is_aligned(block, PAGE_SIZE << order));
            highest = block > highest ? block : highest;
            *pointer_to<address_t>(block) = std::exchange(last_, block);
        }
    }

    ~hoard()
    {
        while (last_)
            free_pages(std::exchange(last_, *pointer_to<address_t>(last_)), order_);
    }

    unsigned count = 0;
    address_t highest = 0;

private:
    unsigned order_;
    address_t last_ = 0;
};

void blocks_split_from_the_top_and_merge_again()
{
    address_t block = __get_free_pages(ALLOC_ATOMIC, 3);
    hoard rest{ALLOC_ATOMIC, 0};
    CHECK_EQ(free_page_count, 0);
    CHECK(low_memory_mode);
    free_pages(block, 3);

    address_t page = __get_free_pages(ALLOC_ATOMIC, 0);
    address_t pair = __get_free_pages(ALLOC_ATOMIC, 1);
    CHECK_EQ(page, block + 7 * PAGE_SIZE);
    CHECK_EQ(pair, block + 4 * PAGE_SIZE);
    free_pages(pair, 1);

    take_reference(page_at(page));
    free_pages(page, 0);
    CHECK_EQ(__get_free_pages(ALLOC_ATOMIC, 3), 0, "one page still has a user");
    free_pages(page, 0);
    CHECK_EQ(__get_free_pages(ALLOC_ATOMIC, 3), block);
    free_pages(block, 3);
}

} // namespace

int init_module()
{
    size_t free = free_page_count;
    unsigned largest_blocks = hoard{ALLOC_ATOMIC, largest_order}.count;
    CHECK_RANGE(largest_blocks, 10, 15);
    CHECK_EQ(__get_free_pages(ALLOC_KERNEL, largest_order + 1), 0);

    blocks_split_from_the_top_and_merge_again();
    CHECK_RANGE((hoard{ALLOC_ATOMIC | ALLOC_DMA, 2}.highest), dma_limit - MB, dma_limit - 1);
    CHECK_EQ((hoard{ALLOC_ATOMIC, largest_order}.count), largest_blocks);
    CHECK(!low_memory_mode);

    for (address_t foreign : {address_t{0}, KERNEL_BASE, high_memory})
        free_pages(foreign, 0);
    CHECK_EQ(free_page_count, free);

    // When reclaim has nothing more to give, the last pages are only for the kernel.
    hoard for_users{ALLOC_USER, 0};
    CHECK_RANGE(free_page_count, freepages.min, freepages.high);
    CHECK(owned_page::allocate(ALLOC_KERNEL));
    return 0;
}
