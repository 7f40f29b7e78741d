// Terminal settings and the requests that terminals answer.
#pragma once

#include "lib/types.h"

// Indices of `termios::c_cc`.
constexpr unsigned VINTR = 0;
constexpr unsigned VQUIT = 1;
constexpr unsigned VERASE = 2;
constexpr unsigned VKILL = 3;
constexpr unsigned VMIN = 4;
constexpr unsigned VTIME = 5; // in tenths of a second
constexpr unsigned VEOL2 = 6;
constexpr unsigned VSWTCH = 7; // no effect
constexpr unsigned VSTART = 8;
constexpr unsigned VSTOP = 9;
constexpr unsigned VSUSP = 10;
constexpr unsigned VDSUSP = 11; // no effect
constexpr unsigned VREPRINT = 12;
constexpr unsigned VDISCARD = 13; // no effect
constexpr unsigned VWERASE = 14;
constexpr unsigned VLNEXT = 15;
constexpr unsigned VEOF = 16;
constexpr unsigned VEOL = 17;
constexpr unsigned NCCS = 23;

// In a slot of `c_cc`: the role has no character.
constexpr u8 DISABLED_CHARACTER = 0;

constexpr u8 control_key(char letter)
{
    return letter ^ 0x40;
}

// Input modes.
constexpr u32 IGNBRK = 0x1;
constexpr u32 BRKINT = 0x2;
constexpr u32 IGNPAR = 0x4;
constexpr u32 PARMRK = 0x8;
constexpr u32 INPCK = 0x10;
constexpr u32 ISTRIP = 0x20;
constexpr u32 INLCR = 0x40;
constexpr u32 IGNCR = 0x80;
constexpr u32 ICRNL = 0x100;
constexpr u32 IUCLC = 0x200; // upper to lower case
constexpr u32 IXON = 0x400;
constexpr u32 IXANY = 0x800;
constexpr u32 IXOFF = 0x1000;

// Output modes.
constexpr u32 OPOST = 0x1;
constexpr u32 OLCUC = 0x2; // lower to upper case
constexpr u32 ONLCR = 0x4;
constexpr u32 OCRNL = 0x8;
constexpr u32 ONOCR = 0x10;
constexpr u32 ONLRET = 0x20;
constexpr u32 TABDLY = 0x1800;
constexpr u32 TAB3 = 0x1800; // in TABDLY: tabs become spaces

// Control modes.
constexpr u32 CBAUD = 0x100f;
constexpr u32 CBAUDEX = 0x1000;
constexpr u32 CSIZE = 0x30;
constexpr u32 CS5 = 0;
constexpr u32 CS6 = 0x10;
constexpr u32 CS7 = 0x20;
constexpr u32 CS8 = 0x30;
constexpr u32 CSTOPB = 0x40;
constexpr u32 CREAD = 0x80;
constexpr u32 PARENB = 0x100;
constexpr u32 PARODD = 0x200;
constexpr u32 HUPCL = 0x400;
constexpr u32 CLOCAL = 0x800;
constexpr u32 CMSPAR = 0x40000000;
constexpr u32 CRTSCTS = 0x80000000;

// Local modes.
constexpr u32 ISIG = 0x1;
constexpr u32 ICANON = 0x2;
constexpr u32 ECHO = 0x8;
constexpr u32 ECHOE = 0x10;
constexpr u32 ECHOK = 0x20;
constexpr u32 ECHONL = 0x40;
constexpr u32 NOFLSH = 0x80;
constexpr u32 IEXTEN = 0x100;
constexpr u32 ECHOCTL = 0x200; // control characters as ^X
constexpr u32 ECHOPRT = 0x400; // erased characters between \ and /
constexpr u32 ECHOKE = 0x800;  // kill wipes the line off the screen
constexpr u32 TOSTOP = 0x8000;

// Bits per second. Speed codes 0 to 15 index this directly, and CBAUDEX adds 15.
inline constexpr int TERMINAL_SPEEDS[] = {
    0,      50,      75,      110,     134,     150,     200,     300,     600,    1200,   1800,
    2400,   4800,    9600,    19200,   38400,   57600,   115200,  230400,  460800, 500000, 576000,
    921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};

constexpr u32 B0 = 0; // hang up
constexpr u32 B9600 = 13;
constexpr u32 B38400 = 15;

constexpr int speed_of_code(u32 cflag)
{
    u32 low = cflag & CBAUD & ~CBAUDEX;
    return TERMINAL_SPEEDS[cflag & CBAUDEX && low ? low + B38400 : low];
}

// B0 for a speed that has no code.
constexpr u32 code_of_speed(int speed)
{
    for (u32 index = 0; index < sizeof TERMINAL_SPEEDS / sizeof(int); ++index)
        if (TERMINAL_SPEEDS[index] == speed)
            return index <= B38400 ? index : CBAUDEX | (index - B38400);
    return B0;
}

struct termios {
    u32 c_iflag;
    u32 c_oflag;
    u32 c_cflag;
    u32 c_lflag;
    u8 c_line;
    u8 c_cc[NCCS];
};
static_assert(sizeof(termios) == 40);

// The low halves of the mode words and the first control characters.
struct [[gnu::packed]] old_termios {
    u16 c_iflag;
    u16 c_oflag;
    u16 c_cflag;
    u16 c_lflag;
    u8 c_line;
    u8 c_cc[8];
};
static_assert(sizeof(old_termios) == 17);

struct old_tty_parameters {
    static constexpr u32 single_characters = 0x02; // unedited input, with signals
    static constexpr u32 echo = 0x08;
    static constexpr u32 map_return = 0x10;
    static constexpr u32 raw = 0x20;

    u8 input_speed;
    u8 output_speed;
    u8 erase;
    u8 kill;
    u32 flags;
};
static_assert(sizeof(old_tty_parameters) == 8);

struct old_local_characters {
    u8 suspend;
    u8 delayed_suspend;
    u8 reprint;
    u8 flush;
    u8 word_erase;
    u8 literal_next;
};
static_assert(sizeof(old_local_characters) == 6);

struct tty_winsize {
    u16 rows;
    u16 columns;
    u16 pixel_width;
    u16 pixel_height;

    bool operator==(const tty_winsize&) const = default;
};
static_assert(sizeof(tty_winsize) == 8);

// Numbers for `ioctl`, with what the argument is or points at.
namespace tty_request {
constexpr unsigned get_settings = 0x540d; // termios
constexpr unsigned set_settings = 0x540e;
constexpr unsigned drain_and_set_settings = 0x540f;
constexpr unsigned flush_and_set_settings = 0x5410;
constexpr unsigned get_locked_settings = 0x548b;
constexpr unsigned set_locked_settings = 0x548c;
constexpr unsigned get_old_settings = 0x5401; // old_termios
constexpr unsigned set_old_settings = 0x5402;
constexpr unsigned drain_and_set_old_settings = 0x5403;
constexpr unsigned flush_and_set_old_settings = 0x5404;
constexpr unsigned get_parameters = 0x7408; // old_tty_parameters
constexpr unsigned set_parameters = 0x7409;
constexpr unsigned set_parameters_now = 0x740a;
constexpr unsigned get_local_characters = 0x7474; // old_local_characters
constexpr unsigned set_local_characters = 0x7475;
constexpr unsigned get_soft_carrier = 0x5481; // int
constexpr unsigned set_soft_carrier = 0x5482;
constexpr unsigned get_window_size = 0x40087468; // tty_winsize
constexpr unsigned set_window_size = 0x80087467;
constexpr unsigned get_discipline = 0x7400; // int
constexpr unsigned set_discipline = 0x7401;

constexpr unsigned flow = 0x5406;         // TCOOFF and so on, by value
constexpr unsigned flush = 0x5407;        // TCIFLUSH and so on, by value
constexpr unsigned output_count = 0x7472; // int
constexpr unsigned input_count = 0x467f;  // int
constexpr unsigned push_input = 0x5472;   // one byte
constexpr unsigned drain = 0x5405;        // by value: 0 also sends a break
constexpr unsigned timed_break = 0x5486;  // by value: tenths of a second
constexpr unsigned start_break = 0x5427;
constexpr unsigned end_break = 0x5428;

constexpr unsigned acquire = 0x5480; // as controlling terminal; by value: 1 takes it from others
constexpr unsigned give_up = 0x5471;
constexpr unsigned get_foreground_group = 0x40047477; // pid_t
constexpr unsigned set_foreground_group = 0x80047476;
constexpr unsigned get_session = 0x7416;
constexpr unsigned set_exclusive = 0x740d;
constexpr unsigned clear_exclusive = 0x740e;
constexpr unsigned redirect_console = 0x80047478;
constexpr unsigned copy_record = 0x5487; // TTY_RECORD_IMAGE_SIZE bytes

constexpr unsigned set_packet_mode = 0x5470; // int; these two on a pseudo-terminal master
constexpr unsigned lock_slave = 0x80045431;
} // namespace tty_request

constexpr size_t TTY_RECORD_IMAGE_SIZE = 3100;

constexpr unsigned TCOOFF = 0;
constexpr unsigned TCOON = 1;
constexpr unsigned TCIOFF = 2;
constexpr unsigned TCION = 3;

constexpr unsigned TCIFLUSH = 0;
constexpr unsigned TCOFLUSH = 1;
constexpr unsigned TCIOFLUSH = 2;

// The first byte of what a master in packet mode reads.
namespace packet_status {
constexpr u8 data = 0;
constexpr u8 input_flushed = 0x01;
constexpr u8 output_flushed = 0x02;
constexpr u8 stopped = 0x04;
constexpr u8 started = 0x08;
constexpr u8 unusual_flow = 0x10; // flow control is not by ^S and ^Q
constexpr u8 usual_flow = 0x20;
} // namespace packet_status
