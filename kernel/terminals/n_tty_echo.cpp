// The standard line discipline: showing what is typed, and taking it back.
//
// Echo that the driver has no room for is lost. Nothing here sleeps.

#include "lib/string.h"
#include "n_tty.h"

namespace {

// A column beyond this has wrapped below zero.
constexpr unsigned LAST_SANE_COLUMN = 0x80000000;

bool is_control(u8 character)
{
    return has_class(character, character_class::control);
}

bool is_word_character(u8 character)
{
    using namespace character_class;
    return character == '_' || has_class(character, upper | lower | digit);
}

// Of the echo of anything but a tab.
unsigned echo_width(const tty_record& tty, u8 character)
{
    if (!is_control(character))
        return 1;
    // Under ECHOCTL a control character such as 0x03 shows as a caret and a second character,
    // hence two columns; otherwise it counts as none.
    return tty.local_mode(ECHOCTL) ? 2 : 0;
}

void show(tty_record& tty, u8 character)
{
    tty.call_driver(&tty_driver_ops::put_char, character);
    ++tty.n_tty.column;
}

void back_up(tty_record& tty)
{
    tty.call_driver(&tty_driver_ops::put_char, '\b');
    if (tty.n_tty.column)
        --tty.n_tty.column;
}

void rub_out(tty_record& tty)
{
    tty.call_driver(&tty_driver_ops::put_char, '\b');
    tty.call_driver(&tty_driver_ops::put_char, ' ');
    back_up(tty);
}

// How wide a tab was shows only from where the rest of the line ends.
void back_up_to_line_end(tty_record& tty)
{
    n_tty_state& state = tty.n_tty;
    // Replays the widths of what is still queued, starting from the column where the line began.
    // With `canon_column` 2 and "a" left after a tab is erased, `end` is 3; the tab had moved the
    // cursor to 8, so five backspaces follow. Nothing needs blanking, as a tab draws nothing.
    unsigned end = state.canon_column;
    for (size_t at = state.canon_head; at != state.read_head; at = ring_index(at + 1)) {
        u8 character = state.read_buf[at];
        end += character == '\t' ? TAB_WIDTH - end % TAB_WIDTH : echo_width(tty, character);
    }

    // Without this reset a wrapped column would make the loop below send backspaces almost without
    // end.
    if (state.column > LAST_SANE_COLUMN)
        state.column = 0;
    while (state.column > end)
        back_up(tty);
}

void echo_removal(tty_record& tty, u8 removed, erase_kind kind)
{
    if (tty.local_mode(ECHOPRT)) {
        // Erased characters are printed between a backslash and a slash: typing "abc", erasing
        // twice and typing "d" shows `abc\cb/d`. The slash comes later, from
        // `n_tty_finish_erasing`.
        if (!tty.n_tty.erasing)
            show(tty, '\\');
        tty.n_tty.erasing = true;
        n_tty_echo_char(tty, removed);
    } else if (kind == erase_kind::character && !tty.local_mode(ECHOE)) {
        n_tty_echo_char(tty, tty.termios->c_cc[VERASE]);
    } else if (removed == '\t') {
        back_up_to_line_end(tty);
    } else {
        for (unsigned columns = echo_width(tty, removed); columns; --columns)
            rub_out(tty);
    }
}

// Leaves the killed line standing on the screen.
void abandon_line(tty_record& tty)
{
    n_tty_state& state = tty.n_tty;
    // The count has to be corrected before the head moves back, since the length of the unfinished
    // line depends on both heads.
    state.read_cnt -= incomplete_input(state);
    state.read_head = state.canon_head;
    if (!tty.local_mode(ECHO))
        return;

    n_tty_finish_erasing(tty);
    n_tty_echo_char(tty, tty.termios->c_cc[VKILL]);
    if (tty.local_mode(ECHOK))
        n_tty_output_char(tty, '\n');
}

} // namespace

void n_tty_echo_char(tty_record& tty, u8 character)
{
    // A newline also takes this branch and shows as ^J, so callers that want a real line break
    // call `n_tty_output_char` themselves.
    if (tty.local_mode(ECHOCTL) && is_control(character) && character != '\t') {
        show(tty, '^');
        show(tty, control_key(character));
    } else {
        n_tty_output_char(tty, character);
    }
}

void n_tty_finish_erasing(tty_record& tty)
{
    if (!tty.n_tty.erasing)
        return;
    show(tty, '/');
    tty.n_tty.erasing = false;
}

void n_tty_erase(tty_record& tty, erase_kind kind)
{
    constexpr u32 visual_kill = ECHO | ECHOE | ECHOK | ECHOKE;

    n_tty_state& state = tty.n_tty;
    if (!incomplete_input(state))
        return;
    if (kind == erase_kind::line && (tty.termios->c_lflag & visual_kill) != visual_kill)
        return abandon_line(tty);

    bool in_word = false;
    do {
        size_t last = ring_index(state.read_head - 1);
        u8 character = state.read_buf[last];
        if (kind == erase_kind::word) {
            // Trailing separators go first, then one word. From "foo bar, " this removes the
            // blank, the comma and "bar", then stops at the blank, leaving "foo ".
            if (in_word && !is_word_character(character))
                break;
            in_word = is_word_character(character);
        }

        // The head moves before the echo because `back_up_to_line_end` measures the line up to
        // `read_head`, without the removed character.
        state.read_head = last;
        --state.read_cnt;
        if (tty.local_mode(ECHO))
            echo_removal(tty, character, kind);
    } while (kind != erase_kind::character && incomplete_input(state));

    if (!incomplete_input(state))
        n_tty_finish_erasing(tty);
}
