// Blanking the screen after a while without keys, powering the display down later, and back.
//
// One static timer serves all three steps by changing its routine. The timer itself only marks its
// step due; the console bottom half carries it out, as it does the keyboard's poke, so that the
// screen changes only where tasks that change it hold that bottom half off. Tasks that blank,
// unblank or poke do it with the console bottom half held off too.

#include "console_core.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"

#include <utility>

namespace {

constexpr int UNBLANK = 0, BLANK = 1, BLANK_FOR_GRAPHICS = -1;
constexpr int POWER_SAVE_LOW = 2, POWER_SAVE_HIGH = 4;
constexpr u8 HIGHEST_BLANK_MODE = 3;

// The step the timer is set to, and the one it found due, for the console bottom half.
void (*blank_step)();
void (*blank_step_due)();

void blank_timer_expired()
{
    blank_step_due = blank_step;
    console_bh_mark();
}

void timer_arm(void (*routine)(), u32 expires)
{
    interrupt_guard masked;
    blank_step = routine;
    blank_step_due = nullptr;
    timer_table[BLANK_TIMER] = {.expires = expires, .fn = blank_timer_expired};
    timer_active |= 1U << BLANK_TIMER;
}

void timer_disarm(void (*routine)())
{
    interrupt_guard masked;
    timer_active &= ~(1U << BLANK_TIMER);
    blank_step = routine;
    blank_step_due = nullptr;
}

void blank_timer_fn()
{
    screen_blank(false);
}

void display_power_down()
{
    vc_record& vc = foreground_vc();
    if (blank_mode == 0)
        vc.ops->blank(vc, POWER_SAVE_LOW);
    else if (blank_mode < 3)
        vc.ops->blank(vc, POWER_SAVE_HIGH);
}

void power_down_timer_fn()
{
    timer_disarm(unblank_screen);
    display_power_down();
}

} // namespace

unsigned blanked_console;
u32 blank_interval = 600 * HZ;
u32 power_down_interval;
u8 blank_mode;
bool poke_blank_pending;

void blank_timer_setup()
{
    if (blank_interval)
        timer_arm(blank_timer_fn, jiffies + blank_interval);
    else
        timer_disarm(blank_timer_fn);
}

void blank_step_run()
{
    void (*step)();
    {
        interrupt_guard masked;
        step = std::exchange(blank_step_due, nullptr);
    }
    if (step)
        step();
}

void screen_blank(bool entering_graphics)
{
    console_bh_guard held;
    if (blanked_console || !vc_is_allocated(foreground_console))
        return;
    vc_record& vc = foreground_vc();
    if (entering_graphics) {
        cursor_hide(vc);
        if (vc.ops->save_screen)
            vc.ops->save_screen(vc);
        vc.ops->blank(vc, BLANK_FOR_GRAPHICS);
        blanked_console = foreground_console + 1;
        screen_origin_set(vc);
        return;
    }
    if (vt_of(vc).mode == display_mode::graphics) {
        blanked_console = foreground_console + 1;
        return;
    }
    cursor_hide(vc);
    if (power_down_interval)
        timer_arm(power_down_timer_fn, jiffies + power_down_interval);
    else
        timer_disarm(unblank_screen);
    if (vc.ops->save_screen)
        vc.ops->save_screen(vc);
    blanked_console = foreground_console + 1;
    if (vc.ops->blank(vc, BLANK))
        screen_origin_set(vc);
    if (blank_mode)
        vc.ops->blank(vc, blank_mode + 1);
}

void unblank_screen()
{
    console_bh_guard held;
    if (!blanked_console)
        return;
    if (!vc_is_allocated(foreground_console)) {
        printk("unblank_screen: tty %d not allocated ??\n", foreground_console + 1);
        return;
    }
    vc_record& vc = foreground_vc();
    if (blank_interval)
        timer_arm(blank_timer_fn, jiffies + blank_interval);
    else
        timer_disarm(blank_timer_fn);
    blanked_console = 0;
    if (vc.ops->blank(vc, UNBLANK))
        redraw_screen(foreground_console, false);
    cursor_show(vc);
}

void blank_timer_poke()
{
    console_bh_guard held;
    timer_disarm(blank_step);
    if (!vc_is_allocated(foreground_console) ||
        vt_of(foreground_vc()).mode == display_mode::graphics)
        return;
    if (blanked_console)
        timer_arm(unblank_screen, jiffies);
    else if (blank_interval)
        timer_arm(blank_timer_fn, jiffies + blank_interval);
}

int blank_mode_set(user_ptr<const u8> subcode)
{
    u8 mode;
    if (int error = user_read_value(mode, subcode + 1))
        return error;
    blank_mode = mode <= HIGHEST_BLANK_MODE ? mode : 0;
    return 0;
}
