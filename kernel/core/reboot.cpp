// Restarting, halting and powering off on request. Nothing here writes the disks back.

#include "core/reboot.h"

#include "core/printk.h"
#include "core/process.h"
#include "core/signal.h"
#include "core/syscalls.h"
#include "cpu_board/machine.h"
#include "cpu_board/user_access.h"

// Brings the machine down, or changes what Ctrl-Alt-Del does. On each way down the entries of
// `reboot_notifiers` hear of the event before the machine call is made. While this flag is nonzero
// the key restarts at once; at zero it sends `SIGINT` to init instead.
int ctrl_alt_del_restarts = 1;

namespace {

constexpr size_t LONGEST_RESTART_COMMAND = 255;

constinit notifier_chain reboot_notifiers;

long restart_with(user_ptr<const char> argument)
{
    // One byte longer than the copy may fill, and zeroed, so even a command of 255 characters is
    // terminated.
    char command[LONGEST_RESTART_COMMAND + 1] = {};
    // Copied before the notifiers run, so a bad pointer fails while nothing has been shut down
    // yet.
    if (user_copy_string_in(command, argument, LONGEST_RESTART_COMMAND) < 0)
        return -EFAULT;
    notifier_run(reboot_notifiers, reboot_event::restart, command);
    printk("<0>Restarting system with command '%s'.\n", command);
    machine_restart();
}

} // namespace

int register_reboot_notifier(notifier_entry& entry)
{
    notifier_register(reboot_notifiers, entry);
    return 0;
}

int unregister_reboot_notifier(notifier_entry& entry)
{
    return notifier_unregister(reboot_notifiers, entry);
}

void ctrl_alt_del_action()
{
    if (ctrl_alt_del_restarts) {
        notifier_run(reboot_notifiers, reboot_event::restart, nullptr);
        machine_restart();
    }
    kill_proc(INIT_PID, SIGINT, sent_by::kernel);
}

long sys_reboot(u32 magic_1, u32 magic_2, reboot_command command, user_ptr<const char> argument)
{
    if (!capable(capability::sys_boot))
        return -EPERM;
    if (magic_1 != REBOOT_MAGIC_1 ||
        (magic_2 != REBOOT_MAGIC_2 && magic_2 != REBOOT_MAGIC_2B && magic_2 != REBOOT_MAGIC_2C))
        return -EINVAL;

    // The first three cases have no `break`: they rely on the machine call not coming back.
    switch (command) {
    case reboot_command::restart:
        notifier_run(reboot_notifiers, reboot_event::restart, nullptr);
        printk("<0>Restarting system.\n");
        machine_restart();
    case reboot_command::halt:
        notifier_run(reboot_notifiers, reboot_event::halt, nullptr);
        printk("<0>System halted.\n");
        machine_halt();
    case reboot_command::power_off:
        notifier_run(reboot_notifiers, reboot_event::power_off, nullptr);
        printk("<0>Power down.\n");
        machine_power_off();
    case reboot_command::restart_with_command:
        return restart_with(argument);
    case reboot_command::ctrl_alt_del_restarts:
    case reboot_command::ctrl_alt_del_signals:
        // Two commands share this line: the first stores 1, the second 0.
        ctrl_alt_del_restarts = command == reboot_command::ctrl_alt_del_restarts;
        return 0;
    }
    // Reached by a number from user space that matches no case.
    return -EINVAL;
}
