// What the test modules net_peer and net_registers offer to test programs: the peer port of each
// card as a misc device, and word access to the cards' registers and windows.
#pragma once

#include "lib/types.h"

namespace test_network {

constexpr const char* peer_names[] = {"net_peer0", "net_peer1"};
constexpr const char* registers_name = "net_registers";

// Requests of net_registers, which take a `register_access`: the offset is from the card's base,
// a multiple of 4 below 0x2000.
constexpr unsigned read_register = 0x4e00;
constexpr unsigned write_register = 0x4e01;

struct register_access {
    u32 card;
    u32 offset;
    u32 value;
};
static_assert(sizeof(register_access) == 12);

} // namespace test_network

#ifndef MODULE
#include "support/terminal.h"
#include "terminals/misc.h"

namespace test_network {

// Opens the misc device that /proc/misc lists under this name.
inline long open_misc_device(std::string_view name, u32 flags = O_RDWR)
{
    std::string_view listing = file_text("/proc/misc");
    while (!listing.empty()) {
        std::string_view line = take_until(listing, '\n');
        if (word_at(line, 1) == name)
            return open_device(MISC_MAJOR, static_cast<unsigned>(*parse_number(word_at(line, 0))),
                               flags);
    }
    return -ENODEV;
}

} // namespace test_network
#endif
