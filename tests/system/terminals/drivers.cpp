// What the terminal core and the entropy pool do for drivers and line disciplines in modules.
// @skip gxemul the module raises an interrupt through the simulator
// @module loop_terminal
// @expect loop0: unknown flag 9

#include "abi/random.h"
#include "support/loop_terminal.h"

#include <algorithm>

namespace {

constexpr u32 wants_write_wakeup = 1U << 5;
constexpr u32 hardware_cooks_output = 1U << 14;
constexpr u32 hardware_cooks_input = 1U << 15;

loop_tally tally_of(int loop)
{
    return ask<loop_tally>(loop, loop_request::get_tally);
}

// Sends text and returns what the driver hands back as input. The pause is needed because delivery
// is deferred and the descriptor does not wait for data.
std::string looped_back(int loop, std::string_view text)
{
    send(loop, text);
    sleep_ms(10);
    return receive(loop);
}

} // namespace

TEST_CASE(the_built_in_drivers_are_listed)
{
    std::string_view listing = file_text("/proc/tty/drivers");
    CHECK(listing.starts_with("pty_slave "));
    CHECK_EQ(std::ranges::count(listing, '\n'), 7);
}

TEST_CASE(an_open_that_asks_for_it_is_restarted)
{
    // The module stays loaded for the tests that follow, until the last one unloads it.
    REQUIRE_EQ(load_module("loop_terminal"), 0);
    descriptor loop{open_loop_terminal()};
    loop_tally tally = tally_of(loop);
    // A single open from here reached the driver twice, with a close in between, which is what a
    // restarted open looks like.
    CHECK(tally.opens == 2 && tally.closes == 1);
    CHECK_EQ(sys::ioctl(loop, loop_request::unregister_driver), -EBUSY);
}

TEST_CASE(empty_slots_and_hardware_that_cooks)
{
    descriptor loop{open_loop_terminal()};
    change_modes(loop, {}, {.local = ECHO});
    CHECK_EQ(send(loop, "no room"), -EAGAIN);
    // Nothing was accepted, so there is no output to count and draining returns at once.
    CHECK_EQ(ask(loop, tty_request::output_count), 0);
    CHECK_EQ(sys::ioctl(loop, tty_request::drain), 0);

    sys::ioctl(loop, loop_request::set_flags, hardware_cooks_output);
    // The character itself does not matter here; the driver's odd flag produces the log line that
    // @expect names.
    sys::ioctl(loop, loop_request::receive_odd_flag);
    // The erase character still removes the 'b', as input is edited here. The newline must go out
    // bare: with a carriage return added, the loop would bring back an extra character.
    CHECK_EQ(looped_back(loop, "ab\x7f\n"), "a\n");

    sys::ioctl(loop, loop_request::set_flags, hardware_cooks_input);
    change_modes(loop, {}, {.local = ICANON});
    // Neither character is interpreted: the carriage return does not become a newline and 0x03
    // sends no interrupt.
    CHECK_EQ(looped_back(loop, "\r\x03"), "\r\x03");

    // This delivery is still queued when the record goes.
    send(loop, "late");
}

TEST_CASE(switching_disciplines)
{
    descriptor loop{open_loop_terminal()};
    sys::ioctl(loop, loop_request::refuse_discipline);
    CHECK_EQ(tell(loop, tty_request::set_discipline, loop_discipline), -ENOSPC);
    // After the refusal the old discipline is back at work: an empty queue gives EAGAIN, where the
    // loop discipline below gives EIO.
    CHECK_EQ(receive(loop), failure(EAGAIN));
    CHECK(settings_of(loop).c_line == 0 && tally_of(loop).switches == 0);

    CHECK_EQ(tell(loop, tty_request::set_discipline, loop_discipline), 0);
    CHECK(settings_of(loop).c_line == loop_discipline && tally_of(loop).switches == 1);
    CHECK_EQ(receive(loop), failure(EIO));
    CHECK_EQ(send(loop, std::string(20000, 'x')), 20000);
    // Long writes are cut into pieces of at most 8 KB, here 8192, 8192 and 3616 bytes.
    CHECK_EQ(tally_of(loop).largest_write, 8 * KB);
    sys::ioctl(loop, loop_request::set_flags, wants_write_wakeup);
    // Stopping and restarting output wakes the writer once, because the wakeup flag was set just
    // before.
    sys::ioctl(loop, tty_request::flow, TCOOFF);
    sys::ioctl(loop, tty_request::flow, TCOON);
    CHECK_EQ(tally_of(loop).write_wakeups, 1);

    sys::ioctl(loop, loop_request::hang_up_twice);
    sleep_ms(1);
    // After a hangup the old descriptor reads as end of file, not as an error.
    CHECK_EQ(receive(loop), "");
    descriptor again{open_loop_terminal()};
    loop_tally tally = tally_of(again);
    // Two hangups in quick succession count as one. The second write wakeup comes from the hangup,
    // on top of the one from restarting output.
    CHECK(tally.hangups == 1 && tally.discipline_closes == 1 && tally.write_wakeups == 2);
    CHECK_EQ(ask(again, tty_request::get_discipline), 0);
    CHECK_EQ(receive(again), failure(EAGAIN));
}

TEST_CASE(the_attention_key_flushes_a_busy_discipline_once_it_is_free)
{
    descriptor loop{open_loop_terminal()};
    descriptor master{sys::open("/dev/ptyp0", O_RDWR)};
    auto open_slave = [] { return sys::open("/dev/ttyp0", O_RDWR | O_NONBLOCK); };
    // The attention key kills the child that has the slave open, while the parent, holding just
    // the master, survives. The slave's flip area is still held then, so the flush has to wait.
    CHECK_EQ(in_child([&] {
                 long slave = open_slave();
                 send(master, "typed\n");
                 sys::ioctl(loop, loop_request::hold_flip_of, slave);
                 sys::ioctl(loop, loop_request::attention_key_on, slave);
             }),
             SIGKILL);

    // A read lets go of the flip area.
    descriptor slave{open_slave()};
    // This first byte still comes through; the delayed flush then discards the rest of "typed\n".
    CHECK_EQ(receive(slave, 1), "t");
    sleep_ms(10);
    CHECK_EQ(receive(slave), failure(EAGAIN));
}

TEST_CASE(drivers_feed_the_pool)
{
    descriptor loop{open_loop_terminal()};
    descriptor random{sys::open("/dev/random", O_RDONLY)};
    sleep_ms(100);
    for (unsigned source : {loop_request::sample_block_device, loop_request::sample_interrupt}) {
        // Emptying the estimate first means that what is read below was credited by this one
        // sample.
        sys::ioctl(random, random_request::zero_estimate);
        CHECK_EQ(sys::ioctl(loop, source), 0);
        CHECK_RANGE(ask(random, random_request::get_estimate), 2, 11, "%#x", source);
    }
}

TEST_CASE(sequence_numbers_follow_the_clock_until_the_key_changes)
{
    constexpr s32 start = 3000;
    descriptor loop{open_loop_terminal()};
    // Sets the clock and takes the same number of microseconds off the sequence number, leaving
    // the part that comes from the key. Unsigned arithmetic makes the subtraction right even if
    // the sum wrapped.
    auto without_clock = [&](s32 seconds) {
        sleep_ms(1);
        time_value now{seconds, 500};
        sys::settimeofday(&now, nullptr);
        return ask<u32>(loop, loop_request::get_sequence_number) - seconds * 1000000U - 500;
    };
    u32 first = without_clock(start);
    // The top byte counts periods of 300 seconds: 3000 / 300 = 10.
    CHECK_EQ(first >> 24, start / 300);
    // Exactly 300 seconds later the old key still holds; one second more replaces it.
    CHECK_EQ(without_clock(start + 300), first);
    u32 rekeyed = without_clock(start + 301);
    // Shifting left by 8 drops the counter, so this compares just the lower 24 bits, which must
    // differ under a new key.
    CHECK(rekeyed >> 24 == start / 300 + 1 && rekeyed << 8 != first << 8);
}

TEST_CASE(unloading_gives_the_major_back)
{
    CHECK_CONTAINS(file_text("/proc/devices"), " loop\n");
    // This can succeed because each earlier test closed its descriptors on leaving.
    CHECK_EQ(unload_module("loop_terminal"), 0);
    CHECK(!file_text("/proc/devices").contains(" loop\n"));
}
