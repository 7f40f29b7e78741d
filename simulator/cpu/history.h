// The most recent calls, returns and exceptions. It is cheap enough to be kept on every run.
#pragma once

#include "support/types.h"

#include <array>

namespace sim {

struct Transfer {
    u32 from;
    u32 to;
};

class History {
public:
    static constexpr u64 capacity = 4096;

    void record(u32 from, u32 to) { ring_[count_++ % capacity] = {from, to}; }

    // Transfers are numbered from 0; the last `capacity` of them can be looked at.
    u64 count() const { return count_; }
    Transfer operator[](u64 number) const { return ring_[number % capacity]; }

private:
    u64 count_ = 0;
    std::array<Transfer, capacity> ring_{};
};

} // namespace sim
