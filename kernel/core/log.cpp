// The kernel log: a ring of the latest messages, in which every line starts with its level.
//
// `printk` runs with interrupts masked from the formatting to the consoles, so that messages never
// mix. A place in the ring is a count of all the bytes that were logged before it.

#include "log.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "core/syscalls.h"
#include "cpu_board/interrupts.h"
#include "cpu_board/user_access.h"
#include "lib/format.h"

#include <algorithm>

// Formats kernel messages, keeps them in a ring, and passes them to the consoles and to readers.
// `printk` cuts a message into lines, `log_line` puts each in the ring behind its level and shows
// it on the consoles if the level is below `console_level`, and sleeping readers are woken at the
// end. Two lengths, both counted back from `log_end`, say what can still be read: `log_unread` for
// the reader that consumes, `log_written` for those who want the latest bytes. Neither grows past
// the ring's size, so the oldest bytes drop out when it is full.
log_level_settings log_levels = {.console_level = 7,
                                 .default_message_level = 4,
                                 .minimum_console_level = 1,
                                 .default_console_level = 7};
size_t log_unread;
constinit wait_head log_readers;

namespace {

constexpr size_t LOG_SIZE = 16 * KB;
constexpr size_t LONGEST_MESSAGE = 1021;
constexpr size_t REPLAY_PIECE = 15;
constexpr size_t PREFIX_LENGTH = 3; // "<4>"
constexpr int LEAST_URGENT = 7;
constexpr int NO_LEVEL = -1;

char log_ring[LOG_SIZE];
// Never reduced to the ring's size, and free to wrap: LOG_SIZE divides 2^32, so the remainder
// still finds the right byte after a wrap.
u32 log_end;
size_t log_written;        // since the log was last cleared, as far as the ring still has it
int line_level = NO_LEVEL; // of the line that is not yet complete
char printk_buffer[LONGEST_MESSAGE + 1];

u32 log_head()
{
    return log_end - log_unread;
}

void append(std::string_view text)
{
    for (char character : text)
        log_ring[log_end++ % LOG_SIZE] = character;
    log_unread = std::min(log_unread + text.size(), LOG_SIZE);
    log_written = std::min(log_written + text.size(), LOG_SIZE);
}

// Takes the prefix off the start of a line, and returns the line's level.
int take_level(std::string_view& line)
{
    // Without a well-formed prefix the text stays whole and gets the default level, clamped
    // because the ring's prefix has room for one digit.
    if (line.size() < PREFIX_LENGTH || line[0] != '<' || line[1] < '0' ||
        line[1] > '0' + LEAST_URGENT || line[2] != '>')
        return std::clamp(log_levels.default_message_level, 0, LEAST_URGENT);

    int level = line[1] - '0';
    line.remove_prefix(PREFIX_LENGTH);
    return level;
}

// `line` has no newline but at its end.
void log_line(std::string_view line)
{
    // Only the first piece of a line sets its level. If one call logs `<4>ab` and the next `c\n`,
    // the ring holds `<4>abc\n` and the consoles get `abc\n`, since `take_level` has cut the
    // prefix from `line`.
    if (line_level == NO_LEVEL) {
        line_level = take_level(line);
        const char prefix[PREFIX_LENGTH] = {'<', static_cast<char>('0' + line_level), '>'};
        append({prefix, PREFIX_LENGTH});
    }
    append(line);
    if (line_level < log_levels.console_level)
        write_to_consoles(line);
    if (line.ends_with('\n'))
        line_level = NO_LEVEL;
}

// A byte is consumed only once the reader has it.
long read_unread(user_ptr<char> buffer, size_t length)
{
    if (int error = wait_until_interruptible(log_readers, [] { return log_unread != 0; }))
        return error;

    size_t count = 0;
    for (; count < length && log_unread; ++count) {
        u32 place;
        {
            // Masked only while the place is worked out, because the copy to the user may fault
            // and sleep.
            interrupt_guard masked;
            place = log_head();
        }
        if (user_write_value(log_ring[place % LOG_SIZE], buffer + count))
            return count ? static_cast<long>(count) : -EFAULT;

        interrupt_guard masked;
        // If new messages overwrote this byte during the copy, the head has already moved past it,
        // and lowering the count then would skip a byte that nobody has read.
        if (log_head() == place)
            --log_unread;
    }
    return static_cast<long>(count);
}

long read_latest(user_ptr<char> buffer, size_t length)
{
    // The bytes may run over the end of the ring, hence two copies. With `log_end` 20000 and
    // `count` 5000, `start` is 15000, `first` is 1384, and the other 3616 come from the ring's
    // beginning.
    size_t count = std::min(length, log_written);
    size_t start = (log_end - count) % LOG_SIZE;
    size_t first = std::min(count, LOG_SIZE - start);
    if (user_copy_out(buffer, log_ring + start, first) ||
        user_copy_out(buffer + first, log_ring, count - first))
        return -EFAULT;
    return static_cast<long>(count);
}

long read_log(log_command command, user_ptr<char> buffer, int length)
{
    if (!buffer || length < 0)
        return -EINVAL;
    if (length == 0)
        return 0;
    if (!user_access_ok(buffer, length))
        return -EFAULT;
    if (command == log_command::read)
        return read_unread(buffer, length);

    long result = read_latest(buffer, length);
    // Only a successful copy clears the log, so a bad buffer loses nothing. `log_unread` is left
    // alone.
    if (command == log_command::read_all_and_clear && result >= 0)
        log_written = 0;
    return result;
}

} // namespace

int printk(const char* format, ...)
{
    interrupt_guard masked;
    bounded_writer message{printk_buffer};
    va_list arguments;
    va_start(arguments, format);
    message.vprint(format, arguments);
    va_end(arguments);

    for (std::string_view rest = message.text(); !rest.empty();) {
        // `length` grows until the piece ends with a newline or the text runs out: `a\nb` gives
        // `a\n` and then `b`, which stays open for the next call to continue.
        size_t length = 1;
        while (length < rest.size() && rest[length - 1] != '\n')
            ++length;
        log_line(rest.substr(0, length));
        rest.remove_prefix(length);
    }
    wake_interruptible_sleepers(log_readers);
    return static_cast<int>(message.length());
}

void replay_log(console& target)
{
    int level = NO_LEVEL;
    // Compared with `!=` and not `<`, since the counts may wrap between head and end.
    for (u32 place = log_head(); place != log_end;) {
        char text[REPLAY_PIECE];
        size_t length = 0;
        do
            text[length++] = log_ring[place++ % LOG_SIZE];
        while (length < REPLAY_PIECE && text[length - 1] != '\n' && place != log_end);

        std::string_view piece{text, length};
        if (level == NO_LEVEL)
            level = take_level(piece);
        // `take_level` shortens `piece` from the front, so the difference in size skips the
        // prefix: for `<4>abc\n`, 7 - 4 starts the output at `text + 3`.
        if (level < log_levels.console_level)
            target.write(target, text + length - piece.size(), piece.size());
        if (piece.ends_with('\n'))
            level = NO_LEVEL;
    }
}

long log_control(log_command command, user_ptr<char> buffer, int length)
{
    switch (command) {
    case log_command::close:
    case log_command::open:
        return 0;
    case log_command::read:
    case log_command::read_all:
    case log_command::read_all_and_clear:
        return read_log(command, buffer, length);
    case log_command::clear:
        log_written = 0;
        return 0;
    case log_command::consoles_off:
        log_levels.console_level = log_levels.minimum_console_level;
        return 0;
    case log_command::consoles_on:
        log_levels.console_level = log_levels.default_console_level;
        return 0;
    case log_command::set_console_level:
        // Here `length` carries the new level. Consoles show what is strictly below it, so 8 is
        // needed to let level 7 through.
        if (length < 1 || length > LEAST_URGENT + 1)
            return -EINVAL;
        log_levels.console_level = std::max(length, log_levels.minimum_console_level);
        return 0;
    }
    return -EINVAL;
}

long sys_syslog(log_command command, user_ptr<char> buffer, int length)
{
    // Reading the latest messages without clearing them is open to everyone; all other commands
    // need the capability.
    if (command != log_command::read_all && !capable(capability::sys_admin))
        return -EPERM;
    return log_control(command, buffer, length);
}
