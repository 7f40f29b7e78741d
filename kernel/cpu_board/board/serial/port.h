// The serial port, as the files of its driver share it.
//
// The description is the port's configuration and lasts for ever; the open-port record is its
// state at work. The interrupt handler changes the ring, the register shadows and the counters, so
// tasks touch them only with interrupts masked.
#pragma once

#include "abi/serial.h"
#include "core/console.h"
#include "terminals/tty.h"
#include "uart.h"

constexpr address_t SIU_ADDRESS = 0xac000000;
constexpr int SIU_BAUD_BASE = 1152000;
constexpr int UART_FIFO_SIZE = 16;
constexpr int DEFAULT_SPEED = 9600;
constexpr int SERIAL_FIRST_MINOR = 64;
constexpr unsigned SERIAL_IRQ_LIMIT = 64;

// A port on this interrupt line is polled.
constexpr unsigned NO_IRQ = 0;

constexpr int SERIAL_PORT_MAGIC = 0x5301;
constexpr int SERIAL_DESC_MAGIC = 0x5302;

// Added to the time that the FIFO takes to drain.
constexpr long TIMEOUT_SLACK = 2;

struct entry_frame;
struct serial_open_port;

struct serial_port_desc {
    int magic;
    int baud_base;
    uart chip;
    unsigned irq;
    u32 flags;
    int hub6;
    int type;
    int line;
    int xmit_fifo_size;
    int custom_divisor;
    int count; // opens, without those that wait for carrier
    u16 close_delay;
    u16 closing_wait;
    serial_counters counters;
    termios normal_termios;
    termios callout_termios;
    serial_open_port* open_port;

    bool configured() const { return chip.base && type != UART_UNKNOWN; }
};

// An open that waits for carrier. The description does not count it meanwhile.
struct waiting_open {
    const open_file* file;
    list_link link = {};
};

struct serial_open_port {
    static constexpr size_t ring_size = 4096;

    int magic;
    uart chip;
    u32 flags; // the description's, and the driver's own
    serial_port_desc* desc;
    tty_record* tty;
    u8 read_status_mask;   // the line status bits that become flags
    u8 ignore_status_mask; // and those that drop the character
    u8 x_char;             // to be sent before the ring; 0 for none
    u8 ier;
    u8 mcr;
    bool wakeup_pending;
    long timeout; // ticks
    unsigned divisor;
    u32 last_active;
    list<waiting_open, &waiting_open::link> waiting_opens;
    u8* ring; // of output, while initialised
    size_t ring_tail;
    size_t ring_count;
    task_queue_item wakeup_task;
    wait_head open_wait;
    wait_head close_wait;
    wait_head modem_wait;
    pid_t session; // of the last opener
    pid_t pgrp;

    bool has(u32 any_of) const { return flags & any_of; }
    void set_flag(u32 flag, bool on) { flags = on ? flags | flag : flags & ~flag; }

    void enable_interrupt(u8 sources, bool on)
    {
        interrupt_guard masked;
        u8 wanted = on ? ier | sources : ier & ~sources;
        if (wanted != ier)
            chip.write(uart_register::ier, ier = wanted);
    }

    void change_modem_lines(u8 raised, u8 dropped)
    {
        interrupt_guard masked;
        chip.write(uart_register::mcr, mcr = (mcr & ~dropped) | raised);
    }
};
static_assert(sizeof(serial_open_port) <= SERIAL_RECORD_IMAGE_SIZE);

inline serial_open_port& port_of(tty_record& tty)
{
    return *static_cast<serial_open_port*>(tty.driver_data);
}

inline bool has_speed(const termios& settings)
{
    return (settings.c_cflag & CBAUD) != B0;
}

// The board's only port.
extern serial_port_desc serial_port;

// The initialised port of each interrupt line. Ports do not share one.
extern serial_open_port* serial_irq_ports[SERIAL_IRQ_LIMIT];

// Takes a writer's bytes, which cannot be fetched with interrupts masked. Made by the first open.
extern u8* serial_tmp_buf;

extern console serial_console;
extern const tty_driver_ops serial_operations;

void serial_interrupt(unsigned line, void* device, entry_frame& frame);
void serial_write_wakeup(void* port);
void serial_bottom_half();
void serial_timer();
void arm_serial_timer(long ticks);

int serial_startup(serial_open_port& port);
void serial_shutdown(serial_open_port& port);
void serial_change_speed(serial_open_port& port, const termios* previous = nullptr);
void serial_set_alternate_speed(serial_open_port& port);
void serial_set_termios(tty_record& tty, const termios& old);

void rs_start(tty_record& tty);
void rs_wait_until_sent(tty_record& tty, long ticks);

int rs_open(tty_record& tty, open_file& file);
void rs_close(tty_record& tty, open_file& file);
void rs_hangup(tty_record& tty);
int rs_ioctl(tty_record& tty, open_file& file, unsigned request, unsigned long argument);

// The `modem_line` bits of a port's outputs and of what its UART sees.
u32 serial_modem_lines(const serial_port_desc& desc);
