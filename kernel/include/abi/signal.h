// Signal numbers, sets and the records of the signal calls.
#pragma once

#include "abi/types.h"

constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGEMT = 7;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGSEGV = 11;
constexpr int SIGSYS = 12;
constexpr int SIGPIPE = 13;
constexpr int SIGALRM = 14;
constexpr int SIGTERM = 15;
constexpr int SIGCHLD = 18;
constexpr int SIGWINCH = 20;
constexpr int SIGURG = 21;
constexpr int SIGIO = 22;
constexpr int SIGSTOP = 23;
constexpr int SIGTSTP = 24;
constexpr int SIGCONT = 25;
constexpr int SIGTTIN = 26;
constexpr int SIGTTOU = 27;
constexpr int SIGVTALRM = 28;
constexpr int SIGPROF = 29;
constexpr int SIGXCPU = 30;
constexpr int SIGXFSZ = 31;
constexpr int SIGRTMIN = 32;
constexpr int SIGNAL_COUNT = 128;

// Signal n is bit n - 1.
struct signal_set {
    static constexpr int word_bits = 32;
    static constexpr int word_count = SIGNAL_COUNT / word_bits;

    u32 words[word_count] = {};

    template <typename... Signals>
    static constexpr signal_set of(Signals... signals)
    {
        signal_set set;
        (set.add(signals), ...);
        return set;
    }

    constexpr bool empty() const { return !(words[0] | words[1] | words[2] | words[3]); }
    constexpr bool contains(int signal) const { return words[word(signal)] & bit(signal); }
    constexpr void add(int signal) { words[word(signal)] |= bit(signal); }
    constexpr void remove(int signal) { words[word(signal)] &= ~bit(signal); }

    constexpr bool operator==(const signal_set&) const = default;
    constexpr signal_set operator~() const { return {~words[0], ~words[1], ~words[2], ~words[3]}; }
    constexpr signal_set operator|(const signal_set& other) const { return ~(~*this & ~other); }
    constexpr signal_set operator&(const signal_set& other) const
    {
        return {words[0] & other.words[0], words[1] & other.words[1], words[2] & other.words[2],
                words[3] & other.words[3]};
    }

    static constexpr unsigned word(unsigned signal) { return (signal - 1) / word_bits; }
    static constexpr u32 bit(unsigned signal) { return 1U << (signal - 1) % word_bits; }
};
static_assert(sizeof(signal_set) == 16);

// How a given set changes the blocked set.
constexpr int SIG_BLOCK = 1;
constexpr int SIG_UNBLOCK = 2;
constexpr int SIG_SETMASK = 3;

// The two handlers that are no address.
constexpr address_t SIG_DFL = 0;
constexpr address_t SIG_IGN = 1;

constexpr u32 SA_ONESHOT = 0x2; // the handler becomes the default one on delivery
constexpr u32 SA_RESTART = 0x4;
constexpr u32 SA_SIGINFO = 0x8;       // accepted, but such a handler is never entered
constexpr u32 SA_NOMASK = 0x10;       // nothing more is blocked while the handler runs
constexpr u32 SA_NOCLDSTOP = 0x20000; // for SIGCHLD: not when a child stops

struct signal_action {
    u32 action_flags = 0;
    address_t action_handler = SIG_DFL;
    signal_set action_mask = {};
    u32 reserved[2] = {};
};
static_assert(sizeof(signal_action) == 32);

// Values of `signal_info::code`. Programs may queue only negative ones.
namespace signal_code {
constexpr int user = 0;
constexpr int kernel = 0x80;
constexpr int io = -5;
constexpr int child_exited = 1;
constexpr int child_killed = 2;
constexpr int child_dumped = 3;
constexpr int child_stopped = 5;
} // namespace signal_code

struct signal_info {
    s32 signal;
    s32 code;
    s32 error;
    pid_t pid;
    uid_t uid;     // with `signal_code::io`, the descriptor
    u32 user_time; // of a child, in ticks
    u32 unused;
    u32 system_time;
    u32 payload[24];
};
static_assert(sizeof(signal_info) == 128);

constexpr u32 SS_ONSTACK = 1;
constexpr u32 SS_DISABLE = 2;
constexpr size_t MIN_SIGNAL_STACK = 2048;

struct signal_stack {
    address_t base;
    size_t size;
    u32 flags;
};
static_assert(sizeof(signal_stack) == 12);
