/*
 * Simulates an Ethernet card with one transmit window and a queue of received frames. Sending sets
 * an alarm for the time the frame takes on the cable; when it goes off, the frame is recorded and
 * given to the wire. Arriving frames are recorded, filtered and queued, and the guest reads the
 * oldest through the receive window until it releases it. All status changes go through
 * `set_status`, which also drives the interrupt line.
 */
#include "board/network_card.h"

#include <algorithm>

namespace sim {

namespace {

// At 100 Mbit/s, with the preamble, the checksum and the gap that the window does not hold.
constexpr Time byte_time = 80 * microsecond / 1000;
constexpr u32 unseen_bytes = 24;
constexpr u8 fixed_address[NetworkCard::address_size] = {0x02, 0x4f, 0x52, 0x00, 0x00, 0x01};
constexpr unsigned filter_bits = 64;

} // namespace

NetworkCard::NetworkCard(Bus& bus, Clock& clock, InterruptUnit& interrupts, Capture& capture,
                         unsigned index)
    : clock_(clock), interrupts_(interrupts), capture_(capture), index_(index),
      base_(first_base + index * spacing), transmission_(clock, [this] { finish_transmission(); })
{
    bus.attach(base_, filter_high + sizeof(u32), *this);
    // One range covers both windows, the receive window first and the transmit window after it.
    bus.attach(base_ + receive_window, 2 * window_size, *this);
}

// Only the address is kept, so the wire must outlive its use here, and it must be connected before
// a frame leaves with the link up.
void NetworkCard::connect(Wire& wire)
{
    wire_ = &wire;
}

std::array<u8, NetworkCard::address_size> NetworkCard::mac_address() const
{
    std::array<u8, address_size> address;
    std::ranges::copy(fixed_address, address.begin());
    address.back() = u8(address.back() + index_);
    return address;
}

void NetworkCard::set_status(u32 bits)
{
    status_ = bits;
    // The line is a level: it stays up until each enabled event is cleared, and an absent card
    // never raises it.
    interrupts_.set_line(interrupt_line(), is_present() && status_ & enabled_ & events);
}

void NetworkCard::set_link(bool up)
{
    // Setting the state that already holds is not an event. A real change leaves `link_changed`
    // set until the guest clears it, even if the link changes back.
    if (bool(status_ & link) != up)
        set_status((up ? status_ | link : status_ & ~link) | link_changed);
}

void NetworkCard::hold_transmitter(bool held)
{
    held_ = held;
    // If the alarm went off while the transmitter was held, the frame is still waiting with `busy`
    // set and must be sent from here.
    if (!held && status_ & busy && !transmission_.is_set())
        finish_transmission();
}

bool NetworkCard::accepts(std::span<const u8> frame) const
{
    // The length check also guarantees that the destination can be read below.
    if (!(control_ & receive) || frame.size() < header_size || frame.size() > longest_frame)
        return false;
    const std::span<const u8> destination = frame.first(address_size);
    if (control_ & promiscuous || std::ranges::equal(destination, mac_address()))
        return true;
    const bool multicast = destination[0] & 1; // broadcast too
    const bool broadcast = std::ranges::all_of(destination, [](u8 byte) { return byte == 0xff; });
    // Broadcasts need no filter bit. For other multicasts the last address byte picks one: 0x45 is
    // 69, and 69 % 64 selects bit 5.
    return multicast && (broadcast || control_ & all_multicast ||
                         filter_ >> (destination.back() % filter_bits) & 1);
}

void NetworkCard::arrive(std::span<const u8> frame)
{
    if (!is_present() || !(status_ & link))
        return;
    // Recorded before filtering, so the capture also holds frames that this card refuses or has no
    // room for.
    capture_.record(clock_.now, frame);
    if (!accepts(frame))
        return;
    if (full()) {
        ++counters_.missed;
        return;
    }
    ++counters_.received;
    counters_.taken_at = clock_.executed();
    queue_.emplace_back(frame.begin(), frame.end());
    set_status(status_ | received);
}

void NetworkCard::lose_sent(u64 first, u64 count)
{
    // The range is relative to the frames sent so far and excludes its end. After 10 frames, first
    // 1 and count 2 give 11 up to 13, which loses the next two frames.
    losses_.emplace_back(counters_.sent + first, counters_.sent + first + count);
}

bool NetworkCard::lost(u64 number)
{
    // Ranges that are over are forgotten, so frame numbers must be passed in rising order.
    std::erase_if(losses_, [number](const auto& range) { return range.second <= number; });
    return std::ranges::any_of(losses_, [number](const auto& range) {
        return range.first <= number && number < range.second;
    });
}

// The frame is taken from the window only when it leaves, as on a card with no memory of its own.
void NetworkCard::start_transmission()
{
    if (transmit_length_ < header_size || transmit_length_ > longest_frame) {
        // A bad length fails at once: `busy` is not set and no alarm follows.
        set_status(status_ | error);
        return;
    }
    set_status((status_ | busy) & ~(sent | error));
    counters_.started_at = clock_.executed();
    const u32 length = std::max(transmit_length_, shortest_sent);
    // A length of 1000 takes 1024 byte times of 80 ns, or 81.92 microseconds.
    transmission_.set(clock_.now + (length + unseen_bytes) * byte_time);
}

void NetworkCard::finish_transmission()
{
    if (held_)
        return;
    const bool linked = status_ & link;
    if (linked) {
        std::vector<u8> frame(transmit_window_.begin(),
                              transmit_window_.begin() + transmit_length_);
        // Short frames are padded with zeros.
        frame.resize(std::max(transmit_length_, shortest_sent));
        ++counters_.sent;
        capture_.record(clock_.now, frame);
        // A frame chosen to be lost is still counted and recorded, and the guest sees it as sent;
        // it just never reaches the wire.
        if (!lost(counters_.sent))
            wire_->carry(frame);
    }
    set_status((status_ & ~busy) | (linked ? sent : sent | error));
}

u32 NetworkCard::read(u32 address, unsigned size)
{
    if (!is_present())
        return 0;
    const u32 offset = address - base_;
    if (offset >= transmit_window)
        return read_bytes(&transmit_window_[offset - transmit_window], size);
    if (offset >= receive_window) {
        const u32 at = offset - receive_window;
        const std::vector<u8>* frame = queue_.empty() ? nullptr : &queue_.front();
        u8 bytes[sizeof(u32)] = {};
        // Bytes past the frame's end read as 0, as does the whole window when nothing is queued.
        for (unsigned i = 0; frame && i < size; ++i)
            bytes[i] = at + i < frame->size() ? (*frame)[at + i] : 0;
        return read_bytes(bytes, size);
    }
    const std::array<u8, address_size> mac = mac_address();
    switch (offset) {
    case mac_low:
        return read_bytes(mac.data(), sizeof(u32));
    case mac_high:
        return read_bytes(mac.data() + sizeof(u32), address_size - sizeof(u32));
    case control:
        return control_;
    case status:
        return status_;
    case interrupt_enable:
        return enabled_;
    case receive_length:
        return queue_.empty() ? 0 : u32(queue_.front().size());
    case transmit_length:
        return transmit_length_;
    case missed:
        return u32(counters_.missed);
    case filter_low:
        return u32(filter_);
    case filter_high:
        return u32(filter_ >> 32);
    default:
        return 0;
    }
}

void NetworkCard::write(u32 address, unsigned size, u32 value)
{
    if (!is_present())
        return;
    const u32 offset = address - base_;
    if (offset >= transmit_window) {
        write_bytes(&transmit_window_[offset - transmit_window], size, value);
        return;
    }
    switch (offset) {
    case control:
        control_ = value & (receive | promiscuous | all_multicast);
        break;
    case status:
        // Writing a 1 clears these events. `received` is not among them, because it follows the
        // queue and falls only when the last frame is released.
        set_status(status_ & ~(value & (sent | link_changed | error)));
        break;
    case interrupt_enable:
        enabled_ = value & events;
        // The status is unchanged, but the line must be worked out again with the new mask.
        set_status(status_);
        break;
    case transmit_length:
        transmit_length_ = value;
        break;
    case command:
        if (value == transmit && !(status_ & busy))
            start_transmission();
        else if (value == release && !queue_.empty()) {
            queue_.pop_front();
            // With frames still queued, `received` stays set and the line stays up, so the guest
            // is told of the next one.
            set_status(queue_.empty() ? status_ & ~received : status_);
        }
        break;
    case filter_low:
        // Each half of the 64-bit filter is replaced without touching the other.
        filter_ = (filter_ & ~u64(~0U)) | value;
        break;
    case filter_high:
        filter_ = (filter_ & ~0ULL >> 32) | u64(value) << 32;
        break;
    default:
        break;
    }
}

} // namespace sim
