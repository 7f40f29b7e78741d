// The network configuration lock, and the attribute lists that configuration requests carry.

#include "network/utilities.h"

#include <algorithm>

counting_sem rtnl_sem;

int attr_list_parse(std::span<const net_attribute*> table, const net_attribute* first,
                    size_t total_length)
{
    std::ranges::fill(table, nullptr);
    const u8* at = reinterpret_cast<const u8*>(first);
    size_t left = total_length;
    while (left >= 1) {
        const auto* attribute = reinterpret_cast<const net_attribute*>(at);
        size_t length = attribute->length;
        if (length < sizeof(net_attribute) || length > left)
            break;
        if (attribute->type >= 1 && attribute->type <= table.size())
            table[attribute->type - 1] = attribute;
        size_t step = align_up(length, sizeof(u32));
        if (step >= left)
            break;
        at += step;
        left -= step;
    }
    return 0;
}
