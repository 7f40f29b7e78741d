// Opening the touch panel while its first opener sleeps in an allocation, as attaching its
// interrupt may.
// @builtin console_rig --wrap=_Z15early_tty_setupmm --wrap=_Z20console_unimap_setupv --wrap=_Z7kmallocjj

#include "support/console_screen.h"

namespace {

bool interrupt_is_attached()
{
    return file_text("/proc/interrupts").contains("vr41xxtpanel");
}

} // namespace

TEST_CASE(a_second_open_finds_the_panel_set_up)
{
    descriptor rig{open_rig()};
    REQUIRE(rig >= 0);
    unsigned held = 0;
    // Each round holds the n-th allocation made during an open, so every point where the first
    // opener may sleep gets its turn. The loop ends when an open finishes without reaching the
    // n-th.
    for (unsigned n = 1;; ++n) {
        pid_t first = spawn([&] {
            CHECK_EQ(sys::ioctl(rig, rig_request::hold_allocation, n), 0);
            descriptor panel{sys::open("/dev/tpanel", O_RDONLY)};
            // Disarms the hold once the open is through, so that no later allocation is caught.
            sys::ioctl(rig, rig_request::hold_allocation, 0);
            CHECK(panel >= 0, "allocation %u: %d", n, +panel);
        });
        bool met = sys::ioctl(rig, rig_request::wait_allocation) == 1;
        if (met) {
            pid_t second = spawn([&] {
                descriptor panel{sys::open("/dev/tpanel", O_RDONLY)};
                CHECK(panel >= 0, "allocation %u: %d", n, +panel);
                // Whenever the second open returns, the interrupt must be attached, even though it
                // began while the first was asleep.
                CHECK(interrupt_is_attached(), "allocation %u", n);
            });
            sleep_ms(50);
            // The release must come before waiting for the second opener, which may itself be
            // waiting for the first. The pause before it lets the second get into its open.
            CHECK_EQ(sys::ioctl(rig, rig_request::release_allocation), 0);
            CHECK_EQ(wait_for(second), 0, "allocation %u", n);
            ++held;
        }
        CHECK_EQ(wait_for(first), 0, "allocation %u", n);
        if (!met)
            break;
    }
    // Without this, a hold that never took effect would pass unnoticed, as no second opener would
    // have run.
    CHECK(held > 0, "opening never allocated");
    CHECK(!interrupt_is_attached(), "the last release detached it");
}
