/*
 * Fills RAM with junk words, then sends each access to RAM if its address lies below the RAM size,
 * otherwise to the first attached range that holds it; failing both, a read gives junk and a write
 * is dropped.
 */
#include "cpu/bus.h"

namespace sim {

Bus::Bus(u32 ram_size) : ram_(ram_size)
{
    u8* const bytes = ram_.data();
    for (u32 address = 0; address < ram_size; address += sizeof(u32))
        write_bytes(bytes + address, sizeof(u32), junk(address));
}

// Every junk word is a reserved instruction and a misaligned pointer, so that using one shows soon.
u32 Bus::junk(u32 address)
{
    constexpr u32 scatter = 0x9e3779b1;
    constexpr u32 fixed_bits = 0xec000001;
    constexpr u32 free_bits = 0x03fffffe;
    return fixed_bits | (address / sizeof(u32) * scatter & free_bits);
}

Device* Bus::device_at(u32 address) const
{
    // An address below `start` wraps to a huge difference, so one unsigned comparison checks both
    // ends.
    for (const Range& range : ranges_)
        if (address - range.start < range.size)
            return range.device;
    return nullptr;
}

u32 Bus::read(u32 address, unsigned size)
{
    if (is_ram(address))
        return read_bytes(&ram_[address], size);
    Device* device = device_at(address);
    const u32 value = device ? device->read(address, size) : junk(address);
    // Keeps the low `size` bytes: the mask is 0xff for 1 and 0xffff for 2.
    return value & (~0U >> (32 - 8 * size));
}

void Bus::write(u32 address, unsigned size, u32 value)
{
    if (is_ram(address))
        write_bytes(&ram_[address], size, value);
    else if (Device* device = device_at(address))
        device->write(address, size, value & (~0U >> (32 - 8 * size)));
}

} // namespace sim
