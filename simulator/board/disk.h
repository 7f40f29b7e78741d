// The test disk, which the real board does not have: a host file behind a few registers and a data
// window. Nothing moves until a command completes, so a driver that does not wait gets wrong data.
#pragma once

#include "board/interrupt_unit.h"
#include "support/descriptor.h"

namespace sim {

class Disk final : Device {
public:
    static constexpr u32 base = 0x0d000000;
    static constexpr u32 window = 0x0d020000;
    static constexpr u32 sector_size = 512;
    static constexpr u32 window_sectors = 256;

    enum Register : u32 {
        capacity = base,
        first_sector = base + 0x04,
        sector_count = base + 0x08,
        command = base + 0x0c,
        status = base + 0x10,
        transferred = base + 0x14,
    };
    enum Command : u32 { read_sectors = 1, write_sectors = 2 };
    enum Status : u32 { busy = 1, done = 2, error = 4, medium_changed = 8 };

    struct Flaw {
        u32 first;
        u32 count;
        u32 commands; // those that fail
    };

    struct Counters {
        u64 reads = 0;
        u64 writes = 0;
        u32 last_size = 0;
    };

    Disk(Bus& bus, Clock& clock, InterruptUnit& interrupts);

    void insert(const std::string& path);
    void add_flaw(Flaw flaw) { flaws_.push_back(flaw); }
    void mend() { flaws_.clear(); }
    void set_latency(Time latency) { latency_ = latency; }
    void stall(bool stalled);
    void change_medium() { status_ |= medium_changed; }

    const Counters& counters() const { return counters_; }

private:
    struct Request {
        u32 command = 0;
        u32 first = 0;
        u32 count = 0;
    };

    u32 read(u32 address, unsigned size) override;
    void write(u32 address, unsigned size, u32 value) override;

    void start();
    void complete();
    bool transfer(u32 index);
    void set_status(u32 bits);

    Clock& clock_;
    InterruptUnit& interrupts_;
    Alarm completion_;
    Descriptor file_;
    std::vector<u8> window_;
    std::vector<Flaw> flaws_;
    Request next_;
    Request active_;
    Counters counters_;
    Time latency_ = 200 * microsecond;
    u32 capacity_ = 0;
    u32 status_ = 0;
    u32 transferred_ = 0;
    bool stalled_ = false;
};

} // namespace sim
