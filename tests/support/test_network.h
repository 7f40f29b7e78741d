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
#include "modules/test_net_hardware.h"
#include "support/terminal.h"
#include "terminals/misc.h"

#include <algorithm>
#include <array>
#include <string>

namespace test_network {

using namespace test_net::hardware;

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

// One card's registers and windows, through net_registers.
struct card_access {
    descriptor device{open_misc_device(registers_name)};
    u32 card;

    explicit card_access(u32 index) : card(index) { REQUIRE(device >= 0, "%d", +device); }

    u32 read(u32 offset) const
    {
        register_access access{card, offset, 0};
        CHECK_EQ(sys::ioctl(device, read_register, &access), 0, "reading %#x", offset);
        return access.value;
    }

    void write(u32 offset, u32 value) const
    {
        register_access access{card, offset, value};
        CHECK_EQ(sys::ioctl(device, write_register, &access), 0, "writing %#x", offset);
    }

    std::array<u8, address_size> address() const
    {
        std::array<u8, address_size> address;
        u32 words[2] = {read(card::mac_low), read(card::mac_high)};
        memcpy(address.data(), words, address.size());
        return address;
    }

    // The frame in the receive window, which the card then drops.
    std::string take_received() const
    {
        std::string bytes(read(card::receive_length), '\0');
        for (size_t at = 0; at < bytes.size(); at += sizeof(u32)) {
            u32 word = read(card::receive_window + at);
            memcpy(bytes.data() + at, &word, std::min(sizeof word, bytes.size() - at));
        }
        write(card::command, card::release);
        return bytes;
    }

    void transmit(std::string_view frame) const
    {
        for (size_t at = 0; at < frame.size(); at += sizeof(u32)) {
            u32 word = 0;
            memcpy(&word, frame.data() + at, std::min(sizeof word, frame.size() - at));
            write(card::transmit_window + at, word);
        }
        write(card::transmit_length, frame.size());
        write(card::command, card::transmit);
    }
};

} // namespace test_network
#endif
