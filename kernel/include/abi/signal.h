// Signal numbers, sets and the records of the signal calls.
#pragma once

#include "lib/types.h"

constexpr int SIGHUP = 1;
constexpr int SIGINT = 2;
constexpr int SIGQUIT = 3;
constexpr int SIGILL = 4;
constexpr int SIGTRAP = 5;
constexpr int SIGABRT = 6;
constexpr int SIGFPE = 8;
constexpr int SIGKILL = 9;
constexpr int SIGBUS = 10;
constexpr int SIGSEGV = 11;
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

    u32 words[SIGNAL_COUNT / word_bits] = {};

    constexpr bool contains(int signal) const { return words[word(signal)] & bit(signal); }
    constexpr void add(int signal) { words[word(signal)] |= bit(signal); }
    constexpr void remove(int signal) { words[word(signal)] &= ~bit(signal); }

    static constexpr unsigned word(unsigned signal) { return (signal - 1) / word_bits; }
    static constexpr u32 bit(unsigned signal) { return 1U << (signal - 1) % word_bits; }
};
static_assert(sizeof(signal_set) == 16);
