// The reboot call, its notifiers, and ctrl-alt-del.
// @module core_scenes
// @expect notified first of 1: again
// @expect notified second of 1: again
// @expect Restarting system with command 'again'.
// @reject notified last
// @exit 0

#include "support/tasks.h"

namespace {

long reboot(reboot_command command, const char* argument = nullptr)
{
    return sys::reboot(REBOOT_MAGIC_1, REBOOT_MAGIC_2C, command, argument);
}

} // namespace

TEST_CASE_IN_INIT(ctrl_alt_del_can_be_left_to_the_first_process)
{
    change_blocked(SIG_BLOCK, signal_set::of(SIGINT));
    CHECK_EQ(reboot(reboot_command::ctrl_alt_del_signals), 0);
    play_scene("ctrl_alt_del");
    CHECK_EQ(take_signal(signal_set::of(SIGINT)), SIGINT);
}

TEST_CASE(a_restart_needs_the_magic_numbers_and_tells_the_notifiers)
{
    CHECK_EQ(sys::reboot(0, REBOOT_MAGIC_2, reboot_command::halt, nullptr), -EINVAL);
    CHECK_EQ(sys::reboot(REBOOT_MAGIC_1, 0, reboot_command::halt, nullptr), -EINVAL);
    CHECK_EQ(reboot(reboot_command{1}), -EINVAL);
    CHECK_EQ(reboot(reboot_command::restart_with_command, bad_pointer()), -EFAULT);

    play_scene("watch_reboot");
    reboot(reboot_command::restart_with_command, "again");
}
