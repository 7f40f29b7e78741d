// The serial port's description, its two terminal drivers and its file in /proc.

#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/irq.h"
#include "cpu_board/serial.h"
#include "lib/format.h"
#include "port.h"

// Describes the one serial port and registers two terminal drivers for it, ttyS and cua, which
// share a terminal, its termios and a reference count. serial_driver_init installs the bottom half
// and the timer handler before it registers the drivers, so both are in place when an open starts
// the port. register_serial and unregister_serial change the same description later, with
// interrupts masked. The /proc text is built from it too, with counters and modem lines only if
// the port is configured.
constinit serial_port_desc serial_port = {
    .magic = SERIAL_DESC_MAGIC,
    .baud_base = SIU_BAUD_BASE,
    .chip = {SIU_ADDRESS},
    .irq = irq_line::serial,
    .flags = serial_flag::boot_configured | serial_flag::skip_test,
    .type = UART_16550A,
    .xmit_fifo_size = UART_FIFO_SIZE,
    .close_delay = HZ / 2,
    .closing_wait = 30 * HZ,
};

namespace {

constexpr char DRIVER_VERSION[] = "1.0";

constinit tty_driver_desc normal_driver{};
constinit tty_driver_desc callout_driver{};

// Both drivers serve the same terminal.
int serial_refcount;
tty_record* serial_tty;
termios* serial_termios;
termios* serial_termios_locked;

void print_counters(bounded_writer& out, const serial_counters& counters)
{
    out.print(" tx:%d rx:%d", counters.tx, counters.rx);
    const std::pair<const char*, u32> errors[] = {{"fe", counters.frame},
                                                  {"pe", counters.parity},
                                                  {"brk", counters.brk},
                                                  {"oe", counters.overrun}};
    // Zero counts are left out: two framing errors and nothing else add just " fe:2".
    for (auto [name, count] : errors)
        if (count)
            out.print(" %s:%d", name, count);
}

void print_modem_lines(bounded_writer& out, u32 lines)
{
    static constexpr std::pair<const char*, u32> names[] = {
        {"RTS", modem_line::rts}, {"DTR", modem_line::dtr},    {"CTS", modem_line::cts},
        {"DSR", modem_line::dsr}, {"CD", modem_line::carrier}, {"RI", modem_line::ring}};

    out.put(' ');
    // Empty before the first name and a bar from then on, because std::exchange hands out the old
    // value: RTS and CTS print as "RTS|CTS".
    const char* separator = "";
    for (auto [name, line] : names)
        if (lines & line)
            out.print("%s%s", std::exchange(separator, "|"), name);
}

void serial_read_proc(bounded_writer& out)
{
    const serial_port_desc& desc = serial_port;
    out.print("serinfo:1.0 driver:%s\n", DRIVER_VERSION);
    out.print("%d: uart:16550A port:%lX irq:%d", desc.line, desc.chip.base, desc.irq);
    if (desc.configured()) {
        // The divisor lives in the open record, so no speed is shown until the port has been
        // programmed once, and the test also prevents a division by zero. A base of 115200 with
        // divisor 12 prints 9600.
        if (desc.open_port && desc.open_port->divisor)
            out.print(" baud:%d", desc.baud_base / desc.open_port->divisor);
        print_counters(out, desc.counters);
        print_modem_lines(out, serial_modem_lines(desc));
    }
    out.put('\n');
}

void announce(const char* prefix, const serial_port_desc& desc)
{
    printk("<6>%s%02d at 0x%04lx (irq = %d) is a 16550A\n", prefix, desc.line, desc.chip.base,
           desc.irq);
}

} // namespace

BOOT_CODE void serial_driver_init()
{
    bh_install(bottom_half::serial, serial_bottom_half);
    timer_table[SERIAL_TIMER] = {.fn = serial_timer};
    printk("<6>Serial driver version %s with no serial options enabled\n", DRIVER_VERSION);

    normal_driver = {
        .magic = TTY_DRIVER_MAGIC,
        .driver_name = "serial",
        .name = "ttyS",
        .major = TTY_MAJOR,
        .minor_start = SERIAL_FIRST_MINOR,
        .num = 1,
        .type = tty_type::serial,
        .subtype = tty_subtype::normal,
        .init_termios = tty_std_termios,
        .flags = tty_driver_flag::raw_capable,
        .refcount = &serial_refcount,
        .table = &serial_tty,
        .termios = &serial_termios,
        .termios_locked = &serial_termios_locked,
        .ops = serial_operations,
    };
    // HUPCL makes serial_shutdown drop DTR and RTS, and CLOCAL keeps an open from waiting for
    // carrier.
    normal_driver.init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
    // With split_termios set, a first open loads its settings from these two, so they need the
    // defaults beforehand.
    serial_port.normal_termios = serial_port.callout_termios = normal_driver.init_termios;

    // Copied once the shared pointers are filled in, so both drivers refer to the same terminal;
    // read_proc is set afterwards and stays with the normal driver alone.
    callout_driver = normal_driver;
    callout_driver.name = "cua";
    callout_driver.major = TTY_AUXILIARY_MAJOR;
    callout_driver.subtype = tty_subtype::callout;
    normal_driver.read_proc = serial_read_proc;

    if (tty_register_driver(normal_driver))
        panic("Couldn't register serial driver\n");
    if (tty_register_driver(callout_driver))
        panic("Couldn't register callout driver\n");
    announce("ttyS", serial_port);
}

// Returns the line, or -1 on refusal. The checks come before the first write, so a refused request
// leaves the description as it was.
int register_serial(const serial_info& request)
{
    serial_port_desc& desc = serial_port;
    interrupt_guard masked;
    // After unregister_serial, and with no open left, the port may move to a new address;
    // otherwise the request has to name the present one.
    bool vacant = desc.type == UART_UNKNOWN && !desc.count;
    if ((desc.chip.base != request.port && !vacant) || request.irq >= SERIAL_IRQ_LIMIT)
        return -1;
    // An entry in the interrupt table means the UART is running; serial_shutdown frees desc.irq,
    // so changing it now would release the wrong line.
    if (desc.count || serial_irq_ports[desc.irq]) {
        printk("Couldn't configure serial #%d (port=%d,irq=%d): device already open\n", desc.line,
               request.port, request.irq);
        return -1;
    }

    desc.chip = {request.port};
    desc.irq = request.irq;
    desc.flags = request.flags;
    desc.type = UART_16550A;
    desc.xmit_fifo_size = UART_FIFO_SIZE;
    // The record is kept between opens and has its own chip and flags, which must follow the
    // description. Bits under the internal mask stay as the record has them.
    if (serial_open_port* port = desc.open_port) {
        port->chip = desc.chip;
        port->flags = (port->flags & serial_flag::internal) | (desc.flags & ~serial_flag::internal);
    }
    announce("tty", desc);
    return desc.line;
}

void unregister_serial(int line)
{
    serial_port_desc& desc = serial_port;
    if (line != desc.line)
        return;

    interrupt_guard masked;
    if (desc.open_port && desc.open_port->tty)
        tty_hangup(*desc.open_port->tty);
    // With no opens left, this type is what lets register_serial treat the port as vacant.
    desc.type = UART_UNKNOWN;
    printk("<6>tty%02d unloaded\n", line);
}
