// Terminals: the record of an open one, and the drivers and line disciplines that plug into it.
//
// A driver moves bytes. It hands what it receives to the flip area, from which the next tick takes
// it to the line discipline; the discipline edits, echoes and serves reads and writes. Any slot of
// either operation table may be empty.
#pragma once

#include "abi/termios.h"
#include "abi/types.h"
#include "core/bottom_half.h"
#include "core/semaphore.h"
#include "lib/user_ptr.h"
#include "vfs/fasync.h"

class bounded_writer;
struct proc_node;
struct tty_record;

constexpr unsigned TTY_MAJOR = 4;
constexpr unsigned TTY_AUXILIARY_MAJOR = 5;

constexpr int TTY_MAGIC = 0x5401;
constexpr int TTY_DRIVER_MAGIC = 0x5402;
constexpr int TTY_LDISC_MAGIC = 0x5403;

// Where bytes that a driver is to send lie: in the kernel, or still in the writer's memory.
class tty_source {
public:
    tty_source(const u8* bytes) : address_(address_of(bytes)), from_user_(false) {}
    tty_source(user_ptr<const u8> bytes) : address_(bytes.address()), from_user_(true) {}

    bool from_user() const { return from_user_; }
    const u8* in_kernel() const { return pointer_to<const u8>(address_); }
    user_ptr<const u8> in_user() const { return user_ptr<const u8>{address_}; }

private:
    address_t address_;
    bool from_user_;
};

struct tty_driver_ops {
    // Once for every open, and `close` once for every release, also after a failed `open`.
    int (*open)(tty_record& tty, open_file& file);
    void (*close)(tty_record& tty, open_file& file);

    // Takes what fits now and returns how much that was.
    long (*write)(tty_record& tty, tty_source bytes, size_t count);

    // What `put_char` queues need not leave before `flush_chars`.
    void (*put_char)(tty_record& tty, u8 character);
    void (*flush_chars)(tty_record& tty);
    size_t (*write_room)(tty_record& tty);
    size_t (*chars_in_buffer)(tty_record& tty);

    // -ENOIOCTLCMD passes the request on to the line discipline.
    int (*ioctl)(tty_record& tty, open_file& file, unsigned request, unsigned long argument);
    void (*set_termios)(tty_record& tty, const termios& old);

    // The line discipline is running out of room for input, or has room again.
    void (*throttle)(tty_record& tty);
    void (*unthrottle)(tty_record& tty);

    void (*stop)(tty_record& tty);
    void (*start)(tty_record& tty);
    void (*hangup)(tty_record& tty);
    void (*set_break)(tty_record& tty, bool on);
    void (*flush_buffer)(tty_record& tty);
    void (*set_ldisc)(tty_record& tty);
    void (*wait_until_sent)(tty_record& tty, long ticks);

    // Ahead of queued output.
    void (*send_char)(tty_record& tty, u8 character);
};

enum class tty_type : s16 { none, system, console, serial, pty, system_console = 6 };

// Each group has its meaning under one `tty_type`.
namespace tty_subtype {
constexpr s16 controlling_terminal = 1, foreground_console = 2, console = 3;
constexpr s16 normal = 1, callout = 2;
constexpr s16 master = 1, slave = 2;
} // namespace tty_subtype

namespace tty_driver_flag {
constexpr u32 installed = 1U << 0;     // registering it does nothing
constexpr u32 reset_termios = 1U << 1; // settings do not outlive a hang-up or the last close
constexpr u32 raw_capable = 1U << 2;   // flags no input that the settings would ignore
} // namespace tty_driver_flag

struct tty_driver_desc {
    int magic;
    const char* driver_name;
    const char* name; // with `name_base` plus the index, the name of a device
    int name_base;
    s16 major; // 0 asks for a free one
    s16 minor_start;
    s16 num;
    tty_type type;
    s16 subtype;
    ::termios init_termios;
    u32 flags;
    int* refcount; // records in existence
    proc_node* proc_entry;
    tty_driver_desc* other; // of the other side of a pseudo-terminal

    // One slot for each minor. Settings outlive the records.
    tty_record** table;
    ::termios** termios;
    ::termios** termios_locked;

    void* driver_state;
    tty_driver_ops ops;
    void (*read_proc)(bounded_writer& out);
    long (*write_proc)(open_file& file, user_ptr<const char> text, size_t count, void* driver);
    list_link link;
};

// How a character arrived.
enum class tty_input : u8 { normal, line_break, framing_error, parity_error, overrun };

struct ldisc_ops {
    int (*open)(tty_record& tty);
    void (*close)(tty_record& tty);
    void (*flush_buffer)(tty_record& tty);
    size_t (*chars_in_buffer)(tty_record& tty);
    long (*read)(tty_record& tty, open_file& file, user_ptr<u8> buffer, size_t count);
    long (*write)(tty_record& tty, open_file& file, user_ptr<const u8> buffer, size_t count);
    int (*ioctl)(tty_record& tty, open_file& file, unsigned request, unsigned long argument);
    void (*set_termios)(tty_record& tty, const termios& old);
    unsigned (*poll)(tty_record& tty, open_file& file, poll_wait_table* table);

    // Must not sleep. Without `flags` every character is normal.
    void (*receive_buf)(tty_record& tty, const u8* characters, const tty_input* flags,
                        size_t count);
    size_t (*receive_room)(tty_record& tty);
    void (*write_wakeup)(tty_record& tty);
};

struct line_discipline {
    static constexpr u32 defined_flag = 1U << 0;

    int magic = 0;
    const char* name = nullptr;
    int num = 0;
    u32 flags = 0;
    ldisc_ops ops = {};

    bool defined() const { return flags & defined_flag; }
};
static_assert(sizeof(line_discipline) == 64);

constexpr int N_TTY = 0;
constexpr int LDISC_COUNT = 16;

// The driver fills one half while the line discipline consumes the other.
struct tty_flip_area {
    static constexpr size_t half_size = 512;

    struct halves {
        u8 characters[2][half_size];
        tty_input flags[2][half_size];
    };

    task_queue_item task;
    counting_sem pty_sem; // a pseudo-terminal borrows `buffers` for its writes
    size_t count;         // in the half being filled
    unsigned half;
    halves buffers;

    bool full() const { return count >= half_size; }

    // With interrupts masked, when not full.
    void store(u8 character, tty_input flag)
    {
        buffers.characters[half][count] = character;
        buffers.flags[half][count++] = flag;
    }
};

template <size_t Bits>
struct tty_bit_map {
    static constexpr size_t word_bits = 32;

    u32 words[Bits / word_bits];

    bool contains(size_t bit) const { return words[bit / word_bits] >> bit % word_bits & 1; }
    void add(size_t bit) { words[bit / word_bits] |= 1U << bit % word_bits; }
    void remove(size_t bit) { words[bit / word_bits] &= ~(1U << bit % word_bits); }
};

// The standard line discipline's part of a terminal.
struct n_tty_state {
    static constexpr size_t ring_size = 4096;

    unsigned column;
    bool literal_next;
    bool erasing;    // between the \ and the / that enclose erased characters
    bool raw;        // no character needs processing
    bool really_raw; // nor does any flag
    bool canonical;
    bool closing; // set by a driver while it drains output: only flow control is still heard
    u16 minimum_to_wake;
    u32 overrun_time;
    int num_overrun;
    tty_bit_map<256> process_char_map;

    u8* read_buf; // a ring
    size_t read_head;
    size_t read_tail;
    size_t read_cnt;
    u32 flushes;
    tty_bit_map<ring_size> read_flags; // the places where a line ends
    int canon_data;                    // complete lines
    size_t canon_head;                 // where the line being typed starts
    unsigned canon_column;             // where its echo started
    counting_sem read_sem;
};

// Bits of `tty_record::flags`.
namespace tty_flag {
constexpr u32 throttled = 1U << 0;
constexpr u32 io_error = 1U << 1;
constexpr u32 other_closed = 1U << 2;
constexpr u32 exclusive = 1U << 3;
constexpr u32 wants_write_wakeup = 1U << 5;
constexpr u32 push = 1U << 6; // an end of file ended a line that was not empty
constexpr u32 closing = 1U << 7;
constexpr u32 hold_flip = 1U << 8;
constexpr u32 hardware_cooks_output = 1U << 14;
constexpr u32 hardware_cooks_input = 1U << 15;
constexpr u32 pty_locked = 1U << 16;
} // namespace tty_flag

constexpr pid_t NO_PROCESS_GROUP = -1;

// Fills the start of a zeroed page, from the first open of its device to the last close.
struct tty_record : pinned {
    int magic;
    tty_driver_desc driver;
    line_discipline ldisc;
    ::termios* termios;
    ::termios* termios_locked; // the bits and characters that no request changes
    pid_t pgrp;                // the foreground group
    pid_t session;
    dev_t device;
    u32 flags;
    int count; // open files; a slave also counts its open master
    tty_winsize winsize;
    bool stopped;
    bool hw_stopped;
    bool flow_stopped; // by a request, which only another request undoes
    bool packet;
    bool low_latency;
    bool speed_warned;
    bool flush_due;   // the next delivery first flushes the line discipline
    u8 ctrl_status;   // `packet_status` events that the other side has yet to read
    tty_record* link; // the other side of a pseudo-terminal
    fasync_list fasync;
    tty_flip_area flip;
    int alt_speed; // stands in for 38400
    wait_head write_wait;
    wait_head read_wait;
    task_queue_item hangup_task;
    void* disc_data;
    void* driver_data;
    n_tty_state n_tty;

    int index() const { return minor_of(device) - driver.minor_start; }
    bool is(tty_type type, s16 sub) const { return driver.type == type && driver.subtype == sub; }
    bool is_pty_master() const { return is(tty_type::pty, tty_subtype::master); }

    // The terminal that a request is about: a master stands for its slave.
    tty_record& real() { return is_pty_master() ? *link : *this; }

    // Each tells whether any of the given modes is set.
    bool input_mode(u32 modes) const { return termios->c_iflag & modes; }
    bool output_mode(u32 modes) const { return termios->c_oflag & modes; }
    bool control_mode(u32 modes) const { return termios->c_cflag & modes; }
    bool local_mode(u32 modes) const { return termios->c_lflag & modes; }

    bool has_flag(u32 flag) const { return flags & flag; }

    // These return whether the flag was set before.
    bool set_flag(u32 flag, bool on = true)
    {
        interrupt_guard masked;
        u32 before = flags;
        flags = on ? before | flag : before & ~flag;
        return before & flag;
    }

    bool clear_flag(u32 flag) { return set_flag(flag, false); }

    // These call one operation of a table. An empty slot does nothing and gives 0.
    template <typename Slot, typename... Arguments>
    auto call_driver(Slot tty_driver_ops::* slot, Arguments&&... arguments)
    {
        return call_if_set(driver.ops.*slot, arguments...);
    }

    template <typename Slot, typename... Arguments>
    auto call_discipline(Slot ldisc_ops::* slot, Arguments&&... arguments)
    {
        return call_if_set(ldisc.ops.*slot, arguments...);
    }

private:
    template <typename Result, typename... Parameters, typename... Arguments>
    Result call_if_set(Result (*operation)(Parameters...), Arguments&... arguments)
    {
        return operation ? operation(*this, arguments...) : Result();
    }
};

extern const termios tty_std_termios;

// The newest first.
extern list<tty_driver_desc, &tty_driver_desc::link> tty_drivers;
extern line_discipline ldisc_table[LDISC_COUNT];

// Returns 0, the major that was allocated, or an error.
int tty_register_driver(tty_driver_desc& driver);
int tty_unregister_driver(tty_driver_desc& driver);
tty_driver_desc* tty_driver_for_device(dev_t device);

// Copies the discipline into a slot. Null empties the slot.
int tty_register_ldisc(int number, const line_discipline* discipline);

// For messages: `tty_device_name(&tty).text`.
struct tty_name {
    char text[32];
};
tty_name tty_device_name(const tty_record* tty);

// These four may be called from an interrupt handler.
void tty_flip_buffer_push(tty_record& tty);
void tty_hangup(tty_record& tty); // happens at the next `schedule`
void do_SAK(tty_record& tty);     // kills whoever uses the terminal
void tty_wake_writers(tty_record& tty);

void tty_hangup_now(tty_record& tty);
bool tty_hung_up_p(const open_file& file);

// For the leader of a session: the whole session loses its terminal.
void drop_controlling_tty(bool on_exit);

// Whether the caller may change the terminal: 0, or -ERESTARTSYS or -EIO from the background.
int tty_check_change(tty_record& tty);

// Until the driver's queue is empty, a signal comes or the time is up. 0 ticks is no limit.
void tty_wait_until_sent(tty_record& tty, long ticks);
int tty_get_baud_rate(tty_record& tty);

// The requests about settings and queues, for any line discipline that wants them.
int n_tty_ioctl(tty_record& tty, open_file& file, unsigned request, unsigned long argument);
