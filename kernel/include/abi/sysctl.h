// The call that reads and sets the kernel's variables, which it names by vectors of numbers.
#pragma once

#include "lib/types.h"

constexpr int SYSCTL_MAX_NAME = 10; // a name is shorter than this

struct sysctl_arguments {
    address_t name; // of integers
    int name_length;
    address_t old_value;  // 0 not to read
    address_t old_length; // of a word: the room there is, and afterwards the bytes stored
    address_t new_value;  // 0 not to write
    size_t new_length;
    u32 unused[4];
};
static_assert(sizeof(sysctl_arguments) == 40);
