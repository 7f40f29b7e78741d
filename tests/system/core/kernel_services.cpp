// What the core offers to drivers, tried by modules.
// @cmdline console=tape1,fast console=tape,slow console=ttyS0
// @module core_waiting core_deferred core_registries core_consoles core_scenes

#include "support/tasks.h"

// Exercises kernel interfaces that programs cannot call, by loading modules or playing scenes, and
// checks what shows from outside: the load result, the kernel log, /proc files and signals. The
// tests are not independent. core_registries stays loaded after the registries test, and the
// personality test after it relies on that module and finally removes it.
TEST_CASE(wait_queues_and_semaphores)
{
    needs_simulator();
    CHECK_EQ(load_module("core_waiting"), 0);
    CHECK_CONTAINS(kernel_log(), "<3>schedule_timeout: wrong timeout value ffffffff from ");
}

TEST_CASE(timers_bottom_halves_and_task_queues)
{
    needs_simulator();
    CHECK_EQ(load_module("core_deferred"), 0);
    CHECK_CONTAINS(kernel_log(), "bug: kernel timer added twice at ");
}

TEST_CASE(consoles)
{
    CHECK_EQ(load_module("core_consoles"), 0);
}

TEST_CASE(registries)
{
    CHECK_EQ(load_module("core_registries"), 0);
    for (const char* message :
         {"Trying to free free DMA3\n", "Trying to free DMA8\n",
          "warning: resource table is full\n", "<3>No execution domain for personality 0x42\n"})
        CHECK_CONTAINS(kernel_log(), message);

    CHECK_EQ(file_text("/proc/dma"), " 1: sound\n 4: cascade\n");
    CHECK_CONTAINS(file_text("/proc/ioports"), "0100-010f : found\n"
                                               "0110-011f : found\n"
                                               "0130-0137 : occupied\n"
                                               "0140-014f : found\n");
    // The listing is cut at 4K and closes with a notice in place of the ranges that did not fit.
    CHECK(file_text("/proc/memory").starts_with("00001000-00001fff : a range with a long name\n"));
    CHECK(file_text("/proc/memory").ends_with("\n4K limit reached!\n"));
}

// The module's domain serves personalities 1 and 2.
TEST_CASE(a_task_keeps_the_module_of_its_domain)
{
    CHECK_EQ(sys::personality(0x302), 0);
    CHECK_EQ(sys::personality(PERSONALITY_QUERY), 0x302);
    // The child inherits personality 0x302 and with it a hold on the module. The parent then
    // returns to 0, so the -EBUSY below is due to the child alone.
    pid_t child = spawn(sleep_for_ever);
    CHECK_EQ(sys::personality(0), 0x302);
    CHECK_EQ(sys::module_delete("core_registries"), -EBUSY);
    kill_and_reap(child);
    CHECK_EQ(sys::module_delete("core_registries"), 0);
}

TEST_CASE(a_signal_to_a_session_reaches_only_its_leader)
{
    sys::setsid();
    pid_t member = spawn(sleep_for_ever);
    // Blocked only after the spawn, so the member keeps the default action: a SIGHUP would kill
    // it, and waitpid would then no longer return 0.
    change_blocked(SIG_BLOCK, signal_set::of(SIGHUP));
    play_scene("hang_up_session");
    let_others_run();
    CHECK_EQ(take_signal(signal_set::of(SIGHUP)), SIGHUP);
    CHECK_EQ(sys::waitpid(member, nullptr, WNOHANG), 0);
    kill_and_reap(member);
}

TEST_CASE(the_task_report_shows_families_and_signals)
{
    open_stage();
    pid_t child = spawn([] {
        // Blocking the signal before sending it keeps it pending, so it shows in both masks.
        // Signal 33 is bit 32, a 1 followed by eight zero hex digits.
        change_blocked(SIG_SETMASK, signal_set::of(SIGRTMIN + 1));
        sys::kill(sys::getpid(), SIGRTMIN + 1);
        sleep_for_ever();
    });
    let_others_run();
    clear_kernel_log();
    play_scene("show_tasks");
    std::string_view report = kernel_log();
    CHECK_CONTAINS(report, " R current  ");
    // child + 1 must be the next process number handed out, so nothing else may be started between
    // the spawn and the scene.
    CHECK_CONTAINS(report, formatted(" %5d %6d       %7d\n"
                                     "<4>   sig: 0 00000000000000000000000100000000"
                                     " 00000000000000000000000100000000 : 33 X\n",
                                     child, pid_t(sys::getpid()), child + 1));
    kill_and_reap(child);
}
