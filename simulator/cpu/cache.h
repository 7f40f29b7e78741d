// One cache: direct-mapped, physically tagged, write-back. It holds RAM only.
//
// The primary caches are virtually indexed, and neither ever looks into the other. A secondary
// cache, where the processor has one, is physically indexed and holds both: each primary line
// comes from it and goes back to it, and it holds a copy of every primary line (so a secondary
// line leaves only once the primary lines within it have gone back to it).
#pragma once

#include "cpu/bus.h"

#include <array>
#include <vector>

namespace sim {

// The upper three bits of a `cache` instruction's operation field.
enum class CacheOp : u8 {
    index_invalidate, // writes a dirty line back first
    index_load_tag,
    index_store_tag,
    create_dirty,
    hit_invalidate,
    hit_write_back_invalidate,
    hit_write_back,
};

class Cache {
public:
    // For a secondary cache, `address` is always the physical one.
    Cache(Bus& bus, u32 size, u32 line_size, Cache* outer = nullptr);

    u32 line_size() const { return line_size_; }

    // The cached copy of a byte, fetched if need be.
    u8* access(u32 address, u32 physical, bool for_writing)
    {
        Line& line = line_at(address);
        if (!line.holds(physical, line_size_))
            fill(line, physical);
        line.dirty |= for_writing;
        return &bytes_of(line)[physical % line_size_];
    }

    // The cached copy, if there is one; changes nothing.
    u8* find(u32 address, u32 physical)
    {
        Line& line = line_at(address);
        return line.holds(physical, line_size_) ? &bytes_of(line)[physical % line_size_] : nullptr;
    }

    // Gives the tag that an index load would read into TagLo.
    u32 operate(CacheOp op, u32 address, u32 physical);

private:
    struct Line {
        u32 start = 0;
        bool valid = false;
        bool dirty = false;

        bool holds(u32 physical, u32 size) const { return valid && start == (physical & -size); }
    };

    Line& line_at(u32 address) { return lines_[address / line_size_ & (lines_.size() - 1)]; }
    u8* bytes_of(const Line& line) { return &bytes_[(&line - lines_.data()) * line_size_]; }
    void write_back(Line& line);
    void release(Line& line);
    void claim(Line& line, u32 physical);
    void fill(Line& line, u32 physical);
    void read_below(u32 physical, u8* bytes, u32 size);
    void write_below(u32 physical, const u8* bytes, u32 size);
    void give_back_inner(u32 start, u32 size);
    void give_back(u32 start, u32 size);

    std::span<u8> ram_;
    u32 size_;
    u32 line_size_;
    Cache* outer_;
    std::vector<Cache*> inner_;
    std::vector<Line> lines_;
    std::vector<u8> bytes_;
};

} // namespace sim
