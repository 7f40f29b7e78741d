// The serial console. It polls the UART and needs nothing else, so it works in any context and
// whether or not the port is open as a terminal.

#include "../shared_registers.h"
#include "cpu_board/serial.h"
#include "lib/string.h"
#include "port.h"

namespace {

constexpr int MAX_POLLS = 1'000'000;
constexpr u8 RS232_INTERFACE = 0;
constexpr int NAMED_SPEEDS[] = {1200, 2400, 4800, 19200, 38400, 57600, 115200};

// Keeps the driver's interrupt handler away from the UART for a scope.
class polled_uart : pinned {
public:
    // `saved_` is filled by its initialiser before this body runs, so it holds the old mask and
    // not the 0 written here. It reads through `chip_`, which must therefore stay declared first.
    polled_uart() { chip_.write(uart_register::ier, 0); }
    ~polled_uart() { chip_.write(uart_register::ier, saved_); }

    void wait_until_idle() const
    {
        constexpr u8 idle = lsr::holding_empty | lsr::transmitter_empty;
        // The wait is bounded, so a UART that never falls idle cannot hang the kernel; `send` then
        // writes its character regardless.
        for (int polls = 0; polls < MAX_POLLS; ++polls)
            if ((chip_.read(uart_register::lsr) & idle) == idle)
                return;
    }

    void send(char character) const
    {
        wait_until_idle();
        chip_.write(uart_register::data, character);
    }

    u8 receive() const
    {
        // Unlike the wait for the transmitter, this one has no limit: it spins until a character
        // arrives.
        while (!(chip_.read(uart_register::lsr) & lsr::data_ready)) {
        }
        return chip_.read(uart_register::data);
    }

private:
    uart chip_ = serial_port.chip;
    u8 saved_ = chip_.read(uart_register::ier);
};

void serial_console_write(console&, const char* text, size_t length)
{
    polled_uart line;
    for (char character : std::string_view{text, length}) {
        line.send(character);
        // "a\n" goes out as a, line feed, carriage return.
        if (character == '\n')
            line.send('\r');
    }
    // Lets the last character leave the transmitter before the destructor restores the interrupt
    // mask.
    line.wait_until_idle();
}

int serial_console_wait_key(console&)
{
    // The temporary lives to the end of the full expression, so the driver's interrupts stay off
    // until the character has been read.
    return polled_uart{}.receive();
}

dev_t serial_console_device(console& self)
{
    return make_device(TTY_MAJOR, SERIAL_FIRST_MINOR + self.index);
}

void siu_power_on()
{
    giu::output_low.set(giu::serial_power);
    clock_supply::units.set(clock_supply::serial);
    serial_port.chip.write(uart_register::interface_select, RS232_INTERFACE);
}

u32 speed_modes(int speed)
{
    for (int named : NAMED_SPEEDS)
        if (speed == named)
            return code_of_speed(speed);
    // 9600 is not in the table because it ends up here anyway, as does any speed that has no
    // entry.
    return B9600;
}

// From a parity letter and a number of bits, both optional.
u32 format_modes(const char* text)
{
    // "n8" gives CS8 without parity, "e7" gives CS7 with PARENB. Testing the first letter keeps an
    // empty string from being read past its end.
    u32 size = text[0] && text[1] == '7' ? CS7 : CS8;
    switch (to_lower(text[0])) {
    case 'e':
        return size | PARENB;
    case 'o':
        return size | PARENB | PARODD;
    default:
        return size;
    }
}

// The options look like "9600n8".
int serial_console_setup(console& self, const char* options)
{
    if (self.index != serial_port.line)
        return -1;
    siu_power_on();

    const char* format = "";
    // For "9600n8" the number stops at the "n" and leaves `format` at "n8". Without options
    // `format` stays empty, which means eight bits and no parity.
    int speed = options ? simple_strtoul(options, &format, 10) : 0;
    // Also keeps the division for the baud rate below from dividing by zero.
    if (!speed)
        speed = DEFAULT_SPEED;
    self.cflag = speed_modes(speed) | format_modes(format) | CREAD | HUPCL | CLOCAL;

    const uart chip = serial_port.chip;
    chip.program(line_format(self.cflag), serial_port.baud_base / speed);
    chip.write(uart_register::ier, 0);
    chip.write(uart_register::mcr, mcr::dtr | mcr::rts);
    return chip.absent() ? -1 : 0;
}

} // namespace

constinit console serial_console = {
    .name = "ttyS",
    .write = serial_console_write,
    .device = serial_console_device,
    .wait_key = serial_console_wait_key,
    .setup = serial_console_setup,
    .flags = console_flag::replay_log,
    .index = console::any_index,
};

BOOT_CODE void serial_console_register()
{
    register_console(serial_console);
}
