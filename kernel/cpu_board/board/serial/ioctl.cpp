// The requests of the serial driver: the port's configuration, its modem lines and its counters.

#include "core/printk.h"
#include "core/resources.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "port.h"

namespace {

// Answers the requests that reach rs_ioctl: configuration, counters, modem lines and waiting for a
// line to change. What rs_ioctl does not handle itself goes on to hardware_ioctl, provided the
// terminal has no io_error. A new configuration is copied in once, applied under the
// administrator's or the user's rules, and then carried to the UART by a startup or a speed
// change. Flags and chip exist both in the description and in the open record, so the setters keep
// the two in step.
constexpr int LAST_UART_TYPE = 8;
constexpr int UNSUPPORTED_UART_TYPE = 5;
constexpr int LARGEST_DIVISOR = 0xffff;

struct line_bit {
    u32 line;
    u8 bit;
};

// serial_set_modem and serial_modem_lines both translate through this table, so a line added here
// can be set and reported alike.
constexpr line_bit OUTPUT_LINES[] = {{modem_line::dtr, mcr::dtr},
                                     {modem_line::rts, mcr::rts},
                                     {modem_line::out1, mcr::out1},
                                     {modem_line::out2, mcr::out2}};
constexpr line_bit INPUT_LINES[] = {{modem_line::cts, msr::cts},
                                    {modem_line::dsr, msr::dsr},
                                    {modem_line::ring, msr::ring},
                                    {modem_line::carrier, msr::carrier}};

serial_info serial_get_info(const serial_port_desc& desc)
{
    return {
        .type = desc.type,
        .line = desc.line,
        .port = static_cast<u32>(desc.chip.base),
        .irq = desc.irq,
        .flags = desc.flags,
        .xmit_fifo_size = desc.xmit_fifo_size,
        .custom_divisor = desc.custom_divisor,
        .baud_base = desc.baud_base,
        .close_delay = desc.close_delay,
        .hub6 = desc.hub6,
        .closing_wait = desc.closing_wait,
    };
}

// A change to any of these requires a shutdown and a new start, since startup binds the port to
// its address and interrupt.
bool moves_port(const serial_port_desc& desc, const serial_info& info)
{
    return info.port != desc.chip.base || info.hub6 != desc.hub6 || info.irq != desc.irq;
}

// Replaces only the bits in which: flags 0110 with which 0011 and a request of 0001 become 0101.
// The mask keeps an interrupt from seeing one copy changed and the other not.
void take_flags(serial_open_port& port, u32 flags, u32 which)
{
    interrupt_guard masked;
    port.desc->flags = (port.desc->flags & ~which) | (flags & which);
    port.flags = (port.flags & ~which) | (flags & which);
}

int set_info_as_user(serial_open_port& port, const serial_info& info)
{
    serial_port_desc& desc = *port.desc;
    // A user has to hand these fields back unchanged. The xor leaves the flags that differ, and
    // one outside user_settable refuses the whole request before anything is written.
    if (moves_port(desc, info) || info.baud_base != desc.baud_base || info.type != desc.type ||
        info.close_delay != desc.close_delay || info.closing_wait != desc.closing_wait ||
        info.xmit_fifo_size != desc.xmit_fifo_size ||
        (info.flags ^ desc.flags) & ~serial_flag::user_settable)
        return -EPERM;
    take_flags(port, info.flags, serial_flag::user_settable);
    desc.custom_divisor = info.custom_divisor;
    return 0;
}

bool is_acceptable(const serial_port_desc& desc, const serial_info& info)
{
    // Any other address would have the driver write into memory that is no UART.
    bool known_address = !info.port || info.port == desc.chip.base || info.port == SIU_ADDRESS;
    // The irq is an index into serial_irq_ports. A base of at least DEFAULT_SPEED makes baud_base
    // / DEFAULT_SPEED at least 1, which choose_divisor needs as its last resort.
    return known_address && info.irq < SERIAL_IRQ_LIMIT && info.baud_base >= DEFAULT_SPEED &&
           info.type >= 0 && info.type <= LAST_UART_TYPE && info.type != UNSUPPORTED_UART_TYPE;
}

int set_info_as_administrator(serial_open_port& port, tty_record& tty, const serial_info& info)
{
    serial_port_desc& desc = *port.desc;
    if (!is_acceptable(desc, info))
        return -EINVAL;
    // The caller's own open accounts for a count of 1; any further user would have the UART shut
    // down under it.
    if (moves_port(desc, info) && desc.count > 1)
        return -EBUSY;

    // Evaluated before desc.type is overwritten. A requested size counts only if the type stays
    // the same; a new type or a size of 0 gives UART_FIFO_SIZE.
    bool keeps_fifo = info.type == desc.type && info.xmit_fifo_size >= 1;
    desc.xmit_fifo_size = keeps_fifo ? info.xmit_fifo_size : UART_FIFO_SIZE;
    desc.baud_base = info.baud_base;
    desc.custom_divisor = info.custom_divisor;
    desc.type = info.type;
    desc.close_delay = info.close_delay;
    desc.closing_wait = info.closing_wait;
    take_flags(port, info.flags, serial_flag::settable);
    tty.low_latency = port.has(serial_flag::low_latency);

    // Has to name the old address, so it precedes the move; the request below claims the address
    // then in force.
    release_resource(resource_kind::io_port, desc.chip.base, uart_register::count);
    if (moves_port(desc, info)) {
        // Shutdown frees desc.irq and writes to the present chip, so the new values may only be
        // stored afterwards. It also clears initialised, which makes serial_set_info start the
        // port again in its new place.
        serial_shutdown(port);
        desc.irq = info.irq;
        desc.hub6 = info.hub6;
        port.chip = desc.chip = {info.port};
    }
    if (desc.type != UART_UNKNOWN)
        request_resource(resource_kind::io_port, desc.chip.base, uart_register::count,
                         "serial(set)");
    return 0;
}

int serial_set_info(serial_open_port& port, tty_record& tty, user_ptr<const serial_info> source)
{
    serial_info info;
    if (int error = user_read_value(info, source))
        return error;
    // The latch holds 16 bits; a wider value would run the line at one speed and report another.
    if (info.custom_divisor < 0 || info.custom_divisor > LARGEST_DIVISOR)
        return -EINVAL;

    const serial_port_desc& desc = *port.desc;
    // Worked out before the setters overwrite the description, after which no difference would be
    // left to see.
    bool speed_changes = (info.flags ^ desc.flags) & serial_flag::speed_field ||
                         info.custom_divisor != desc.custom_divisor;
    if (int error = capable(capability::sys_admin) ? set_info_as_administrator(port, tty, info)
                                                   : set_info_as_user(port, info))
        return error;

    if (!desc.configured())
        return 0;
    // A port not yet started, or just shut down by a move, gets a full startup, which programs the
    // speed as well.
    if (!port.has(serial_flag::initialised))
        return serial_startup(port);
    if (speed_changes) {
        serial_set_alternate_speed(port);
        serial_change_speed(port);
    }
    return 0;
}

int serial_set_modem(serial_open_port& port, unsigned request, user_ptr<const u32> source)
{
    u32 lines;
    if (int error = user_read_value(lines, source))
        return error;

    // Here named collects the register bits of the requested lines and all those of each output
    // line. Only set_lines passes both, so that lines it does not name go down; the other two
    // requests touch just the named ones.
    u8 named = 0;
    u8 all = 0;
    for (auto [line, bit] : OUTPUT_LINES) {
        named |= lines & line ? bit : 0;
        all |= bit;
    }
    if (request == serial_request::drop_lines)
        port.change_modem_lines(0, named);
    else
        port.change_modem_lines(named, request == serial_request::set_lines ? all : 0);
    return 0;
}

// Compares counts instead of levels, so a line that changed and changed back still shows.
u32 changed_lines(const serial_counters& before, const serial_counters& now)
{
    return (now.rng != before.rng ? modem_line::ring : 0) |
           (now.dsr != before.dsr ? modem_line::dsr : 0) |
           (now.dcd != before.dcd ? modem_line::carrier : 0) |
           (now.cts != before.cts ? modem_line::cts : 0);
}

int wait_for_lines(serial_open_port& port, u32 lines)
{
    // Masked from the snapshot to the sleep; a change between the two would otherwise wake nobody
    // and be missed.
    interrupt_guard masked;
    for (;;) {
        // Taken anew in each round, so a change on a line that was not asked for just sends the
        // caller back to sleep.
        serial_counters before = port.desc->counters;
        interruptible_sleep_on(port.modem_wait);
        if (signal_pending())
            return -ERESTARTSYS;

        u32 changed = changed_lines(before, port.desc->counters);
        if (!changed)
            return -EIO; // the port was shut down
        if (changed & lines)
            return 0;
    }
}

// Copies under the mask, so that the counters belong to one moment; the write to the user then
// works from the copy with the guard gone.
serial_counters counters_of(const serial_port_desc& desc)
{
    interrupt_guard masked;
    return desc.counters;
}

// The requests that need a working port.
int hardware_ioctl(serial_open_port& port, unsigned request, unsigned long argument)
{
    user_ptr<u32> word{argument};
    switch (request) {
    case serial_request::get_wild:
    case serial_request::set_wild:
        printk("TIOCSER?WILD ioctl obsolete, ignored.\n");
        return 0;
    case serial_request::transmitter_empty:
        return user_write_value(port.chip.transmitter_empty(), word);
    case serial_request::get_lines:
        return user_write_value(serial_modem_lines(*port.desc), word);
    case serial_request::set_lines:
    case serial_request::raise_lines:
    case serial_request::drop_lines:
        return serial_set_modem(port, request, word);
    default:
        return -ENOIOCTLCMD;
    }
}

} // namespace

u32 serial_modem_lines(const serial_port_desc& desc)
{
    interrupt_guard masked;
    // Output lines come from the record's copy of the control register and input lines from the
    // chip. Without a record the output lines count as down.
    u8 control = desc.open_port ? desc.open_port->mcr : 0;
    u8 status = desc.chip.read(uart_register::msr);

    u32 lines = 0;
    for (auto [line, bit] : OUTPUT_LINES)
        lines |= control & bit ? line : 0;
    for (auto [line, bit] : INPUT_LINES)
        lines |= status & bit ? line : 0;
    return lines;
}

int rs_ioctl(tty_record& tty, open_file&, unsigned request, unsigned long argument)
{
    serial_open_port& port = port_of(tty);
    switch (request) {
    case serial_request::get_info:
        return user_write_value(serial_get_info(*port.desc), user_ptr<serial_info>{argument});
    case serial_request::set_info:
        return serial_set_info(port, tty, user_ptr<const serial_info>{argument});
    case serial_request::configure:
        return -ENOIOCTLCMD;
    case serial_request::copy_record:
        // The record was allocated with this size, which may exceed the structure itself, and
        // zeroed before use.
        return user_copy_out(user_ptr<void>{argument}, &port, SERIAL_RECORD_IMAGE_SIZE) ? -EFAULT
                                                                                        : 0;
    case serial_request::wait_for_lines:
        return wait_for_lines(port, argument);
    case serial_request::get_counters:
        return user_write_value(counters_of(*port.desc), user_ptr<serial_counters>{argument});
    default:
        // This flag marks a terminal without a running UART: shutdown sets it and a successful
        // startup clears it. The configuration requests above do not look at it, so the port can
        // still be set up.
        return tty.has_flag(tty_flag::io_error) ? -EIO : hardware_ioctl(port, request, argument);
    }
}
