// A peer port, which the real board does not have: the far end of a card's cable, inside the guest.
// The guest writes a frame into one window and it arrives at the card at once; each frame the card
// sends waits in the other window until the guest releases it. A test module makes it a device, so
// that test programs can play the peers that the card talks to.
#pragma once

#include "board/network_card.h"

namespace sim {

class PeerPort final : Device, public Wire {
public:
    static constexpr u32 first_base = 0x0d200000;
    static constexpr u32 spacing = 0x10000;
    static constexpr u32 write_window = 0x1000; // offsets, like the registers
    static constexpr u32 read_window = 0x1800;
    static constexpr u32 window_size = NetworkCard::window_size;
    static constexpr unsigned queue_size = 256; // frames

    enum Register : u32 {
        present = 0x00,
        status = 0x04,
        interrupt_enable = 0x08,
        read_length = 0x0c,
        write_length = 0x10,
        command = 0x14,
        lost = 0x18,
    };
    enum Status : u32 { waiting = 1 };
    enum Command : u32 { inject = 1, release = 2 };

    PeerPort(Bus& bus, InterruptUnit& interrupts, NetworkCard& card);

    // Puts the port at the end of its card's cable.
    void plug_in();
    bool is_present() const { return present_; }
    unsigned interrupt_line() const { return line::first_peer_port + card_.index(); }

    void carry(std::span<const u8> frame) override;

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    void update_line();

    InterruptUnit& interrupts_;
    NetworkCard& card_;
    const u32 base_;
    std::deque<std::vector<u8>> queue_; // the first is in the read window
    std::array<u8, window_size> write_window_{};
    u64 lost_ = 0;
    u32 write_length_ = 0;
    u32 enabled_ = 0;
    bool present_ = false;
};

} // namespace sim
