// A terminal's settings: changing them, and what drivers need to know about them.

#include "core/printk.h"
#include "core/scheduler.h"
#include "n_tty.h"
#include "tty_core.h"

// Holds the default settings and the routines that change or interpret a terminal's current ones.
// tty_change_termios stores new settings under an interrupt guard, puts back whatever is locked,
// and then compares old with new to decide whether to wake readers or report a packet event before
// the driver and the discipline are told. tty_wait_until_sent lets the driver's queue empty first
// and passes the remaining ticks on.
constinit const termios tty_std_termios = [] {
    termios settings{
        .c_iflag = ICRNL | IXON,
        .c_oflag = OPOST | ONLCR,
        .c_cflag = B38400 | CS8 | CREAD | HUPCL,
        .c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE,
    };
    u8* keys = settings.c_cc;
    keys[VINTR] = control_key('C');
    keys[VQUIT] = control_key('\\');
    keys[VERASE] = control_key('?');
    keys[VKILL] = control_key('U');
    keys[VMIN] = 1;
    keys[VSTART] = control_key('Q');
    keys[VSTOP] = control_key('S');
    keys[VSUSP] = control_key('Z');
    keys[VREPRINT] = control_key('R');
    keys[VDISCARD] = control_key('O');
    keys[VWERASE] = control_key('W');
    keys[VLNEXT] = control_key('V');
    keys[VEOF] = control_key('D');
    return settings;
}();

namespace {

void restore_locked(termios& settings, const termios& old, const termios* locked)
{
    if (!locked) {
        printk("Warning?!? termios_locked is NULL.\n");
        return;
    }
    // Locked bits come from the old word and the others from the request: asked 0110, old 1001 and
    // locked 0011 give 0101.
    for (u32 termios::* word :
         {&termios::c_iflag, &termios::c_oflag, &termios::c_cflag, &termios::c_lflag})
        settings.*word = (settings.*word & ~(locked->*word)) | (old.*word & locked->*word);
    if (locked->c_line)
        settings.c_line = old.c_line;
    for (unsigned role = 0; role < NCCS; ++role)
        if (locked->c_cc[role])
            settings.c_cc[role] = old.c_cc[role];
}

bool has_usual_flow(const termios& settings)
{
    return settings.c_iflag & IXON && settings.c_cc[VSTOP] == control_key('S') &&
           settings.c_cc[VSTART] == control_key('Q');
}

// False if a signal came first. `ticks` becomes what is left of them.
bool wait_for_empty_queue(tty_record& tty, long& ticks)
{
    waiter queued{tty.write_wait};
    do {
        // The state is set before the tests, so that a wake-up between them and schedule_timeout
        // is not lost.
        set_current_state(task_state::interruptible);
        if (signal_pending())
            return false;
    } while (tty.driver.ops.chars_in_buffer(tty) && (ticks = schedule_timeout(ticks)));
    // Also reached when time ran out, with ticks at zero.
    return true;
}

} // namespace

void tty_change_termios(tty_record& tty, const termios& settings)
{
    const termios old = *tty.termios;
    bool editing_switched;
    {
        interrupt_guard masked;
        *tty.termios = settings;
        restore_locked(*tty.termios, old, tty.termios_locked);
        // Compared after restore_locked, so a locked ICANON does not count as switched.
        editing_switched = (old.c_lflag ^ tty.termios->c_lflag) & ICANON;
        if (editing_switched) {
            n_tty_forget_lines(tty.n_tty);
            tty.n_tty.canonical = tty.local_mode(ICANON);
        }
    }
    // Input held back for want of a line end becomes readable when canonical mode is left, so
    // sleeping readers have to look again.
    if (editing_switched && !tty.local_mode(ICANON) && tty.n_tty.read_cnt)
        wake_interruptible_sleepers(tty.read_wait);

    using namespace packet_status;
    if (bool usual = has_usual_flow(*tty.termios); usual != has_usual_flow(old))
        tty_report_packet_event(tty, usual ? usual_flow : unusual_flow, usual_flow | unusual_flow);

    tty.call_driver(&tty_driver_ops::set_termios, old);
    tty.call_discipline(&ldisc_ops::set_termios, old);
}

void tty_wait_until_sent(tty_record& tty, long ticks)
{
    // Zero asks for a wait without limit.
    if (!ticks)
        ticks = NO_TIMEOUT;
    if (tty.driver.ops.chars_in_buffer && wait_for_empty_queue(tty, ticks))
        tty.call_driver(&tty_driver_ops::wait_until_sent, ticks);
}

int tty_get_baud_rate(tty_record& tty)
{
    u32& modes = tty.termios->c_cflag;
    // CBAUDEX with no speed code beside it is cleared, and through the reference this alters the
    // terminal's own settings.
    if ((modes & CBAUD) == CBAUDEX)
        modes &= ~CBAUDEX;
    // alt_speed applies only while B38400 is selected; other codes are looked up as they are.
    if ((modes & CBAUD) != B38400 || !tty.alt_speed)
        return speed_of_code(modes);

    if (!std::exchange(tty.speed_warned, true))
        printk("<4>%s: setting the speed through the serial speed flags is deprecated\n",
               tty_device_name(&tty).text);
    return tty.alt_speed;
}
