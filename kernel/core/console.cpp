// The consoles, and which of them the command line enables.
//
// Without a "console=" option the first console that comes up is the only one. With such options,
// each that is named is enabled, and the one named last is preferred.

#include "boot_options.h"
#include "cpu_board/interrupts.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "log.h"

#include <span>

constinit list<console, &console::link> console_list;

namespace {

constexpr unsigned MAX_CONSOLE_CHOICES = 8;
constexpr int NONE_SELECTED = -1;

struct console_choice {
    char name[sizeof(console::name)];
    int index;
    // Points into the text given to console_option, which is not copied and so must outlive the
    // table.
    const char* options;
};

console_choice choices[MAX_CONSOLE_CHOICES];
unsigned choice_count;
int selected_console = NONE_SELECTED; // in `choices`

// "ttyS1,9600", or "1,9600" for short.
BOOT_CODE console_choice parse_choice(char* text)
{
    console_choice choice{};
    if (char* comma = strchr(text, ',')) {
        *comma = '\0';
        choice.options = comma + 1;
    }
    // A leading digit gets the serial name put before it, so "1,9600" is stored as "ttyS1" with
    // the options "9600".
    bounded_writer{choice.name}.print("%s%s", is_digit(*text) ? "ttyS" : "", text);

    char* number = choice.name;
    while (*number && !is_digit(*number))
        ++number;
    // The first digit ends the name: "ttyS1" splits into "ttyS" and 1. Without a digit, `number`
    // rests on the terminator and the index is 0.
    choice.index = static_cast<int>(simple_strtoul(number, nullptr, 10));
    *number = '\0';
    return choice;
}

bool set_up(console& candidate, const char* options)
{
    return !candidate.setup || candidate.setup(candidate, options) == 0;
}

void enable_by_default(console& candidate)
{
    if (candidate.index == console::any_index)
        candidate.index = 0;
    if (set_up(candidate, nullptr)) {
        candidate.flags |= console_flag::enabled | console_flag::preferred;
        // Ends the default mode: with no choices in the table, later consoles go to
        // enable_if_chosen, match nothing and stay off. If setup fails this is not reached, and
        // the next console gets its try.
        selected_console = 0;
    }
}

void enable_if_chosen(console& candidate)
{
    for (const console_choice& choice : std::span{choices, choice_count}) {
        if (strncmp(choice.name, candidate.name, sizeof(choice.name)) != 0)
            continue;
        if (candidate.index == console::any_index)
            candidate.index = static_cast<s16>(choice.index);
        else if (candidate.index != choice.index)
            continue;

        if (set_up(candidate, choice.options)) {
            candidate.flags |= console_flag::enabled;
            // The loop refers to the array's own rows, so comparing addresses tells whether this
            // is the row named last.
            if (&choice == &choices[selected_console])
                candidate.flags |= console_flag::preferred;
        }
        // The first matching row settles it, even if setup failed.
        return;
    }
}

} // namespace

BOOT_CODE void console_option(char* text)
{
    console_choice choice = parse_choice(text);
    unsigned row = 0;
    while (row < choice_count &&
           (strcmp(choices[row].name, choice.name) != 0 || choices[row].index != choice.index))
        ++row;

    // Reached only when the choice is new and the table full. The option is dropped and the
    // earlier preference stays.
    if (row == MAX_CONSOLE_CHOICES)
        return;
    if (row == choice_count)
        choices[choice_count++] = choice;
    // A repeated option finds its old row, which keeps its first options but becomes the preferred
    // one.
    selected_console = static_cast<int>(row);
}

void register_console(console& added)
{
    if (selected_console == NONE_SELECTED)
        enable_by_default(added);
    else
        enable_if_chosen(added);
    if (!(added.flags & console_flag::enabled))
        return;

    interrupt_guard masked;
    // A console that is not preferred goes in second place, so that it does not push the preferred
    // one from the head.
    if ((added.flags & console_flag::preferred) || console_list.empty())
        console_list.push_front(added);
    else
        added.link.link_after(console_list.front()->link);
    if ((added.flags & console_flag::replay_log) && added.write)
        replay_log(added);
}

int unregister_console(console& removed)
{
    interrupt_guard masked;
    // A console that was never enabled was never linked either, and ends here.
    if (!removed.link.linked())
        return 1;
    removed.link.unlink();
    return 0;
}

void write_to_consoles(std::string_view text)
{
    // This masks nothing itself. console_print does so first, so that no interrupt handler can
    // change the list during the walk.
    for (console& each : console_list) {
        if ((each.flags & console_flag::enabled) && each.write)
            each.write(each, text.data(), text.size());
    }
}

void console_print(const char* text)
{
    interrupt_guard masked;
    write_to_consoles(text);
}

void unblank_consoles()
{
    for (const console& each : console_list) {
        if ((each.flags & console_flag::enabled) && each.unblank)
            each.unblank();
    }
}
