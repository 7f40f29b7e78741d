// The costs of socket buffers.

#include "core/module.h"
#include "network/skb_routines.h"
#include "support/cost.h"

namespace {

// On loading, measures 1,000 pairs of allocating and freeing a small socket buffer, each freed
// before the next is allocated, so the rounds don't pile up memory.
constexpr unsigned rounds = 1000;
constexpr u32 small_buffer = 128;

} // namespace

int init_module()
{
    report_cost("alloc_skb and kfree_skb of 128 bytes",
                measure(rounds,
                        [] {
                            if (skbuff* buffer = alloc_skb(small_buffer, ALLOC_KERNEL))
                                kfree_skb(*buffer);
                        }),
                rounds, 450);
    return 0;
}
