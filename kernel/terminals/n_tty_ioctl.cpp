// The requests that line disciplines have in common: settings in all their layouts, flow control,
// flushing, queue counts and packet mode.

#include "core/identity.h"
#include "core/scheduler.h"
#include "n_tty.h"
#include "tty_core.h"

#include <algorithm>

namespace {

namespace set_option {
// Separate bits, so that a request can combine the old layout with a flush or a drain.
constexpr unsigned flush = 1;
constexpr unsigned drain = 2;
constexpr unsigned old_layout = 4;
} // namespace set_option

constexpr size_t OLD_NCCS = sizeof old_termios::c_cc;

old_termios to_old_layout(const termios& settings)
{
    // The old layout has 16 bits for each flag word, so the upper halves are cut off here;
    // `overlay_old_layout` keeps them when settings come back.
    old_termios old{
        .c_iflag = static_cast<u16>(settings.c_iflag),
        .c_oflag = static_cast<u16>(settings.c_oflag),
        .c_cflag = static_cast<u16>(settings.c_cflag),
        .c_lflag = static_cast<u16>(settings.c_lflag),
        .c_line = settings.c_line,
    };
    std::copy_n(settings.c_cc, OLD_NCCS, old.c_cc);
    return old;
}

int overlay_old_layout(termios& settings, unsigned long argument)
{
    old_termios old;
    if (int error = get_argument(old, argument))
        return error;

    // Bits that the old layout cannot express survive: 0x00012345 overlaid with 0x0007 becomes
    // 0x00010007.
    auto replace_low_half = [](u32& word, u16 low) { word = word >> 16 << 16 | low; };
    replace_low_half(settings.c_iflag, old.c_iflag);
    replace_low_half(settings.c_oflag, old.c_oflag);
    replace_low_half(settings.c_cflag, old.c_cflag);
    replace_low_half(settings.c_lflag, old.c_lflag);
    settings.c_line = old.c_line;
    // Control characters from OLD_NCCS onwards keep their present values.
    std::copy_n(old.c_cc, OLD_NCCS, settings.c_cc);
    return 0;
}

int tty_set_termios_request(tty_record& tty, unsigned long argument, unsigned options)
{
    if (int error = tty_check_change(tty))
        return error;
    // Works on a copy, so a failed fetch or an interrupted drain leaves the terminal's settings
    // untouched. The copy starts from the current settings because the old layout replaces just a
    // part of them.
    termios settings = *tty.termios;
    if (int error = options & set_option::old_layout ? overlay_old_layout(settings, argument)
                                                     : get_argument(settings, argument))
        return error;

    // The flush comes after the argument has been fetched, so a bad pointer costs no input. It is
    // not undone if the drain below is then interrupted.
    if (options & set_option::flush)
        tty.call_discipline(&ldisc_ops::flush_buffer);
    if (options & set_option::drain) {
        // Output already queued leaves under the old settings. A signal during the wait gives up
        // before anything is changed.
        tty_wait_until_sent(tty, 0);
        if (signal_pending())
            return -EINTR;
    }
    tty_change_termios(tty, settings);
    return 0;
}

old_tty_parameters parameters_of(const tty_record& tty)
{
    old_tty_parameters old{.erase = tty.termios->c_cc[VERASE], .kill = tty.termios->c_cc[VKILL]};
    // Without ICANON the old interface knows two modes, told apart by whether signal keys still
    // work. With ICANON neither bit is set.
    if (!tty.local_mode(ICANON))
        old.flags |= tty.local_mode(ISIG) ? old.single_characters : old.raw;
    if (tty.local_mode(ECHO))
        old.flags |= old.echo;
    // Both bits are required, since ONLCR has no effect while OPOST is off.
    if (tty.output_mode(OPOST) && tty.output_mode(ONLCR))
        old.flags |= old.map_return;
    return old;
}

int set_parameters(tty_record& tty, unsigned long argument)
{
    if (int error = tty_check_change(tty))
        return error;
    old_tty_parameters old;
    if (int error = get_argument(old, argument))
        return error;

    termios settings = *tty.termios;
    settings.c_cc[VERASE] = old.erase;
    settings.c_cc[VKILL] = old.kill;
    // The three flag words are rebuilt from nothing rather than merged, so bits set through the
    // newer requests are lost; `c_cflag` and the other control characters are kept.
    settings.c_oflag = old.flags & old.map_return ? OPOST | ONLCR : 0;
    if (old.flags & (old.single_characters | old.raw)) {
        settings.c_iflag = 0;
        // Raw wins if both bits are given: signal keys are then off as well.
        settings.c_lflag = old.flags & old.raw ? 0 : ISIG;
        // A read returns as soon as one byte is there and has no time limit.
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
    } else {
        settings.c_iflag = ICRNL | IXON;
        settings.c_lflag = ISIG | ICANON;
    }
    if (old.flags & old.echo)
        settings.c_lflag |= ECHO | ECHOE | ECHOK | IEXTEN | ECHOCTL | ECHOKE;
    tty_change_termios(tty, settings);
    return 0;
}

old_local_characters local_characters_of(const tty_record& tty)
{
    const u8* keys = tty.termios->c_cc;
    // The first two fields both report VSUSP. In the other direction `set_local_characters` takes
    // `suspend` alone, and the old flush character is kept in VEOL2.
    return {keys[VSUSP], keys[VSUSP], keys[VREPRINT], keys[VEOL2], keys[VWERASE], keys[VLNEXT]};
}

int set_local_characters(tty_record& tty, unsigned long argument)
{
    old_local_characters old;
    if (int error = get_argument(old, argument))
        return error;

    termios settings = *tty.termios;
    settings.c_cc[VSUSP] = old.suspend;
    settings.c_cc[VEOL2] = old.flush;
    settings.c_cc[VREPRINT] = old.reprint;
    settings.c_cc[VWERASE] = old.word_erase;
    settings.c_cc[VLNEXT] = old.literal_next;
    tty_change_termios(tty, settings);
    return 0;
}

// The soft-carrier bit goes straight into the record's own settings: the locks do not hold it.
int set_soft_carrier(tty_record& tty, unsigned long argument)
{
    int on;
    if (int error = get_argument(on, argument))
        return error;

    // Changing one bit of `c_cflag` is a read followed by a write; an interrupt that altered the
    // word in between would have its change overwritten.
    interrupt_guard masked;
    tty.termios->c_cflag = (tty.termios->c_cflag & ~CLOCAL) | (on ? CLOCAL : 0);
    return 0;
}

int set_locked_settings(tty_record& tty, unsigned long argument)
{
    // Checked before the argument is touched, so an ordinary user gets -EPERM even with a bad
    // pointer.
    if (!is_superuser())
        return -EPERM;
    termios locked;
    if (int error = get_argument(locked, argument))
        return error;
    *tty.termios_locked = locked;
    return 0;
}

// Gets the character out even while output is stopped.
void tty_send_priority_char(tty_record& tty, u8 character)
{
    if (tty.driver.ops.send_char)
        return tty.driver.ops.send_char(tty, character);

    // Remembered before output is started, so that a terminal stopped beforehand is stopped again
    // after the one character, and a running one keeps running.
    bool was_stopped = tty.stopped;
    tty_start_output(tty);
    tty.call_driver(&tty_driver_ops::write, tty_source{&character}, size_t{1});
    if (was_stopped)
        tty_stop_output(tty);
}

int control_flow(tty_record& tty, unsigned long action)
{
    if (int error = tty_check_change(tty))
        return error;

    switch (action) {
    case TCOOFF:
        // `flow_stopped` records that a request, not a typed key, stopped the output. The exchange
        // makes a repeated TCOOFF, or a TCOON without one before it, do nothing.
        if (!std::exchange(tty.flow_stopped, true))
            tty_stop_output(tty);
        return 0;
    case TCOON:
        if (std::exchange(tty.flow_stopped, false))
            tty_start_output(tty);
        return 0;
    case TCIOFF:
    case TCION:
        // These two act on the other end of the line: it is sent the stop or start key and is
        // expected to obey. A key of 0 sends nothing, and the request still succeeds.
        if (u8 key = tty.termios->c_cc[action == TCIOFF ? VSTOP : VSTART])
            tty_send_priority_char(tty, key);
        return 0;
    default:
        return -EINVAL;
    }
}

int flush_queues(tty_record& tty, unsigned long which)
{
    if (int error = tty_check_change(tty))
        return error;
    // `which` is unsigned, so this one comparison also rejects negative arguments.
    if (which > TCIOFLUSH)
        return -EINVAL;

    // Each test excludes the opposite single choice, so TCIOFLUSH passes both and flushes input
    // and output.
    if (which != TCOFLUSH)
        tty.call_discipline(&ldisc_ops::flush_buffer);
    if (which != TCIFLUSH)
        tty.call_driver(&tty_driver_ops::flush_buffer);
    return 0;
}

// What reads would return now.
size_t input_count(const tty_record& tty)
{
    const n_tty_state& state = tty.n_tty;
    if (!tty.local_mode(ICANON))
        return state.read_cnt;

    size_t count = 0;
    for (size_t at = 0, end = complete_input(state); at < end; ++at) {
        size_t index = ring_index(state.read_tail + at);
        // An end-of-file mark takes up a slot but is never copied to the reader, so it is not
        // counted: "abc" ended by VEOF gives 3. The flag must be tested too, because the same byte
        // value can be ordinary data.
        count += !state.read_flags.contains(index) || state.read_buf[index] != END_OF_FILE_MARK;
    }
    return count;
}

int set_packet_mode(tty_record& tty, unsigned long argument)
{
    if (!tty.is_pty_master())
        return -ENOTTY;
    int on;
    if (int error = get_argument(on, argument))
        return error;

    // Events from before packet mode was on are dropped. Switching it on a second time must not
    // clear them, or events still waiting to be read would be lost.
    if (on && !tty.packet)
        tty.link->ctrl_status = 0;
    tty.packet = on;
    return 0;
}

} // namespace

int n_tty_ioctl(tty_record& tty, open_file&, unsigned request, unsigned long argument)
{
    using set_option::old_layout;

    // Requests for settings act on the record that `real()` picks, while soft carrier, flow
    // control, flushing, counts and packet mode act on `tty` itself. Mixing up the two matters for
    // a pseudo-terminal.
    tty_record& real = tty.real();
    switch (request) {
    case tty_request::get_settings:
        return put_argument(*real.termios, argument);
    case tty_request::set_settings:
        return tty_set_termios_request(real, argument, 0);
    case tty_request::drain_and_set_settings:
        return tty_set_termios_request(real, argument, set_option::drain);
    case tty_request::flush_and_set_settings:
        return tty_set_termios_request(real, argument, set_option::flush);
    case tty_request::get_old_settings:
        return put_argument(to_old_layout(*real.termios), argument);
    case tty_request::set_old_settings:
        return tty_set_termios_request(real, argument, old_layout);
    case tty_request::drain_and_set_old_settings:
        return tty_set_termios_request(real, argument, old_layout | set_option::drain);
    case tty_request::flush_and_set_old_settings:
        return tty_set_termios_request(real, argument, old_layout | set_option::flush);
    case tty_request::get_parameters:
        return put_argument(parameters_of(real), argument);
    case tty_request::set_parameters:
    case tty_request::set_parameters_now:
        return set_parameters(real, argument);
    case tty_request::get_local_characters:
        return put_argument(local_characters_of(real), argument);
    case tty_request::set_local_characters:
        return set_local_characters(real, argument);
    case tty_request::get_locked_settings:
        return put_argument(*real.termios_locked, argument);
    case tty_request::set_locked_settings:
        return set_locked_settings(real, argument);
    case tty_request::get_soft_carrier:
        return put_argument<int>(tty.control_mode(CLOCAL), argument);
    case tty_request::set_soft_carrier:
        return set_soft_carrier(tty, argument);
    case tty_request::flow:
        return control_flow(tty, argument);
    case tty_request::flush:
        return flush_queues(tty, argument);
    case tty_request::output_count:
        return put_argument(tty.call_driver(&tty_driver_ops::chars_in_buffer), argument);
    case tty_request::input_count:
        return put_argument(input_count(tty), argument);
    case tty_request::set_packet_mode:
        return set_packet_mode(tty, argument);
    default:
        return -ENOIOCTLCMD;
    }
}
