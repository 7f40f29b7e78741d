// The console terminal's requests, and the console-control request with its subcodes.
//
// A request marked as changing something needs the terminal to be the caller's controlling terminal
// or the caller to be the superuser. Font and Unicode-map requests act on the foreground console.

#include "abi/signal.h"
#include "console_core.h"
#include "core/identity.h"
#include "core/task.h"
#include "cpu_board/user_access.h"

#include <utility>

namespace {

// tone() divides this rate by the requested count to get a frequency: a count of 1193 gives
// 1193180 / 1193 = 1000 Hz.
constexpr unsigned TIMER_FREQUENCY = 1193180;
// These bounds only choose between two refusals of a port request: a port inside them gives
// -ENXIO, one outside gives -EINVAL.
constexpr unsigned FIRST_VGA_PORT = 0x3b4, LAST_VGA_PORT = 0x3df;
constexpr u8 KEYBOARD_TYPE = 2;
constexpr unsigned MAX_SPAWN_SIGNAL = 128;
// Whole milliseconds in a tick, 10 for an HZ of 100. HZ has to be at most 1000, since a result of
// 0 would make the timed tone divide by zero.
constexpr unsigned MS_A_TICK = 1000 / HZ;
constexpr int META_SETS_HIGH_BIT = 3, META_SENDS_ESCAPE = 4;
constexpr unsigned NO_FREE_CONSOLE = 255;
constexpr u8 PROCESS_CONTROLLED = 1;
constexpr unsigned MAX_FONT_HEIGHT = 32;
constexpr u32 OLD_FONT_WIDTH = 8, OLD_FONT_HEIGHT = 32, OLD_FONT_COUNT = 256;

// Requested modes and stored ones are numbered differently.
constexpr u8 stored_mode_of[4] = {kbd_state::raw, kbd_state::translate, kbd_state::medium_raw,
                                  kbd_state::unicode};
// The inverse of the table above, indexed by the stored mode that kbd.mode() gives, while the
// other is indexed by the requested one. A change to either numbering has to be carried into both
// tables.
constexpr int requested_mode_of[4] = {keyboard_mode::translate, keyboard_mode::medium_raw,
                                      keyboard_mode::raw, keyboard_mode::unicode};

// The type of `value` fixes how many bytes reach the user, which is why callers cast first: an int
// for a console number, a u8 for packed LED flags. The result goes straight back as the request's
// result, with 0 for success.
template <typename T>
int put(const T& value, unsigned long argument)
{
    return user_write_value(value, user_ptr<T>{argument});
}

// Reads as many bytes as T has. Callers turn any nonzero result into -EFAULT and must not use
// `value` then.
template <typename T>
int get(T& value, unsigned long argument)
{
    return user_read_value(value, user_ptr<const T>{argument});
}

// Open is not the same as allocated: a console may keep its record after its terminal has no users
// left. The index is not checked here, so the caller keeps it within the table.
bool terminal_open(unsigned console)
{
    tty_record* tty = console_terminals[console];
    return tty && tty->count;
}

// Arguments 0, 2 and 3 all mean text and only 1 means graphics. The mode belongs to the caller's
// console, but the screen is touched only when that console is in the foreground.
int set_display_mode(vc_record& vc, unsigned long argument)
{
    u8 mode;
    switch (argument) {
    case 0:
    case 2:
    case 3:
        mode = display_mode::text;
        break;
    case 1:
        mode = display_mode::graphics;
        break;
    default:
        return -EINVAL;
    }
    console_bh_guard held; // switches and blanking look at the mode
    vt_state& vt = vt_of(vc);
    // Asking for the mode already set does nothing, so a repeated graphics request does not blank
    // the screen again.
    if (vt.mode == mode)
        return 0;
    // Stored before the screen is blanked or unblanked, so that code which looks at the mode, as
    // palette_apply does, already sees the new one.
    vt.mode = mode;
    if (vc.number != foreground_console)
        return 0;
    if (mode == display_mode::text)
        unblank_screen();
    else
        screen_blank(true);
    return 0;
}

int set_keyboard_mode(tty_record& tty, vc_record& vc, unsigned long argument)
{
    // Keeps the argument within the four entries of stored_mode_of.
    if (argument > 3)
        return -EINVAL;
    kbd_state& kbd = kbd_of(vc);
    kbd.set_mode(stored_mode_of[argument]);
    // Only the translating modes, plain and Unicode, have the shift state worked out afresh; the
    // two raw modes leave it as it was.
    if (argument == keyboard_mode::translate || argument == keyboard_mode::unicode)
        kbd_compute_shift_state();
    // Input still waiting in the line discipline was produced under the old mode, so it is dropped
    // instead of being read as if it came from the new one.
    tty.call_discipline(&ldisc_ops::flush_buffer);
    return 0;
}

// Runs one font operation and sends the outcome back if `write_back` is a nonzero user address.
// With `size_reply` only the count and height fields of an old descriptor are written, and its
// data pointer is left alone; otherwise the whole request is written.
int font_request(vc_record& vc, console_font_request request, unsigned long write_back = 0,
                 bool size_reply = false)
{
    int result = console_font_op(vc, request);
    // A failed operation writes nothing back, so the user's structure stays as it was.
    if (result || !write_back)
        return result;
    if (size_reply) {
        console_font_desc desc{.count = static_cast<u16>(request.count),
                               .height = static_cast<u16>(request.height)};
        user_ptr<console_font_desc> user{write_back};
        if (user_write_value(desc.count, user.field(&console_font_desc::count)) ||
            user_write_value(desc.height, user.field(&console_font_desc::height)))
            return -EFAULT;
        return 0;
    }
    return put(request, write_back);
}

// Turns the old descriptor into a general font request with a fixed width of 8. Only a get passes
// the address on for the reply; a set passes 0, so its descriptor is never written.
int font_with_size(vc_record& vc, unsigned long argument, u32 op)
{
    console_font_desc desc;
    if (get(desc, argument))
        return -EFAULT;
    console_font_request request{.op = op,
                                 .flags = console_font_request::old_style,
                                 .width = OLD_FONT_WIDTH,
                                 .height = desc.height,
                                 .count = desc.count,
                                 .data = desc.data};
    return font_request(vc, request, op == console_font_request::get ? argument : 0, true);
}

// Acts on the console of the terminal that was asked, whereas the old-style font requests are
// given the foreground console.
int font_operation(vc_record& vc, unsigned long argument, bool permitted)
{
    console_font_request request;
    if (get(request, argument))
        return -EFAULT;
    // Whether this request changes anything is known only once its operation has been read from
    // the user, so the permission is worked out by console_ioctl and tested here. Reading a font
    // needs none.
    if (!permitted && request.op != console_font_request::get)
        return -EPERM;
    return font_request(vc, request, argument);
}

int unicode_map_request(unsigned request, unsigned long argument)
{
    unimap_desc desc;
    if (get(desc, argument))
        return -EFAULT;
    user_ptr<unipair> entries{desc.entries};
    // The count is widened to size_t before the multiplication, so the byte length is not cut
    // short.
    if (desc.entries && !user_access_ok(entries, size_t{desc.count} * sizeof(unipair)))
        return -EFAULT;
    // A get also hands over the address of the user's own count field, so that a count can be
    // returned there; every other request that comes here sets the map.
    if (request == console_request::get_unicode_map)
        return unimap_get(foreground_console, desc.count,
                          user_ptr<unimap_desc>{argument}.field(&unimap_desc::count), entries);
    return unimap_set(foreground_console, desc.count, entries);
}

// Reports the lowest console whose terminal is not open, numbered from 1: with consoles 0 and 1
// open and 2 not, the answer is 3. If all are open it is 255, and the request still succeeds.
int first_free_console(unsigned long argument)
{
    unsigned found = NO_FREE_CONSOLE;
    for (unsigned i = 0; i < MAX_CONSOLES; ++i)
        if (!terminal_open(i)) {
            found = i + 1;
            break;
        }
    return put(static_cast<int>(found), argument);
}

// Makes the caller the owner of switching on this console. The mode is copied from the user before
// the guard is taken, as that copy may sleep; the fields then change together, so no switch sees a
// new mode with an old owner.
int set_switch_mode(vc_record& vc, unsigned long argument)
{
    vt_switch_mode mode;
    if (get(mode, argument))
        return -EFAULT;
    if (mode.mode > 1)
        return -EINVAL;
    console_bh_guard held; // switches read it
    vt_state& vt = vt_of(vc);
    vt.switch_mode = mode;
    // Always cleared, whatever value the caller supplied.
    vt.switch_mode.forced_release_signal = 0;
    vt.owner_pid = current->pid;
    // A switch that was waiting for the previous owner's answer is forgotten, so the new owner
    // cannot release it by accident.
    vt.pending_target = -1;
    return 0;
}

int get_state(unsigned long argument)
{
    user_ptr<vt_stat> user{argument};
    if (!user_access_ok(user, sizeof(vt_stat)))
        return -EFAULT;
    // Bit 0 is always set and bit n stands for the console numbered n from 1. With consoles 0 and
    // 2 open the state is 1 + 2 + 8 = 11. Sixteen bits leave room for 15 consoles, so later ones
    // are not reported.
    u16 state = 1;
    for (unsigned i = 0; i < 15; ++i)
        if (terminal_open(i))
            state = static_cast<u16>(state | 1U << (i + 1));
    if (user_write_value(static_cast<u16>(foreground_console + 1), user.field(&vt_stat::active)) ||
        user_write_value(state, user.field(&vt_stat::state)))
        return -EFAULT;
    return 0;
}

// The owner's answer to a switch that waits for it: 0 refuses, and any other value lets the switch
// go on. With nothing waiting, 2 is accepted as an acknowledgement and everything else is -EINVAL.
int release_display(vc_record& vc, unsigned long argument)
{
    vt_state& vt = vt_of(vc);
    s32 target;
    {
        console_bh_guard held; // switches set the target
        if (vt.switch_mode.mode != PROCESS_CONTROLLED)
            return -EINVAL;
        // Taking the target and clearing it in one guarded step means that a waiting switch can be
        // answered only once.
        target = std::exchange(vt.pending_target, -1);
    }
    if (target < 0)
        return argument == 2 ? 0 : -EINVAL;
    // The target is already cleared, so returning here is all it takes to drop the switch.
    if (argument == 0)
        return 0;
    // Done after the guard's block has ended, because creating a console may sleep.
    if (int error = vc_create(static_cast<unsigned>(target)))
        return error;
    // Allocating may have slept while the display went to another console, or this one was given
    // back to automatic switching: then the switch is no longer this console's to let go.
    bottom_half_guard held;
    // If either condition no longer holds, the switch is left alone and the request still reports
    // success.
    if (vc.number == foreground_console && vt.switch_mode.mode == PROCESS_CONTROLLED)
        console_switch_complete(static_cast<unsigned>(target));
    return 0;
}

// Only asks for the switch, which the console bottom half makes later, so success does not mean
// that the console is showing yet. If another request is stored before the bottom half runs, the
// later one wins.
int activate(unsigned long argument)
{
    if (argument == 0 || argument > MAX_CONSOLES)
        return -ENXIO;
    auto console = static_cast<unsigned>(argument - 1);
    // The bottom half ignores a wanted console that is not allocated, so the console has to exist
    // before it is named.
    if (int error = vc_create(console))
        return error;
    // Stored before the bottom half is marked, so that the run it causes finds the target.
    wanted_console = static_cast<int>(console);
    console_bh_mark();
    return 0;
}

// A console must not be freed while its terminal is open, while it is on the display, or while the
// selection's highlight points into its buffer.
bool busy(unsigned console)
{
    return terminal_open(console) || console == foreground_console || console == selection_console;
}

// A key may switch to a console between the test and the freeing, so both are made with the
// console bottom half held off.
int deallocate(unsigned long argument)
{
    if (argument > MAX_CONSOLES)
        return -ENXIO;
    console_bh_guard held;
    // Zero frees each idle console except console 0 and passes over busy ones silently, while
    // naming a busy console gives -EBUSY.
    if (argument == 0) {
        for (unsigned i = 1; i < MAX_CONSOLES; ++i)
            if (!busy(i))
                vc_destroy(i);
        return 0;
    }
    auto console = static_cast<unsigned>(argument - 1);
    if (busy(console))
        return -EBUSY;
    // Argument 1 names console 0, whose memory is never freed: when it is idle the request
    // succeeds and changes nothing.
    if (console)
        vc_destroy(console);
    return 0;
}

// The size applies to every allocated console. A zero for rows or columns is replaced in vc_resize
// by the foreground console's value.
int resize(unsigned long argument)
{
    vt_sizes sizes;
    if (get(sizes, argument))
        return -EFAULT;
    return vc_resize(sizes.rows, sizes.cols, 0, MAX_CONSOLES - 1);
}

// Rows and columns may be given, derived from pixel sizes, or both, in which case they have to
// agree. Whatever is still zero at the end keeps the foreground console's value through vc_resize.
int resize_in_pixels(unsigned long argument)
{
    vt_consize size;
    if (get(size, argument))
        return -EFAULT;
    unsigned rows = size.rows, cols = size.cols;
    unsigned vertical = size.vertical_pixels ? size.vertical_pixels : video_scan_lines;
    // With 400 scan lines and characters 16 high, 25 rows fit: zero rows becomes 25, and a request
    // for 30 is refused. The division rounds down, and a zero height skips it.
    if (size.char_height) {
        unsigned fit = vertical / size.char_height;
        if (!rows)
            rows = fit;
        else if (rows != fit)
            return -EINVAL;
    }
    // Columns have no stored pixel width to fall back on, so they are checked only when both
    // figures are given: 640 pixels at 8 a character make 80.
    if (size.horizontal_pixels && size.char_width) {
        unsigned fit = size.horizontal_pixels / size.char_width;
        if (!cols)
            cols = fit;
        else if (cols != fit)
            return -EINVAL;
    }
    // The last check on the arguments comes before either video setting is stored, so a request
    // refused here or above leaves both unchanged.
    if (size.char_height > MAX_FONT_HEIGHT)
        return -EINVAL;
    if (size.vertical_pixels)
        video_scan_lines = size.vertical_pixels;
    if (size.char_height)
        video_font_height = size.char_height;
    return vc_resize(rows, cols, 0, MAX_CONSOLES - 1);
}

// A timer count: 0 is silence.
int tone(unsigned long count, unsigned ticks)
{
    sound_maker(count ? static_cast<unsigned>(TIMER_FREQUENCY / count) : 0, ticks);
    return 0;
}

// Bits 0 to 2 hold the current flags and bits 4 to 6 the defaults; any other bit is refused. The
// value 0x25 sets the current flags to 5 and the defaults to 2.
int led_flags(vc_record& vc, unsigned long argument)
{
    if (argument & ~0x77UL)
        return -EINVAL;
    kbd_state& kbd = kbd_of(vc);
    kbd.set_led_flags(static_cast<u8>(argument & 7));
    kbd.set_default_led_flags(static_cast<u8>(argument >> 4 & 7));
    // The flags are only stored above; the keyboard bottom half is marked so that it runs with the
    // new values.
    kbd_bh_mark();
    return 0;
}

int set_key_code(unsigned long argument)
{
    kbkeycode code;
    if (get(code, argument))
        return -EFAULT;
    return kbd_set_keycode(code.scan_code, code.key_code);
}

// One process and one signal are kept for all consoles, so a later caller replaces an earlier one.
// SIGKILL is refused, as no process can catch it.
int set_spawn_signal(unsigned long argument)
{
    if (argument < 1 || argument > MAX_SPAWN_SIGNAL || argument == SIGKILL)
        return -EINVAL;
    spawn_pid = current->pid;
    spawn_signal = static_cast<int>(argument);
    return 0;
}

// The structure's contents are not used, but it must be readable: a bad pointer gives -EFAULT
// before the map is touched.
int clear_unicode_map(unsigned long argument)
{
    unimap_init ignored;
    if (get(ignored, argument))
        return -EFAULT;
    return unimap_clear(foreground_console);
}

int reset_font(vc_record& fg)
{
    console_font_request request{.op = console_font_request::set_default};
    // Read beforehand, since the record behind `fg` may be gone once the font operation returns.
    const unsigned console = fg.number;
    int result = console_font_op(fg, request);
    if (!result)
        if (vc_record* again = vc_of(console)) // the font change may have slept
            unimap_set_default(*again);
    return result;
}

int wait_active(unsigned long argument)
{
    if (argument == 0 || argument > MAX_CONSOLES)
        return -ENXIO;
    return console_wait_active(static_cast<unsigned>(argument - 1));
}

// The changes of the consoles' set and sizes, and of switching; then those of the key maps.
int change_consoles(tty_record& tty, vc_record& vc, unsigned request, unsigned long argument)
{
    switch (request) {
    case console_request::set_switch_mode:
        return set_switch_mode(vc, argument);
    case console_request::release_display:
        return release_display(vc, argument);
    case console_request::activate:
        return activate(argument);
    case console_request::wait_active:
        return wait_active(argument);
    case console_request::resize:
        return resize(argument);
    case console_request::resize_in_pixels:
        return resize_in_pixels(argument);
    default:
        // The permission is passed as true because this chain is entered only after console_ioctl
        // has checked the caller.
        return key_map_request(tty, vc, request, argument, true);
    }
}

// The changes of the display: its mode, fonts and maps. Fonts and maps are the foreground's.
int change_display(tty_record& tty, vc_record& vc, unsigned request, unsigned long argument)
{
    // Usable without a test because console_ioctl turns requests away when the foreground console
    // is not allocated.
    vc_record& fg = foreground_vc();
    switch (request) {
    case console_request::set_display_mode:
        return set_display_mode(vc, argument);
    case console_request::set_screen_map:
        return screen_map_set_old(user_ptr<const u8>{argument});
    case console_request::set_font:
        return font_request(fg, {.op = console_font_request::set,
                                 .flags = console_font_request::old_style,
                                 .width = OLD_FONT_WIDTH,
                                 .height = 0,
                                 .count = OLD_FONT_COUNT,
                                 .data = static_cast<u32>(argument)});
    case console_request::add_unicode_map:
        return unicode_map_request(request, argument);
    case console_request::clear_unicode_map:
        return clear_unicode_map(argument);
    case console_request::set_unicode_screen_map:
        return screen_map_set_new(user_ptr<const u16>{argument});
    case console_request::set_font_with_size:
        return font_with_size(fg, argument, console_font_request::set);
    case console_request::reset_font:
        return reset_font(fg);
    case console_request::set_colour_map:
        return colour_map_set(user_ptr<const u8>{argument});
    default:
        return change_consoles(tty, vc, request, argument);
    }
}

// The requests that change something: first sound, lights and the keyboard.
int requests_with_permission(tty_record& tty, vc_record& vc, unsigned request,
                             unsigned long argument)
{
    switch (request) {
    case console_request::tone:
        return tone(argument, 0);
    case console_request::timed_tone: {
        // The high 16 bits are milliseconds and the low 16 the timer count. With 10 ms a tick,
        // 0x01f404a9 is 500 ms, or 50 ticks, at count 1193.
        unsigned ticks = static_cast<unsigned>(argument >> 16) / MS_A_TICK;
        // A duration shorter than one tick becomes silence. Zero ticks is what the untimed request
        // passes, so keeping the count would start a tone with no end set.
        return tone(ticks ? argument & 0xffff : 0, ticks);
    }
    case console_request::set_leds:
        kbd_set_led_state(kbd_of(vc), static_cast<unsigned>(argument));
        return 0;
    case console_request::set_keyboard_mode:
        return set_keyboard_mode(tty, vc, argument);
    case console_request::set_key_code:
        return set_key_code(argument);
    case console_request::spawn_signal:
        return set_spawn_signal(argument);
    case console_request::set_led_flags:
        return led_flags(vc, argument);
    default:
        // Each default hands the request on, here to change_display, then to change_consoles and
        // last to key_map_request, whose answer stands for requests that nobody knows.
        return change_display(tty, vc, request, argument);
    }
}

// Chooses which chain of handlers a request enters. A new request that changes something has to be
// listed here as well as in the changing chain; otherwise it goes to free_requests, which has no
// case for it.
bool needs_permission(unsigned request)
{
    switch (request) {
    case console_request::tone:
    case console_request::timed_tone:
    case console_request::set_leds:
    case console_request::set_display_mode:
    case console_request::set_screen_map:
    case console_request::set_keyboard_mode:
    case console_request::set_key_entry:
    case console_request::set_key_string:
    case console_request::set_accents:
    case console_request::set_key_code:
    case console_request::spawn_signal:
    case console_request::set_font:
    case console_request::set_led_flags:
    case console_request::add_unicode_map:
    case console_request::clear_unicode_map:
    case console_request::set_unicode_screen_map:
    case console_request::set_font_with_size:
    case console_request::reset_font:
    case console_request::set_colour_map:
    case console_request::set_switch_mode:
    case console_request::release_display:
    case console_request::activate:
    case console_request::wait_active:
    case console_request::resize:
    case console_request::resize_in_pixels:
        return true;
    default:
        return false;
    }
}

// The superuser test comes second, so the privilege is asked for only when the terminal is not the
// caller's controlling one.
bool caller_may(tty_record& tty)
{
    return current->tty == &tty || is_superuser();
}

int get_key_code(unsigned long argument)
{
    kbkeycode code;
    if (get(code, argument))
        return -EFAULT;
    int key = kbd_get_keycode(code.scan_code);
    if (key < 0)
        return key;
    // The answer goes four bytes into the user's structure, after the scan code, which is left as
    // the caller wrote it. A negative key is an error and was returned above.
    return put(static_cast<u32>(key), argument + sizeof(u32));
}

// Reached through the chain that needs no permission, so it makes its own test, and a stricter
// one: having this as the controlling terminal is not enough.
int lock_switching(bool locked)
{
    if (!is_superuser())
        return -EPERM;
    switch_locked = locked;
    return 0;
}

// The consoles' set and switching, as any caller may see them; then the key maps.
int query_consoles(tty_record& tty, vc_record& vc, unsigned request, unsigned long argument,
                   bool permitted)
{
    switch (request) {
    case console_request::first_free:
        return first_free_console(argument);
    case console_request::get_switch_mode:
        return put(vt_of(vc).switch_mode, argument);
    case console_request::get_state:
        return get_state(argument);
    case console_request::deallocate:
        return deallocate(argument);
    case console_request::lock_switch:
    case console_request::unlock_switch:
        return lock_switching(request == console_request::lock_switch);
    default:
        // Here `permitted` is false, since console_ioctl works it out only for the font operation,
        // which query_display has already handled.
        return key_map_request(tty, vc, request, argument, permitted);
    }
}

// The display's mode, fonts and maps, as any caller may see them.
int query_display(tty_record& tty, vc_record& vc, unsigned request, unsigned long argument,
                  bool permitted)
{
    vc_record& fg = foreground_vc();
    switch (request) {
    case console_request::get_display_mode:
        return put(static_cast<int>(vt_of(vc).mode), argument);
    case console_request::map_display:
    case console_request::unmap_display:
        return -EINVAL;
    case console_request::get_screen_map:
        return screen_map_get_old(user_ptr<u8>{argument});
    case console_request::get_font:
        return font_request(fg, {.op = console_font_request::get,
                                 .flags = console_font_request::old_style,
                                 .width = OLD_FONT_WIDTH,
                                 .height = OLD_FONT_HEIGHT,
                                 .count = OLD_FONT_COUNT,
                                 .data = static_cast<u32>(argument)});
    case console_request::get_unicode_map:
        return unicode_map_request(request, argument);
    case console_request::get_unicode_screen_map:
        return screen_map_get_new(user_ptr<u16>{argument});
    case console_request::get_font_with_size:
        return font_with_size(fg, argument, console_font_request::get);
    case console_request::get_colour_map:
        return colour_map_get(user_ptr<u8>{argument});
    case console_request::font_operation:
        return font_operation(vc, argument, permitted);
    default:
        return query_consoles(tty, vc, request, argument, permitted);
    }
}

// The requests that need no permission: first the keyboard's and the ports'.
int free_requests(tty_record& tty, vc_record& vc, unsigned request, unsigned long argument,
                  bool permitted)
{
    kbd_state& kbd = kbd_of(vc);
    switch (request) {
    case console_request::get_leds:
        return put(kbd_get_led_state(), argument);
    case console_request::get_keyboard_type:
        return put(KEYBOARD_TYPE, argument);
    case console_request::add_port:
    case console_request::remove_port:
        if (argument < FIRST_VGA_PORT || argument > LAST_VGA_PORT)
            return -EINVAL;
        return -ENXIO; // no task is ever given ports
    case console_request::enable_ports:
    case console_request::disable_ports:
        return -ENXIO;
    case console_request::get_keyboard_mode:
        // Translates the stored numbering back, so the caller gets the same number that it would
        // pass to set the mode.
        return put(requested_mode_of[kbd.mode()], argument);
    case console_request::get_key_code:
        return get_key_code(argument);
    case console_request::get_meta_mode:
        return put(kbd.flag(kbd_state::meta_escape) ? META_SENDS_ESCAPE : META_SETS_HIGH_BIT,
                   argument);
    case console_request::set_meta_mode:
        if (argument != META_SETS_HIGH_BIT && argument != META_SENDS_ESCAPE)
            return -EINVAL;
        kbd.set_flag(kbd_state::meta_escape, argument == META_SENDS_ESCAPE);
        return 0;
    case console_request::get_led_flags:
        // Packed as led_flags unpacks it: current flags 5 and defaults 2 give 0x25. The cast makes
        // the reply a single byte.
        return put(static_cast<u8>(kbd.led_flags() | kbd.default_led_flags() << 4), argument);
    default:
        return query_display(tty, vc, request, argument, permitted);
    }
}

} // namespace

// Finds the console behind the terminal and sends the request down one of two chains, according to
// needs_permission. Testing the foreground console as well lets the handlers use foreground_vc()
// freely.
int console_ioctl(tty_record& tty, open_file&, unsigned request, unsigned long argument)
{
    vc_record* vc = vc_of(static_cast<unsigned>(tty.index()));
    if (!vc || !vc_is_allocated(foreground_console))
        return -ENOIOCTLCMD;
    // Sent off before the permission test, because console_control_ioctl makes its own.
    if (request == console_request::control)
        return console_control_ioctl(tty, argument);
    bool permitted = !needs_permission(request) || caller_may(tty);
    if (needs_permission(request)) {
        if (!permitted)
            return -EPERM;
        return requests_with_permission(tty, *vc, request, argument);
    }
    // Only the font operation asks, so that no other request counts as a use of the privilege.
    return free_requests(tty, *vc, request, argument,
                         request == console_request::font_operation && caller_may(tty));
}

// The argument points to a subcode byte, with any further data after it. Every subcode needs
// permission here, even those that only report something.
int console_control_ioctl(tty_record& tty, unsigned long argument)
{
    if (tty.driver.type != tty_type::console)
        return -EINVAL;
    if (!caller_may(tty))
        return -EPERM;
    user_ptr<u8> subcode{argument};
    u8 code;
    if (user_read_value(code, subcode))
        return -EFAULT;
    switch (code) {
    case console_control::set_selection:
        return set_selection(subcode, tty, true);
    case console_control::paste_selection:
        return paste_selection(tty);
    case console_control::unblank:
        unblank_screen();
        return 0;
    case console_control::set_word_characters:
        return selection_load_word_table(subcode);
    case console_control::get_shift_state:
        // The reply overwrites the subcode byte itself, so a caller has to set it again before
        // repeating the request. The mouse reporting query does the same.
        return user_write_value(static_cast<u8>(shift_state), subcode);
    case console_control::get_mouse_reporting:
        return user_write_value(static_cast<u8>(mouse_reporting_mode()), subcode);
    case console_control::set_blank_mode:
        return blank_mode_set(subcode);
    case console_control::set_message_console: {
        // Asked in addition to the test above, so owning the terminal is not enough for this
        // subcode.
        if (!is_superuser())
            return -EPERM;
        u8 console;
        if (user_read_value(console, subcode + 1))
            return -EFAULT;
        kernel_message_console = console;
        return 0;
    }
    case console_control::get_foreground:
        // Given as the return value and counted from 0, unlike the active console in get_state,
        // which is counted from 1.
        return static_cast<int>(foreground_console);
    default:
        return -EINVAL;
    }
}

// Zero from the start, as static storage is, until the set_message_console subcode stores a byte
// in it.
u8 kernel_message_console;
