// The standard line discipline: what becomes of a received character.
//
// Runs in a bottom half, in the interrupt of a low-latency driver or in the task that writes to the
// other side of a pseudo-terminal, and never sleeps.

#include "core/printk.h"
#include "core/task.h"
#include "lib/string.h"
#include "n_tty.h"
#include "tty_core.h"

#include <algorithm>

namespace {

constexpr u8 BELL = '\a';
constexpr u8 ERROR_MARK = 0xff; // under PARMRK; doubled where it is data
constexpr u8 SEVEN_BITS = 0x7f;

// Does not check for room: `put` and `end_line` do so first, as a store into a full ring would
// overwrite unread input.
void store(n_tty_state& state, u8 character)
{
    state.read_buf[state.read_head] = character;
    state.read_head = ring_index(state.read_head + 1);
    ++state.read_cnt;
}

// Drops what does not fit.
void put(tty_record& tty, u8 character)
{
    n_tty_state& state = tty.n_tty;
    // In canonical mode ordinary bytes stop at INPUT_LIMIT, while `end_line` tests against
    // RING_SIZE, so the two limits must be changed together.
    if (state.read_cnt < (state.canonical ? INPUT_LIMIT : RING_SIZE))
        store(state, character);
}

void put_block(n_tty_state& state, const u8* characters, size_t count)
{
    // Bytes beyond the free space are dropped. With room for all 25 bytes but 10 slots before the
    // end of the array, 10 are copied there, 15 go to the start and the head becomes 15.
    count = std::min(count, RING_SIZE - state.read_cnt);
    size_t before_wrap = std::min(count, RING_SIZE - state.read_head);
    memcpy(state.read_buf + state.read_head, characters, before_wrap);
    if (count > before_wrap)
        memcpy(state.read_buf, characters + before_wrap, count - before_wrap);
    state.read_head = ring_index(state.read_head + count);
    state.read_cnt += count;
}

void escape_error_mark(tty_record& tty, u8 character)
{
    // A received 0xff is queued twice, so that a reader can tell it from the 0xff, 0 prefix that
    // `put_marked_error` writes.
    if (character == ERROR_MARK && tty.input_mode(PARMRK))
        put(tty, ERROR_MARK);
}

void put_marked_error(tty_record& tty, u8 character)
{
    put(tty, ERROR_MARK);
    put(tty, 0);
    put(tty, character);
}

void end_line(tty_record& tty, u8 character)
{
    n_tty_state& state = tty.n_tty;
    if (state.read_cnt == RING_SIZE)
        return;
    {
        // The flag, the byte, `canon_head` and `canon_data` must change as one, because `dequeue`
        // uses them on the reading side, also with interrupts masked. The flag is set first, while
        // `read_head` still names the slot that the line end will fill.
        interrupt_guard masked;
        state.read_flags.add(state.read_head);
        store(state, character);
        state.canon_head = state.read_head;
        ++state.canon_data;
    }
    tty_announce_input(tty);
}

bool room_or_bell(tty_record& tty)
{
    if (tty.n_tty.read_cnt < INPUT_LIMIT)
        return true;
    tty.call_driver(&tty_driver_ops::put_char, BELL);
    return false;
}

// Echoes a character that is about to be queued. False if it has to be dropped instead.
bool echo_input(tty_record& tty, u8 character, bool as_newline = false)
{
    n_tty_state& state = tty.n_tty;
    if (!tty.local_mode(ECHO))
        return true;
    if (!room_or_bell(tty))
        return false;

    // The first character of a line records where its echo starts; erasing a tab later measures
    // from this column.
    if (state.canon_head == state.read_head)
        state.canon_column = state.column;
    if (as_newline)
        n_tty_output_char(tty, '\n');
    else
        n_tty_echo_char(tty, character);
    return true;
}

void receive_ordinary(tty_record& tty, u8 character, bool as_newline = false)
{
    // A run of ECHOPRT erasures is closed before new text appears. The literal state is cleared
    // before the room check, so it ends even if this character is dropped.
    n_tty_finish_erasing(tty);
    tty.n_tty.literal_next = false;
    if (!echo_input(tty, character, as_newline))
        return;
    escape_error_mark(tty, character);
    put(tty, character);
}

void flush_both_ways(tty_record& tty)
{
    n_tty_flush_buffer(tty);
    tty.call_driver(&tty_driver_ops::flush_buffer);
}

// Each `take_` routine tells whether the character was its own.
bool take_flow_character(tty_record& tty, u8 character)
{
    if (!tty.input_mode(IXON) || character == DISABLED_CHARACTER)
        return false;
    if (character == tty.termios->c_cc[VSTART])
        tty_start_output(tty);
    else if (character == tty.termios->c_cc[VSTOP])
        tty_stop_output(tty);
    else
        return false;
    return true;
}

bool take_signal_character(tty_record& tty, u8 character)
{
    static constexpr struct {
        u8 role;
        u8 signal;
    } keys[] = {{VINTR, SIGINT}, {VQUIT, SIGQUIT}, {VSUSP, SIGTSTP}};

    if (!tty.local_mode(ISIG))
        return false;
    for (auto [role, signal] : keys) {
        if (character != tty.termios->c_cc[role])
            continue;
        tty_signal_foreground(tty, signal);
        // The signal goes out in either case; NOFLSH just keeps the queued input and output.
        if (!tty.local_mode(NOFLSH))
            flush_both_ways(tty);
        return true;
    }
    return false;
}

void expect_literal(tty_record& tty)
{
    tty.n_tty.literal_next = true;
    if (!tty.local_mode(ECHO))
        return;
    n_tty_finish_erasing(tty);
    if (tty.local_mode(ECHOCTL)) {
        // The caret is a placeholder that the next echo overwrites. The two characters cancel out,
        // so they bypass `show` and the column stays as it was.
        tty.call_driver(&tty_driver_ops::put_char, '^');
        tty.call_driver(&tty_driver_ops::put_char, '\b');
    }
}

void reprint_line(tty_record& tty, u8 key)
{
    n_tty_state& state = tty.n_tty;
    n_tty_finish_erasing(tty);
    n_tty_echo_char(tty, key);
    n_tty_output_char(tty, '\n');
    // The echo starts at `canon_head`, so finished lines that nobody has read yet are not shown
    // again. The ring itself does not change.
    for (size_t at = 0, length = incomplete_input(state); at < length; ++at)
        n_tty_echo_char(tty, state.read_buf[ring_index(state.canon_head + at)]);
}

bool take_editing_character(tty_record& tty, u8 character)
{
    const u8* keys = tty.termios->c_cc;
    bool extended = tty.local_mode(IEXTEN);
    // The first match wins, so a character assigned to both VERASE and VKILL erases one character.
    // Keys that depend on IEXTEN fall through to ordinary input when it is off.
    if (character == keys[VERASE])
        n_tty_erase(tty, erase_kind::character);
    else if (character == keys[VWERASE] && extended)
        n_tty_erase(tty, erase_kind::word);
    else if (character == keys[VKILL])
        n_tty_erase(tty, erase_kind::line);
    else if (character == keys[VLNEXT] && extended)
        expect_literal(tty);
    else if (character == keys[VREPRINT] && extended && tty.local_mode(ECHO))
        reprint_line(tty, character);
    else
        return false;
    return true;
}

bool take_line_end(tty_record& tty, u8 character)
{
    const u8* keys = tty.termios->c_cc;
    if (character == '\n') {
        if (tty.local_mode(ECHO | ECHONL)) {
            if (!room_or_bell(tty))
                return true;
            n_tty_output_char(tty, '\n');
        }
        end_line(tty, character);
    } else if (character == keys[VEOF]) {
        // Tells `read_chan` that the coming mark ends a partial line. After "abc" and VEOF, a read
        // of exactly 3 bytes leaves the mark queued; the next read finds no data, sees the flag
        // and waits on instead of reporting end of file. On an empty line the flag stays unset,
        // and that read returns 0.
        if (incomplete_input(tty.n_tty))
            tty.set_flag(tty_flag::push);
        end_line(tty, END_OF_FILE_MARK);
    } else if (character == keys[VEOL] || (character == keys[VEOL2] && tty.local_mode(IEXTEN))) {
        if (!echo_input(tty, character))
            return true;
        escape_error_mark(tty, character);
        end_line(tty, character);
    } else {
        return false;
    }
    return true;
}

void receive_special(tty_record& tty, u8 character)
{
    // Translation comes before every key comparison, so with ICRNL a return ends a line just as a
    // newline does, and with INLCR a newline is compared as a return.
    if (character == '\r') {
        if (tty.input_mode(IGNCR))
            return;
        if (tty.input_mode(ICRNL))
            character = '\n';
    } else if (character == '\n' && tty.input_mode(INLCR)) {
        character = '\r';
    }

    if (take_flow_character(tty, character) || take_signal_character(tty, character))
        return;
    if (tty.n_tty.canonical &&
        (take_editing_character(tty, character) || take_line_end(tty, character)))
        return;
    receive_ordinary(tty, character, character == '\n');
}

void receive_character(tty_record& tty, u8 character)
{
    n_tty_state& state = tty.n_tty;
    if (state.raw)
        return put(tty, character);
    // Any character restarts output here and is itself swallowed. Output suspended through TCOOFF
    // has `flow_stopped` set and is left alone.
    if (tty.stopped && !tty.flow_stopped && tty.input_mode(IXON) && tty.input_mode(IXANY))
        return tty_start_output(tty);

    // Stripping and lowering come before the map lookup, so the special keys are matched against
    // the converted character: 0x83 under ISTRIP is treated as 0x03.
    if (tty.input_mode(ISTRIP))
        character &= SEVEN_BITS;
    if (tty.input_mode(IUCLC) && tty.local_mode(IEXTEN))
        character = to_lower(character);

    // While closing, flow control characters still work, so that pending output can be held or
    // released; everything else is discarded.
    if (state.closing)
        take_flow_character(tty, character);
    else if (state.process_char_map.contains(character) && !state.literal_next)
        receive_special(tty, character);
    else
        receive_ordinary(tty, character);
}

void receive_break(tty_record& tty)
{
    if (tty.input_mode(IGNBRK))
        return;
    if (tty.input_mode(BRKINT)) {
        tty_signal_foreground(tty, SIGINT);
        // Unlike a typed signal key, a break flushes both queues even under NOFLSH.
        return flush_both_ways(tty);
    }
    if (tty.input_mode(PARMRK))
        put_marked_error(tty, 0);
    else
        put(tty, 0);
    wake_interruptible_sleepers(tty.read_wait);
}

void receive_damaged(tty_record& tty, u8 character)
{
    if (tty.input_mode(IGNPAR))
        return;
    if (tty.input_mode(PARMRK))
        put_marked_error(tty, character);
    else
        put(tty, tty.input_mode(INPCK) ? 0 : character);
    wake_interruptible_sleepers(tty.read_wait);
}

// Reports at most once a second.
[[gnu::cold]] void receive_overrun(tty_record& tty)
{
    n_tty_state& state = tty.n_tty;
    ++state.num_overrun;
    // Overruns inside the second are still counted. If five follow a report and a sixth comes
    // after the second is over, that one prints 6 and resets the count.
    if (jiffies - state.overrun_time <= HZ)
        return;
    printk("%s: %d input overrun(s)\n", tty_device_name(&tty).text, state.num_overrun);
    state.overrun_time = jiffies;
    state.num_overrun = 0;
}

void receive_flagged(tty_record& tty, u8 character, tty_input flag)
{
    switch (flag) {
    case tty_input::normal:
        return receive_character(tty, character);
    case tty_input::line_break:
        return receive_break(tty);
    case tty_input::framing_error:
    case tty_input::parity_error:
        return receive_damaged(tty, character);
    case tty_input::overrun:
        return receive_overrun(tty);
    }
    printk("%s: unknown flag %d\n", tty_device_name(&tty).text, static_cast<int>(flag));
}

} // namespace

void n_tty_receive_buf(tty_record& tty, const u8* characters, const tty_input* flags, size_t count)
{
    n_tty_state& state = tty.n_tty;
    if (!state.read_buf)
        return;

    // This path ignores `flags` and skips all translation, echo and signals; the block is copied
    // as it is.
    if (state.really_raw) {
        put_block(state, characters, count);
    } else {
        for (size_t at = 0; at < count; ++at)
            receive_flagged(tty, characters[at], flags ? flags[at] : tty_input::normal);
        tty.call_driver(&tty_driver_ops::flush_chars);
    }

    // Canonical readers are woken by `end_line` instead, once a whole line is there.
    if (!state.canonical && state.read_cnt >= state.minimum_to_wake)
        tty_announce_input(tty);
    // `set_flag` gives the previous value, so the driver is told to throttle once and not again
    // until the flag has been cleared.
    if (n_tty_receive_room(tty) < THROTTLE_MARGIN && !tty.set_flag(tty_flag::throttled))
        tty.call_driver(&tty_driver_ops::throttle);
}
