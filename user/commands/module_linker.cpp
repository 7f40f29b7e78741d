// A module's image is its record, its name, its sections, and its tables of dependencies and
// symbols. The size is settled first, since the kernel needs it to give the module an address.

#include "commands/module_linker.h"

#include "commands/command.h"

#include <algorithm>
#include <bit>
#include <string.h>

namespace {

constexpr size_t largest_image = 16 * MB;

// The answer to a query, and the number of entries in it.
std::string ask_kernel(const char* module_name, module_query kind, u32& count)
{
    std::string answer(4 * KB, '\0');
    long result;
    while ((result = sys::module_query(module_name, kind, answer.data(), answer.size(), &count)) ==
           -ENOSPC)
        answer.resize(count);
    if (result < 0)
        count = 0;
    return answer;
}

void add_symbols_of(const char* module_name, address_t owner, std::vector<known_symbol>& known)
{
    u32 count;
    std::string answer = ask_kernel(module_name, module_query::symbols, count);
    for (const queried_symbol& symbol :
         std::span{reinterpret_cast<queried_symbol*>(answer.data()), count})
        known.push_back({&answer[symbol.name_offset], symbol.value, owner});
}

const known_symbol* find_known(const std::vector<known_symbol>& known, std::string_view name)
{
    auto found = std::ranges::find(known, name, &known_symbol::name);
    return found == known.end() ? nullptr : &*found;
}

bool is_own_record(std::string_view name)
{
    return name == "this_module";
}

bool is_imported(const object_file& object, const elf::symbol& symbol)
{
    return symbol.section == elf::symbol::undefined && symbol.name &&
           !is_own_record(object.name_of(symbol));
}

class module_linker {
public:
    module_linker(const char* name, const object_file& object);

    size_t size() const { return size_; }

    // Null if the object cannot be made to run at `base`.
    const char* link(address_t base, u32 flags);

private:
    size_t reserve(size_t size, size_t alignment = alignof(u32));
    address_t value_of(const elf::symbol& symbol) const;
    address_t routine(std::string_view name) const;
    bool relocate(const elf::section& section);
    void write_tables(struct module& record);

    template <typename T>
    T* in_image(size_t offset)
    {
        return reinterpret_cast<T*>(&image_[offset]);
    }

    const char* name_;
    const object_file& object_;
    std::vector<known_symbol> known_ = known_symbols();
    std::vector<address_t> needed_;
    std::vector<const elf::symbol*> exported_;

    // Offsets in the image.
    size_t size_ = sizeof(struct module);
    std::vector<size_t> section_places_;
    size_t name_place_, dependencies_place_, symbols_place_, names_place_;

    address_t base_ = 0;
    std::string image_;
};

module_linker::module_linker(const char* name, const object_file& object)
    : name_(name), object_(object)
{
    size_t names_size = 1; // the exception table may not be the very end
    for (const elf::symbol& symbol : object.symbols()) {
        const char* symbol_name = object.name_of(symbol);
        const known_symbol* known =
            is_imported(object, symbol) ? find_known(known_, symbol_name) : nullptr;
        if (known && known->owner && !std::ranges::contains(needed_, known->owner))
            needed_.push_back(known->owner);
        if (object.is_exported(symbol)) {
            exported_.push_back(&symbol);
            names_size += strlen(symbol_name) + 1;
        }
    }

    name_place_ = reserve(strlen(name) + 1);
    for (const elf::section& section : object.sections())
        section_places_.push_back(section.is_loaded() ? reserve(section.size, section.alignment)
                                                      : 0);
    dependencies_place_ = reserve(needed_.size() * sizeof(module_dependency));
    symbols_place_ = reserve(exported_.size() * sizeof(module_symbol_entry));
    names_place_ = reserve(names_size);
}

// An image that outgrows the limit stays above it.
size_t module_linker::reserve(size_t size, size_t alignment)
{
    size_t place = align_up(size_, std::bit_ceil(std::clamp<size_t>(alignment, 1, 4 * KB)));
    size_ = std::min(place + std::min(size, largest_image), largest_image);
    return place;
}

address_t module_linker::value_of(const elf::symbol& symbol) const
{
    if (symbol.section == elf::symbol::absolute)
        return symbol.value;
    if (symbol.section != elf::symbol::undefined)
        return base_ + section_places_[symbol.section] + symbol.value;

    const char* name = object_.name_of(symbol);
    const known_symbol* known = find_known(known_, name);
    return is_own_record(name) ? base_ : known ? known->value : 0;
}

address_t module_linker::routine(std::string_view name) const
{
    for (const elf::symbol& symbol : object_.symbols()) {
        if (symbol.section != elf::symbol::undefined && object_.name_of(symbol) == name)
            return value_of(symbol);
    }
    return 0;
}

// The addends are in the words that are changed. That of a high half is completed by the next low
// half for the same symbol, which at that time is still as it was in the file.
bool module_linker::relocate(const elf::section& section)
{
    using enum elf::relocation::form;
    constexpr u32 half = 0xffff;
    constexpr u32 jump_field = 0x03ffffff;
    constexpr u32 jump_region = 0xf0000000;

    std::span<const elf::relocation> all = object_.contents<elf::relocation>(section);
    size_t start = section_places_[section.target];
    u64 size = object_.sections()[section.target].size;
    if (!std::ranges::all_of(all, [&](const elf::relocation& each) {
            return each.offset + u64{sizeof(u32)} <= size && each.symbol < object_.symbols().size();
        }))
        return false;

    for (auto each = all.begin(); each != all.end(); ++each) {
        u32& field = *in_image<u32>(start + each->offset);
        address_t place = base_ + start + each->offset;
        address_t value = value_of(object_.symbols()[each->symbol]);
        auto set = [&](u32 mask, u32 bits) { field = (field & ~mask) | (bits & mask); };

        switch (each->type) {
        case none:
            break;
        case word:
            field += value;
            break;
        case jump:
            value += (field & jump_field) << 2;
            if ((value ^ place) & jump_region)
                return false;
            set(jump_field, value >> 2);
            break;
        case branch:
            set(half, field + ((value - place) >> 2));
            break;
        case low_half:
            set(half, field + value);
            break;
        case high_half: {
            auto low = std::find_if(each, all.end(), [&](const elf::relocation& later) {
                return later.type == low_half && later.symbol == each->symbol;
            });
            if (low == all.end())
                return false;
            value += (field << 16) + static_cast<s16>(*in_image<u32>(start + low->offset));
            set(half, (value - static_cast<s16>(value)) >> 16);
            break;
        }
        default:
            return false;
        }
    }
    return true;
}

void module_linker::write_tables(struct module& record)
{
    record.dependency_count = needed_.size();
    record.deps = pointer_to<module_dependency>(base_ + dependencies_place_);
    auto* dependency = in_image<module_dependency>(dependencies_place_);
    for (address_t needed : needed_)
        dependency++->needed = pointer_to<struct module>(needed);

    record.symbol_count = exported_.size();
    record.syms = pointer_to<module_symbol_entry>(base_ + symbols_place_);
    auto* entry = in_image<module_symbol_entry>(symbols_place_);
    size_t name_place = names_place_;
    for (const elf::symbol* symbol : exported_) {
        *entry++ = {value_of(*symbol), pointer_to<char>(base_ + name_place)};
        name_place += strlen(strcpy(in_image<char>(name_place), object_.name_of(*symbol))) + 1;
    }
}

const char* module_linker::link(address_t base, u32 flags)
{
    base_ = base;
    image_.assign(size_, '\0');
    strcpy(in_image<char>(name_place_), name_);

    struct module& record = *in_image<struct module>(0) = {
        .record_size = sizeof(struct module),
        .name = pointer_to<char>(base + name_place_),
        .size = size_,
        .flags = flags,
        .init = pointer_to<int()>(routine("init_module")),
        .cleanup = pointer_to<void()>(routine("cleanup_module")),
        .can_unload = pointer_to<int()>(routine("module_can_unload")),
    };
    write_tables(record);

    std::span<const elf::section> sections = object_.sections();
    for (const elf::section& section : sections) {
        size_t place = section_places_[&section - sections.data()];
        if (!place || section.type != elf::section_type::bytes)
            continue;
        std::ranges::copy(object_.contents<char>(section), in_image<char>(place));
        if (object_.name_of(section) == std::string_view{"__ex_table"}) {
            record.ex_table_start = pointer_to<fixup_entry>(base + place);
            record.ex_table_end = pointer_to<fixup_entry>(base + place + section.size);
        }
    }

    for (const elf::section& section : sections) {
        if (section.type == elf::section_type::relocations && section.target < sections.size() &&
            section_places_[section.target] && !relocate(section))
            return nullptr;
    }
    return image_.data();
}

} // namespace

std::vector<std::string> loaded_module_names()
{
    u32 count;
    std::string answer = ask_kernel(nullptr, module_query::modules, count);
    std::vector<std::string> names;
    for (size_t at = 0; names.size() < count; at += names.back().size() + 1)
        names.emplace_back(&answer[at]);
    return names;
}

std::vector<known_symbol> known_symbols()
{
    std::vector<known_symbol> known;
    add_symbols_of(nullptr, 0, known);
    for (const std::string& name : loaded_module_names()) {
        module_information info;
        u32 size;
        if (sys::module_query(name.c_str(), module_query::information, &info, sizeof info, &size) ==
            0)
            add_symbols_of(name.c_str(), info.address, known);
    }
    return known;
}

std::vector<const char*> unresolved_symbols(const object_file& object)
{
    std::vector<known_symbol> known = known_symbols();
    std::vector<const char*> missing;
    for (const elf::symbol& symbol : object.symbols()) {
        if (is_imported(object, symbol) && symbol.bound != elf::symbol::binding::weak &&
            !find_known(known, object.name_of(symbol)))
            missing.push_back(object.name_of(symbol));
    }
    return missing;
}

bool insert_module(const char* name, const object_file& object, u32 flags)
{
    std::vector<const char*> missing = unresolved_symbols(object);
    for (const char* symbol : missing)
        complain(name, formatted("Unresolved symbol %s", symbol));
    if (!missing.empty())
        return false;

    module_linker linker{name, object};
    long base = linker.size() < largest_image ? sys::module_create(name, linker.size()) : -EFBIG;
    if (is_error(base))
        return check(name, base);

    const char* image = linker.link(base, flags);
    if (check(name, image ? sys::init_module(name, image) : -ENOEXEC))
        return true;
    sys::module_delete(name);
    return false;
}
