/*
 * Lets guest code play the remote end of a network card's cable through registers and two frame
 * windows. Frames the card sends enter by `carry` and wait in a queue whose front shows in the
 * read window, and a release command drops it to expose the next. The other way, the guest fills
 * the write window, sets a length and injects, which hands the bytes straight to the card. Until
 * `plug_in` has run, reads give 0 and writes do nothing.
 */
#include "board/peer_port.h"

namespace sim {

PeerPort::PeerPort(Bus& bus, InterruptUnit& interrupts, NetworkCard& card)
    : interrupts_(interrupts), card_(card), base_(first_base + card.index() * spacing)
{
    bus.attach(base_, lost + sizeof(u32), *this);
    // The windows are adjacent (0x1000 + 0x800 = 0x1800), so one range covers both.
    bus.attach(base_ + write_window, 2 * window_size, *this);
}

void PeerPort::plug_in()
{
    present_ = true;
    card_.connect(*this);
}

void PeerPort::update_line()
{
    // Computed afresh from the state, so it must follow each change to the queue or the enable
    // bit; releasing one of two frames keeps the line up.
    interrupts_.set_line(interrupt_line(), enabled_ & waiting && !queue_.empty());
}

void PeerPort::carry(std::span<const u8> frame)
{
    // When full, the new frame is dropped and counted; the older ones stay.
    if (queue_.size() == queue_size) {
        ++lost_;
        return;
    }
    queue_.emplace_back(frame.begin(), frame.end());
    update_line();
}

u32 PeerPort::read(u32 address, unsigned size)
{
    if (!present_)
        return 0;
    const u32 offset = address - base_;
    if (offset >= read_window) {
        const u32 at = offset - read_window;
        u8 bytes[sizeof(u32)] = {};
        // Bytes past the end read as 0: with a 61-byte frame, a 4-byte read at 60 gives one real
        // byte and three zeros.
        for (unsigned i = 0; !queue_.empty() && i < size; ++i)
            bytes[i] = at + i < queue_.front().size() ? queue_.front()[at + i] : 0;
        return read_bytes(bytes, size);
    }
    if (offset >= write_window)
        return read_bytes(&write_window_[offset - write_window], size);
    switch (offset) {
    case present:
        return 1;
    case status:
        return queue_.empty() ? 0 : waiting;
    case interrupt_enable:
        return enabled_;
    case read_length:
        return queue_.empty() ? 0 : u32(queue_.front().size());
    case write_length:
        return write_length_;
    case lost:
        return u32(lost_);
    default:
        return 0;
    }
}

void PeerPort::write(u32 address, unsigned size, u32 value)
{
    if (!present_)
        return;
    const u32 offset = address - base_;
    if (offset >= read_window)
        return;
    if (offset >= write_window) {
        write_bytes(&write_window_[offset - write_window], size, value);
        return;
    }
    switch (offset) {
    case interrupt_enable:
        enabled_ = value & waiting;
        update_line();
        break;
    case write_length:
        write_length_ = value;
        break;
    case command:
        // A length outside 14 to 1514 is ignored here, not when it is written; the upper bound
        // also keeps `first` inside the window.
        if (value == inject && write_length_ >= NetworkCard::header_size &&
            write_length_ <= NetworkCard::longest_frame)
            card_.arrive(std::span(write_window_).first(write_length_));
        else if (value == release && !queue_.empty()) {
            queue_.pop_front();
            update_line();
        }
        break;
    default:
        break;
    }
}

} // namespace sim
