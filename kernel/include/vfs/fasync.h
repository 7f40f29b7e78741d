// Signals to the owners of files in asynchronous mode. A driver keeps a list of such files, changes
// it from its fasync operation and announces events on it, also from interrupts.
#pragma once

#include "lib/list.h"
#include "vfs/forward.h"

constexpr u32 FASYNC_MAGIC = 0x4601;

struct fasync_struct {
    u32 magic = FASYNC_MAGIC;
    int descriptor = 0;
    chain_link link = {};
    open_file* file = nullptr;
};

using fasync_list = chain<fasync_struct, &fasync_struct::link>;

// Adds or removes a file. Returns 1 if the list changed, 0 if not, or -ENOMEM.
int fasync_helper(int descriptor, open_file& file, bool on, fasync_list& listeners);

void kill_fasync(const fasync_list& listeners);
