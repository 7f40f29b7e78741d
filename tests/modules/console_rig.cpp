// A display in memory for the virtual consoles, and the misc device through which tests see it.
// See "support/console_rig.h".
//
// The display keeps its own grid, drawn only through its operations, so that a test can compare it
// with the consoles' buffers; it logs every call, and keeps a font and a palette.

#include "support/console_rig.h"
#include "../../kernel/terminals/console/unimap.h"
#include "abi/errno.h"
#include "core/bottom_half.h"
#include "core/task.h"
#include "core/timer.h"
#include "core/wait.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "terminals/console.h"
#include "terminals/misc.h"
#include "vfs/file.h"

#include <algorithm>

// Stands in for the display hardware beneath the virtual consoles. The linker sends the kernel's
// calls of the wrapped functions here: the boot hooks make the rig the default display and
// register its device, and the allocation hooks can hold a `kmalloc` and check a `kfree`. The
// console code calls the `rig_` operations, which log their calls and draw in `grid`, while a test
// drives keys, take-overs and held allocations by `rig_ioctl` and reads `grid` through `rig_read`.
// Settings must be in place before a take-over, as `rig_init_console` gives a console its size
// from them.
address_t real_early_tty_setup(address_t start, address_t end) asm("__real__Z15early_tty_setupmm");
// With the linker's `--wrap`, a call of the function goes to its `__wrap_` name, and `__real_`
// names the function itself. The strings are mangled names, so a change of signature has to be
// made in them too.
address_t rig_early_tty_setup(address_t start, address_t end) asm("__wrap__Z15early_tty_setupmm");
void real_console_unimap_setup() asm("__real__Z20console_unimap_setupv");
void rig_console_unimap_setup() asm("__wrap__Z20console_unimap_setupv");
// Weak, as only the tests that make allocations sleep wrap `kmalloc`.
[[gnu::weak]] void* real_kmalloc(size_t size, unsigned mask) asm("__real__Z7kmallocjj");
void* rig_kmalloc(size_t size, unsigned mask) asm("__wrap__Z7kmallocjj");
// Null in a test that does not wrap `kfree`, where the linker sends no call to `rig_kfree` either.
[[gnu::weak]] void real_kfree(const void* object) asm("__real__Z5kfreePKv");
void rig_kfree(const void* object) asm("__wrap__Z5kfreePKv");

// The consoles' blank interval, which no request sets below a minute.
extern u32 blank_interval;

namespace {

constexpr unsigned MAX_GLYPHS = 512;
constexpr unsigned FONT_ROWS = console_font_request::rows_per_glyph;
constexpr unsigned KEY_QUEUE = 64;
constexpr u32 DEFAULT_ROWS = 25, DEFAULT_COLS = 80;

u16 grid[rig_most_rows][rig_most_cols];
rig_settings settings = {0, DEFAULT_ROWS, DEFAULT_COLS};
rig_log_entry log_entries[rig_log_size];
// The log does not wrap: once it is full, further calls are just counted as lost until it is taken
// or cleared.
unsigned log_count, log_lost;
u8 palette[48];
u8 font[MAX_GLYPHS * FONT_ROWS];
u32 font_count = 256, font_width = 8, font_height = 16;

// An allocation made to sleep: `hold_pid`'s allocation number `hold_countdown` waits in it.
enum class hold_state : u8 { idle, armed, held, missed };
// Goes from idle to armed by `hold_allocation`, to held when the allocation comes, and back to
// idle on release. If the task withdraws the request first, it goes to missed, which the waiting
// task turns back to idle.
hold_state hold = hold_state::idle;
pid_t hold_pid;
unsigned hold_countdown;
wait_head hold_changed;

// The held task and the one that waits for it sleep on the same queue, and each looks at the state
// again when woken.
void hold_set(hold_state state)
{
    hold = state;
    wake_sleepers(hold_changed);
}

u16 key_queue[KEY_QUEUE];
// Running totals: their difference is the number of keys waiting, and each modulo KEY_QUEUE is a
// place in the ring.
unsigned keys_queued, keys_typed;
timer_entry key_timer;
u32 led_word;

// Display calls that found a record not whole, and frees of tables still linked from a map. No
// request clears them.
unsigned torn_calls, linked_frees;

// Looks through the consoles' maps for a row table, or a table linked from one, at this address.
// Freeing one that is still linked would leave later lookups reading freed memory. Consoles can
// share a map, and `seen` saves walking it again for the next console.
bool linked_from_a_map(const void* object)
{
    const unimap* seen = nullptr;
    for (unsigned n = 0; n < MAX_CONSOLES; ++n) {
        const vc_record* vc = vc_of(n);
        if (!vc || !vc->unicode_map || vc->unicode_map == seen)
            continue;
        seen = vc->unicode_map;
        for (u16** rows : seen->directory)
            if (rows && (rows == object || std::ranges::find(rows, rows + unimap::rows, object) !=
                                               rows + unimap::rows))
                return true;
    }
    return false;
}

// The record as every display call should find it: listed, with its sizes, buffer and cursor of
// one piece. Only a new console's first set-up sees it before it is whole.
bool whole(const vc_record& vc)
{
    if (vc_of(vc.number) != &vc)
        return false;
    // Sizes are in bytes but `origin` points to 16-bit cells, hence the half: 25 rows of 80 give
    // `row_bytes` 160, `buffer_size` 4000 and an end 2000 cells on. The cursor must lie before
    // that end.
    return vc.row_bytes == 2 * vc.cols && vc.buffer_size == vc.rows * vc.row_bytes &&
           vc.screen_end == vc.origin + vc.buffer_size / 2 && vc.cursor_address >= vc.origin &&
           vc.cursor_address < vc.screen_end;
}

// The operations pass their arguments as they got them, before any clipping. Up to six are kept,
// and the rest of the entry stays 0.
void note(rig_call call, const vc_record& vc, std::initializer_list<u32> arguments = {})
{
    if (call != rig_call::init_console && !whole(vc))
        ++torn_calls;
    if (log_count == rig_log_size) {
        ++log_lost;
        return;
    }
    rig_log_entry& entry = log_entries[log_count++];
    entry = {.call = call, .console = vc.number, .arguments = {}};
    std::copy_n(arguments.begin(), std::min<size_t>(arguments.size(), 6), entry.arguments);
}

const char* rig_startup()
{
    return "rig display";
}

void rig_init_console(vc_record& vc, bool first)
{
    vc.rows = settings.rows;
    vc.cols = settings.cols;
    vc.set(vc_mode::can_do_colour, !(settings.options & rig_option::mono));
    if (settings.options & rig_option::glyphs_512)
        vc.high_font_mask = 0x100;
    note(rig_call::init_console, vc, {first});
}

void rig_deinit_console(vc_record& vc)
{
    note(rig_call::deinit_console, vc);
}

void rig_clear_area(vc_record& vc, unsigned top, unsigned left, unsigned height, unsigned width)
{
    note(rig_call::clear_area, vc, {top, left, height, width});
    for (unsigned row = top; row < top + height && row < rig_most_rows; ++row)
        for (unsigned column = left; column < left + width && column < rig_most_cols; ++column)
            grid[row][column] = vc.erase_cell;
}

void rig_put_cell(vc_record& vc, u16 cell, unsigned row, unsigned column)
{
    note(rig_call::put_cell, vc, {cell, row, column});
    if (row < rig_most_rows && column < rig_most_cols)
        grid[row][column] = cell;
}

void rig_put_cells(vc_record& vc, const u16* cells, unsigned count, unsigned row, unsigned column)
{
    note(rig_call::put_cells, vc, {count, row, column});
    if (row < rig_most_rows && column < rig_most_cols)
        std::copy_n(cells, std::min(count, rig_most_cols - column), &grid[row][column]);
}

void rig_cursor(vc_record& vc, int mode)
{
    note(rig_call::cursor, vc, {static_cast<u32>(mode), vc.x, vc.y});
}

// A display that scrolls the consoles' buffer itself, as one with the screen in its memory would.
void scroll_buffer(vc_record& vc, unsigned top, unsigned bottom, int direction, unsigned lines)
{
    // Rows `top` up to but not including `bottom` take part, and `lines` may be at most their
    // number. Scrolling up by 1 on a full 25 by 80 screen moves cells 80 to 1999 to the start and
    // erases 1920 to 1999.
    u16* region = vc.origin + top * vc.cols;
    u16* end = vc.origin + bottom * vc.cols;
    unsigned moved = lines * vc.cols;
    if (direction == scroll_direction::up) {
        std::copy(region + moved, end, region);
        std::fill(end - moved, end, vc.erase_cell);
    } else {
        // The ranges overlap and the cells move to higher addresses, so the copy must start from
        // the end.
        std::copy_backward(region, end - moved, end);
        std::fill(region, region + moved, vc.erase_cell);
    }
}

// Scrolls the grid, and with the option also the console's own buffer. The result says which: 1
// when the buffer has been scrolled here, 0 when it has not.
int rig_scroll(vc_record& vc, unsigned top, unsigned bottom, int direction, unsigned lines)
{
    note(rig_call::scroll, vc, {top, bottom, static_cast<u32>(direction), lines});
    if (settings.options & rig_option::display_scrolls)
        scroll_buffer(vc, top, bottom, direction, lines);
    // A console larger than the grid is drawn only as far as the grid reaches.
    unsigned cols = std::min(vc.cols, rig_most_cols);
    bottom = std::min(bottom, rig_most_rows);
    if (top >= bottom || lines == 0)
        return (settings.options & rig_option::display_scrolls) ? 1 : 0;
    lines = std::min(lines, bottom - top);
    if (direction == scroll_direction::up) {
        for (unsigned row = top; row + lines < bottom; ++row)
            std::copy_n(grid[row + lines], cols, grid[row]);
        for (unsigned row = bottom - lines; row < bottom; ++row)
            std::fill_n(grid[row], cols, vc.erase_cell);
    } else {
        // Goes from the bottom up so that a row is read before it is overwritten: for rows 0 to 24
        // and 2 lines, 22 goes to 24 first and 0 to 2 last. The unsigned `row` can end the loop
        // because `lines` is at least 1 here.
        for (unsigned row = bottom - 1; row >= top + lines; --row)
            std::copy_n(grid[row - lines], cols, grid[row]);
        for (unsigned row = top; row < top + lines; ++row)
            std::fill_n(grid[row], cols, vc.erase_cell);
    }
    return (settings.options & rig_option::display_scrolls) ? 1 : 0;
}

void rig_move_block(vc_record& vc, unsigned source_row, unsigned source_column,
                    unsigned destination_row, unsigned destination_column, unsigned height,
                    unsigned width)
{
    note(rig_call::move_block, vc,
         {source_row, source_column, destination_row, destination_column, height, width});
    // Source and destination may overlap, so the block goes through a copy. It is one static
    // buffer, shared by the calls.
    static u16 block[rig_most_rows][rig_most_cols];
    // Only what lies within the grid on both sides moves.
    auto clip = [](unsigned from, unsigned to, unsigned size, unsigned most) {
        // The room from the later of the two starts to the edge, and 0 when a start lies past it:
        // from 10 to 60 with 80 columns leaves 20, so a width of 40 becomes 20.
        unsigned reach = most - std::min(std::max(from, to), most);
        return std::min(size, reach);
    };
    height = clip(source_row, destination_row, height, rig_most_rows);
    width = clip(source_column, destination_column, width, rig_most_cols);
    for (unsigned r = 0; r < height; ++r)
        std::copy_n(&grid[source_row + r][source_column], width, block[r]);
    for (unsigned r = 0; r < height; ++r)
        std::copy_n(block[r], width, &grid[destination_row + r][destination_column]);
}

int rig_switch_console(vc_record& vc)
{
    note(rig_call::switch_console, vc);
    return 1;
}

int rig_blank(vc_record& vc, int level)
{
    note(rig_call::blank, vc, {static_cast<u32>(level)});
    return 0;
}

int rig_font_op(vc_record& vc, console_font_request& request)
{
    note(rig_call::font_op, vc, {request.op, request.width, request.height, request.count});
    size_t bytes_per_glyph = size_t{(font_width + 7) / 8} * FONT_ROWS;
    switch (request.op) {
    case console_font_request::set:
        // These limits keep the copy below within `font`, which has room for 512 glyphs of one
        // byte a row.
        if (request.count > MAX_GLYPHS || request.width > 8)
            return -EINVAL;
        font_count = request.count;
        font_width = request.width;
        font_height = request.height;
        memcpy(font, pointer_to<u8>(request.data), request.count * size_t{FONT_ROWS});
        return 0;
    case console_font_request::get:
        // With the 512-glyph option the count does not depend on the font last set. Without `data`
        // the caller learns just the sizes.
        request.count = (settings.options & rig_option::glyphs_512) ? MAX_GLYPHS : font_count;
        request.width = font_width;
        request.height = font_height;
        if (request.data)
            memcpy(pointer_to<u8>(request.data), font, request.count * bytes_per_glyph);
        return 0;
    case console_font_request::set_default:
        font_count = 256;
        font_height = 16;
        return 0;
    default:
        return -ENOSYS;
    }
}

int rig_set_palette(vc_record& vc, const u8*)
{
    note(rig_call::set_palette, vc);
    std::copy_n(vc.palette, sizeof palette, palette);
    return 0;
}

int rig_scroll_delta(vc_record& vc, int lines)
{
    note(rig_call::scroll_delta, vc, {static_cast<u32>(lines)});
    return 0;
}

// The buffer stays the screen: this display keeps no copy of its own.
int rig_set_origin(vc_record&)
{
    return 0;
}

void rig_save_screen(vc_record& vc)
{
    note(rig_call::save_screen, vc);
}

void rig_invert_region(vc_record& vc, u16* first, unsigned count)
{
    note(rig_call::invert_region, vc, {count});
    // Swaps the three colour bits of foreground and background and keeps the glyph, bit 11 and bit
    // 15: 0x0741 becomes 0x7041, and a second pass restores it.
    for (u16* cell = first; cell < first + count; ++cell)
        *cell =
            static_cast<u16>((*cell & 0x88ff) | ((*cell & 0x7000) >> 4) | ((*cell & 0x0700) << 4));
}

u16* rig_screen_pos(vc_record& vc, unsigned offset)
{
    return vc.visible_origin + offset / 2;
}

u16* rig_get_xy(vc_record& vc, const u16* cell, unsigned& column, unsigned& row)
{
    // With 80 columns, cell 165 is column 5 of row 2, and the result is cell 240, the start of the
    // next row.
    auto offset = static_cast<unsigned>(cell - vc.origin);
    column = offset % vc.cols;
    row = offset / vc.cols;
    return vc.origin + (row + 1) * vc.cols;
}

constexpr console_display_ops plain_ops = {
    .startup = rig_startup,
    .init_console = rig_init_console,
    .deinit_console = rig_deinit_console,
    .clear_area = rig_clear_area,
    .put_cell = rig_put_cell,
    .put_cells = rig_put_cells,
    .cursor = rig_cursor,
    .scroll = rig_scroll,
    .move_block = rig_move_block,
    .switch_console = rig_switch_console,
    .blank = rig_blank,
    .font_op = rig_font_op,
    .set_palette = rig_set_palette,
    .scroll_delta = rig_scroll_delta,
};

constexpr console_display_ops full_ops = [] {
    console_display_ops ops = plain_ops;
    ops.set_origin = rig_set_origin;
    ops.save_screen = rig_save_screen;
    ops.invert_region = rig_invert_region;
    ops.screen_pos = rig_screen_pos;
    ops.get_xy = rig_get_xy;
    return ops;
}();

// A second display, for take-overs, so that the consoles see a change of switch.
constexpr console_display_ops other_plain_ops = [] {
    console_display_ops ops = plain_ops;
    ops.startup = [] { return "other rig display"; };
    return ops;
}();

const console_display_ops& ops_for(const rig_settings& wanted)
{
    // Never `plain_ops`, the table used at boot, so a first take-over brings a different one.
    return (wanted.options & rig_option::optional_slots) ? full_ops : other_plain_ops;
}

// Types one queued key a tick and sets the timer again while more wait. The low byte of an entry
// is the scan code and bit 8 goes along as the second argument; an entry with `key_pause` uses up
// a tick without a key.
void type_next_key(void*)
{
    if (keys_typed < keys_queued) {
        u16 key = key_queue[keys_typed++ % KEY_QUEUE];
        if (!(key & key_pause))
            handle_scancode(static_cast<u8>(key), key >> 8 & 1);
    }
    if (keys_typed < keys_queued)
        mod_timer(key_timer, jiffies + 1);
}

template <typename T>
int fetch(T& value, unsigned long argument)
{
    return user_read_value(value, user_ptr<const T>{argument});
}

int rig_ioctl(inode&, open_file&, unsigned request, unsigned long argument)
{
    switch (request) {
    case rig_request::get_state: {
        rig_state state = {.rows = settings.rows,
                           .cols = settings.cols,
                           .log_count = log_count,
                           .log_lost = log_lost,
                           .font_count = font_count,
                           .font_width = font_width,
                           .font_height = font_height,
                           .palette = {},
                           .torn_calls = torn_calls,
                           .linked_frees = linked_frees};
        std::copy_n(palette, sizeof palette, state.palette);
        return user_write_value(state, user_ptr<rig_state>{argument});
    }
    case rig_request::take_log: {
        unsigned count = log_count;
        // If the copy fails, the log is kept. The caller's buffer must have room for
        // `rig_log_size` entries, as no length is passed.
        if (user_copy_out(user_ptr<void>{argument}, log_entries, count * sizeof(rig_log_entry)))
            return -EFAULT;
        log_count = 0;
        log_lost = 0;
        return static_cast<int>(count);
    }
    case rig_request::clear_log:
        log_count = 0;
        log_lost = 0;
        return 0;
    case rig_request::key:
        if (keys_queued - keys_typed == KEY_QUEUE)
            return -EAGAIN;
        key_queue[keys_queued++ % KEY_QUEUE] = static_cast<u16>(argument);
        mod_timer(key_timer, jiffies + 1);
        return 0;
    case rig_request::keys_typed:
        return static_cast<int>(keys_typed);
    case rig_request::take_over: {
        rig_take_over wanted;
        if (fetch(wanted, argument))
            return -EFAULT;
        settings = wanted.settings;
        take_over_console(ops_for(wanted.settings), wanted.first, wanted.last, wanted.make_default);
        return 0;
    }
    case rig_request::give_up:
        give_up_console(other_plain_ops);
        return 0;
    case rig_request::unimap_copy: {
        rig_unimap_copy copy;
        if (fetch(copy, argument))
            return -EFAULT;
        return unimap_copy(copy.destination, copy.source);
    }
    case rig_request::unimap_protect:
        // The low byte is the first argument and the bits above it the second: 0x103 gives 3 and
        // 1.
        unimap_protect(argument & 0xff, argument >> 8);
        return 0;
    case rig_request::led_source: {
        rig_led_source source;
        if (fetch(source, argument))
            return -EFAULT;
        kbd_register_led_source(source.console, source.led, &led_word, source.mask);
        return 0;
    }
    case rig_request::set_led_word:
        led_word = static_cast<u32>(argument);
        return 0;
    case rig_request::wait_keypress:
        kbd_wait_keypress();
        return 0;
    case rig_request::hold_allocation:
        // An argument of 0 withdraws the request. If the allocation never came, the waiting task
        // is told so instead of sleeping for ever.
        if (!argument) {
            if (hold == hold_state::armed && hold_pid == current->pid)
                hold_set(hold_state::missed);
            return 0;
        }
        if (hold != hold_state::idle)
            return -EBUSY;
        hold_pid = current->pid;
        hold_countdown = static_cast<unsigned>(argument);
        hold_set(hold_state::armed);
        return 0;
    case rig_request::wait_allocation: {
        // Idle counts as waiting too, so this task may arrive before the other has armed the hold.
        // The result is 1 for a held allocation, which stays held until it is released, and 0 for
        // a missed one.
        while (hold == hold_state::idle || hold == hold_state::armed)
            sleep_on(hold_changed);
        bool met = hold == hold_state::held;
        if (!met)
            hold = hold_state::idle;
        return met;
    }
    case rig_request::release_allocation:
        hold_set(hold_state::idle);
        return 0;
    case rig_request::blank_ticks:
        blank_interval = static_cast<u32>(argument);
        return 0;
    default:
        return -EINVAL;
    }
}

long rig_read(open_file&, user_ptr<char> buffer, size_t count, s64& position)
{
    size_t size = size_t{settings.rows} * settings.cols * sizeof(u16);
    if (position >= static_cast<s64>(size))
        return 0;
    count = std::min(count, size - static_cast<size_t>(position));
    // The position may be odd, so a step copies the rest of one cell: from position 3, 4 bytes
    // come as 1, 2 and 1. Cells go out low byte first. After a failed copy the position is
    // unchanged.
    for (size_t done = 0; done < count;) {
        size_t cell = (static_cast<size_t>(position) + done) / 2;
        u16 value = grid[cell / settings.cols][cell % settings.cols];
        u8 bytes[2] = {static_cast<u8>(value), static_cast<u8>(value >> 8)};
        size_t byte = (static_cast<size_t>(position) + done) % 2;
        size_t length = std::min<size_t>(2 - byte, count - done);
        if (user_copy_out(buffer + done, bytes + byte, length))
            return -EFAULT;
        done += length;
    }
    position += static_cast<s64>(count);
    return static_cast<long>(count);
}

constexpr open_file_operations rig_operations = {
    .read = rig_read,
    .ioctl = rig_ioctl,
    .open = [](inode&, open_file&) { return 0; },
};

misc_device_entry rig_device = {
    .minor = rig_minor, .name = "console_rig", .operations = &rig_operations, .link = {}};

} // namespace

address_t rig_early_tty_setup(address_t start, address_t end)
{
    key_timer.function = type_next_key;
    default_display_ops = &plain_ops;
    return real_early_tty_setup(start, end);
}

void rig_console_unimap_setup()
{
    real_console_unimap_setup();
    misc_register(rig_device);
}

void* rig_kmalloc(size_t size, unsigned mask)
{
    // The countdown comes last in the condition, so it counts just the allocations of this task
    // that may sleep. With a countdown of 2 the first passes and the second is held.
    if (hold == hold_state::armed && hold_pid == current->pid && (mask & ALLOC_WAIT) &&
        !in_interrupt() && --hold_countdown == 0) {
        hold_set(hold_state::held);
        while (hold == hold_state::held)
            sleep_on(hold_changed);
    }
    return real_kmalloc(size, mask);
}

void rig_kfree(const void* object)
{
    if (object && linked_from_a_map(object))
        ++linked_frees;
    real_kfree(object);
}
