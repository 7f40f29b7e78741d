// Execution domains: who serves which personalities. Modules may add to the built-in one.
#pragma once

#include "lib/types.h"

struct entry_frame;

struct exec_domain {
    static constexpr unsigned mapped_signals = 32;

    const char* name;
    void (*handler)(entry_frame& frame);
    u8 pers_low, pers_high; // the low bytes of the personalities served
    const u32* signal_map;
    const u32* signal_inverse_map;
    struct module* module;
    exec_domain* next;
};

extern exec_domain default_exec_domain;

// The newest domain that serves a personality, or null.
exec_domain* lookup_exec_domain(u32 personality);

// Return 0, -EINVAL or -EBUSY.
int register_exec_domain(exec_domain* domain);
int unregister_exec_domain(exec_domain* domain);

// Moves the current task, and its use of a module, to `domain`, which may be null.
void set_exec_domain(exec_domain* domain);

void default_domain_handler(entry_frame& frame);
