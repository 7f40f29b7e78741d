#include "cpu/cache.h"

#include <algorithm>

namespace sim {

namespace {

// A primary cache's index and a physical address agree within a page.
constexpr u32 page_size = 4096;

// TagLo of an index load: the physical tag above bit 17 from bit 13 on, and a state that is not 0
// for a valid line.
constexpr unsigned tag_shift = 17, tag_field = 13;
constexpr u32 valid_state = 4 << 10, dirty_state = 5 << 10;

} // namespace

Cache::Cache(Bus& bus, u32 size, u32 line_size, Cache* outer)
    : ram_(bus.ram()), size_(size), line_size_(line_size), outer_(outer), lines_(size / line_size),
      bytes_(size)
{
    if (outer)
        outer->inner_.push_back(this);
}

void Cache::read_below(u32 physical, u8* bytes, u32 size)
{
    if (!outer_) {
        std::memcpy(bytes, &ram_[physical], size);
        return;
    }
    for (u32 done = 0; done < size; done += outer_->line_size_)
        std::memcpy(bytes + done, outer_->access(physical + done, physical + done, false),
                    std::min(size - done, outer_->line_size_));
}

void Cache::write_below(u32 physical, const u8* bytes, u32 size)
{
    if (!outer_) {
        std::memcpy(&ram_[physical], bytes, size);
        return;
    }
    for (u32 done = 0; done < size; done += outer_->line_size_)
        std::memcpy(outer_->access(physical + done, physical + done, true), bytes + done,
                    std::min(size - done, outer_->line_size_));
}

void Cache::write_back(Line& line)
{
    if (line.valid && line.dirty)
        write_below(line.start, bytes_of(line), line_size_);
    line.dirty = false;
}

// Writes back and invalidates whatever this cache holds of the bytes at `start`, wherever the
// virtual index may have put them.
void Cache::give_back(u32 start, u32 size)
{
    const u32 first = start & -line_size_;
    for (u32 colour = 0; colour < std::max(size_, page_size); colour += page_size)
        for (u32 physical = first; physical < start + size; physical += line_size_) {
            Line& line = line_at(colour + physical % page_size);
            if (line.holds(physical, line_size_)) {
                write_back(line);
                line.valid = false;
            }
        }
}

void Cache::give_back_inner(u32 start, u32 size)
{
    for (Cache* inner : inner_)
        inner->give_back(start, size);
}

// Empties the line for another use: what the inner caches hold of it comes back first.
void Cache::release(Line& line)
{
    if (line.valid)
        give_back_inner(line.start, line_size_);
    write_back(line);
}

// Gives the line to another address, with whatever bytes it held.
void Cache::claim(Line& line, u32 physical)
{
    release(line);
    line.start = physical & -line_size_;
    line.valid = true;
}

void Cache::fill(Line& line, u32 physical)
{
    claim(line, physical);
    read_below(line.start, bytes_of(line), line_size_);
}

u32 Cache::operate(CacheOp op, u32 address, u32 physical)
{
    Line& line = line_at(address);
    const bool hit = line.holds(physical, line_size_);
    switch (op) {
    case CacheOp::index_invalidate:
        release(line);
        line.valid = false;
        break;
    case CacheOp::index_load_tag:
        return line.valid
                   ? line.start >> tag_shift << tag_field | (line.dirty ? dirty_state : valid_state)
                   : 0;
    case CacheOp::index_store_tag: // software only ever stores the invalid tag
        line.valid = false;
        break;
    case CacheOp::create_dirty:
        if (physical >= ram_.size())
            break;
        if (!hit)
            claim(line, physical);
        line.dirty = true;
        break;
    case CacheOp::hit_write_back_invalidate:
        if (hit)
            release(line);
        [[fallthrough]];
    case CacheOp::hit_invalidate:
        if (hit)
            line.valid = false;
        break;
    case CacheOp::hit_write_back:
        if (hit) {
            give_back_inner(line.start, line_size_);
            write_back(line);
        }
        break;
    }
    return 0;
}

} // namespace sim
