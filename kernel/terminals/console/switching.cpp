// Switching the display between consoles, automatically or with the owning process's consent.
//
// Switches run in the console bottom half, except the one that completes a release
// acknowledgement, which runs in the acknowledging task with the bottom halves held off.

#include "console_core.h"
#include "core/scheduler.h"
#include "core/signal.h"

namespace {

constexpr u8 PROCESS_CONTROLLED = 1;

// Shows `console`, coming from a console in display mode `old_mode`. A console whose owner cannot
// be signalled is reset whole, to automatic switching in text mode with a translating keyboard,
// for the process that set it up is gone.
void switch_complete(unsigned console, u8 old_mode)
{
    vc_record* vc = vc_of(console);
    if (!vc)
        return;
    previous_console = foreground_console;
    redraw_screen(console, true);
    vt_state& vt = vt_of(*vc);
    if (vt.switch_mode.mode == PROCESS_CONTROLLED &&
        kill_proc(vt.owner_pid, vt.switch_mode.acquire_signal, sent_by::kernel))
        vt_state_reset(*vc);
    if (vt.mode != old_mode) {
        if (vt.mode == display_mode::graphics)
            screen_blank(true);
        else
            unblank_screen();
    }
    wake_sleepers(activate_wait_queue);
}

} // namespace

wait_head activate_wait_queue;
bool switch_locked;

void vt_state_reset(vc_record& vc)
{
    vt_state& vt = vt_of(vc);
    vt.mode = display_mode::text;
    kbd_of(vc).set_mode(kbd_state::translate);
    vt.switch_mode = {};
    vt.owner_pid = -1;
    vt.pending_target = -1;
    palette_reset(vc);
}

void console_switch_complete(unsigned console)
{
    vc_record* vc = vc_of(console);
    if (!vc)
        return;
    switch_complete(console, vc_is_allocated(foreground_console) ? vt_of(foreground_vc()).mode
                                                                 : vt_of(*vc).mode);
}

void console_switch_request(unsigned console)
{
    if (console == foreground_console || switch_locked || !vc_is_allocated(console))
        return;
    vc_record& current_vc = foreground_vc();
    vt_state& vt = vt_of(current_vc);
    u8 old_mode = vt.mode;
    if (vt.switch_mode.mode == PROCESS_CONTROLLED) {
        if (!kill_proc(vt.owner_pid, vt.switch_mode.release_signal, sent_by::kernel)) {
            vt.pending_target = static_cast<s32>(console);
            return;
        }
        vt_state_reset(current_vc);
    } else if (vt.mode == display_mode::graphics) {
        return;
    }
    switch_complete(console, old_mode);
}

int console_wait_active(unsigned console)
{
    return wait_until_interruptible(activate_wait_queue,
                                    [console] { return foreground_console == console; })
               ? -EINTR
               : 0;
}
