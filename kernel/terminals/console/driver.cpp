// The terminal driver of the consoles, /dev/tty1 to /dev/tty63.
//
// An open terminal's driver data is its console's `vt_state`; the last close clears it, after which
// a write consumes nothing.

#include "console_core.h"

namespace {

constexpr unsigned FIRST_CONSOLE_MINOR = 1;
constexpr size_t CONSOLE_WRITE_ROOM = 4096;

int console_refcount;
termios* console_settings[MAX_CONSOLES];
termios* console_locked_settings[MAX_CONSOLES];

// Returns null once the last close has cleared the driver data, so callers test the result before
// they touch the cursor.
vc_record* vc_of_tty(const tty_record& tty)
{
    auto* vt = static_cast<vt_state*>(tty.driver_data);
    return vt ? vc_of(static_cast<unsigned>(vt->number)) : nullptr;
}

int console_tty_open(tty_record& tty, open_file&)
{
    auto console = static_cast<unsigned>(tty.index());
    // This must succeed before the table entries below are used; on failure the driver data is
    // left as it was.
    if (int error = vc_create(console))
        return error;
    vc_record& vc = *vc_table[console];
    vt_states[console]->number = static_cast<s32>(console);
    tty.driver_data = vt_states[console];
    // Only an all-zero size is filled in, so a size set earlier survives another open.
    if (tty.winsize == tty_winsize{})
        tty.winsize = {.rows = static_cast<u16>(vc.rows), .columns = static_cast<u16>(vc.cols)};
    return 0;
}

void console_tty_close(tty_record& tty, open_file&)
{
    // The count still includes the closer, so 1 means the last one.
    if (tty.count != 1)
        return;
    // Pushes of this terminal's input may still be queued; the release drains only the others.
    task_queue_run(console_task_queue);
    tty.driver_data = nullptr;
}

long console_tty_write(tty_record& tty, tty_source bytes, size_t count)
{
    long written = con_write(tty, bytes, count);
    // Looked up after the write, so that the cursor is shown once for the whole batch rather than
    // for each byte.
    if (vc_record* vc = vc_of_tty(tty)) {
        console_bh_guard held;
        cursor_show(*vc);
    }
    return written;
}

void console_tty_put_char(tty_record& tty, u8 character)
{
    // The cursor is not shown here; console_tty_flush_chars does that after a run of single
    // characters.
    con_write(tty, tty_source{&character}, 1);
}

void console_tty_flush_chars(tty_record& tty)
{
    if (vc_record* vc = vc_of_tty(tty)) {
        console_bh_guard held;
        cursor_show(*vc);
    }
}

size_t console_tty_write_room(tty_record& tty)
{
    // A stopped terminal offers no room. Otherwise the figure is constant, since no output is
    // counted as waiting.
    return tty.stopped ? 0 : CONSOLE_WRITE_ROOM;
}

size_t console_tty_chars_in_buffer(tty_record&)
{
    return 0;
}

void console_tty_throttle(tty_record&) {}

void console_tty_unthrottle(tty_record& tty)
{
    if (auto* vt = static_cast<vt_state*>(tty.driver_data))
        wake_interruptible_sleepers(vt->paste_wait);
}

void set_scroll_lock(tty_record& tty, bool on)
{
    // The terminal's index picks the keyboard state of its own console, which need not be the one
    // in the foreground.
    kbd_states[tty.index()].set_led(kbd_state::led_scroll, on);
    kbd_bh_mark();
}

void console_tty_stop(tty_record& tty)
{
    set_scroll_lock(tty, true);
}

void console_tty_start(tty_record& tty)
{
    set_scroll_lock(tty, false);
}

} // namespace

tty_record* console_terminals[MAX_CONSOLES];

// Index 0 is tty1 with minor 1, as the name base and the first minor are both 1. The same index
// selects the entry in vc_table, vt_states and kbd_states.
tty_driver_desc console_tty_driver = {
    .magic = TTY_DRIVER_MAGIC,
    .name = "tty",
    .name_base = 1,
    .major = TTY_MAJOR,
    .minor_start = FIRST_CONSOLE_MINOR,
    .num = MAX_CONSOLES,
    .type = tty_type::console,
    .flags = tty_driver_flag::reset_termios | tty_driver_flag::raw_capable,
    .refcount = &console_refcount,
    .table = console_terminals,
    .termios = console_settings,
    .termios_locked = console_locked_settings,
    .ops =
        {
            .open = console_tty_open,
            .close = console_tty_close,
            .write = console_tty_write,
            .put_char = console_tty_put_char,
            .flush_chars = console_tty_flush_chars,
            .write_room = console_tty_write_room,
            .chars_in_buffer = console_tty_chars_in_buffer,
            .ioctl = console_ioctl,
            .throttle = console_tty_throttle,
            .unthrottle = console_tty_unthrottle,
            .stop = console_tty_stop,
            .start = console_tty_start,
        },
};
