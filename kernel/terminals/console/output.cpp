// Writing to a console: bytes become cells, and control bytes go to the escape parser.
//
// A writer's bytes are fetched a piece at a time into a small kernel buffer with the console bottom
// half enabled, since the copy may sleep in a page fault; the console is looked up again after
// each piece, for another task may have resized or freed it meanwhile. Printable runs on one row
// are drawn with one `put_cells` call.

#include "console_core.h"
#include "core/printk.h"
#include "cpu_board/user_access.h"
#include "unimap.h"

#include <algorithm>

namespace {

constexpr size_t PIECE = 256;
constexpr u32 CONTROL_ACTION_MASK = 0x0d00ff81;
constexpr u32 CONTROL_ALWAYS_MASK = 0x0800f501;
constexpr u8 CSI_BYTE = 155;
constexpr u8 DELETE_BYTE = 127;
constexpr s32 REPLACEMENT_CHARACTER = 0xfffd;
constexpr int NOT_FOUND = -4, NO_MAP = -3;
// What an assembled character is to the escape parser: a byte that means nothing in any state, so
// that it ends a sequence as a plain character does, and acts as no control.
constexpr u8 NO_MEANING = 0xff;

bool warned_unallocated;

// The run of cells written on the current row that the display has yet to draw.
struct pending_draw {
    u16* from = nullptr;
    u16* end = nullptr;
    unsigned column = 0;

    void flush(vc_record& vc)
    {
        if (!from)
            return;
        vc.ops->put_cells(vc, from, static_cast<unsigned>(end - from), vc.y, column);
        from = nullptr;
    }
};

bool is_control(const vc_record& vc, u8 c)
{
    u32 mask = vc.has(vc_mode::display_controls) ? CONTROL_ALWAYS_MASK : CONTROL_ACTION_MASK;
    return c < 32 && (mask >> c & 1);
}

// Decodes one byte in UTF-8 mode. Returns false while a sequence is incomplete.
bool utf8_step(vc_record& vc, u8 c, s32& code)
{
    if (c <= 0x7f) {
        vc.utf8_count = 0;
        code = c;
        return true;
    }
    if (vc.utf8_count && (c & 0xc0) == 0x80) {
        vc.utf8_char = (vc.utf8_char << 6) | (c & 0x3f);
        if (--vc.utf8_count)
            return false;
        code = vc.utf8_char;
        return true;
    }
    if ((c & 0xe0) == 0xc0) {
        vc.utf8_count = 1;
        vc.utf8_char = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
        vc.utf8_count = 2;
        vc.utf8_char = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
        vc.utf8_count = 3;
        vc.utf8_char = c & 0x07;
    } else if ((c & 0xfc) == 0xf8) {
        vc.utf8_count = 4;
        vc.utf8_char = c & 0x03;
    } else if ((c & 0xfe) == 0xfc) {
        vc.utf8_count = 5;
        vc.utf8_char = c & 0x01;
    } else {
        vc.utf8_count = 0;
    }
    return false;
}

void put_glyph(vc_record& vc, pending_draw& draw, int glyph)
{
    if (vc.has(vc_mode::wrap_pending) || vc.has(vc_mode::insert))
        draw.flush(vc);
    if (vc.has(vc_mode::wrap_pending)) {
        vc.cursor_address -= vc.x;
        vc.x = 0;
        line_feed(vc);
    }
    if (vc.has(vc_mode::insert))
        insert_blank_cells(vc, 1);

    u16 cell;
    if (vc.high_font_mask)
        cell = static_cast<u16>(((vc.attr << 8) & ~vc.high_font_mask) +
                                ((glyph & 0x100) ? vc.high_font_mask : 0) + (glyph & 0xff));
    else
        cell = static_cast<u16>((vc.attr << 8) + glyph);
    *vc.cursor_address = cell;
    if (vc.visible()) {
        if (!draw.from) {
            draw.from = vc.cursor_address;
            draw.column = vc.x;
        }
        draw.end = vc.cursor_address + 1;
    }
    if (vc.x == vc.cols - 1) {
        vc.set(vc_mode::wrap_pending, vc.has(vc_mode::auto_wrap));
    } else {
        ++vc.x;
        ++vc.cursor_address;
    }
}

// The glyph of a displayable character's code, or -1 when it has none that this font can show.
// Without a glyph in the map, and without the replacement character's, the character as written
// (a byte, or the whole character a UTF-8 sequence gave) stands for it.
int glyph_of(vc_record& vc, s32 code, s32 character, unsigned glyph_mask)
{
    int glyph = unicode_to_glyph(vc, code);
    if (glyph == NOT_FOUND) {
        glyph = unicode_to_glyph(vc, REPLACEMENT_CHARACTER);
        if (glyph == NOT_FOUND)
            glyph = character;
    } else if (glyph == NO_MAP) {
        glyph = character;
    }
    if (glyph < 0 || (static_cast<unsigned>(glyph) & ~glyph_mask))
        return -1;
    return glyph;
}

void write_byte(tty_record& tty, vc_record& vc, pending_draw& draw, u8 c, unsigned glyph_mask)
{
    s32 code;
    bool utf8 = vc.has(vc_mode::utf8);
    if (utf8) {
        if (!utf8_step(vc, c, code))
            return;
    } else {
        code = vc.translation[vc.has(vc_mode::toggle_meta) ? c | 0x80 : c];
    }

    // A character assembled from a UTF-8 sequence is judged as a whole, and is never a control:
    // U+009B is no control introducer, and neither is a character whose last byte is 0x9b.
    bool assembled = utf8 && c > 0x7f;
    s32 character = assembled ? code : c;
    bool displayable = code != 0 && (character >= ' ' || (!utf8 && !is_control(vc, c))) &&
                       (character != DELETE_BYTE || vc.has(vc_mode::display_controls)) &&
                       (assembled || c != CSI_BYTE);
    if (displayable && vc.parser_state == 0) {
        if (int glyph = glyph_of(vc, code, character, glyph_mask); glyph >= 0)
            put_glyph(vc, draw, glyph);
        return;
    }
    draw.flush(vc);
    console_control_char(&tty, vc, assembled ? NO_MEANING : c);
}

// Most bytes are plain printable ones that the map shows as a glyph of the first 256, on a
// console in its usual modes: a run of them is stored without the general path's tests. Returns
// how many it took; it stops after the last column, where the general path wraps.
size_t put_plain_run(vc_record& vc, pending_draw& draw, const u8* bytes, size_t count)
{
    constexpr u32 unusual =
        vc_mode::utf8 | vc_mode::toggle_meta | vc_mode::insert | vc_mode::wrap_pending;
    if ((vc.modes & unusual) || vc.parser_state != 0 || vc.high_font_mask || !vc.unicode_map)
        return 0;
    const u16* table = vc.translation;
    u16** const* directory = vc.unicode_map->directory;
    auto attribute = static_cast<u16>(vc.attr << 8);
    u16* cell = vc.cursor_address;
    u16* first = cell;
    unsigned x = vc.x, last = vc.cols - 1;
    size_t taken = 0;
    bool at_last_column = false;
    while (taken < count) {
        u8 c = bytes[taken];
        if (c < ' ' || c >= DELETE_BYTE)
            break;
        u16 code = table[c];
        if (code < ' ' || code >= 0x2000)
            break;
        u16** rows = directory[code >> 11];
        const u16* row = rows ? rows[(code >> 6) & 31] : nullptr;
        if (!row || row[code & 63] > 0xff)
            break;
        *cell = static_cast<u16>(attribute | row[code & 63]);
        ++taken;
        if (x == last) {
            vc.set(vc_mode::wrap_pending, vc.has(vc_mode::auto_wrap));
            at_last_column = true;
            ++cell;
            break;
        }
        ++x;
        ++cell;
    }
    if (!taken)
        return 0;
    if (vc.visible()) {
        if (!draw.from) {
            draw.from = first;
            draw.column = vc.x;
        }
        draw.end = cell;
    }
    vc.x = x;
    vc.cursor_address = at_last_column ? cell - 1 : cell;
    return taken;
}

// Writes bytes that are in kernel memory, until the terminal is stopped. Gives how many it wrote.
size_t write_piece(tty_record& tty, vc_record& vc, const u8* source, size_t length)
{
    unsigned glyph_mask = vc.high_font_mask ? 0x1ff : 0xff;
    console_bh_guard held;
    if (vc.number == foreground_console)
        cursor_hide(vc);
    pending_draw draw;
    size_t used = 0;
    while (used < length && !tty.stopped) {
        if (size_t run = put_plain_run(vc, draw, source + used, length - used)) {
            used += run;
            continue;
        }
        write_byte(tty, vc, draw, source[used++], glyph_mask);
    }
    draw.flush(vc);
    return used;
}

} // namespace

long con_write(tty_record& tty, tty_source bytes, size_t count)
{
    auto* vt = static_cast<vt_state*>(tty.driver_data);
    if (!vt)
        return 0;
    auto console = static_cast<unsigned>(vt->number);
    if (!vc_is_allocated(console)) {
        if (!warned_unallocated) {
            warned_unallocated = true;
            printk("con_write: tty %d not allocated\n", console + 1);
        }
        return 0;
    }
    if (bytes.from_user() && !user_access_ok(bytes.in_user(), count))
        return -EFAULT;

    u8 piece[PIECE];
    size_t done = 0;
    while (done < count) {
        size_t length = std::min(PIECE, count - done);
        const u8* source;
        if (bytes.from_user()) {
            size_t left = user_copy_in(piece, bytes.in_user() + done, length);
            if (left == length)
                return done ? static_cast<long>(done) : -EFAULT;
            length -= left;
            source = piece;
        } else {
            source = bytes.in_kernel() + done;
        }

        vc_record* vc = vc_of(console);
        if (!vc || tty.stopped)
            break;
        size_t used = write_piece(tty, *vc, source, length);
        done += used;
        if (used < length)
            break;
    }
    return static_cast<long>(done);
}
