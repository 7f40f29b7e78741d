// The selection: a run of screen text chosen by a mouse program, shown inverted, kept as text and
// pasted into a terminal's input.
//
// Offsets are bytes into the visible window of the selection's console, two to a cell. The text
// outlives the highlight. Runs in the requesting task.

#include "console_core.h"
#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "memory/slab.h"

#include <algorithm>

namespace {

constexpr size_t REQUEST_BYTES = 10;
constexpr size_t WORD_TABLE_OFFSET = 4;
constexpr u16 MOUSE_BUTTON_BITS = 15;

constinit u32 word_char_table[8] = {
    0x00000000, 0x03ff0000, 0x87fffffe, 0x07fffffe, 0, 0, 0xff7fffff, 0xff7fffff,
};

u8* selection_buffer;
size_t selection_length;

bool is_space(u8 c)
{
    return c == ' ';
}

bool in_word(u8 c)
{
    return word_char_table[c >> 5] >> (c & 31) & 1;
}

u8 selection_char_at(vc_record& vc, int offset)
{
    return glyph_to_char(vc, screen_glyph_at(vc, static_cast<unsigned>(offset)));
}

bool at_row_start(const vc_record& vc, int offset)
{
    return offset % static_cast<int>(vc.row_bytes) == 0;
}

bool at_row_end(const vc_record& vc, int offset)
{
    return (offset + 2) % static_cast<int>(vc.row_bytes) == 0;
}

void highlight(vc_record& vc, int from, int to)
{
    if (to >= from)
        invert_cells(vc, static_cast<unsigned>(from), static_cast<unsigned>(to - from + 2), true);
}

// Copies the text, one byte a cell; each row's trailing spaces become one '\r'.
void copy_text(vc_record& vc, u8* text, int start, int end)
{
    kfree(selection_buffer);
    selection_buffer = text;
    u8* out = text;
    u8* after_last_text = text;
    for (int offset = start; offset <= end; offset += 2) {
        u8 c = selection_char_at(vc, offset);
        *out++ = c;
        if (!is_space(c))
            after_last_text = out;
        if (at_row_end(vc, offset)) {
            if (after_last_text != out) {
                out = after_last_text;
                *out++ = '\r';
            }
            after_last_text = out;
        }
    }
    selection_length = static_cast<size_t>(out - text);
}

// Keeps the text of the cells from `start` to `end` of the console. The allocation may sleep while
// the console is resized or freed, and then the offsets name other cells, or none: that selection
// is gone, and the old text stays.
int store_text(unsigned console, int start, int end)
{
    vc_record* vc = vc_of(console);
    if (!vc)
        return -EAGAIN;
    unsigned rows = vc->rows, cols = vc->cols;
    auto* text = static_cast<u8*>(kmalloc(static_cast<size_t>(end - start) / 2 + 1, ALLOC_KERNEL));
    console_bh_guard held;
    if (!text) {
        printk("<4>selection: kmalloc() failed\n");
        selection_clear();
        return -ENOMEM;
    }
    if (vc_of(console) != vc || vc->rows != rows || vc->cols != cols) {
        kfree(text);
        return -EAGAIN;
    }
    copy_text(*vc, text, start, end);
    return 0;
}

struct request_values {
    u16 start_column, start_row, end_column, end_row, mode;
};

int read_request(user_ptr<const u8> request, bool from_user, request_values& values)
{
    u8 bytes[REQUEST_BYTES];
    if (from_user) {
        if (user_copy_in(bytes, request + 1, sizeof bytes))
            return -EFAULT;
    } else {
        std::copy_n(pointer_to<const u8>(request.address() + 1), sizeof bytes, bytes);
    }
    u16 words[5];
    for (unsigned i = 0; i < 5; ++i)
        words[i] = static_cast<u16>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    values = {words[0], words[1], words[2], words[3], words[4]};
    return 0;
}

unsigned limit(u16 coordinate, unsigned size)
{
    return std::min(static_cast<unsigned>(static_cast<u16>(coordinate - 1)), size - 1);
}

struct selection_range {
    int start, end; // offsets of the first and the last cell
};

// From the cells at `start` and `end` outwards, while the cells are of the same kind as they are
// (spaces, or word characters), but not across the start or the end of a row.
selection_range word_range(vc_record& vc, int start, int end)
{
    auto same_kind = [&vc](bool space, int offset) {
        u8 c = selection_char_at(vc, offset);
        return space ? is_space(c) : in_word(c);
    };
    selection_range range = {start, end};
    bool space = is_space(selection_char_at(vc, start));
    for (int p = start; same_kind(space, p); p -= 2) {
        range.start = p;
        if (at_row_start(vc, p))
            break;
    }
    space = is_space(selection_char_at(vc, end));
    for (int p = end; same_kind(space, p); p += 2) {
        range.end = p;
        if (at_row_end(vc, p))
            break;
    }
    return range;
}

selection_range line_range(const vc_record& vc, int start, int end)
{
    const auto row = static_cast<int>(vc.row_bytes);
    return {start - start % row, end + row - end % row - 2};
}

// The range that `mode` makes of the cells from `start` to `end`; false for a mode that makes none.
bool range_by_mode(vc_record& vc, u16 mode, int start, int end, selection_range& range)
{
    switch (mode) {
    case selection_mode::by_character:
        range = {start, end};
        return true;
    case selection_mode::by_word:
        range = word_range(vc, start, end);
        return true;
    case selection_mode::by_line:
        range = line_range(vc, start, end);
        return true;
    default:
        return false;
    }
}

// A selection that ends in spaces which reach the end of their row takes the whole row. Gives the
// new end.
int with_trailing_spaces(vc_record& vc, const selection_range& range)
{
    auto at_edge = [&vc](int offset) { return at_row_start(vc, offset) || at_row_end(vc, offset); };
    if (range.end <= range.start || at_edge(range.end) ||
        !is_space(selection_char_at(vc, range.end)))
        return range.end;
    int probe = range.end + 2;
    while (is_space(selection_char_at(vc, probe)) && !at_edge(probe))
        probe += 2;
    return is_space(selection_char_at(vc, probe)) ? probe : range.end;
}

// Inverts what the new range adds to or takes from the highlight. False when the selection is as
// it was.
bool show_change(vc_record& vc, const selection_range& range)
{
    if (selection_start == range.start && selection_start != -1) {
        if (range.end == selection_end)
            return false;
        if (range.end > selection_end)
            highlight(vc, selection_end + 2, range.end);
        else
            highlight(vc, range.end + 2, selection_end);
    } else if (selection_start != -1 && range.end == selection_end) {
        if (range.start < selection_start)
            highlight(vc, range.start, selection_start - 2);
        else
            highlight(vc, selection_start, range.start - 2);
    } else {
        selection_clear();
        highlight(vc, range.start, range.end);
    }
    return true;
}

// The foreground console's terminal, while it is open, for mouse reports.
tty_record* reporting_terminal()
{
    tty_record* tty = console_terminals[foreground_console];
    return tty && tty->driver_data ? tty : nullptr;
}

} // namespace

unsigned selection_console;
int selection_start = -1, selection_end;

void selection_clear()
{
    if (vc_record* vc = vc_of(selection_console))
        pointer_cell_toggle(*vc, -1);
    if (selection_start == -1)
        return;
    if (vc_record* vc = vc_of(selection_console))
        highlight(*vc, selection_start, selection_end);
    selection_start = -1;
}

int selection_load_word_table(user_ptr<const u8> request)
{
    u32 table[8];
    if (user_copy_in(table, request + WORD_TABLE_OFFSET, sizeof table))
        return -EFAULT;
    std::ranges::copy(table, word_char_table);
    return 0;
}

namespace {

// Chooses and highlights the new selection from the request's values. Gives 1 when its text is to
// be kept, else the request's result.
int select(const request_values& values, selection_range& range)
{
    vc_record& vc = foreground_vc();
    unsigned xs = limit(values.start_column, vc.cols), ys = limit(values.start_row, vc.rows);
    unsigned xe = limit(values.end_column, vc.cols), ye = limit(values.end_row, vc.rows);
    int start = static_cast<int>(ys * vc.row_bytes + 2 * xs);
    int end = static_cast<int>(ye * vc.row_bytes + 2 * xe);
    u16 mode = values.mode;

    if (mode == selection_mode::clear) {
        selection_clear();
        return 0;
    }
    if (vc.mouse_reporting() && (mode & selection_mode::mouse_event)) {
        mouse_report(reporting_terminal(), mode & MOUSE_BUTTON_BITS, xs, ys);
        return 0;
    }
    if (start > end)
        std::swap(start, end);
    if (selection_console != foreground_console) {
        selection_clear();
        selection_console = foreground_console;
    }

    if (mode == selection_mode::pointer) {
        pointer_cell_toggle(vc, end);
        return 0;
    }
    if (!range_by_mode(vc, mode, start, end, range))
        return -EINVAL;

    pointer_cell_toggle(vc, -1);
    range.end = with_trailing_spaces(vc, range);
    if (!show_change(vc, range))
        return 0;
    selection_start = range.start;
    selection_end = range.end;
    return 1;
}

} // namespace

// The highlight and the range it stands for change together, with the console bottom half held
// off: an echo in between would take back a highlight that the range does not describe.
int set_selection(user_ptr<const u8> request, tty_record&, bool from_user)
{
    if (!vc_is_allocated(foreground_console))
        return 0;
    unblank_screen();
    blank_timer_poke();
    request_values values;
    if (int error = read_request(request, from_user, values))
        return error;
    selection_range range;
    unsigned console;
    {
        console_bh_guard held;
        if (!vc_is_allocated(foreground_console))
            return 0;
        if (int result = select(values, range); result <= 0)
            return result;
        console = selection_console;
    }
    return store_text(console, range.start, range.end);
}

int paste_selection(tty_record& tty)
{
    if (!vc_is_allocated(foreground_console))
        return 0;
    auto* vt = static_cast<vt_state*>(tty.driver_data);
    if (!vt)
        return 0;
    blank_timer_poke();
    waiter queued{vt->paste_wait};
    size_t pasted = 0;
    while (selection_buffer && pasted < selection_length) {
        set_current_state(task_state::interruptible);
        if (signal_pending())
            break;
        // Typed keys are delivered into the same queue: none may come in between.
        bool held = tty.set_flag(tty_flag::hold_flip);
        size_t room =
            tty.has_flag(tty_flag::throttled) ? 0 : tty.call_discipline(&ldisc_ops::receive_room);
        size_t count = std::min(selection_length - pasted, room);
        if (count)
            tty.call_discipline(&ldisc_ops::receive_buf, selection_buffer + pasted,
                                static_cast<const tty_input*>(nullptr), count);
        tty.set_flag(tty_flag::hold_flip, held);
        if (!count) {
            schedule();
            continue;
        }
        pasted += count;
    }
    set_current_state(task_state::running);
    return 0;
}
