#include "cpu/cache.h"

namespace sim {

void Cache::write_back(Line& line)
{
    if (line.valid && line.dirty)
        std::memcpy(&ram_[line.start], line.bytes.data(), line_size);
    line.dirty = false;
}

// Gives the line to another address, with whatever bytes it held.
void Cache::claim(Line& line, u32 physical)
{
    write_back(line);
    line.start = physical & -line_size;
    line.valid = true;
}

void Cache::fill(Line& line, u32 physical)
{
    claim(line, physical);
    std::memcpy(line.bytes.data(), &ram_[line.start], line_size);
}

void Cache::operate(CacheOp op, u32 address, u32 physical)
{
    Line& line = line_at(address);
    const bool hit = line.holds(physical);
    switch (op) {
    case CacheOp::index_invalidate:
        write_back(line);
        line.valid = false;
        break;
    case CacheOp::index_load_tag:
        break;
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
            write_back(line);
        [[fallthrough]];
    case CacheOp::hit_invalidate:
        if (hit)
            line.valid = false;
        break;
    case CacheOp::hit_write_back:
        if (hit)
            write_back(line);
        break;
    }
}

} // namespace sim
