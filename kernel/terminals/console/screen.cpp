// The screen buffer's primitives: origin, scrolling, cells moved and cleared, runs drawn.
//
// The buffer is always right; a visible console also has each change drawn through its display.
// Nothing here sleeps; callers hold off the console bottom half.

#include "console_core.h"
#include "core/printk.h"

#include <algorithm>

// Edits a console's cells, each a u16 holding glyph and attribute, in memory reached from origin,
// and passes the changes to vc.ops when the console is visible. The display's set_origin may
// choose origin, otherwise it is the start of buffer; visible_origin, screen_end and
// cursor_address are derived from it and must be recomputed with it. Editing and scrolling address
// cells from origin, while the pointer and glyph lookups go through screen_cell_address to reach
// the visible window. redraw_screen changes the foreground console, resets origins and repaints
// through display_update_cells.
void screen_origin_set(vc_record& vc)
{
    if (!(vc.visible() && vc.ops->set_origin && vc.ops->set_origin(vc)))
        vc.origin = vc.buffer;
    vc.visible_origin = vc.origin;
    vc.screen_end = vc.origin + vc.buffer_size / 2;
    vc.cursor_address = vc.origin + vc.y * vc.cols + vc.x;
}

void cursor_goto(vc_record& vc, int x, int y)
{
    vc.x = x < 0 ? 0 : std::min(static_cast<unsigned>(x), vc.cols - 1);
    unsigned first = 0, end = vc.rows;
    // In origin mode the cursor is confined to rows top to bottom - 1: with top 5 and bottom 20, y
    // = 30 gives row 19.
    if (vc.has(vc_mode::origin_mode)) {
        first = vc.top;
        end = vc.bottom;
    }
    if (y < static_cast<int>(first))
        vc.y = first;
    else if (static_cast<unsigned>(y) >= end)
        vc.y = end - 1;
    else
        vc.y = static_cast<unsigned>(y);
    vc.cursor_address = vc.origin + vc.y * vc.cols + vc.x;
    vc.set(vc_mode::wrap_pending, false);
}

void cursor_goto_origin_relative(vc_record& vc, int x, int y)
{
    // The sum stays signed, so a negative y is clamped by cursor_goto instead of wrapping to a
    // huge row.
    cursor_goto(vc, x, vc.has(vc_mode::origin_mode) ? static_cast<int>(vc.top) + y : y);
}

void clear_cells(vc_record& vc, u16* start, unsigned count)
{
    std::fill_n(start, count, vc.erase_cell);
    vc.set(vc_mode::wrap_pending, false);
    if (!vc.visible() || !count)
        return;
    // The display takes rectangles, so a linear run is split into up to three. With 80 columns,
    // 200 cells from row 2, column 70 become 10 cells on row 2, whole rows 3 and 4, and 30 cells
    // on row 5.
    unsigned offset = static_cast<unsigned>(start - vc.origin);
    unsigned row = offset / vc.cols, column = offset % vc.cols;
    if (column) {
        unsigned width = std::min(count, vc.cols - column);
        vc.ops->clear_area(vc, row, column, 1, width);
        count -= width;
        ++row;
    }
    if (unsigned whole = count / vc.cols) {
        vc.ops->clear_area(vc, row, 0, whole, vc.cols);
        row += whole;
        count -= whole * vc.cols;
    }
    if (count)
        vc.ops->clear_area(vc, row, 0, 1, count);
}

void scroll_region_up(vc_record& vc, unsigned top, unsigned bottom, unsigned lines)
{
    // At least one row of the region survives: 30 lines in rows 0 to 24 become 24. A one-row
    // region gives 0 and is left alone. If top >= bottom the subtraction wraps, but the next test
    // rejects that region.
    if (top + lines >= bottom)
        lines = bottom - top - 1;
    if (bottom > vc.rows || top >= bottom || lines == 0)
        return;
    // A true result ends the work here, so the display's scroll must then have taken care of the
    // buffer too; on false the cells are moved below.
    if (vc.visible() && vc.ops->scroll(vc, top, bottom, scroll_direction::up, lines))
        return;
    u16* region = vc.origin + top * vc.cols;
    std::copy(region + lines * vc.cols, vc.origin + bottom * vc.cols, region);
    std::fill_n(vc.origin + (bottom - lines) * vc.cols, lines * vc.cols, vc.erase_cell);
}

void scroll_region_down(vc_record& vc, unsigned top, unsigned bottom, unsigned lines)
{
    if (top + lines >= bottom)
        lines = bottom - top - 1;
    if (bottom > vc.rows || top >= bottom || lines == 0)
        return;
    if (vc.visible() && vc.ops->scroll(vc, top, bottom, scroll_direction::down, lines))
        return;
    u16* region = vc.origin + top * vc.cols;
    // Source and destination overlap with the destination higher, so the copy runs from the end; a
    // forward copy would overwrite rows not yet moved.
    std::copy_backward(region, vc.origin + (bottom - lines) * vc.cols,
                       vc.origin + bottom * vc.cols);
    std::fill_n(region, lines * vc.cols, vc.erase_cell);
}

// Shifts the rest of the cursor's row right; cells pushed past the row's end are lost. The caller
// keeps count within cols - x, or the copy would start before the cursor.
void insert_blank_cells(vc_record& vc, unsigned count)
{
    u16* row_end = vc.cursor_address + (vc.cols - vc.x);
    std::copy_backward(vc.cursor_address, row_end - count, row_end);
    std::fill_n(vc.cursor_address, count, vc.erase_cell);
    vc.set(vc_mode::wrap_pending, false);
    if (!vc.visible())
        return;
    if (unsigned width = vc.cols - vc.x - count)
        vc.ops->move_block(vc, vc.y, vc.x, vc.y, vc.x + count, 1, width);
    for (unsigned i = 0; i < count; ++i)
        vc.ops->put_cell(vc, vc.erase_cell, vc.y, vc.x + i);
}

// Pulls the rest of the row left over the cursor and blanks the last count cells. Here too count
// may not exceed cols - x.
void delete_cells(vc_record& vc, unsigned count)
{
    u16* row_end = vc.cursor_address + (vc.cols - vc.x);
    std::copy(vc.cursor_address + count, row_end, vc.cursor_address);
    std::fill(row_end - count, row_end, vc.erase_cell);
    vc.set(vc_mode::wrap_pending, false);
    if (!vc.visible())
        return;
    if (unsigned width = vc.cols - vc.x - count)
        vc.ops->move_block(vc, vc.y, vc.x + count, vc.y, vc.x, 1, width);
    for (unsigned i = vc.cols - count; i < vc.cols; ++i)
        vc.ops->put_cell(vc, vc.erase_cell, vc.y, i);
}

void display_update_cells(vc_record& vc, const u16* start, unsigned count)
{
    unsigned column, row;
    const u16* cell = start;
    if (vc.ops->get_xy) {
        vc.ops->get_xy(vc, start, column, row);
    } else {
        unsigned offset = static_cast<unsigned>(start - vc.origin);
        column = offset % vc.cols;
        row = offset / vc.cols;
    }
    while (count) {
        const u16* run = cell;
        unsigned run_column = column;
        const u16* row_end = cell + std::min(count, vc.cols - column);
        // Each put_cells call covers one row and one attribute byte, so a run ends where the high
        // byte changes, at the row's end or when count runs out.
        u16 attribute = *cell & 0xff00;
        for (++cell; cell < row_end && (*cell & 0xff00) == attribute;)
            ++cell;
        auto length = static_cast<unsigned>(cell - run);
        column += length;
        count -= length;
        vc.ops->put_cells(vc, run, length, row, run_column);
        if (column == vc.cols) {
            column = 0;
            ++row;
            if (vc.ops->get_xy && count) {
                unsigned ignored_column, ignored_row;
                // The next row need not follow in memory when the display maps positions itself,
                // so get_xy is given the last cell drawn and returns where to continue.
                cell = vc.ops->get_xy(vc, cell - 1, ignored_column, ignored_row);
            }
        }
    }
}

void display_update_if_visible(vc_record& vc, const u16* start, unsigned count)
{
    if (!vc.visible())
        return;
    cursor_hide(vc);
    display_update_cells(vc, start, count);
    cursor_show(vc);
}

u16* screen_cell_address(vc_record& vc, unsigned cell_offset, bool in_visible_window)
{
    if (!in_visible_window)
        return vc.origin + cell_offset;
    // screen_pos takes a byte offset, hence the doubling; cell_offset itself counts cells.
    if (vc.ops->screen_pos)
        return vc.ops->screen_pos(vc, 2 * cell_offset);
    return vc.visible_origin + cell_offset;
}

void invert_cells(vc_record& vc, unsigned offset, unsigned bytes, bool in_visible_window)
{
    u16* first = screen_cell_address(vc, offset / 2, in_visible_window);
    unsigned count = bytes / 2;
    if (vc.ops->invert_region) {
        vc.ops->invert_region(vc, first, count);
    } else {
        for (u16* cell = first; cell < first + count; ++cell) {
            // Each variant is its own inverse, which lets selection_clear remove a highlight by
            // inverting the same range again. In the last one 0x0741 becomes 0x7041 and back; with
            // a high font mask, bits 8 and 12 stay put and the three bits above each are swapped.
            u16 a = *cell;
            if (!vc.can_do_colour())
                a ^= 0x0800;
            else if (vc.high_font_mask)
                a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
            else
                a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
            *cell = a;
        }
    }
    if (vc.visible())
        display_update_cells(vc, first, count);
}

namespace {

// Byte offset of the one cell currently marked, or -1 for none. The two variables below mean
// something only while this is not negative.
int pointer_offset = -1;
unsigned pointer_console;
u16 pointer_old_cell;

} // namespace

void pointer_cell_toggle(vc_record& vc, int offset)
{
    if (pointer_offset >= 0) {
        // The console is remembered by number and looked up again, since it may have been freed
        // since the mark was made; then there is nothing to restore.
        if (vc_record* marked = vc_of(pointer_console)) {
            u16* cell =
                screen_cell_address(*marked, static_cast<unsigned>(pointer_offset) / 2, true);
            *cell = pointer_old_cell;
            if (marked->visible())
                display_update_cells(*marked, cell, 1);
        }
        pointer_offset = -1;
    }
    if (offset < 0)
        return;
    u16* cell = screen_cell_address(vc, static_cast<unsigned>(offset) / 2, true);
    pointer_offset = offset;
    pointer_console = vc.number;
    // Saved before the complement is applied, so the next call can put the exact cell back. Offset
    // 162 on 80 columns is cell 81: row 1, column 1.
    pointer_old_cell = *cell;
    *cell ^= vc.complement_mask;
    if (vc.visible()) {
        unsigned index = static_cast<unsigned>(offset) / 2;
        vc.ops->put_cell(vc, *cell, index / vc.cols, index % vc.cols);
    }
}

unsigned screen_glyph_at(vc_record& vc, unsigned byte_offset)
{
    u16 cell = *screen_cell_address(vc, byte_offset / 2, true);
    unsigned glyph = cell & 0xff;
    // The mask bit in the attribute byte acts as a ninth glyph bit, giving glyphs 256 to 511.
    if (vc.high_font_mask && (cell & vc.high_font_mask))
        glyph |= 0x100;
    return glyph;
}

void scrollback_up_request(unsigned lines)
{
    if (!vc_is_allocated(foreground_console))
        return;
    // Requests add up until they are handled, up being negative and down positive, so opposite
    // ones cancel. Zero lines means half a screen: 12 of 25 rows.
    scrollback_request -= static_cast<int>(lines ? lines : foreground_vc().rows / 2);
    console_bh_mark();
}

void scrollback_down_request(unsigned lines)
{
    if (!vc_is_allocated(foreground_console))
        return;
    scrollback_request += static_cast<int>(lines ? lines : foreground_vc().rows / 2);
    console_bh_mark();
}

void redraw_screen(unsigned console, bool is_switch)
{
    // A call made while another redraw is running is dropped, not queued.
    if (console_update_busy)
        return;
    vc_record* vc = vc_of(console);
    if (!vc) {
        printk("redraw_screen: tty %d not allocated ??\n", console + 1);
        return;
    }
    console_update_busy = true;
    bool redraw = true;
    if (is_switch) {
        cursor_hide(foreground_vc());
        vc_record* old = *vc->display_foreground ? *vc->display_foreground : &foreground_vc();
        // If the console's own display already shows it, only the foreground number and the
        // keyboard state need to change.
        redraw = old != vc;
        if (console != foreground_console) {
            *vc->display_foreground = vc;
            foreground_console = console;
            if (!old->visible()) {
                if (old->ops->save_screen)
                    old->ops->save_screen(*old);
                // Runs after save_screen, because it moves origin: the old console is no longer
                // visible, so it falls back to its own buffer.
                screen_origin_set(*old);
            }
        }
    } else {
        cursor_hide(*vc);
    }
    if (redraw) {
        screen_origin_set(*vc);
        palette_apply(*vc);
        // switch_console is called in every display mode, but the cells are repainted only if it
        // returns true and the terminal is in text mode.
        if (vc->ops->switch_console(*vc) && vt_of(*vc).mode == display_mode::text)
            display_update_cells(*vc, vc->origin, vc->buffer_size / 2);
    }
    cursor_show(*vc);
    if (is_switch) {
        kbd_bh_mark();
        kbd_compute_shift_state();
    }
    console_update_busy = false;
}
