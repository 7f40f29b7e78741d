// Things that only kernel code can do, most of them unwise. Writing a scene's name to /proc/scene
// plays it in the writer.

#include "core/bottom_half.h"
#include "core/delay.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/process.h"
#include "core/reboot.h"
#include "core/scheduler.h"
#include "core/semaphore.h"
#include "core/signal.h"
#include "cpu_board/thread.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "memory/address_space.h"

#include <string.h>

namespace {

// Lets user space set off situations inside the kernel by name. A write to the /proc entry reaches
// play, which finds the text in the scenes table and calls that scene in the writing process. Some
// scenes just print, while others hand over damaged objects, sleep where they should not, or bring
// the kernel down. Several leave something behind, such as reboot listeners or a queued task, so
// an earlier scene can affect a later one.
void mixed_lines()
{
    printk("abc");
    printk("def\n<7>only for the log");
    printk("<1>\n<3>one\n<8>x\n");
}

void flood_log()
{
    // A prefix of three, six digits and a newline make ten characters a line, 20000 in all. The
    // numbers show which lines are still in the log.
    for (int line = 0; line < 2000; ++line)
        printk("<7>%06d\n", line);
}

void pile_up_ticks()
{
    // Ticks go on arriving during the delay, but their bottom half cannot run until this guard is
    // released on return.
    bottom_half_guard held_off;
    delay_milliseconds(50);
}

void hang_up_session()
{
    kill_sl(current->session, SIGHUP, sent_by::kernel);
}

// A thread of the writer keeps its mappings locked for 20 ticks, so that its next fork sleeps.
void hold_mappings()
{
    // Starts at 0, so the writer waits below until the thread really holds the mappings. It is
    // static so that the lambda can name it without a capture.
    static constinit counting_sem locked{.count = 0};
    constexpr long ticks_held = 20;
    kernel_thread(
        [](void*) {
            // CLONE_VM makes this the writer's own address space, and so the same semaphore that
            // its fork needs.
            semaphore_guard held{current->mm->mmap_sem};
            sem_up(locked);
            sleep_ticks(ticks_held);
            return 0;
        },
        nullptr, CLONE_VM | SIGCHLD);
    sem_down(locked);
}

void copied_head()
{
    wait_head original, copy;
    wait_head_init(original);
    // A byte copy bypasses wait_head_init, so the copy carries what was set up for the original.
    memcpy(static_cast<void*>(&copy), &original, sizeof copy);
    wake_sleepers(copy);
}

void wiped_entry()
{
    wait_head head;
    wait_entry entry{.task = current, .magic = nullptr};
    wait_queue_add(head, entry);
}

void wiped_semaphore()
{
    // Nothing but the magic is cleared, so that is all there is to tell this semaphore from a good
    // one.
    counting_sem sem{.magic = nullptr};
    sem_up(sem);
}

// The writer stays busy until the tick after the timer's, so that the timer interrupts it and not
// the idle task. A delay loop is no measure of that where the clock is the host's.
void sleeping_timer()
{
    timer_entry timer{.expires = jiffies + 1, .function = [](void*) { schedule(); }};
    add_timer(timer);
    while (!time_reached(timer.expires + 1)) {
    }
    // The timer is on this stack, so it must be off the list before the function returns.
    del_timer(timer);
}

void bug_while_idle()
{
    static constinit task_queue_item item{.routine = [](void*) {
        // Runs from the scheduler queue in whichever task called schedule. It queues itself again
        // until that is the idle task, pid 0.
        bug_if(current->pid == 0);
        task_queue_add(item, tq_scheduler);
    }};
    task_queue_add(item, tq_scheduler);
    // Takes the writer off the processor, with no wake-up arranged here, so that the idle task
    // gets its turn.
    set_current_state(task_state::uninterruptible);
    schedule();
}

// Adds to the entry what tell prints and returns. The cast in tell relies on every entry that uses
// it being part of a listener.
struct listener : notifier_entry {
    const char* name;
    // NOTIFY_STOP ends a chain that heeds it: "first" goes ahead by priority, "second" stops the
    // walk, and "last" is not told.
    int answer;
};

int tell(notifier_entry& entry, int event, void* data)
{
    auto& self = static_cast<listener&>(entry);
    printk("notified %s of %d: %s\n", self.name, event,
           data ? static_cast<char*>(data) : "nothing");
    return self.answer;
}

// In the order in which they register.
constinit listener listeners[] = {{{.call = tell, .priority = 1}, "second", NOTIFY_STOP},
                                  {{.call = tell, .priority = 1}, "last", 0},
                                  {{.call = tell, .priority = 2}, "first", 0}};

void watch_reboot()
{
    for (listener& each : listeners) {
        // Allows the scene to be played again without linking a listener twice. The first time
        // there is nothing to remove, and the result is ignored.
        unregister_reboot_notifier(each);
        register_reboot_notifier(each);
    }
}

void press_ctrl_alt_del()
{
    watch_reboot();
    ctrl_alt_del_action();
}

void panic_with_listeners()
{
    for (listener& each : listeners)
        notifier_register(panic_notifiers, each);
    panic("number %d", 7);
}

constexpr struct {
    std::string_view name;
    void (*play)();
} scenes[] = {
    {"mixed_lines", mixed_lines},         {"flood_log", flood_log},
    {"show_tasks", show_task_states},     {"pile_up_ticks", pile_up_ticks},
    {"copied_head", copied_head},         {"wiped_entry", wiped_entry},
    {"wiped_semaphore", wiped_semaphore}, {"bug", [] { bug(); }},
    {"sleeping_timer", sleeping_timer},   {"bug_while_idle", bug_while_idle},
    {"watch_reboot", watch_reboot},       {"ctrl_alt_del", press_ctrl_alt_del},
    {"panic", panic_with_listeners},      {"hang_up_session", hang_up_session},
    {"hold_mappings", hold_mappings},
};

long play(open_file&, user_ptr<const char> text, size_t count, void*)
{
    char name[32];
    // The length is tested before the copy, so at most 32 bytes arrive. The name has no
    // terminator, which is why count goes into the comparison.
    if (count > sizeof name || user_copy_in(name, text, count))
        return -EFAULT;
    for (const auto& scene : scenes) {
        // The match is exact, so "bug" followed by a newline is four characters and gives -ENOENT.
        if (scene.name == std::string_view{name, count}) {
            scene.play();
            return static_cast<long>(count);
        }
    }
    return -ENOENT;
}

} // namespace

int init_module()
{
    proc_node* stage = create_proc_entry("scene", 0200, nullptr);
    if (!stage)
        return -ENOMEM;
    stage->text_writer = play;
    // The /proc entry points into this module, as do listeners and queued items later on. The
    // count is not given back here, which keeps the module loaded.
    module_use_get(&this_module);
    return 0;
}
