// Chains of routines that want to hear of a reboot or a panic.
#pragma once

#include "lib/list.h"

// In a routine's result: call no further ones.
constexpr int NOTIFY_STOP = 0x8000;

struct notifier_entry {
    int (*call)(notifier_entry& entry, int event, void* data) = nullptr;
    list_link link = {};
    int priority = 0; // higher ones are called first, equal ones in the order they came
};

using notifier_chain = list<notifier_entry, &notifier_entry::link>;

void notifier_register(notifier_chain& chain, notifier_entry& entry);

// Returns 0, or -ENOENT if the entry is not on this chain.
int notifier_unregister(notifier_chain& chain, notifier_entry& entry);

void notifier_run(notifier_chain& chain, int event, void* data);

// Called with event 0 and no data.
extern notifier_chain panic_notifiers;
