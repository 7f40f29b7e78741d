/*
 * Checks the tables of a MIPS relocatable object once, while it is constructed, then answers name
 * and export queries from views into the bytes it owns. The section table leads to the symbol
 * table, and both must pass for is_sound() to hold. Name lookups check their own section and
 * offset, and give an empty string for one out of range.
 */
#include "commands/object_file.h"

// sound_ is declared last, so read_tables() runs once the other members have their initial values,
// which would otherwise overwrite what it stores.
object_file::object_file(std::string bytes) : bytes_(std::move(bytes)), sound_(read_tables()) {}

bool object_file::read_tables()
{
    std::span<const elf::header> start = array_at<elf::header>(0, 1);
    if (start.empty() || !start[0].is_for_mips() || start[0].type != elf::file_type::relocatable)
        return false;

    sections_ = array_at<elf::section>(start[0].section_table, start[0].section_count);
    section_names_ = start[0].section_names;
    for (const elf::section& section : sections_) {
        // Zeros take up no bytes in the file, so their size is not held against it.
        if (section.type != elf::section_type::zeros &&
            contents<char>(section).size() != section.size)
            return false;
        if (section.type == elf::section_type::symbols) {
            symbols_ = contents<elf::symbol>(section);
            symbol_names_ = section.link;
        }
    }

    for (const elf::symbol& symbol : symbols_) {
        // Past this check, the section of any symbol that is not absolute can index sections_
        // directly.
        if (symbol.section >= sections_.size() && symbol.section != elf::symbol::absolute)
            return false;
    }
    return !symbols_.empty();
}

const char* object_file::string_at(size_t section, size_t offset) const
{
    if (section >= sections_.size())
        return "";
    std::span<const char> strings = contents<char>(sections_[section]);
    return offset < strings.size() ? &strings[offset] : "";
}

const char* object_file::name_of(const elf::section& section) const
{
    return string_at(section_names_, section.name);
}

const char* object_file::name_of(const elf::symbol& symbol) const
{
    return string_at(symbol_names_, symbol.name);
}

bool object_file::is_exported(const elf::symbol& symbol) const
{
    std::string_view name = name_of(symbol);
    return symbol.bound == elf::symbol::binding::global &&
           symbol.section != elf::symbol::undefined && name != "init_module" &&
           name != "cleanup_module" && name != "module_can_unload";
}
