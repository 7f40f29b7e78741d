// Taking the system down on request.
#pragma once

#include "core/notifier.h"

// What a reboot notifier is told. Only a restart can have data: its command string.
namespace reboot_event {
constexpr int restart = 1;
constexpr int halt = 2;
constexpr int power_off = 3;
} // namespace reboot_event

int register_reboot_notifier(notifier_entry& entry);
int unregister_reboot_notifier(notifier_entry& entry);

// Whether ctrl-alt-del restarts at once. With 0 it interrupts the first process.
extern int ctrl_alt_del_restarts;

void ctrl_alt_del_action();
