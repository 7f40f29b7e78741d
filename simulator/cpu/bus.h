// The physical address space: RAM from address 0, and the devices. Nothing on it ever gives a bus
// error: where nobody answers, a read gives junk and a write is lost.
#pragma once

#include "support/types.h"

#include <span>
#include <vector>

namespace sim {

class Device {
public:
    virtual u32 read(u32 address, unsigned size) = 0;
    virtual void write(u32 address, unsigned size, u32 value) = 0;

protected:
    Device() = default;
    Device(const Device&) = delete;
    ~Device() = default;
};

class Bus {
public:
    explicit Bus(u32 ram_size);

    // Where two ranges overlap, the one attached first answers.
    void attach(u32 start, u32 size, Device& device) { ranges_.push_back({start, size, &device}); }

    std::span<u8> ram() { return ram_; }
    bool is_ram(u32 address) const { return address < ram_.size(); }

    u32 read(u32 address, unsigned size);
    void write(u32 address, unsigned size, u32 value);

    // The word that RAM holds at reset, and that absent RAM always reads as.
    static u32 junk(u32 address);

private:
    struct Range {
        u32 start;
        u32 size;
        Device* device;
    };

    Device* device_at(u32 address) const;

    std::vector<u8> ram_;
    std::vector<Range> ranges_;
};

} // namespace sim
