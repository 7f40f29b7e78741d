// Device registers.
#pragma once

#include "cpu_board/page.h"

// A register of an on-chip unit, named by its physical address.
template <typename T>
struct device_register {
    address_t physical;

    T read() const { return *pointer_to<volatile T>(uncached_address(physical)); }
    void write(T value) const { *pointer_to<volatile T>(uncached_address(physical)) = value; }

    // Mask interrupts around these if a handler changes the register too.
    void set(T bits) const { write(read() | bits); }
    void clear(T bits) const { write(read() & ~bits); }
};

// Where the bus's I/O ports appear.
constexpr address_t mips_io_port_base = 0xb4000000;

inline u8 read_port(unsigned port)
{
    return *pointer_to<volatile u8>(mips_io_port_base + port);
}

inline void write_port(unsigned port, u8 value)
{
    *pointer_to<volatile u8>(mips_io_port_base + port) = value;
}
