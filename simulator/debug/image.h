// A little-endian 32-bit MIPS ELF executable: what to load, and the names of its addresses.
#pragma once

#include "support/types.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct Symbol {
    std::string name; // demangled, without return type or parameters
    u32 address;
    u32 size;
    bool is_code = true;
};

struct Image {
    struct Segment {
        u32 address;
        u32 size; // in memory; the boot loader leaves the part beyond `bytes` as it finds it
        std::vector<u8> bytes;
    };

    static Image read(const std::string& path);

    void load_into(std::span<u8> ram) const;

    // Every overload, in any namespace or class if `name` gives none.
    std::vector<const Symbol*> named(std::string_view name) const;
    const Symbol* function_at(u32 address) const;

    std::string path;
    u32 entry = 0;
    std::vector<Segment> segments;
    std::vector<Symbol> symbols; // sorted by address
};

std::string plain_name(const char* linker_name);

} // namespace sim
