// The cursor: the display's own, and the software cursor painted into a cell of the buffer.
//
// At most one cell holds the software cursor. Its true contents are kept aside until the cursor is
// hidden, and reads of the screen devices see through it.

#include "console_core.h"

namespace {

// The cursor type packs the shape into bits 0 to 3, the flags below into bits 4 to 6, the
// attribute bits to flip into bits 8 to 15 and those to set into bits 16 to 23.
constexpr u32 shape_bits = 0x0f;
constexpr u32 no_cursor_shape = 1;
constexpr u32 software_cursor = 1U << 4;
constexpr u32 change_background = 1U << 5;
constexpr u32 keep_colours_apart = 1U << 6;

u16* soft_cursor_at;

void soft_cursor_add(vc_record& vc)
{
    u32 type = vc.cursor_type;
    // A second painting would save the painted cell as the true one, so nothing happens while a
    // cell is kept. The value -1 means none, as no 16-bit cell can equal it.
    if (!(type & software_cursor) || soft_cursor_saved != -1)
        return;
    u16 cell = *vc.cursor_address;
    soft_cursor_saved = cell;
    soft_cursor_at = vc.cursor_address;
    // Sets attribute bits, then flips some, leaving the character alone. With 0x00 to set and 0x70
    // to flip, 0x0741 becomes 0x7741; keep_colours_apart then sees equal colours and makes it
    // 0x7041.
    u16 painted = static_cast<u16>((cell | (type >> 16 & 0xff) << 8) ^ ((type >> 8 & 0xff) << 8));
    if ((type & change_background) && (cell & 0x7000) == (painted & 0x7000))
        painted ^= 0x7000;
    if ((type & keep_colours_apart) && (painted & 0x0700) == (painted & 0x7000) >> 4)
        painted ^= 0x0700;
    *vc.cursor_address = painted;
    if (vc.visible())
        vc.ops->put_cell(vc, painted, vc.y, vc.x);
}

} // namespace

void cursor_hide(vc_record& vc)
{
    if (selection_console == vc.number)
        selection_clear();
    if (soft_cursor_saved != -1) {
        *soft_cursor_at = static_cast<u16>(soft_cursor_saved);
        if (vc.visible())
            display_update_cells(vc, soft_cursor_at, 1);
        soft_cursor_saved = -1;
    }
    vc.ops->cursor(vc, cursor_mode::erase);
}

void cursor_show(vc_record& vc)
{
    if (vc.number != foreground_console || blanked_console || vt_of(vc).mode != display_mode::text)
        return;
    if (!vc.has(vc_mode::cursor_visible)) {
        cursor_hide(vc);
        return;
    }
    if (selection_console == vc.number)
        selection_clear();
    soft_cursor_add(vc);
    // Shape 1 leaves the display's own cursor undrawn, so that a software cursor can stand alone.
    if ((vc.cursor_type & shape_bits) != no_cursor_shape)
        vc.ops->cursor(vc, cursor_mode::draw);
}

u16 screen_cell_read(vc_record& vc, const u16* address)
{
    if (address == vc.cursor_address && soft_cursor_saved != -1 && soft_cursor_at == address)
        return static_cast<u16>(soft_cursor_saved);
    return *address;
}

void screen_cell_write(vc_record& vc, u16 value, u16* address)
{
    *address = value;
    if (address == vc.cursor_address && soft_cursor_saved != -1 && soft_cursor_at == address) {
        // Forgetting the kept cell makes soft_cursor_add save the value just written; otherwise
        // hiding the cursor would bring back the old contents.
        soft_cursor_saved = -1;
        soft_cursor_add(vc);
    }
}

void console_cursor_get(vc_record& vc, u8 position[2])
{
    position[0] = static_cast<u8>(vc.x);
    position[1] = static_cast<u8>(vc.y);
}

void console_cursor_put(vc_record& vc, const u8 position[2])
{
    // Hidden before the move, or the old cell would stay painted and the new one would get no
    // software cursor.
    cursor_hide(vc);
    cursor_goto(vc, position[0], position[1]);
    cursor_show(vc);
}
