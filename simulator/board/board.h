// The whole board: the processor, its RAM and the units around it.
#pragma once

#include "board/disk.h"
#include "board/peer_port.h"
#include "board/real_time_clock.h"
#include "board/serial_input.h"
#include "board/touch_panel.h"

#include <deque>

namespace sim {

// The on-chip registers that only remember what was written: general-purpose I/O, the clock supply,
// and the masks of units that are not modelled.
class PlainRegisters final : Device {
public:
    static constexpr u32 base = 0x0b000000;

    explicit PlainRegisters(Bus& bus) { bus.attach(base, u32(bytes_.size()), *this); }

private:
    u32 read(u32 address, unsigned size) override
    {
        return read_bytes(&bytes_[address - base], size);
    }

    void write(u32 address, unsigned size, u32 value) override
    {
        write_bytes(&bytes_[address - base], size, value);
    }

    std::array<u8, kilobyte> bytes_{};
};

// The I/O port window. Only the speaker's ports answer: 0x61 reads back what was written, and
// every write to 0x42, 0x43 or 0x61 is logged, to be taken one at a time as (port << 8) | value.
class SpeakerPorts final : Device {
public:
    static constexpr u32 base = 0x14000000;
    static constexpr u32 counter_port = 0x42, control_port = 0x43, gate_port = 0x61;

    explicit SpeakerPorts(Bus& bus) { bus.attach(base, 64 * kilobyte, *this); }

    long gate() const { return gate_; }

    long take_logged()
    {
        if (log_.empty())
            return -1;
        long first = log_.front();
        log_.pop_front();
        return first;
    }

private:
    u32 read(u32 address, unsigned) override { return address - base == gate_port ? gate_ : ~0U; }

    void write(u32 address, unsigned, u32 value) override
    {
        u32 port = address - base;
        if (port != counter_port && port != control_port && port != gate_port)
            return;
        if (port == gate_port)
            gate_ = u8(value);
        log_.push_back(long(port << 8 | (value & 0xff)));
    }

    u8 gate_ = 0;
    std::deque<long> log_;
};

struct Board {
    Board(u32 ram_size, const CpuOptions& options, CpuObserver& observer)
        : bus(ram_size), cpu(options, clock, bus, observer)
    {}

    Clock clock;
    Bus bus;
    Cpu cpu;
    InterruptUnit interrupts{bus, cpu};
    Uart uart{bus, clock, interrupts};
    SerialInput input{clock, uart};
    Disk disk{bus, clock, interrupts};
    RealTimeClock real_time_clock{bus, clock, interrupts};
    TouchPanel touch_panel{bus, interrupts};
    Capture capture;
    CapturePort capture_port{bus, clock, capture};
    std::array<NetworkCard, NetworkCard::count> cards{
        NetworkCard{bus, clock, interrupts, capture, 0},
        NetworkCard{bus, clock, interrupts, capture, 1},
    };
    std::array<PeerPort, NetworkCard::count> peers{
        PeerPort{bus, interrupts, cards[0]},
        PeerPort{bus, interrupts, cards[1]},
    };
    SpeakerPorts ports{bus};
    PlainRegisters plain_registers{bus}; // last: it answers where no unit does
};

} // namespace sim
