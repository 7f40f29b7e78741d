// What the driver of the simulator's disk offers to tests, beyond the ioctls of any disk.
#pragma once

#include "lib/types.h"

namespace test_disk {

constexpr unsigned major = 3;

// Hands out and empties the `request_log`.
constexpr unsigned take_log = 0x20007401;

struct logged_request {
    bool write;
    u32 sector; // on the whole disk
    u32 count;
};

// In the order in which they were started. Those that do not fit are only counted.
struct request_log {
    static constexpr unsigned capacity = 256;

    unsigned count;
    logged_request requests[capacity];
};

} // namespace test_disk
