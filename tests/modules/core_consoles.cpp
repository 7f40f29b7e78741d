// Further consoles, under "console=tape1,fast console=tape,slow console=ttyS0".

#include "core/console.h"
#include "core/module.h"

#include "support/kernel_trail.h"

#include <string.h>

namespace {

// Checks which consoles register_console accepts and what text an accepted console is given. The
// first case reads setup and unblank calls back from the events trail as letters. The second
// collects written text on the tape and measures the pieces it comes in. Both cases use consoles
// that are local to their function, so whatever got registered has to be unregistered before the
// function returns.
constexpr size_t replay_piece = 15;

// The end of all that was written, and the longest piece that it came in.
char tape[64];
// Grows but is not reset, so a reading for the replay alone has to be taken before anything else
// is written.
size_t longest_piece;

void record(console&, const char* text, size_t length)
{
    longest_piece = length > longest_piece ? length : longest_piece;
    for (char character : std::string_view{text, length}) {
        // Shifting by one for each character keeps the newest text flush with the end, so
        // tape_ends_with needs no write position. Beyond 64 characters the oldest are lost.
        memmove(tape, tape + 1, sizeof tape - 1);
        tape[sizeof tape - 1] = character;
    }
}

bool tape_ends_with(std::string_view text)
{
    return std::string_view{tape, sizeof tape}.ends_with(text);
}

int note_options(console&, const char* options)
{
    // The first letter tells which command line entry matched: 'f' for fast, 's' for slow.
    events.note(options[0]);
    return 0;
}

void only_named_consoles_that_come_up_are_registered()
{
    // Three reasons for refusal: a name that was not asked for, a number that was not asked for,
    // and a setup that fails although tape1 was.
    console refused[] = {
        {.name = "other", .index = console::any_index},
        {.name = "tape", .index = 2},
        {.name = "tape", .setup = [](console&, const char*) { return -1; }, .index = 1},
    };
    for (console& each : refused) {
        register_console(each);
        CHECK_EQ(unregister_console(each), 1, "console %d", &each - refused);
    }

    console any{.name = "tape", .setup = note_options, .index = console::any_index};
    console zero{.name = "tape", .unblank = [] { events.note('u'); }, .setup = note_options};
    register_console(any);
    register_console(zero);
    unblank_consoles();
    // The console open to any index takes tape1 with "fast", the one that leaves its index out
    // takes the plain tape entry with "slow", and it alone has an unblank to add the 'u'.
    CHECK_EQ(events.marks(), "fsu");
    CHECK_EQ(any.index, 1);
    CHECK_EQ(any.flags, console_flag::enabled);
    CHECK_EQ(unregister_console(any), 0);
    CHECK_EQ(unregister_console(zero), 0);
}

void a_late_console_is_shown_what_it_missed()
{
    console late{.name = "tape", .write = record, .flags = console_flag::replay_log};
    // The first line has 32 characters, more than two pieces of 15, so the replay must split it.
    printk("<6>a line that takes several pieces\n<7>hidden\n\nend\n");
    register_console(late);
    size_t longest_replayed = longest_piece;
    printk("live\n");
    console_print("<raw>\n");
    unregister_console(late);
    printk("gone\n");

    // The level 7 line is left out and the empty line is kept. The text from console_print keeps
    // its angle brackets, and "gone" comes after the console has left.
    CHECK(tape_ends_with("\na line that takes several pieces\n\nend\nlive\n<raw>\n"));
    CHECK_EQ(longest_replayed, replay_piece);
}

} // namespace

int init_module()
{
    only_named_consoles_that_come_up_are_registered();
    a_late_console_is_shown_what_it_missed();
    return 0;
}
