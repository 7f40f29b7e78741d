// The standard line discipline: its ring, and what it derives from the settings.

#include "n_tty.h"

#include "memory/page_alloc.h"
#include "tty_core.h"

namespace {

constexpr u32 PROCESSING_INPUT_MODES = ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | PARMRK;
constexpr u32 PROCESSING_LOCAL_MODES = ICANON | ISIG | ECHO;

void reset_buffer(tty_record& tty)
{
    n_tty_state& state = tty.n_tty;
    {
        interrupt_guard masked;
        state.read_head = state.read_tail = state.read_cnt = 0;
        ++state.flushes;
        n_tty_forget_lines(state);
        tty.clear_flag(tty_flag::push);
    }
    n_tty_check_unthrottle(tty);
}

void map_special_characters(tty_record& tty)
{
    auto& map = tty.n_tty.process_char_map;
    auto add_roles = [&](auto... roles) { (map.add(tty.termios->c_cc[roles]), ...); };

    map = {};
    if (tty.input_mode(IGNCR | ICRNL))
        map.add('\r');
    if (tty.input_mode(INLCR) || tty.local_mode(ICANON))
        map.add('\n');
    if (tty.local_mode(ICANON)) {
        add_roles(VERASE, VKILL, VEOF, VEOL);
        if (tty.local_mode(IEXTEN))
            add_roles(VWERASE, VLNEXT, VEOL2);
        if (tty.local_mode(IEXTEN) && tty.local_mode(ECHO))
            add_roles(VREPRINT);
    }
    if (tty.input_mode(IXON))
        add_roles(VSTART, VSTOP);
    if (tty.local_mode(ISIG))
        add_roles(VINTR, VQUIT, VSUSP);
    map.remove(DISABLED_CHARACTER);
}

// Whether no flag that the driver delivers can change what is queued.
bool flags_are_moot(const tty_record& tty)
{
    return (tty.input_mode(IGNBRK) || !tty.input_mode(BRKINT | PARMRK)) &&
           (tty.input_mode(IGNPAR) || !tty.input_mode(INPCK)) &&
           tty.driver.flags & tty_driver_flag::raw_capable;
}

void n_tty_set_termios(tty_record& tty, const termios&)
{
    n_tty_state& state = tty.n_tty;
    interrupt_guard masked;
    state.canonical = tty.local_mode(ICANON);
    if (tty.has_flag(tty_flag::hardware_cooks_input)) {
        state.raw = state.really_raw = true;
    } else if (tty.input_mode(PROCESSING_INPUT_MODES) || tty.local_mode(PROCESSING_LOCAL_MODES)) {
        map_special_characters(tty);
        state.raw = state.really_raw = false;
    } else {
        state.raw = true;
        state.really_raw = flags_are_moot(tty);
    }
}

int n_tty_open(tty_record& tty)
{
    n_tty_state& state = tty.n_tty;
    if (!state.read_buf) {
        unsigned mask = in_interrupt() ? ALLOC_ATOMIC : ALLOC_KERNEL;
        state.read_buf = pointer_to<u8>(owned_page::allocate_zeroed(mask).release());
        if (!state.read_buf)
            return -ENOMEM;
    }
    reset_buffer(tty);
    state.column = 0;
    n_tty_set_termios(tty, *tty.termios);
    state.minimum_to_wake = 1;
    state.closing = false;
    return 0;
}

void n_tty_close(tty_record& tty)
{
    u8* ring = std::exchange(tty.n_tty.read_buf, nullptr);
    n_tty_flush_buffer(tty);
    if (ring)
        free_pages(address_of(ring), 0);
}

} // namespace

void n_tty_forget_lines(n_tty_state& state)
{
    state.read_flags = {};
    state.canon_head = state.read_tail;
    state.canon_data = 0;
    state.erasing = false;
}

void n_tty_check_unthrottle(tty_record& tty)
{
    if (tty.count && tty.clear_flag(tty_flag::throttled))
        tty.call_driver(&tty_driver_ops::unthrottle);
}

void n_tty_flush_buffer(tty_record& tty)
{
    reset_buffer(tty);
    tty_report_packet_event(tty, packet_status::input_flushed);
}

size_t n_tty_chars_in_buffer(tty_record& tty)
{
    return tty.n_tty.canonical ? complete_input(tty.n_tty) : tty.n_tty.read_cnt;
}

size_t n_tty_receive_room(tty_record& tty)
{
    const n_tty_state& state = tty.n_tty;

    // No reader could drain an unfinished line, so its editing keys must still get through.
    if (state.canonical && !state.canon_data)
        return RING_SIZE;
    return state.read_cnt < INPUT_LIMIT ? INPUT_LIMIT - state.read_cnt : 0;
}

constinit const line_discipline n_tty_discipline = {
    .magic = TTY_LDISC_MAGIC,
    .name = "n_tty",
    .ops =
        {
            .open = n_tty_open,
            .close = n_tty_close,
            .flush_buffer = n_tty_flush_buffer,
            .chars_in_buffer = n_tty_chars_in_buffer,
            .read = read_chan,
            .write = n_tty_write,
            .ioctl = n_tty_ioctl,
            .set_termios = n_tty_set_termios,
            .poll = n_tty_poll,
            .receive_buf = n_tty_receive_buf,
            .receive_room = n_tty_receive_room,
        },
};
