// The test network card, which the real board does not have: Ethernet frames through two windows,
// announced by an interrupt. Its cable leads to a `Wire`, which carries what it sends; frames from
// the far end come in through `arrive`. Without a wire the card is absent and reads 0 everywhere.
#pragma once

#include "board/capture.h"
#include "board/interrupt_unit.h"

#include <deque>
#include <span>
#include <utility>
#include <vector>

namespace sim {

// The far end of a card's cable.
class Wire {
public:
    virtual void carry(std::span<const u8> frame) = 0;

protected:
    Wire() = default;
    Wire(const Wire&) = delete;
    ~Wire() = default;
};

class NetworkCard final : Device {
public:
    static constexpr unsigned count = 2;
    static constexpr u32 first_base = 0x0d100000;
    static constexpr u32 spacing = 0x10000;
    static constexpr u32 receive_window = 0x1000; // offsets, like the registers
    static constexpr u32 transmit_window = 0x1800;
    static constexpr u32 window_size = 2 * kilobyte;
    static constexpr u32 header_size = 14;
    static constexpr u32 shortest_sent = 60; // shorter frames leave padded with zeros
    static constexpr u32 longest_frame = 1514;
    static constexpr unsigned receive_queue = 32; // frames
    static constexpr u32 address_size = 6;

    enum Register : u32 {
        mac_low = 0x00, // bytes 0-3 of the address, byte 0 lowest
        mac_high = 0x04,
        control = 0x08,
        status = 0x0c,
        interrupt_enable = 0x10,
        receive_length = 0x14,
        transmit_length = 0x18,
        command = 0x1c,
        missed = 0x20,
        filter_low = 0x24, // one bit for each value of a multicast address's last byte mod 64
        filter_high = 0x28,
    };
    enum Control : u32 { receive = 1, promiscuous = 2, all_multicast = 4 };
    enum Status : u32 {
        received = 1,
        sent = 2,
        busy = 4,
        link = 8,
        link_changed = 16,
        error = 32,
    };
    static constexpr u32 events = received | sent | link_changed | error;
    enum Command : u32 { transmit = 1, release = 2 };

    struct Counters {
        u64 sent = 0;     // frames that reached the wire
        u64 received = 0; // frames the filter took
        u64 missed = 0;   // frames lost for want of room
        // The instructions executed before the filter last took a frame, and before the
        // transmitter last started, so that a guest can count what lies between the two.
        u64 taken_at = 0;
        u64 started_at = 0;
    };

    NetworkCard(Bus& bus, Clock& clock, InterruptUnit& interrupts, Capture& capture,
                unsigned index);

    void connect(Wire& wire);
    bool is_present() const { return wire_ != nullptr; }
    unsigned index() const { return index_; }
    unsigned interrupt_line() const { return line::first_network_card + index_; }
    std::array<u8, address_size> mac_address() const;

    // A frame from the far end; lost while the link is down, or when `full`.
    void arrive(std::span<const u8> frame);
    // All `receive_queue` places hold frames that the guest has not yet dropped.
    bool full() const { return queue_.size() == receive_queue; }

    void set_link(bool up);
    // Stops the transmitter, so that what is being sent stays busy until released.
    void hold_transmitter(bool held);
    // The `first`th frame sent from now on, and `count` in all, are lost on the way: the capture
    // has them, the far end does not.
    void lose_sent(u64 first, u64 count);

    const Counters& counters() const { return counters_; }
    u32 control_bits() const { return control_; }

private:
    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    bool accepts(std::span<const u8> frame) const;
    bool lost(u64 number);
    void start_transmission();
    void finish_transmission();
    void set_status(u32 bits);

    Clock& clock_;
    InterruptUnit& interrupts_;
    Capture& capture_;
    const unsigned index_;
    const u32 base_;
    Wire* wire_ = nullptr;
    Alarm transmission_;
    std::deque<std::vector<u8>> queue_; // the first is in the receive window
    std::array<u8, window_size> transmit_window_{};
    Counters counters_;
    u64 filter_ = 0;
    u32 control_ = 0;
    u32 status_ = link;
    u32 enabled_ = 0;
    u32 transmit_length_ = 0;
    // The numbers in `counters_.sent` of the frames to lose, each range [from, to).
    std::vector<std::pair<u64, u64>> losses_;
    bool held_ = false;
};

} // namespace sim
