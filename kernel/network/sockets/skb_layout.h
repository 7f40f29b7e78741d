// How the heads of fresh, cloned and copied socket buffers are laid out over their data areas:
// the arithmetic alone, without allocation, counters or references, which the caller owns.
#pragma once

#include "network/skbuff.h"

// Data areas grow by this, so that headers can be pushed in front of data at word alignment.
constexpr u32 SKB_AREA_STEP = 16;

// A head on `area`, which has `size` bytes and the count word after them. In line, for every
// allocation takes this path.
inline void skb_lay_out_fresh(skbuff& buffer, u8* area, u32 size)
{
    buffer.truesize = size;
    buffer.head = buffer.data = buffer.tail = area;
    buffer.end = area + size;
    buffer.data_users() = 1;
    buffer.len = 0;
    buffer.is_clone = buffer.cloned = 0;
    buffer.users = 1;
}

// Makes `clone` a second head on the data of `original`, and counts it there.
void skb_lay_out_clone(skbuff& clone, skbuff& original);

// Fills a fresh buffer, as large as the original's area, with a copy of all of that area.
void skb_lay_out_copy(skbuff& copy, const skbuff& original);

// Fills a fresh buffer with the original's valid data, `headroom` bytes into its area.
void skb_lay_out_headroom_copy(skbuff& copy, const skbuff& original, u32 headroom);
