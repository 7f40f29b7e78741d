// The boot command line. A word that is no option of the kernel's is passed on to the first
// program: in its environment if it has a '=', or else as an argument.

#include "boot_options.h"

#include "abi/mount.h"
#include "core/boot.h"
#include "core/console.h"
#include "core/printk.h"
#include "cpu_board/board_devices.h"
#include "filesystems/block_ramdisk.h"
#include "lib/compiler.h"
#include "network/ethernet.h"
#include "vfs/mount.h"

// Splits the boot line in place at spaces and offers each word first to the exact keywords, then
// to the option table, and last to the lists for the first program. A table entry matches by
// prefix and gets either the text after it or the numbers parsed from that text. Handlers store
// their results in kernel settings, while init_program_path and both lists keep pointers into the
// line itself. The two lists start with defaults, which later words extend.
const char* init_program_path;
word_list init_argument_list = {.words = {"init"}, .count = 1};
word_list init_environment = {.words = {"HOME=/", "TERM=orvek"}, .count = 2};

namespace {

constexpr int DEBUG_CONSOLE_LEVEL = 10;
constexpr unsigned DEFAULT_PROFILE_SHIFT = 2;

// Gives the text after `prefix`, or null if it does not start so.
BOOT_CODE char* after_prefix(char* text, std::string_view prefix)
{
    return std::string_view{text}.starts_with(prefix) ? text + prefix.size() : nullptr;
}

// "/dev/ram1", or a hexadecimal number.
BOOT_CODE dev_t device_name_to_number(char* text)
{
    // "/dev/ram1" is the RAM disk's first device number plus 1; "/dev/301" and "301" both give
    // 0x301.
    if (char* name = after_prefix(text, "/dev/")) {
        if (char* unit = after_prefix(name, "ram"))
            return make_device(RAMDISK_MAJOR, 0) + simple_strtoul(unit, nullptr, 10);
        text = name;
    }
    return simple_strtoul(text, nullptr, 16);
}

BOOT_CODE void root_option(char* text)
{
    ROOT_DEV = device_name_to_number(text);
}

// A new program also starts a new argument list.
BOOT_CODE void init_option(char* text)
{
    init_program_path = text;
    // The count goes back to 1 so that words[0] stays and arguments given before this option are
    // dropped.
    init_argument_list.count = 1;
}

BOOT_CODE void profile_option(char*, const option_numbers& numbers)
{
    profile_shift = numbers.count > 0 ? numbers.values[0] : DEFAULT_PROFILE_SHIFT;
}

// Setting picks the field to store in and Mask the bits to keep: load_ramdisk=5 with mask 3 stores
// 1. A missing or negative number leaves the field as it was.
template <int ramdisk_settings::* Setting, int Mask = ~0>
BOOT_CODE void ramdisk_option(char*, const option_numbers& numbers)
{
    if (numbers.count > 0 && numbers.values[0] >= 0)
        ramdisk_options.*Setting = numbers.values[0] & Mask;
}

BOOT_CODE void noinitrd_option(char*)
{
    ramdisk_options.load_initrd = false;
}

BOOT_CODE void panic_option(char*, const option_numbers& numbers)
{
    if (numbers.count == 1)
        panic_timeout = numbers.values[0];
}

// An option has one of the two handlers.
struct boot_option {
    std::string_view prefix;
    void (*with_text)(char* text);
    void (*with_numbers)(char* rest, const option_numbers& numbers);
};

BOOT_DATA constinit boot_option options[] = {
    {.prefix = "init=", .with_text = init_option},
    {.prefix = "root=", .with_text = root_option},
    {.prefix = "reserve=", .with_numbers = reserve_option},
    {.prefix = "profile=", .with_numbers = profile_option},
    {.prefix = "ramdisk_start=", .with_numbers = ramdisk_option<&ramdisk_settings::start_block>},
    {.prefix = "load_ramdisk=", .with_numbers = ramdisk_option<&ramdisk_settings::load_floppy, 3>},
    {.prefix = "prompt_ramdisk=", .with_numbers = ramdisk_option<&ramdisk_settings::prompt, 1>},
    {.prefix = "ramdisk=", .with_numbers = ramdisk_option<&ramdisk_settings::kilobytes>},
    {.prefix = "ramdisk_size=", .with_numbers = ramdisk_option<&ramdisk_settings::kilobytes>},
    {.prefix = "noinitrd", .with_text = noinitrd_option},
    {.prefix = "panic=", .with_numbers = panic_option},
    {.prefix = "console=", .with_text = console_option},
    {.prefix = "kbd-reset", .with_numbers = board_kbd_reset_option},
    {.prefix = "ether=", .with_numbers = ether_boot_option},
};

BOOT_CODE bool dispatch_boot_option(char* word)
{
    for (const boot_option& option : options) {
        char* text = after_prefix(word, option.prefix);
        if (!text)
            continue;
        if (option.with_text) {
            option.with_text(text);
        } else {
            option_numbers numbers;
            option.with_numbers(get_options(text, numbers), numbers);
        }
        return true;
    }
    return false;
}

BOOT_CODE bool take_keyword(std::string_view word)
{
    if (word == "ro")
        root_mount_flags |= MS_RDONLY;
    else if (word == "rw")
        root_mount_flags &= ~MS_RDONLY;
    else if (word == "debug")
        log_levels.console_level = DEBUG_CONSOLE_LEVEL;
    else
        return false;
    return true;
}

// Fails when the word's list is full.
BOOT_CODE bool pass_to_init(const char* word)
{
    word_list& list = strchr(word, '=') ? init_environment : init_argument_list;
    // The array has capacity + 1 places, the last kept for the null. The environment begins with
    // two words and so takes seven more, the arguments eight.
    if (list.count == word_list::capacity)
        return false;
    list.words[list.count++] = word;
    return true;
}

} // namespace

BOOT_CODE void parse_command_line(char* line)
{
    for (char* rest = *line ? line : nullptr; rest;) {
        char* word = rest;
        rest = strchr(word, ' ');
        // The space becomes the word's terminator, so "ro single" turns into two strings and no
        // copy is needed.
        if (rest)
            *rest++ = '\0';
        // A word goes to the first taker. Only a full list makes all three fail, and then the rest
        // of the line is left unread.
        if (!take_keyword(word) && !dispatch_boot_option(word) && !pass_to_init(word))
            break;
    }
    // Needed after init=: in "single init=/bin/sh" the old words[1] is still there when the count
    // drops to 1, and this null cuts it off.
    init_argument_list.words[init_argument_list.count] = nullptr;
}
