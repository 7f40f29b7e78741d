// The touch panel, the misc major that it lives on, and the general-purpose I/O report.
// @expect No keyboard driver installed
// @expect Vr41xx touch panel initialized, using IRQ 13.

#include "abi/touch_panel.h"

#include "abi/random.h"
#include "support/memory.h"
#include "support/terminal.h"

namespace {

void pen(const char* line)
{
    simulator(line);
    // Gives the driver time to handle this interrupt before the next line of the script changes
    // the panel's state.
    sleep_ms(1);
}

void expect_event(int panel, tpanel_event expected)
{
    CHECK_EQ(receive(panel, sizeof expected),
             std::string_view(reinterpret_cast<char*>(&expected), sizeof expected));
}

bool interrupt_is_attached()
{
    return file_text("/proc/interrupts").contains("vr41xxtpanel");
}

} // namespace

TEST_CASE(events)
{
    descriptor panel{sys::open("/dev/tpanel", O_RDONLY)};
    // The panel was opened without O_NONBLOCK, yet a read from an empty queue returns at once.
    CHECK_EQ(receive(panel), failure(EAGAIN));
    // An event has six bytes. A shorter buffer is refused before the queue is looked at, or this
    // would be EAGAIN as well.
    CHECK_EQ(receive(panel, 5), failure(EINVAL));
    CHECK_EQ(ready_events(panel), 0);

    simulator("after 50ms pen down");
    CHECK_EQ(ready_events(panel, 1000), POLLIN | POLLRDNORM);
    pen("pen sample 100 200 300");
    pen("pen pages 1 2 3 4 5 6");
    pen("pen raise 0x64");
    pen("pen raise 0x10"); // nothing the driver uses, but acknowledged all the same
    pen("pen up");

    expect_event(panel, {tpanel_event::pen_change | tpanel_event::pen_down});
    // The script's third number comes first in the event. The six page values make two events in
    // the same way: 1 2 3 becomes {3, 1, 2}.
    expect_event(panel, {300, 100, 200});
    expect_event(panel, {3, 1, 2});
    expect_event(panel, {6, 4, 5});
    char buffer[] = "????????????????";
    // A read delivers one event of 6 bytes and clears the rest of the buffer: bytes 6 to 14 become
    // zero, and the sixteenth, outside the requested 15, stays. The event is the pen's lifting, a
    // change without pen_down.
    CHECK_EQ(sys::read(panel, buffer, 15), 6);
    CHECK_EQ(std::string_view(buffer, 16), "\0\x80\0\0\0\0\0\0\0\0\0\0\0\0\0?"sv);
    CHECK_EQ(receive(panel), failure(EAGAIN));
}

TEST_CASE(the_newest_events_are_kept)
{
    descriptor panel{sys::open("/dev/tpanel", O_RDONLY)};
    for (int x = 0; x < 50; ++x) {
        char line[32];
        bounded_writer{line}.print("pen sample %d 7 9", x);
        pen(line);
    }
    // The queue holds 42 events, so of the 50 the oldest 8 are dropped and reading starts with x =
    // 8.
    for (u16 x = 50 - 42; x < 50; ++x)
        expect_event(panel, {9, x, 7});
    CHECK_EQ(receive(panel), failure(EAGAIN));
}

TEST_CASE(a_faulting_buffer_leaves_the_event_queued)
{
    descriptor panel{sys::open("/dev/tpanel", O_RDONLY)};
    pen("pen sample 1 2 3");
    pen("pen sample 4 5 6");
    CHECK_EQ(sys::read(panel, bad_pointer(), sizeof(tpanel_event)), -EFAULT);
    expect_event(panel, {3, 1, 2});

    // The event fits, but the bytes to be cleared after it run into a missing page.
    char* memory = map_anonymous(2 * page_size);
    REQUIRE_EQ(sys::munmap(memory + page_size, page_size), 0);
    // Exactly one event fits before the missing page. A read of 12 bytes copies 6 and then faults
    // while clearing the other 6, and the event must not count as delivered.
    char* last_bytes = memory + page_size - sizeof(tpanel_event);
    CHECK_EQ(sys::read(panel, last_bytes, 2 * sizeof(tpanel_event)), -EFAULT);
    expect_event(panel, {6, 4, 5});
    CHECK_EQ(receive(panel), failure(EAGAIN));
}

TEST_CASE(a_touch_signals_and_earns_entropy)
{
    descriptor random{sys::open("/dev/random", O_RDONLY)};
    // Starting from zero, the estimate at the end is what the touches have earned.
    sys::ioctl(random, random_request::zero_estimate);
    descriptor panel{sys::open("/dev/tpanel", O_RDONLY)};
    count_signals({SIGIO});
    sys::fcntl(panel, F_SETOWN, sys::getpid());
    sys::fcntl(panel, F_SETFL, O_ASYNC);
    pen("pen sample 1 2 0");
    // A sample whose third value is 0 raises no signal.
    CHECK_EQ(caught(SIGIO), 0);

    // Entropy is credited by the time between events, so the 5 expected below depends on this
    // pause.
    sleep_ms(700);
    pen("pen sample 1 2 3");
    CHECK_EQ(caught(SIGIO), 1);
    CHECK_EQ(ask(random, random_request::get_estimate), 5);
}

TEST_CASE(the_last_close_frees_the_interrupt)
{
    int first = sys::open("/dev/tpanel", O_RDONLY);
    pen("pen down");
    // Opening and closing a second time must neither detach the interrupt nor discard the waiting
    // event while the first descriptor is open.
    sys::close(sys::open("/dev/tpanel", O_RDONLY));
    CHECK(interrupt_is_attached() && ready_events(first));
    sys::close(first);
    CHECK(!interrupt_is_attached());

    simulator("fail kmalloc 1");
    // The failed allocation surfaces as EBUSY. The next open succeeds, so the failed one has not
    // left the panel half set up.
    CHECK_EQ(sys::open("/dev/tpanel", O_RDONLY), -EBUSY);
    descriptor again{sys::open("/dev/tpanel", O_RDONLY)};
    // The event from the earlier opening is gone: a first open starts with an empty queue.
    CHECK(interrupt_is_attached() && !ready_events(again));
}

TEST_CASE(the_misc_major)
{
    descriptor listing{sys::open("/proc/misc", O_RDONLY)};
    // Reading four bytes at a time checks that the listing continues where the last read stopped
    // and then ends.
    for (const char* piece : {" 11 ", "vr41", "xxtp", "anel", "\n", ""})
        CHECK_EQ(receive(listing, 4), piece);

    record_module_requests();
    CHECK_EQ(open_device(10, 200), -ENODEV);
    CHECK_CONTAINS(file_text("/tmp/requested"), "char-major-10-200\n");
}

TEST_CASE(giuinfo)
{
    std::string_view text = file_text("/proc/giuinfo");
    CHECK_EQ(text.size(), 95);
    CHECK(text.starts_with("giuiosell:  0x") && text.ends_with("\ngiupodatl:  0x0400\n"));
}
