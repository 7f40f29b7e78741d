// A relocatable ELF object held in memory. Every offset in it is checked before it is followed.
#pragma once

#include "abi/elf.h"

#include <span>
#include <string>

namespace elf {

enum class section_type : u32 { bytes = 1, symbols = 2, zeros = 8, relocations = 9 };

struct section {
    static constexpr u32 allocated = 2;

    u32 name;
    section_type type;
    u32 flags;
    u32 address;
    u32 offset;
    u32 size;
    u32 link;   // of symbols, their strings
    u32 target; // of relocations, the section that they change
    u32 alignment;
    u32 entry_size;

    bool is_loaded() const
    {
        return (flags & allocated) && (type == section_type::bytes || type == section_type::zeros);
    }
};
static_assert(sizeof(section) == 40);

struct symbol {
    enum class binding : u8 { local = 0, global = 1, weak = 2 };
    static constexpr u16 undefined = 0;
    static constexpr u16 absolute = 0xfff1;

    u32 name;
    u32 value;
    u32 size;
    u8 kind : 4;
    binding bound : 4;
    u8 visibility;
    u16 section;
};
static_assert(sizeof(symbol) == 16);

struct relocation {
    enum class form : u32 {
        none = 0,
        word = 2,
        jump = 4,
        high_half = 5,
        low_half = 6,
        branch = 10
    };

    u32 offset;
    form type : 8;
    u32 symbol : 24;
};
static_assert(sizeof(relocation) == 8);

} // namespace elf

class object_file : pinned {
public:
    explicit object_file(std::string bytes);

    // If not, nothing else may be asked.
    bool is_sound() const { return sound_; }

    std::span<const elf::section> sections() const { return sections_; }
    std::span<const elf::symbol> symbols() const { return symbols_; }
    const char* name_of(const elf::section& section) const;
    const char* name_of(const elf::symbol& symbol) const;

    template <typename T>
    std::span<const T> contents(const elf::section& section) const
    {
        return array_at<T>(section.offset, section.size / sizeof(T));
    }

    // Whether other modules may use the symbol.
    bool is_exported(const elf::symbol& symbol) const;

private:
    // Empty unless it lies inside the file.
    template <typename T>
    std::span<const T> array_at(size_t offset, size_t count) const
    {
        if (offset > bytes_.size() || count > (bytes_.size() - offset) / sizeof(T) ||
            !is_aligned(offset, alignof(T)))
            return {};
        return {reinterpret_cast<const T*>(bytes_.data() + offset), count};
    }

    bool read_tables();
    const char* string_at(size_t section, size_t offset) const;

    std::string bytes_;
    std::span<const elf::section> sections_;
    std::span<const elf::symbol> symbols_;
    size_t section_names_ = 0;
    size_t symbol_names_ = 0;
    bool sound_;
};
