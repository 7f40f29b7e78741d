// Waiting for files: the events of `poll` and the descriptor sets of `select`.
#pragma once

#include "abi/fcntl.h"

// Fixes the layouts for waiting on descriptors: a record per descriptor with separate masks for
// the request and the answer, or a bitmap with one bit per descriptor.
constexpr unsigned POLLIN = 0x1;
constexpr unsigned POLLPRI = 0x2;
constexpr unsigned POLLOUT = 0x4;
constexpr unsigned POLLERR = 0x8;
constexpr unsigned POLLHUP = 0x10;
constexpr unsigned POLLNVAL = 0x20;
constexpr unsigned POLLRDNORM = 0x40;
constexpr unsigned POLLRDBAND = 0x80;
constexpr unsigned POLLWRBAND = 0x100;

struct poll_record {
    s32 descriptor;
    u16 events;
    u16 returned_events;
};
static_assert(sizeof(poll_record) == 8);

struct descriptor_set {
    static constexpr unsigned word_bits = 32;
    static constexpr unsigned word_count = OPEN_MAX / word_bits;

    u32 words[word_count] = {};

    // Nothing here checks the range, so the caller must keep `member` below OPEN_MAX.
    constexpr bool contains(unsigned member) const { return words[word(member)] & bit(member); }
    constexpr void add(unsigned member) { words[word(member)] |= bit(member); }
    constexpr void remove(unsigned member) { words[word(member)] &= ~bit(member); }

    // Descriptor 37 is in word 37 / 32 = 1, at bit 37 % 32 = 5, mask 0x20.
    static constexpr unsigned word(unsigned member) { return member / word_bits; }
    static constexpr u32 bit(unsigned member) { return 1U << member % word_bits; }
};
static_assert(sizeof(descriptor_set) == 128);
