// The table of line disciplines, and switching a terminal from one to another.

#include "core/module.h"
#include "core/printk.h"
#include "lib/format.h"
#include "tty_core.h"

// Keeps the line disciplines in a table indexed by number and moves a terminal between them. A
// switch first makes sure the slot is defined, asking for a module if need be, then drains output,
// closes the old discipline, and installs and opens the new one. If that open fails, the old
// discipline is reopened, then N_TTY, and a failure there panics.
constinit line_discipline ldisc_table[LDISC_COUNT];

namespace {

bool is_slot(int number)
{
    return number >= 0 && number < LDISC_COUNT;
}

bool find_or_load(int number)
{
    if (!ldisc_table[number].defined()) {
        char name[sizeof "tty-ldisc-00"];
        bounded_writer{name}.print("tty-ldisc-%d", number);
        request_module(name);
    }
    return ldisc_table[number].defined();
}

int install_and_open(tty_record& tty, const line_discipline& discipline)
{
    tty_install_discipline(tty, discipline);
    return tty.call_discipline(&ldisc_ops::open);
}

void fall_back(tty_record& tty, const line_discipline& old)
{
    if (install_and_open(tty, old) >= 0)
        return;
    if (int error = install_and_open(tty, ldisc_table[N_TTY]); error < 0)
        panic("Couldn't open N_TTY ldisc for %s --- error %d.", tty_device_name(&tty).text, error);
}

} // namespace

int tty_register_ldisc(int number, const line_discipline* discipline)
{
    if (!is_slot(number))
        return -EINVAL;

    line_discipline& slot = ldisc_table[number];
    // A null discipline empties the slot, so the next lookup asks for the module again.
    slot = discipline ? *discipline : line_discipline{};
    if (discipline) {
        slot.num = number;
        slot.flags |= line_discipline::defined_flag;
    }
    return 0;
}

void tty_install_discipline(tty_record& tty, const line_discipline& discipline)
{
    // Without the mask an interrupt could call through a half-copied discipline.
    interrupt_guard masked;
    tty.ldisc = discipline;
    tty.termios->c_line = discipline.num;
}

int tty_set_line_discipline(tty_record& tty, int number)
{
    if (!is_slot(number) || !find_or_load(number))
        return -EINVAL;
    if (tty.ldisc.num == number)
        return 0;

    tty_wait_until_sent(tty, 0);
    // Installing overwrites tty.ldisc, so the fallback and the comparison below need this copy.
    line_discipline old = tty.ldisc;
    tty.call_discipline(&ldisc_ops::close);
    int result = install_and_open(tty, ldisc_table[number]);
    if (result < 0)
        fall_back(tty, old);
    // A successful return to the old discipline leaves the number unchanged and the driver
    // uninformed. Ending up in N_TTY instead does inform it, although the result is still an
    // error.
    if (tty.ldisc.num != old.num)
        tty.call_driver(&tty_driver_ops::set_ldisc);
    return result;
}
