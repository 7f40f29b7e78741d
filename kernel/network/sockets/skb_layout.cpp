// The layout of socket buffer heads over their data areas. Nothing here allocates or counts.

#include "skb_layout.h"
#include "lib/string.h"

namespace {

// The fields that a copy takes from its original, beside the data. The caller takes the reference
// on `dst`.
void copy_header_fields(skbuff& copy, const skbuff& original)
{
    copy.dev = original.dev;
    copy.priority = original.priority;
    copy.protocol = original.protocol;
    copy.dst = original.dst;
    memcpy(copy.control_area, original.control_area, sizeof copy.control_area);
    copy.used = original.used;
    copy.pkt_class = original.pkt_class;
    copy.stamp = original.stamp;
    copy.security = original.security;
}

// The header pointers keep their distance from `data`.
void move_header_pointers(skbuff& copy, const skbuff& original)
{
    auto moved = [&](u8* pointer) {
        return pointer ? copy.data + (pointer - original.data) : nullptr;
    };
    copy.transport_header = moved(original.transport_header);
    copy.network_header = moved(original.network_header);
    copy.mac.raw = moved(original.mac.raw);
}

void make_private(skbuff& copy)
{
    copy.link = {};
    copy.list = nullptr;
    copy.sock = nullptr;
    copy.destructor = nullptr;
    copy.is_clone = 0;
    copy.users = 1;
}

} // namespace

void skb_lay_out_clone(skbuff& clone, skbuff& original)
{
    memcpy(static_cast<void*>(&clone), &original, sizeof original);
    ++original.data_users();
    original.cloned = 1;
    clone.cloned = 1;
    clone.link = {};
    clone.list = nullptr;
    clone.sock = nullptr;
    clone.is_clone = 1;
    clone.users = 1;
    clone.destructor = nullptr;
}

void skb_lay_out_copy(skbuff& copy, const skbuff& original)
{
    skb_reserve(copy, original.data - original.head);
    skb_put(copy, original.len);
    memcpy(copy.head, original.head, original.end - original.head);
    copy.csum = original.csum;
    copy_header_fields(copy, original);
    move_header_pointers(copy, original);
    make_private(copy);
}

void skb_lay_out_headroom_copy(skbuff& copy, const skbuff& original, u32 headroom)
{
    skb_reserve(copy, headroom);
    skb_put(copy, original.len);
    memcpy(copy.data, original.data, original.len);
    copy_header_fields(copy, original);
    move_header_pointers(copy, original);
    make_private(copy);
}
