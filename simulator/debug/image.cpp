/*
 * Uses libelf to turn a MIPS executable into an Image that owns copies of its segment bytes and
 * symbol names. Image::read checks the header first, because the narrowing to 32 bits in the later
 * steps relies on it, then gathers segments and symbols. The symbols end up sorted by address,
 * which function_at needs for its binary search, while named scans them all. load_into copies the
 * segment bytes to their physical places in RAM.
 */
#include "debug/image.h"

#include "cpu/cp0.h"
#include "support/descriptor.h"
#include "support/log.h"

#include <algorithm>
#include <cxxabi.h>
#include <fcntl.h>
#include <gelf.h>
#include <memory>

namespace sim {

namespace {

void read_segments(Elf* elf, const GElf_Ehdr& header, Image& image)
{
    std::size_t file_size = 0;
    const char* file = elf_rawfile(elf, &file_size);
    for (int n = 0; n < header.e_phnum; ++n) {
        GElf_Phdr segment;
        // Each program header is checked, loadable or not. libelf widens the 32-bit fields to 64
        // bits, so this sum cannot wrap.
        if (!file || !gelf_getphdr(elf, n, &segment) ||
            segment.p_offset + segment.p_filesz > file_size)
            throw UsageError(image.path + ": the file is cut short");
        if (segment.p_type != PT_LOAD || !segment.p_memsz)
            continue;
        const char* bytes = file + segment.p_offset;
        // The larger of the two sizes keeps `size` from falling below the length of `bytes`, so
        // the check in load_into covers all that it copies.
        image.segments.push_back({u32(segment.p_vaddr),
                                  u32(std::max(segment.p_memsz, segment.p_filesz)),
                                  {bytes, bytes + segment.p_filesz}});
    }
    if (image.segments.empty())
        throw UsageError(image.path + ": nothing to load");
}

void read_symbol_table(Elf* elf, Elf_Scn* table, std::size_t names, Image& image)
{
    Elf_Data* data = elf_getdata(table, nullptr);
    GElf_Sym symbol;
    for (int n = 0; gelf_getsym(data, n, &symbol); ++n) {
        const char* name = elf_strptr(elf, names, symbol.st_name);
        GElf_Shdr home;
        // Types above STT_FUNC, such as section and file symbols, are left out, and so are
        // undefined ones, whose section 0 is not allocated. The flags must be tested last: `home`
        // is filled only if gelf_getshdr succeeds.
        if (!name || !*name || *name == '$' || GELF_ST_TYPE(symbol.st_info) > STT_FUNC ||
            !gelf_getshdr(elf_getscn(elf, symbol.st_shndx), &home) || !(home.sh_flags & SHF_ALLOC))
            continue;
        // An untyped assembly label in an executable section counts as code too.
        const bool is_code =
            home.sh_flags & SHF_EXECINSTR && GELF_ST_TYPE(symbol.st_info) != STT_OBJECT;
        image.symbols.push_back(
            {plain_name(name), u32(symbol.st_value), u32(symbol.st_size), is_code});
    }
}

void read_symbols(Elf* elf, Image& image)
{
    GElf_Shdr header;
    for (Elf_Scn* section = nullptr; (section = elf_nextscn(elf, section));)
        if (gelf_getshdr(section, &header) && header.sh_type == SHT_SYMTAB)
            read_symbol_table(elf, section, header.sh_link, image);
    // At equal addresses the larger symbol comes last, and function_at takes the last, so a
    // function with a size wins over a label without one.
    std::ranges::sort(image.symbols, {},
                      [](const Symbol& symbol) { return std::pair(symbol.address, symbol.size); });
}

} // namespace

std::string plain_name(const char* linker_name)
{
    if (!std::string_view(linker_name).starts_with("_Z"))
        return linker_name;
    const std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(linker_name, nullptr, nullptr, nullptr), std::free);
    std::string name = demangled ? demangled.get() : linker_name;

    constexpr std::string_view anonymous = "(anonymous namespace)::";
    for (std::size_t at; (at = name.find(anonymous)) != std::string::npos;)
        name.erase(at, anonymous.size());

    // From the end: the parameters are the last brackets, and a return type stands before a blank.
    const std::size_t last = name.rfind(')');
    // In a name such as "f()::count" the last brackets belong to the enclosing function and have
    // to stay.
    if (last == std::string::npos || name.find("::", last) != std::string::npos)
        return name;
    // `end` becomes the place of the bracket that opens the parameters; the scan then looks for a
    // blank outside all brackets. In "int max<int>(int)" these are at 12 and 3, which leaves the 8
    // letters "max<int>".
    std::size_t end = 0;
    int depth = 0;
    for (std::size_t at = last + 1; at-- > 0;) {
        const char letter = name[at];
        depth += (letter == ')' || letter == '>') - (letter == '(' || letter == '<');
        if (!depth && !end)
            end = at;
        else if (!depth && letter == ' ' && name.find("operator") == std::string::npos)
            return name.substr(at + 1, end - at - 1);
    }
    return end ? name.substr(0, end) : name;
}

Image Image::read(const std::string& path)
{
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a named pipe.
    const Descriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file.is_open())
        throw system_failure(path);

    // elf_begin fails unless the version has been agreed on first.
    elf_version(EV_CURRENT);
    const std::unique_ptr<Elf, decltype(&elf_end)> elf(
        elf_begin(file.get(), ELF_C_READ_MMAP, nullptr), elf_end);
    GElf_Ehdr header;
    if (!elf || !gelf_getehdr(elf.get(), &header) || header.e_machine != EM_MIPS ||
        header.e_type != ET_EXEC || header.e_ident[EI_CLASS] != ELFCLASS32 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB)
        throw UsageError(path + ": not a little-endian 32-bit MIPS ELF executable");

    Image image;
    image.path = path;
    image.entry = u32(header.e_entry);
    read_segments(elf.get(), header, image);
    read_symbols(elf.get(), image);
    return image;
}

void Image::load_into(std::span<u8> ram) const
{
    for (const Segment& part : segments) {
        if (!segment::is_unmapped(part.address))
            throw UsageError(format("%s: not a kernel image: it has a segment at 0x%08x",
                                    path.c_str(), part.address));
        const u32 physical = part.address & segment::offset;
        // Added in 64 bits, so that a huge size cannot wrap round and seem to fit.
        if (u64(physical) + part.size > ram.size())
            throw UsageError(
                format("%s: does not fit in %zu MB of RAM", path.c_str(), ram.size() / megabyte));
        std::ranges::copy(part.bytes, ram.begin() + physical);
    }
}

std::vector<const Symbol*> Image::named(std::string_view name) const
{
    // With the colons in front, "reset" finds "Timer::reset" but not "Timer::preset".
    const std::string qualified = "::" + std::string(name);
    std::vector<const Symbol*> exact;
    std::vector<const Symbol*> nested;
    for (const Symbol& symbol : symbols)
        if (symbol.name == name)
            exact.push_back(&symbol);
        else if (symbol.name.ends_with(qualified))
            nested.push_back(&symbol);
    return exact.empty() ? nested : exact;
}

// An assembly label has no size: it reaches to the next symbol, or to the end of its segment.
const Symbol* Image::function_at(u32 address) const
{
    const auto next = std::ranges::upper_bound(symbols, address, {}, &Symbol::address);
    if (next == symbols.begin())
        return nullptr;
    // The last symbol that starts at or below the address.
    const Symbol& symbol = next[-1];
    // Unsigned: an address below the start wraps to a huge difference and fails the same test.
    const auto holds = [&](const Segment& part) { return address - part.address < part.size; };
    const bool inside =
        symbol.size ? address - symbol.address < symbol.size : std::ranges::any_of(segments, holds);
    return symbol.is_code && inside ? &symbol : nullptr;
}

} // namespace sim
