// Mount options: words between commas, of which some take a value after "=".

#include "core/printk.h"
#include "lib/string.h"
#include "volume.h"

#include <span>

namespace {

using namespace ext2_option;

// One row of a table of words. The bits to clear go first and the bits to set after them, so a row
// can replace a whole group of bits or touch just its own.
struct choice {
    std::string_view word;
    u32 clears;
    u32 sets;
};

// The four quota words have no bits: they are accepted and change nothing.
constexpr choice plain_words[] = {
    {"bsddf", no_overhead, 0},
    {"minixdf", 0, no_overhead},
    {"nocheck", check, 0},
    {"debug", 0, debug},
    {"grpid", 0, directory_group},
    {"bsdgroups", 0, directory_group},
    {"nogrpid", directory_group, 0},
    {"sysvgroups", directory_group, 0},
    {"grpquota", 0, 0},
    {"noquota", 0, 0},
    {"quota", 0, 0},
    {"usrquota", 0, 0},
};

// "strict" sets both bits, 0x03, so the bitmap checks of a normal mount stay on with it.
constexpr choice check_values[] = {
    {"", 0, check_normal},
    {"none", check, 0},
    {"normal", 0, check_normal},
    {"strict", 0, check},
};

// Each row clears all three bits first, so the last one given wins. With bits at 0x11, "panic"
// gives 0x11 & ~0x70 = 0x01, then 0x41.
constexpr choice errors_values[] = {
    {"continue", errors, errors_continue},
    {"remount-ro", errors, errors_remount},
    {"panic", errors, errors_panic},
};

struct number_option {
    std::string_view word;
    u32 ext2_options::* field;
};

constexpr number_option number_options[] = {
    {"resgid", &ext2_options::reserved_gid},
    {"resuid", &ext2_options::reserved_uid},
    {"sb", &ext2_options::super_location},
};

// Ends `text` at the first separator and returns what follows that, which may be nothing.
char* split(char* text, char separator)
{
    while (*text && *text != separator)
        ++text;
    // At the end of the text there is no step forward, so the result points at the final zero and
    // not past it.
    if (*text)
        *text++ = '\0';
    return text;
}

bool choose(std::span<const choice> choices, std::string_view word, ext2_options& options)
{
    for (const choice& one : choices) {
        if (one.word == word) {
            options.bits = (options.bits & ~one.clears) | one.sets;
            return true;
        }
    }
    return false;
}

bool has_value(const char* word, const char* value)
{
    if (!*value)
        printk("EXT2-fs: the %s option requires an argument", word);
    return *value;
}

// The result is false so that callers can put it after "||" as their own failure.
bool invalid(const char* word, const char* value)
{
    printk("EXT2-fs: Invalid %s option: %s\n", word, value);
    return false;
}

bool parse_number(const char* word, const char* value, u32& number)
{
    const char* end;
    // Base 0 lets the prefix decide: "0x10" is 16. The number is stored before the rest is tested,
    // so "12k" leaves 12 behind although it fails.
    number = simple_strtoul(value, &end, 0);
    return !*end || invalid(word, value);
}

bool parse_option(const char* word, const char* value, ext2_options& options)
{
    std::string_view name = word;
    if (name == "check")
        return choose(check_values, value, options) || invalid(word, value);
    if (name == "errors") {
        return has_value(word, value) &&
               (choose(errors_values, value, options) || invalid(word, value));
    }
    for (const number_option& option : number_options) {
        if (name == option.word)
            return has_value(word, value) && parse_number(word, value, options.*option.field);
    }
    if (choose(plain_words, name, options))
        return true;
    printk("EXT2-fs: Unrecognized mount option %s\n", word);
    return false;
}

} // namespace

// Works in place and from left to right, so the text is cut up afterwards. A failure leaves the
// options before the bad word applied.
bool ext2_parse_mount_options(char* text, ext2_options& options)
{
    while (text && *text) {
        // From "resuid=5,debug" the word is "resuid=5" and `text` moves on to "debug"; the inner
        // split then leaves "resuid" and "5". Empty words between commas are skipped.
        char* word = std::exchange(text, split(text, ','));
        if (*word && !parse_option(word, split(word, '='), options))
            return false;
    }
    return true;
}
