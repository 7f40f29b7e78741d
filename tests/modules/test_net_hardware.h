// The registers of the simulator's network cards, of the peer ports at the far ends of their
// cables, and of the capture port. docs/simulator.md describes them; the modules test_net,
// net_peer and net_registers drive them.
#pragma once

#include "cpu_board/io.h"

#include <string.h>

namespace test_net::hardware {

constexpr unsigned card_count = 2;
constexpr size_t window_size = 2048;
constexpr size_t header_size = 14;
constexpr size_t longest_frame = 1514;
constexpr size_t shortest_sent = 60; // the card pads shorter frames with zeros
constexpr size_t address_size = 6;

// Word registers, at an offset from a card's base.
namespace card {
constexpr address_t first_base = 0x0d100000;
constexpr address_t spacing = 0x10000;
constexpr unsigned first_interrupt_line = 18;

constexpr u32 mac_low = 0x00; // bytes 0-3 of the address, byte 0 lowest
constexpr u32 mac_high = 0x04;
constexpr u32 control = 0x08;
constexpr u32 status = 0x0c;
constexpr u32 interrupt_enable = 0x10;
constexpr u32 receive_length = 0x14;
constexpr u32 transmit_length = 0x18;
constexpr u32 command = 0x1c;
constexpr u32 missed = 0x20;
constexpr u32 filter_low = 0x24; // a bit for each multicast address's last byte mod 64
constexpr u32 filter_high = 0x28;
constexpr u32 receive_window = 0x1000;
constexpr u32 transmit_window = 0x1800;

// control
constexpr u32 receive = 1, promiscuous = 2, all_multicast = 4;
// status, and interrupt_enable for the first, second, fifth and sixth
constexpr u32 received = 1, sent = 2, busy = 4, link = 8, link_changed = 16, error = 32;
// command
constexpr u32 transmit = 1, release = 2;
} // namespace card

namespace peer {
constexpr address_t first_base = 0x0d200000;
constexpr address_t spacing = 0x10000;
constexpr unsigned first_interrupt_line = 21;

constexpr u32 present = 0x00;
constexpr u32 status = 0x04;
constexpr u32 interrupt_enable = 0x08;
constexpr u32 read_length = 0x0c;
constexpr u32 write_length = 0x10;
constexpr u32 command = 0x14;
constexpr u32 lost = 0x18;
constexpr u32 write_window = 0x1000;
constexpr u32 read_window = 0x1800;

constexpr u32 waiting = 1;             // status and interrupt_enable
constexpr u32 inject = 1, release = 2; // command
} // namespace peer

namespace capture {
constexpr device_register<u32> present{0x0d300000};
constexpr device_register<u32> frame_length{0x0d300004};
constexpr address_t window = 0x0d310000;
constexpr size_t window_size = 65536;
} // namespace capture

constexpr device_register<u32> card_register(unsigned index, u32 offset)
{
    return {card::first_base + index * card::spacing + offset};
}

constexpr device_register<u32> peer_register(unsigned index, u32 offset)
{
    return {peer::first_base + index * peer::spacing + offset};
}

// Device windows take whole words.
// Whole words are moved in line; only a short last one needs the length.
inline void copy_to_window(address_t window, const u8* bytes, size_t size)
{
    auto* words = pointer_to<volatile u32>(uncached_address(window));
    const u8* end = bytes + (size & ~(sizeof(u32) - 1));
#pragma unroll 4
    for (; bytes != end; bytes += sizeof(u32)) {
        u32 word;
        __builtin_memcpy(&word, bytes, sizeof word);
        *words++ = word;
    }
    if (size_t rest = size % sizeof(u32)) {
        u32 word = 0;
        memcpy(&word, bytes, rest);
        *words = word;
    }
}

inline void copy_from_window(u8* bytes, address_t window, size_t size)
{
    auto* words = pointer_to<const volatile u32>(uncached_address(window));
    const u8* end = bytes + (size & ~(sizeof(u32) - 1));
#pragma unroll 4
    for (; bytes != end; bytes += sizeof(u32)) {
        u32 word = *words++;
        __builtin_memcpy(bytes, &word, sizeof word);
    }
    if (size_t rest = size % sizeof(u32)) {
        u32 word = *words;
        memcpy(bytes, &word, rest);
    }
}

} // namespace test_net::hardware
