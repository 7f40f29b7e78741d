// The test module "loop_terminal": a terminal whose output is its input, a line discipline, and
// requests that reach what only drivers can.
#pragma once

#include "lib/types.h"

constexpr int loop_discipline = 5;

namespace loop_request {
enum : unsigned {
    get_tally = 0x4c00, // loop_tally
    set_flags,          // the record's, by value
    receive_odd_flag,
    refuse_discipline, // its next open
    hang_up_twice,
    unregister_driver,
    hold_flip_of, // these two: a descriptor, by value
    attention_key_on,
    sample_block_device,
    sample_interrupt,
    get_sequence_number, // u32
    register_port,       // serial_info
    unregister_port,
};
} // namespace loop_request

struct loop_tally {
    int opens;
    int closes;
    int hangups;
    int switches;
    int discipline_closes;
    int write_wakeups;
    long largest_write; // that reached the discipline
};

#ifndef MODULE
#include "support/terminal.h"

inline long open_loop_terminal()
{
    long major = number_after(file_text("/proc/tty/drivers"), "/dev/loop");
    return open_device(major, 0, O_RDWR | O_NONBLOCK | O_NOCTTY);
}
#endif
