// The requests of a terminal file. Each is offered to the core, then to the driver, then to the
// line discipline.

#include "core/identity.h"
#include "core/scheduler.h"
#include "core/signal.h"
#include "tty_core.h"

#include <algorithm>

namespace {

constexpr long DEFAULT_BREAK_TICKS = HZ / 4;
constexpr long TICKS_PER_BREAK_UNIT = HZ / 10;

int ask_driver(tty_record& tty, open_file& file, unsigned request, unsigned long argument)
{
    return tty.driver.ops.ioctl ? tty.driver.ops.ioctl(tty, file, request, argument) : -ENOIOCTLCMD;
}

// For the requests that must not overtake queued output.
int check_and_drain(tty_record& tty)
{
    if (int error = tty_check_change(tty))
        return error;
    tty_wait_until_sent(tty, 0);
    return signal_pending() ? -EINTR : 0;
}

int tty_send_break(tty_record& tty, long ticks)
{
    set_current_state(task_state::interruptible);
    tty.driver.ops.set_break(tty, true);
    if (!signal_pending())
        schedule_timeout(ticks);
    set_current_state(task_state::running);
    tty.driver.ops.set_break(tty, false);
    return signal_pending() ? -EINTR : 0;
}

long break_ticks(unsigned long units)
{
    constexpr unsigned long longest = NO_TIMEOUT / TICKS_PER_BREAK_UNIT;
    return units ? std::min(units, longest) * TICKS_PER_BREAK_UNIT : DEFAULT_BREAK_TICKS;
}

int break_ioctl(tty_record& tty, open_file& file, unsigned request, unsigned long argument)
{
    bool switches = request == tty_request::start_break || request == tty_request::end_break;
    if (!tty.driver.ops.set_break) {
        int result = ask_driver(tty, file, request, argument);
        if (result != -ENOIOCTLCMD)
            return result;
        return switches ? -EINVAL : 0;
    }

    if (int error =
            request == tty_request::end_break ? tty_check_change(tty) : check_and_drain(tty))
        return error;
    if (switches)
        tty.driver.ops.set_break(tty, request == tty_request::start_break);
    else if (request == tty_request::timed_break || !argument)
        return tty_send_break(tty, break_ticks(argument));
    return 0;
}

int push_input(tty_record& tty, unsigned long argument)
{
    if (current->tty != &tty && !is_superuser())
        return -EPERM;
    u8 character;
    if (int error = get_argument(character, argument))
        return error;

    // No delivery of the driver's may come in between.
    bool held = tty.set_flag(tty_flag::hold_flip);
    tty_input flag = tty_input::normal;
    tty.call_discipline(&ldisc_ops::receive_buf, &character, &flag, size_t{1});
    tty.set_flag(tty_flag::hold_flip, held);
    return 0;
}

int set_window_size(tty_record& tty, unsigned long argument)
{
    tty_winsize size;
    if (int error = get_argument(size, argument))
        return error;
    if (size == tty.winsize)
        return 0;

    tty_record& real = tty.real();
    tty_signal_foreground(tty, SIGWINCH);
    if (real.pgrp != tty.pgrp)
        tty_signal_foreground(real, SIGWINCH);
    tty.winsize = real.winsize = size;
    return 0;
}

// Setting the redirect hands its holder what programs write to the console, so it is the
// superuser's, as clearing it is.
int redirect_console(tty_record& tty)
{
    if (!is_superuser())
        return -EPERM;
    if (tty.driver.type == tty_type::console || tty.driver.type == tty_type::system_console) {
        console_redirect = nullptr;
        return 0;
    }
    if (console_redirect)
        return -EBUSY;
    console_redirect = &tty.real();
    return 0;
}

int set_nonblocking(open_file& file, unsigned long argument)
{
    int on;
    if (int error = get_argument(on, argument))
        return error;
    file.flags = on ? file.flags | O_NONBLOCK : file.flags & ~O_NONBLOCK;
    return 0;
}

int set_discipline(tty_record& tty, unsigned long argument)
{
    if (int error = check_and_drain(tty))
        return error;
    int number;
    if (int error = get_argument(number, argument))
        return error;
    return tty_set_line_discipline(tty, number);
}

int core_ioctl(tty_record& tty, open_file& file, unsigned request, unsigned long argument)
{
    switch (request) {
    case tty_request::start_break:
    case tty_request::end_break:
    case tty_request::drain:
    case tty_request::timed_break:
        return break_ioctl(tty, file, request, argument);
    case tty_request::push_input:
        return push_input(tty, argument);
    case tty_request::get_window_size:
        return put_argument(tty.winsize, argument);
    case tty_request::set_window_size:
        return set_window_size(tty, argument);
    case tty_request::redirect_console:
        return redirect_console(tty);
    case FIONBIO:
        return set_nonblocking(file, argument);
    case tty_request::set_exclusive:
    case tty_request::clear_exclusive:
        tty.set_flag(tty_flag::exclusive, request == tty_request::set_exclusive);
        return 0;
    case tty_request::get_discipline:
        return put_argument(tty.ldisc.num, argument);
    case tty_request::set_discipline:
        return set_discipline(tty, argument);
    case tty_request::copy_record:
        return user_copy_out(user_ptr<void>{argument}, &tty, TTY_RECORD_IMAGE_SIZE) ? -EFAULT : 0;
    default:
        return tty_job_control_ioctl(tty, request, argument);
    }
}

} // namespace

int tty_ioctl(inode&, open_file& file, unsigned request, unsigned long argument)
{
    tty_record* tty = tty_magic_check(file, "tty_ioctl");
    if (!tty)
        return -EINVAL;

    int result = core_ioctl(*tty, file, request, argument);
    if (result == -ENOIOCTLCMD)
        result = ask_driver(*tty, file, request, argument);
    if (result == -ENOIOCTLCMD && tty->ldisc.ops.ioctl)
        result = tty->ldisc.ops.ioctl(*tty, file, request, argument);
    return result == -ENOIOCTLCMD ? -EINVAL : result;
}
