// A display driver that arrives late: it types one key and takes over every console, which on a
// board without a display at start-up only records its switch.

#include "abi/errno.h"
#include "core/module.h"
#include "terminals/console.h"

namespace {

constexpr u8 letter_q = 16;

constexpr console_display_ops late_display = {
    .startup = [] { return "late display"; },
};

} // namespace

int init_module()
{
    // With no console, these find nothing to change.
    if (vc_resize(30, 100, 0, MAX_CONSOLES - 1))
        return -EINVAL;
    handle_scancode(letter_q, true);
    handle_scancode(letter_q, false);
    take_over_console(late_display, 0, MAX_CONSOLES - 1, true);
    return 0;
}

void cleanup_module()
{
    give_up_console(late_display);
}
