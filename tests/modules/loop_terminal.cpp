// A terminal driver with most of its slots empty. See "support/loop_terminal.h".

#include "support/loop_terminal.h"

#include "abi/serial.h"
#include "core/module.h"
#include "core/scheduler.h"
#include "cpu_board/irq.h"
#include "cpu_board/serial.h"
#include "cpu_board/user_access.h"
#include "support/check.h"
#include "support/simulator.h"
#include "terminals/misc.h"
#include "terminals/random.h"
#include "terminals/tty.h"
#include "vfs/descriptors.h"

#include <algorithm>

namespace {

// The command in take_one_interrupt names this number in its text, so the two must change
// together.
constexpr unsigned spare_line = 20;

// Declared ahead of its definition because loop_ioctl unregisters the driver, while the driver's
// own table names loop_ioctl.
extern tty_driver_desc driver;
// Counts what the tty layer asks of the driver and the discipline; get_tally copies it out whole.
loop_tally tally;
// Makes one opening of the discipline fail: refuse_discipline sets it, and the discipline's open
// takes it and clears it in one step.
bool refusing;

void receive(tty_record& tty, u8 character, tty_input flag)
{
    // Interrupts stay masked from the test for room to the push, so no interrupt handler can fill
    // the flip buffer in between.
    interrupt_guard masked;
    // A character that finds the buffer full is dropped, but the push below still happens and
    // hands on what is waiting.
    if (!tty.flip.full())
        tty.flip.store(character, flag);
    tty_flip_buffer_push(tty);
}

// Everything written comes back as input on the same terminal. Bytes are looped one by one, so
// those before a faulting user address have already been received when the error is returned.
long loop_write(tty_record& tty, tty_source bytes, size_t count)
{
    for (size_t at = 0; at < count; ++at) {
        u8 character;
        if (!bytes.from_user())
            character = bytes.in_kernel()[at];
        else if (int error = user_read_value(character, bytes.in_user() + at))
            return error;
        receive(tty, character, tty_input::normal);
    }
    return count;
}

int take_one_interrupt()
{
    // The handler does nothing; the entropy flag in the request is what makes the interrupt a
    // sample.
    auto handler = [](unsigned, void*, entry_frame&) {};
    if (int error = request_irq(spare_line, handler, irq_flag::entropy, "sampled", nullptr))
        return error;
    simulator("irq 20 once");
    // Gives the interrupt a tick to arrive before its handler is taken away.
    sleep_ticks(1);
    free_irq(spare_line, nullptr);
    return 0;
}

int register_port(user_ptr<const serial_info> source)
{
    serial_info info;
    int error = user_read_value(info, source);
    return error ? error : register_serial(info);
}

// The descriptor must be open in the calling task, on a terminal: neither the lookup nor the type
// behind private_data is checked.
tty_record& terminal_of(unsigned descriptor)
{
    return *static_cast<tty_record*>(current->files->find(descriptor)->private_data);
}

int loop_ioctl(tty_record& tty, open_file&, unsigned request, unsigned long argument)
{
    switch (request) {
    case loop_request::get_tally:
        return user_write_value(tally, user_ptr<loop_tally>{argument});
    case loop_request::set_flags:
        tty.set_flag(argument);
        return 0;
    case loop_request::receive_odd_flag:
        receive(tty, '?', tty_input{9});
        return 0;
    case loop_request::refuse_discipline:
        refusing = true;
        return 0;
    case loop_request::hang_up_twice:
        tty_hangup(tty);
        tty_hangup(tty);
        return 0;
    case loop_request::unregister_driver:
        // The request comes through an open terminal of this very driver, so the caller learns how
        // unregistering a driver in use is answered.
        return tty_unregister_driver(driver);
    case loop_request::hold_flip_of:
        terminal_of(argument).set_flag(tty_flag::hold_flip);
        return 0;
    case loop_request::attention_key_on:
        do_SAK(terminal_of(argument));
        return 0;
    case loop_request::sample_block_device:
        add_blkdev_randomness(3);
        return 0;
    case loop_request::sample_interrupt:
        return take_one_interrupt();
    case loop_request::get_sequence_number:
        return user_write_value(secure_tcp_sequence_number(1, 2, 3, 4), user_ptr<u32>{argument});
    case loop_request::register_port:
        return register_port(user_ptr<const serial_info>{argument});
    case loop_request::unregister_port:
        unregister_serial(0);
        return 0;
    default:
        // Tells the tty layer that the driver does not know the request, so that the line
        // discipline may be asked instead.
        return -ENOIOCTLCMD;
    }
}

// With one terminal the driver's tables have one slot, so the address of a single pointer serves
// as the whole array.
int references;
tty_record* record;
termios* settings;
termios* locked;

// The first open fails with -ERESTARTSYS, since `opens` is still 0 when tested; it then becomes 1,
// and later opens succeed.
constinit tty_driver_desc driver = {
    .magic = TTY_DRIVER_MAGIC,
    .driver_name = "loopback",
    .name = "loop",
    .num = 1,
    .type = tty_type::serial,
    .refcount = &references,
    .table = &record,
    .termios = &settings,
    .termios_locked = &locked,
    .ops = {
        .open = [](tty_record&, open_file&) { return tally.opens++ ? 0 : -ERESTARTSYS; },
        .close = [](tty_record&, open_file&) { ++tally.closes; },
        .write = loop_write,
        .ioctl = loop_ioctl,
        .hangup = [](tty_record&) { ++tally.hangups; },
        .set_ldisc = [](tty_record&) { ++tally.switches; },
    },
};

constexpr line_discipline discipline = {
    .magic = TTY_LDISC_MAGIC,
    .name = "counting",
    .ops = {
        .open = [](tty_record&) { return std::exchange(refusing, false) ? -ENOSPC : 0; },
        .close = [](tty_record&) { ++tally.discipline_closes; },
        .write = [](tty_record&, open_file&, user_ptr<const u8>, size_t count) -> long {
            // Nothing is sent on. Claiming the full count makes the tty layer continue with its
            // next piece, so the maximum shows how large its pieces get.
            tally.largest_write = std::max<long>(tally.largest_write, count);
            return count;
        },
        .ioctl = n_tty_ioctl,
        .write_wakeup = [](tty_record&) { ++tally.write_wakeups; },
    },
};

void check_misc_minors()
{
    misc_device_entry entries[3] = {};
    // Dynamic minors are given from 63 downwards, so the three entries get 63, 62 and 61.
    for (unsigned expected = 63; misc_device_entry& entry : entries) {
        entry.minor = MISC_DYNAMIC_MINOR;
        CHECK_EQ(misc_register(entry), 0);
        CHECK_EQ(entry.minor, expected--);
    }
    CHECK_EQ(misc_register(entries[0]), -EBUSY);
    CHECK_EQ(misc_deregister(entries[1]), 0);
    CHECK_EQ(misc_deregister(entries[1]), -EINVAL);
    // The number must be asked for anew, as registration overwrote it. 62 is free again and higher
    // than any other free one, so it returns.
    entries[1].minor = MISC_DYNAMIC_MINOR;
    misc_register(entries[1]);
    CHECK_EQ(entries[1].minor, 62);
    for (misc_device_entry& entry : entries)
        misc_deregister(entry);
}

} // namespace

int init_module()
{
    check_misc_minors();
    // The nearest numbers outside the valid range, one on either side.
    for (int outside : {-1, LDISC_COUNT})
        CHECK_EQ(tty_register_ldisc(outside, &discipline), -EINVAL);
    tty_register_ldisc(loop_discipline, &discipline);

    // Copied here, before registration, because the initializer of `driver` leaves it out.
    driver.init_termios = tty_std_termios;
    int major = tty_register_driver(driver);
    CHECK(major > 0 && major == driver.major);
    return 0;
}

void cleanup_module()
{
    // Registering a null discipline empties the slot, so that nothing points into the module once
    // it is gone.
    tty_register_ldisc(loop_discipline, nullptr);
    CHECK_EQ(tty_unregister_driver(driver), 0);
    CHECK_EQ(tty_unregister_driver(driver), -ENOENT);
}
