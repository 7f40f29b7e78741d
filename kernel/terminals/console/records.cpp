// Console records: allocation, resizing, the display switch and start-up.
//
// A console counts as allocated only once its record, its keyboard part and its buffer are all in
// place, so that nothing that runs while an allocation sleeps sees half a console. Console 0's
// record and buffer lie in boot memory and are never freed.

#include "abi/errno.h"
#include "abi/signal.h"
#include "console_core.h"
#include "core/printk.h"
#include "core/signal.h"
#include "lib/string.h"
#include "memory/slab.h"

#include <algorithm>
#include <new>
#include <utility>

namespace {

struct vc_block {
    vc_record vc;
    vt_state vt;
};

bool vc_block_is_boot_memory(unsigned console)
{
    return console == 0;
}

void fill_cells(u16* cells, size_t count, u16 value)
{
    std::fill_n(cells, count, value);
}

} // namespace

const console_display_ops* default_display_ops;
unsigned foreground_console;
vc_record* vc_table[MAX_CONSOLES];
vt_state* vt_states[MAX_CONSOLES];
const console_display_ops* console_display_map[MAX_CONSOLES];
vc_record* master_display_foreground;
unsigned previous_console;
int wanted_console = -1;
int scrollback_request;
int state_reset_console = -1;
bool console_update_busy;
int soft_cursor_saved = -1;
task_queue console_task_queue;
bool console_bottom_half_installed;
unsigned video_scan_lines, video_font_height;

constexpr u8 color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
u32 default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
u32 default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
u32 default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};

void console_bh_mark()
{
    if (console_bottom_half_installed)
        bh_raise(bottom_half::console);
}

console_bh_guard::console_bh_guard()
{
    if (console_bottom_half_installed)
        bh_disable(bottom_half::console);
}

console_bh_guard::~console_bh_guard()
{
    if (console_bottom_half_installed)
        bh_enable(bottom_half::console);
}

bool vc_is_allocated(unsigned console)
{
    return console < MAX_CONSOLES && vc_table[console];
}

vc_record* vc_of(unsigned console)
{
    return console < MAX_CONSOLES ? vc_table[console] : nullptr;
}

void vc_visual_init(vc_record& vc, bool first)
{
    vc.ops = console_display_map[vc.number] ? console_display_map[vc.number] : default_display_ops;
    vc.display_foreground = &master_display_foreground;
    vc.unicode_map_slot = &vc.unicode_map;
    if (first)
        vc.unicode_map = nullptr;
    vc.complement_mask = 0;
    vc.high_font_mask = 0;
    vc.set(vc_mode::can_do_colour, false);
    vc.ops->init_console(vc, first);
    if (!vc.complement_mask)
        vc.complement_mask = vc.can_do_colour() ? 0x7700 : 0x0800;
    vc.saved_complement_mask = vc.complement_mask;
    vc.row_bytes = 2 * vc.cols;
    vc.buffer_size = vc.rows * vc.row_bytes;
}

void vc_init_state(vc_record& vc, unsigned rows, unsigned cols, bool clear)
{
    vc.cols = cols;
    vc.rows = rows;
    vc.row_bytes = 2 * cols;
    vc.buffer_size = rows * vc.row_bytes;
    screen_origin_set(vc);
    vc.cursor_address = vc.origin;
    vt_state_reset(vc);
    vc.default_colour = 7;
    vc.underline_colour = 15;
    vc.half_colour = 8;
    wait_head_init(vt_of(vc).paste_wait);
    terminal_reset(vc, clear);
}

int vc_create(unsigned console)
{
    if (console >= MAX_CONSOLES)
        return -ENXIO;
    if (vc_table[console])
        return 0;

    // Nothing is stored until the console is whole, since the allocations may sleep.
    auto* block = static_cast<vc_block*>(kmalloc(sizeof(vc_block), ALLOC_KERNEL));
    if (!block)
        return -ENOMEM;
    memset(block, 0, sizeof(vc_block));
    vc_record& vc = block->vc;
    vc.number = static_cast<u16>(console);
    vc_visual_init(vc, true);
    if (!vc.unicode_map)
        unimap_set_default(vc); // without a map, glyphs are the bytes themselves
    vc.buffer = static_cast<u16*>(kmalloc(vc.buffer_size, ALLOC_KERNEL));
    if (!vc.buffer || vc_table[console]) { // no memory, or another task finished first
        kfree(vc.buffer);
        unimap_drop(vc);
        kfree(block);
        return vc_table[console] ? 0 : -ENOMEM;
    }
    vc.set(vc_mode::buffer_allocated);
    block->vt.number = static_cast<s32>(console);
    console_bh_guard held; // a switch may come to it as soon as it is listed
    vc_table[console] = &vc;
    vt_states[console] = &block->vt;
    vc_init_state(vc, vc.rows, vc.cols, true);
    return 0;
}

void vc_destroy(unsigned console)
{
    console_bh_guard held;
    vc_record* vc = vc_of(console);
    if (!vc || console == foreground_console)
        return;
    vc->ops->deinit_console(*vc);
    pointer_cell_toggle(*vc, -1); // the pointer may be marked in this buffer
    unimap_drop(*vc);
    if (vc->has(vc_mode::buffer_allocated))
        kfree(vc->buffer);
    vc_table[console] = nullptr;
    vt_states[console] = nullptr;
    if (!vc_block_is_boot_memory(console))
        kfree(vc);
}

namespace {

// Moves the old screen into `cells`, keeping the bottom rows and padding with the erase cell.
void copy_into_resized(vc_record& vc, u16* cells, unsigned old_rows, unsigned old_cols)
{
    unsigned kept_rows = std::min(old_rows, vc.rows);
    unsigned first_old_row = old_rows - kept_rows;
    unsigned kept_cols = std::min(old_cols, vc.cols);
    for (unsigned row = 0; row < kept_rows; ++row) {
        const u16* from = vc.origin + (first_old_row + row) * old_cols;
        u16* to = cells + row * vc.cols;
        std::copy_n(from, kept_cols, to);
        fill_cells(to + kept_cols, vc.cols - kept_cols, vc.erase_cell);
    }
    fill_cells(cells + kept_rows * vc.cols, (vc.rows - kept_rows) * vc.cols, vc.erase_cell);
}

void tell_window_size(vc_record& vc)
{
    tty_record* tty = console_terminals[vc.number];
    if (!tty)
        return;
    tty_winsize size{.rows = static_cast<u16>(vc.rows), .columns = static_cast<u16>(vc.cols)};
    if (tty->winsize == size)
        return;
    if (tty->pgrp > 0)
        kill_pg(tty->pgrp, SIGWINCH, sent_by::kernel);
    tty->winsize = size;
}

// The highlight, the pointer and the saved cursor cell all point into the buffer: they are taken
// back while the record still has the size they were drawn at.
void release_marks(vc_record& vc)
{
    if (selection_console == vc.number)
        selection_clear();
    pointer_cell_toggle(vc, -1);
    cursor_hide(vc);
}

// Adopts a buffer of the record's new size, which `rows` and `cols` hold already.
void adopt_buffer(vc_record& vc, u16* cells, unsigned old_rows, unsigned old_cols)
{
    refresh_attributes(vc);
    copy_into_resized(vc, cells, old_rows, old_cols);
    if (vc.has(vc_mode::buffer_allocated))
        kfree(vc.buffer);
    vc.buffer = cells;
    vc.set(vc_mode::buffer_allocated);
    screen_origin_set(vc);
    vc.top = 0;
    vc.bottom = vc.rows;
    cursor_goto(vc, static_cast<int>(vc.x), static_cast<int>(vc.y));
    cursor_save(vc);
}

// A buffer of `size` bytes for each console from `first` to `last` whose size is not already
// `rows` by `cols`. Gives whether there is any, or -ENOMEM with none kept.
int allocate_buffers(u16* (&fresh)[MAX_CONSOLES], unsigned first, unsigned last, unsigned rows,
                     unsigned cols, u64 size)
{
    bool any = false;
    for (unsigned n = first; n <= last; ++n) {
        fresh[n] = nullptr;
        vc_record* vc = vc_of(n);
        if (!vc || (vc->rows == rows && vc->cols == cols))
            continue;
        fresh[n] = static_cast<u16*>(kmalloc(static_cast<size_t>(size), ALLOC_USER));
        if (!fresh[n]) {
            for (unsigned m = first; m < n; ++m)
                kfree(fresh[m]);
            return -ENOMEM;
        }
        any = true;
    }
    return any;
}

// With the console bottom half held off, as the size and the buffer change apart.
void install_buffer(vc_record& vc, u16* buffer, unsigned rows, unsigned cols, u32 size)
{
    unsigned old_rows = vc.rows, old_cols = vc.cols;
    release_marks(vc);
    vc.rows = rows;
    vc.cols = cols;
    vc.row_bytes = 2 * cols;
    vc.buffer_size = size;
    adopt_buffer(vc, buffer, old_rows, old_cols);
    tell_window_size(vc);
    if (vc.visible())
        redraw_screen(vc.number, false);
}

} // namespace

int vc_resize(unsigned rows, unsigned cols, unsigned first, unsigned last)
{
    if (!vc_is_allocated(foreground_console))
        return 0;
    unsigned new_cols = cols ? cols : foreground_vc().cols;
    unsigned new_rows = rows ? rows : foreground_vc().rows;
    u64 size = u64{new_rows} * new_cols * 2;
    if (size > MAX_OBJECT_SIZE)
        return -ENOMEM;
    last = std::min(last, MAX_CONSOLES - 1);

    u16* fresh[MAX_CONSOLES];
    int any = allocate_buffers(fresh, first, last, new_rows, new_cols, size);
    if (any <= 0)
        return any;
    console_bh_guard held;
    for (unsigned n = first; n <= last; ++n) {
        if (!fresh[n])
            continue;
        if (vc_record* vc = vc_of(n))
            install_buffer(*vc, fresh[n], new_rows, new_cols, static_cast<u32>(size));
        else // freed while an allocation slept
            kfree(fresh[n]);
    }
    return 0;
}

namespace {

// A console that a new display takes over: its size may change, and so its buffer. The record
// keeps its old size until a buffer of the new one is there, as the allocation may sleep.
void switch_display(unsigned console)
{
    unsigned rows, cols;
    {
        console_bh_guard held;
        vc_record* vc = vc_of(console);
        if (!vc)
            return;
        if (vc->visible() && vc->ops->save_screen)
            vc->ops->save_screen(*vc);
        bool was_colour = vc->can_do_colour();
        u16 old_erase = vc->erase_cell;
        unsigned old_rows = vc->rows, old_cols = vc->cols;
        release_marks(*vc);
        vc->ops->deinit_console(*vc);
        vc_visual_init(*vc, false);
        rows = vc->rows;
        cols = vc->cols;
        vc->rows = old_rows;
        vc->cols = old_cols;
        vc->row_bytes = 2 * old_cols;
        vc->buffer_size = old_rows * vc->row_bytes;
        refresh_attributes(*vc);
        if (was_colour != vc->can_do_colour())
            screen_attributes_rebase(*vc, old_erase);
        if (rows == old_rows && cols == old_cols) {
            if (vc->visible())
                redraw_screen(console, false);
            return;
        }
    }
    u32 size = rows * cols * 2;
    auto* cells = static_cast<u16*>(kmalloc(size, ALLOC_USER));
    console_bh_guard held;
    vc_record* vc = vc_of(console);
    if (cells && vc)
        return install_buffer(*vc, cells, rows, cols, size);
    kfree(cells);
    if (vc && vc->visible())
        redraw_screen(console, false);
}

} // namespace

void take_over_console(const console_display_ops& ops, unsigned first, unsigned last,
                       bool make_default)
{
    const char* description = ops.startup();
    if (!description)
        return;
    if (make_default)
        default_display_ops = &ops;
    vc_record* last_switched = nullptr;
    last = std::min(last, MAX_CONSOLES - 1);
    for (unsigned n = first; n <= last; ++n) {
        console_display_map[n] = &ops;
        vc_record* vc = vc_of(n);
        if (!vc || !vc->ops)
            continue;
        switch_display(n);
        if ((vc = vc_of(n)))
            last_switched = vc;
    }
    printk("Console: switching ");
    if (!make_default)
        printk("consoles %d-%d ", first + 1, last + 1);
    if (!last_switched)
        printk("to %s\n", description);
    else
        printk("to %s %s %dx%d\n", last_switched->can_do_colour() ? "colour" : "mono", description,
               last_switched->cols, last_switched->rows);
}

void give_up_console(const console_display_ops& ops)
{
    for (const console_display_ops*& entry : console_display_map)
        if (entry == &ops)
            entry = nullptr;
}

namespace {

// A keyboard interrupt may ask again while the bottom half works, so each request is taken whole,
// never read and then cleared.
int take_request(int& request, int none)
{
    brief_interrupt_guard masked;
    return std::exchange(request, none);
}

void console_bottom_half()
{
    task_queue_run(console_task_queue);
    if (int reset = take_request(state_reset_console, -1); reset >= 0) {
        if (vc_record* vc = vc_of(static_cast<unsigned>(reset)))
            vt_state_reset(*vc);
    }
    int wanted = take_request(wanted_console, -1);
    if (wanted >= 0 && static_cast<unsigned>(wanted) != foreground_console &&
        vc_is_allocated(static_cast<unsigned>(wanted))) {
        cursor_hide(foreground_vc());
        console_switch_request(static_cast<unsigned>(wanted));
    }
    if (poke_blank_pending) {
        poke_blank_pending = false;
        blank_timer_poke();
    }
    blank_step_run();
    if (int lines = take_request(scrollback_request, 0)) {
        selection_clear();
        if (vt_of(foreground_vc()).mode == display_mode::text)
            foreground_vc().ops->scroll_delta(foreground_vc(), lines);
    }
}

} // namespace

BOOT_CODE address_t console_boot_init(address_t boot_memory)
{
    const char* description = default_display_ops ? default_display_ops->startup() : nullptr;
    if (!description) {
        foreground_console = 0;
        return boot_memory;
    }
    console_tty_driver.init_termios = tty_std_termios;
    if (tty_register_driver(console_tty_driver))
        panic("Couldn't register console driver\n");
    blank_timer_setup();

    auto* block = pointer_to<vc_block>(align_up(boot_memory, alignof(vc_block)));
    memset(block, 0, sizeof(vc_block));
    vc_record& vc = block->vc;
    vc_table[0] = &vc;
    vt_states[0] = &block->vt;
    vc_visual_init(vc, true);
    vc.buffer = pointer_to<u16>(address_of(block + 1));
    vc_init_state(vc, vc.rows, vc.cols, !vc.ops->save_screen);
    palette_reset(vc);

    foreground_console = 0;
    master_display_foreground = &vc;
    screen_origin_set(vc);
    if (vc.ops->save_screen)
        vc.ops->save_screen(vc);
    cursor_goto(vc, static_cast<int>(vc.x), static_cast<int>(vc.y));
    clear_cells(vc, vc.cursor_address, static_cast<unsigned>(vc.screen_end - vc.cursor_address));
    redraw_screen(0, false);

    printk("Console: %s %s %dx%d", vc.can_do_colour() ? "colour" : "mono", description, vc.cols,
           vc.rows);
    printk("\n");

    bh_install(bottom_half::console, console_bottom_half);
    console_bottom_half_installed = true;
    return address_of(vc.buffer) + vc.buffer_size;
}
