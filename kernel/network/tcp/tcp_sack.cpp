// The receiver's SACK blocks: the ranges of out-of-order data that the next segments report, the
// most recent first, merged as they touch and trimmed as the hole before them fills.
//
// Pure work on the control block, in the network bottom half.

#include "tcp_private.h"

namespace {

// TCP has 40 bytes for options. Padded timestamps take 12 and the padded SACK header 4, and the
// remaining 24 hold three blocks of 8.
constexpr s32 BLOCKS_WITH_TIMESTAMPS = 3;

// Both edges count as inside, so blocks that merely touch can be merged.
bool within(u32 value, const tcp_sack_block& block)
{
    return !seq_before(value, block.start) && !seq_after(value, block.end);
}

// Closes the gap by shifting, which keeps the remaining blocks in order of recency.
void remove_block(tcp_control_block& block, s32 index)
{
    for (s32 i = index; i + 1 < block.sack_count; ++i)
        block.sack_blocks[i] = block.sack_blocks[i + 1];
    --block.sack_count;
}

} // namespace

// Only block 0 is grown, and it absorbs at most one other per call: 100-300 with 300-400 becomes
// 100-400.
void tcp_sack_merge(tcp_control_block& block)
{
    tcp_sack_block& first = block.sack_blocks[0];
    for (s32 i = 1; i < block.sack_count; ++i) {
        tcp_sack_block& other = block.sack_blocks[i];
        if (within(first.start, other)) {
            first.start = other.start;
        } else if (within(first.end, other)) {
            first.end = other.end;
        } else {
            continue;
        }
        remove_block(block, i);
        return;
    }
}

void tcp_sack_add_block(sock& sk, skbuff& buffer)
{
    tcp_control_block& tp = sk.tcp;
    u32 start = tcp_segment(buffer).seq;
    u32 end = tcp_segment(buffer).end_seq;
    if (tp.sack_count == 0) {
        tp.sack_blocks[0] = {.start = start, .end = end};
        tp.sack_count = 1;
        return;
    }
    tcp_sack_block& first = tp.sack_blocks[0];
    if (first.end == start) {
        first.end = end;
        tcp_sack_merge(tp);
        return;
    }
    if (first.start == end) {
        first.start = start;
        tcp_sack_merge(tp);
        return;
    }
    for (s32 i = 1; i < tp.sack_count; ++i) {
        tcp_sack_block& other = tp.sack_blocks[i];
        if (other.end == start)
            other.end = end;
        else if (other.start == end)
            other.start = start;
        else
            continue;
        // The block that just grew is the most recent and must be first, also because
        // tcp_sack_merge only looks at block 0.
        std::swap(tp.sack_blocks[0], tp.sack_blocks[i]);
        tcp_sack_merge(tp);
        return;
    }
    s32 most = tp.use_timestamps ? BLOCKS_WITH_TIMESTAMPS : TCP_SACK_BLOCKS;
    // A full list loses its oldest block: three become two, and the new one makes three again.
    if (tp.sack_count >= most)
        tp.sack_count = most - 1;
    // Runs downwards so that no block is overwritten before it is copied.
    for (s32 i = tp.sack_count; i > 0; --i)
        tp.sack_blocks[i] = tp.sack_blocks[i - 1];
    tp.sack_blocks[0] = {.start = start, .end = end};
    ++tp.sack_count;
}

// Acts on the first block that starts inside the segment. For block 200-500, segment 200-300
// leaves 300-500, while 200-500 removes it.
void tcp_sack_trim_block(tcp_control_block& block, skbuff& buffer)
{
    u32 seq = tcp_segment(buffer).seq;
    u32 end = tcp_segment(buffer).end_seq;
    for (s32 i = 0; i < block.sack_count; ++i) {
        tcp_sack_block& sack = block.sack_blocks[i];
        if (seq_before(sack.start, seq) || !seq_before(sack.start, end))
            continue;
        sack.start = end;
        if (!seq_before(sack.start, sack.end))
            remove_block(block, i);
        return;
    }
}

// Finds the block by the replaced segment's end: 200-300 replaced by 200-400 gives 200-400. If the
// old segment ended inside a larger block, nothing matches and nothing changes.
void tcp_sack_extend_block(tcp_control_block& block, skbuff& old_buffer, skbuff& new_buffer)
{
    u32 old_end = tcp_segment(old_buffer).end_seq;
    for (s32 i = 0; i < block.sack_count; ++i) {
        if (block.sack_blocks[i].end == old_end) {
            block.sack_blocks[i].end = tcp_segment(new_buffer).end_seq;
            return;
        }
    }
}
