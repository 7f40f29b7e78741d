// From a virtual address to its bytes: segments, the TLB, the caches and the bus. A successful trip
// to RAM leaves a shortcut behind, unless the caches are modelled and must see every access.
#include "cpu/cpu.h"

namespace sim {

namespace {

// Loads, stores and fetches that find no shortcut share one path: the address is checked and
// translated, then turned into a host pointer into a cache or RAM, and a null pointer sends the
// access to the bus instead. A false result means that the instruction must stop with its
// registers untouched, since the exception has already been raised on the way. The partial and
// double forms try the shortcuts themselves before they fall back on that path. Peeking and poking
// translate directly, so they raise nothing and leave no shortcut.
constexpr unsigned word_size = sizeof(u32);

} // namespace

Cpu::Translation Cpu::translate(u32 address, Access access, bool user_mode) const
{
    // This comes before the unmapped test, which would otherwise let user code reach the kernel's
    // segments without a TLB entry.
    if (user_mode && address >= segment::cached)
        return {Outcome::forbidden};
    if (segment::is_unmapped(address)) {
        const u32 attribute = cp0_[cp0::config] & cache_attribute_bits;
        return {Outcome::found, address & segment::offset,
                address < segment::uncached && attribute != uncached_attribute};
    }

    const std::optional<unsigned> slot = tlb_.find(address, asid());
    if (!slot)
        return {Outcome::no_entry};
    const TlbEntry& entry = tlb_[*slot];
    const u32 half = entry.half_for(address);
    if (!(half & entry_lo::valid))
        return {Outcome::invalid};
    // The entry is valid here, so a store to a clean page is told apart from a missing one.
    if (access == Access::store && !(half & entry_lo::dirty))
        return {Outcome::read_only};

    const u32 attribute = half >> entry_lo::attribute_shift & cache_attribute_bits;
    // A shortcut spans PageShortcuts::page_size bytes. For a smaller TLB page it would also cover
    // neighbours that may be mapped elsewhere, so such a page gets none.
    return {Outcome::found, entry.physical(address), attribute != uncached_attribute,
            entry.page_size() >= PageShortcuts::page_size};
}

inline bool Cpu::resolve(u32 address, unsigned size, Access access, Translation& where)
{
    // The size must be a power of two: for 4 bytes at 0x1006, 0x1006 & 3 is 2, so the access is
    // refused before the TLB is consulted.
    const bool misaligned = address & (size - 1);
    where = misaligned ? Translation{Outcome::forbidden} : translate(address, access, user_mode_);
    if (where.outcome == Outcome::found) [[likely]]
        return true;
    raise_memory_fault(address, access, where.outcome);
    return false;
}

// Null for anything but RAM.
inline u8* Cpu::host_bytes(u32 address, const Translation& where, Access access)
{
    if (!bus_.is_ram(where.physical))
        return nullptr;
    if (options_.caches && where.cached) {
        Cache& cache = access == Access::fetch ? instruction_cache_ : data_cache_;
        return cache.access(address, where.physical, access == Access::store);
    }
    // A writable shortcut is left only by a store, which has passed the dirty check in translate.
    // A page that has merely been read must still come through here on its first store.
    if (!options_.caches && where.whole_page)
        (access == Access::store ? writable_ : readable_)
            .remember(address, context_, &bus_.ram()[where.physical & PageShortcuts::page_bits]);
    return &bus_.ram()[where.physical];
}

[[gnu::flatten]] bool Cpu::fetch_slowly(u32& word)
{
    if (const u8* bytes = readable_.find(pc_, instruction_size, context_)) {
        code_page_ = pc_ & PageShortcuts::page_bits;
        // Points at the start of the page, not at the instruction: with pc_ 0x124 bytes into its
        // page, code_ lies 0x124 bytes below `bytes`.
        code_ = bytes - pc_ % PageShortcuts::page_size;
        word = read_bytes(bytes, instruction_size);
        return true;
    }

    Translation where;
    if (!resolve(pc_, instruction_size, Access::fetch, where))
        return false;
    // Reaching the reset vector ends the run as a restart. This false result comes without an
    // exception.
    if (pc_ == reset_vector) {
        observer_.shut_down(Shutdown::restart);
        return false;
    }
    const u8* bytes = host_bytes(pc_, where, Access::fetch);
    word = bytes ? read_bytes(bytes, instruction_size) : Bus::junk(where.physical);
    return true;
}

[[gnu::flatten]] bool Cpu::read_slowly(u32 address, unsigned size, u32& value)
{
    Translation where;
    if (!resolve(address, size, Access::load, where))
        return false;
    const u8* bytes = host_bytes(address, where, Access::load);
    if (!bytes)
        value = bus_.read(where.physical, size);
    else
        value = size == word_size ? read_bytes(bytes, word_size) : read_bytes(bytes, size);
    return true;
}

[[gnu::flatten]] bool Cpu::write_slowly(u32 address, unsigned size, u32 value)
{
    Translation where;
    if (!resolve(address, size, Access::store, where))
        return false;
    u8* bytes = host_bytes(address, where, Access::store);
    if (!bytes)
        bus_.write(where.physical, size, value);
    else if (size == word_size)
        write_bytes(bytes, word_size, value);
    else
        write_bytes(bytes, size, value);
    return true;
}

// The left forms move the bytes from the start of the word up to the address, to or from the top of
// the register; the right forms those from the address to the end of the word, at its bottom.
void Cpu::load_partial(Instruction i, bool left)
{
    const u32 address = address_of(i);
    const u32 start = address & -word_size;
    u32 word = 0;
    if (const u8* bytes = readable_.find(start, word_size, context_))
        word = read_bytes(bytes, word_size);
    else if (Translation where;
             !resolve(address, 1, Access::load, where) || !read_slowly(start, word_size, word))
        return;

    // With the word 0x44332211 at 0x1000 and 0xaabbccdd in the register, address 0x1001 gives low
    // 8 and high 16. The left form then leaves 0x2211ccdd, the right form 0xaa443322.
    const unsigned low = address % word_size * 8;
    const unsigned high = 24 - low;
    u32& target = r[i.rt()];
    target =
        left ? (target & ~(~0U << high)) | word << high : (target & ~(~0U >> low)) | word >> low;
}

void Cpu::store_partial(Instruction i, bool left)
{
    const u32 address = address_of(i);
    const unsigned offset = address % word_size;
    const u32 first = left ? address - offset : address;
    // For 0xaabbccdd at 0x1001, the left form writes bb aa from 0x1000, and the right form dd cc
    // bb from 0x1001.
    const unsigned count = left ? offset + 1 : word_size - offset;
    const u32 value = left ? r[i.rt()] >> 8 * (word_size - count) : r[i.rt()];

    // Asking for one byte is enough, as the bytes written stay within one aligned word and so
    // within one page.
    if (u8* bytes = writable_.find(first, 1, context_))
        write_bytes(bytes, count, value);
    else if (Translation where; resolve(address, 1, Access::store, where))
        for (unsigned n = 0; n < count; ++n)
            write_slowly(first + n, 1, value >> 8 * n);
}

// Registers are really 64 bits wide, and 32-bit code keeps them sign-extended.
void Cpu::store_double(Instruction i)
{
    if (user_mode_)
        return raise(ExceptionCode::reserved_instruction);

    const u32 address = address_of(i);
    const u32 low = r[i.rt()];
    const u32 high = s32(low) >> 31;
    // Checked here because the two word writes below would accept an address that is a multiple of
    // 4 only.
    if (address % sizeof(u64))
        return raise_memory_fault(address, Access::store, Outcome::forbidden);
    if (u8* bytes = writable_.find(address, word_size, context_)) {
        write_bytes(bytes, word_size, low);
        write_bytes(bytes + word_size, word_size, high);
    } else if (write_slowly(address, word_size, low)) {
        write_slowly(address + word_size, word_size, high);
    }
}

void Cpu::operate_cache(Instruction i)
{
    enum Target { instructions, data };
    // The rt field holds the target in bit 0, the cache level in bit 1 and the operation above
    // them: 0x15 is operation 5 on the primary data cache.
    const auto target = Target(i.rt() & 1);
    const bool secondary = i.rt() & 2;
    const auto op = CacheOp(i.rt() >> 2);

    const u32 address = address_of(i);
    Translation where;
    // Index operations are translated too, so they can fault like a load of one byte.
    if (!resolve(address, 1, Access::load, where))
        return;
    ++(target == data ? counters_.data_cache_operations : counters_.instruction_cache_operations);
    u32 tag = 0;
    if (secondary) {
        // One cache for both, indexed by the physical address.
        if (secondary_cache_)
            tag = secondary_cache_->operate(op, where.physical, where.physical);
    } else if (options_.caches && (target == data || op != CacheOp::create_dirty)) {
        tag = (target == data ? data_cache_ : instruction_cache_)
                  .operate(op, address, where.physical);
    }
    // The tag is still 0 if no modelled cache took the operation.
    if (op == CacheOp::index_load_tag)
        cp0_[cp0::tag_lo] = tag;
}

// Faults as a load would, so the instruction is repeated once the kernel has brought the page in.
bool Cpu::read_text(u32 address, std::string& text)
{
    constexpr std::size_t longest = 64 * kilobyte;
    // Letters are appended, so a caller that repeats after a fault must start with an empty text.
    // Reaching the limit ends the text without an error.
    for (u32 letter = 0; text.size() < longest; text += char(letter)) {
        if (!read_slowly(address++, 1, letter))
            return false;
        if (!letter)
            break;
    }
    return true;
}

std::optional<u32> Cpu::peek(u32 address, unsigned size)
{
    const Translation where = translate(address, Access::load, false);
    if (address % size || where.outcome != Outcome::found || !bus_.is_ram(where.physical))
        return std::nullopt;
    // The caches are searched from the nearest outwards, since a modelled cache may hold newer
    // bytes than RAM.
    const u8* cached = where.cached ? data_cache_.find(address, where.physical) : nullptr;
    if (!cached && where.cached && secondary_cache_)
        cached = secondary_cache_->find(where.physical, where.physical);
    return read_bytes(cached ? cached : &bus_.ram()[where.physical], size);
}

bool Cpu::poke(u32 address, u8 value)
{
    // Translated as a load, so that a page without the dirty bit can be changed as well.
    const Translation where = translate(address, Access::load, false);
    if (where.outcome != Outcome::found || !bus_.is_ram(where.physical))
        return false;
    bus_.ram()[where.physical] = value;
    // Each copy is updated along with RAM, or a fetch or load that hits a cache would still see
    // the old byte.
    for (Cache* cache : {&instruction_cache_, &data_cache_})
        if (u8* cached = cache->find(address, where.physical))
            *cached = value;
    if (secondary_cache_)
        if (u8* cached = secondary_cache_->find(where.physical, where.physical))
            *cached = value;
    return true;
}

} // namespace sim
