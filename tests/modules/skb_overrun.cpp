// Writes one byte past the end of a socket buffer, which must stop the system.

#include "core/module.h"
#include "network/skb_routines.h"

int init_module()
{
    constexpr u32 size = 32;
    skbuff* buffer = alloc_skb(size, ALLOC_KERNEL);
    if (!buffer)
        return -ENOMEM;
    skb_put(*buffer, size);
    skb_put(*buffer, 1);
    return 0;
}
