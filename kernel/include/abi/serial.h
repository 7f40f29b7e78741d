// The requests of a serial port, beyond those of every terminal.
#pragma once

#include "lib/types.h"

namespace serial_flag {
constexpr u32 report_hangup = 0x1; // an open that meets a hang-up fails and is not restarted
constexpr u32 break_is_sak = 0x4;
constexpr u32 split_termios = 0x8; // the normal and the callout device each keep their settings
constexpr u32 skip_test = 0x40;    // no effect
constexpr u32 session_lockout = 0x100;
constexpr u32 group_lockout = 0x200;
constexpr u32 callout_no_hangup = 0x400;
constexpr u32 watch_modem = 0x800; // count changes of the modem lines even when nothing needs them
constexpr u32 low_latency = 0x2000;

// What the speed 38400 means.
constexpr u32 speed_field = 0x1030;
constexpr u32 speed_57600 = 0x10;
constexpr u32 speed_115200 = 0x20;
constexpr u32 speed_custom = 0x30;
constexpr u32 speed_230400 = 0x1000;
constexpr u32 speed_460800 = 0x1010;

constexpr u32 user_settable = speed_field | callout_no_hangup | low_latency;
constexpr u32 settable = 0x3fff;

// The driver's own.
constexpr u32 internal = 0xff000000;
constexpr u32 share_irq = 0x01000000;
constexpr u32 check_carrier = 0x02000000;
constexpr u32 cts_flow = 0x04000000;
constexpr u32 closing = 0x08000000;
constexpr u32 boot_configured = 0x10000000; // no effect
constexpr u32 normal_active = 0x20000000;
constexpr u32 callout_active = 0x40000000;
constexpr u32 initialised = 0x80000000;
} // namespace serial_flag

constexpr int UART_UNKNOWN = 0;
constexpr int UART_16550A = 4;
constexpr u16 NO_CLOSING_WAIT = 0xffff;

struct serial_info {
    s32 type;
    s32 line;
    u32 port;
    u32 irq;
    u32 flags;
    s32 xmit_fifo_size;
    s32 custom_divisor;
    s32 baud_base;
    u16 close_delay; // ticks
    u16 reserved;
    s32 hub6;
    u16 closing_wait; // ticks
    u8 reserved_tail[18];
};
static_assert(sizeof(serial_info) == 60);

struct serial_counters {
    u32 cts, dsr, rng, dcd;
    u32 rx, tx;
    u32 frame, overrun, parity, brk, buf_overrun;
};
static_assert(sizeof(serial_counters) == 44);

namespace modem_line {
constexpr u32 dtr = 0x2;
constexpr u32 rts = 0x4;
constexpr u32 cts = 0x40;
constexpr u32 carrier = 0x100;
constexpr u32 ring = 0x200;
constexpr u32 dsr = 0x400;
constexpr u32 out1 = 0x2000;
constexpr u32 out2 = 0x4000;
} // namespace modem_line

constexpr size_t SERIAL_RECORD_IMAGE_SIZE = 176;

namespace serial_request {
constexpr unsigned get_info = 0x5484; // serial_info
constexpr unsigned set_info = 0x5485;
constexpr unsigned configure = 0x5488; // not provided
constexpr unsigned get_wild = 0x5489;  // obsolete
constexpr unsigned set_wild = 0x548a;
constexpr unsigned copy_record = 0x548d;       // SERIAL_RECORD_IMAGE_SIZE bytes
constexpr unsigned transmitter_empty = 0x548e; // int
constexpr unsigned wait_for_lines = 0x5491;    // `modem_line` bits, by value
constexpr unsigned get_counters = 0x5492;      // serial_counters
constexpr unsigned get_lines = 0x741d;         // a word of `modem_line` bits
constexpr unsigned set_lines = 0x741a;
constexpr unsigned raise_lines = 0x741b;
constexpr unsigned drop_lines = 0x741c;
} // namespace serial_request
