// The standard handlers, for strings and for vectors of integers.
//
// A read gives the whole text at position 0 and nothing anywhere else.

#include "private.h"

#include "core/identity.h"
#include "cpu_board/user_access.h"
#include "lib/format.h"
#include "lib/string.h"
#include "memory/page_alloc.h"
#include "vfs/file.h"

#include <algorithm>
#include <optional>

namespace {

std::span<int> integers_of(const sysctl_entry& row)
{
    // max_length counts bytes, and an incomplete integer at the end is left out: 10 bytes give 2
    // integers.
    return {static_cast<int*>(row.data), row.max_length / sizeof(int)};
}

// Limits are inclusive, and a null pointer means no limit on that side. Each limit is an array
// running parallel to the data, so it needs an element for every integer in the row.
bool is_within_limits(const sysctl_entry& row, size_t index, int value)
{
    return (!row.limit_min || value >= static_cast<const int*>(row.limit_min)[index]) &&
           (!row.limit_max || value <= static_cast<const int*>(row.limit_max)[index]);
}

// What all text handlers do alike. `transfer()` returns the length or an error.
template <typename Transfer>
int handle_text(const sysctl_entry& row, bool write, open_file& file, size_t& length,
                Transfer transfer)
{
    // A second read starts at a position above 0, gets length 0 and so sees the end of the file.
    // Writes are accepted at any position.
    bool idle = !row.data || !row.max_length || !length || (file.position && !write);
    long result = idle ? 0 : transfer();
    // On an error, the caller's length and position stay untouched.
    if (result < 0)
        return static_cast<int>(result);
    length = result;
    file.position += result;
    return 0;
}

long show_line(std::string_view text, user_ptr<char> buffer, size_t room)
{
    size_t length = std::min(text.size(), room);
    if (user_copy_out(buffer, text.data(), length))
        return -EFAULT;
    // The newline is added only if it fits: "abc" gives 4 bytes with room for 10, but 3 bytes
    // without a newline with room for 3.
    if (length < room) {
        if (user_write_value('\n', buffer + length))
            return -EFAULT;
        ++length;
    }
    return static_cast<long>(length);
}

std::string_view string_of(const sysctl_entry& row)
{
    const auto* text = static_cast<const char*>(row.data);
    // The bound keeps a string without a terminator from being read past its row.
    return {text, strnlen(text, row.max_length)};
}

int store_string(sysctl_entry& row, user_ptr<const void> source, size_t length)
{
    // Leaves a byte for the terminator. max_length must not be 0, or the subtraction would wrap;
    // handle_text and sysctl_string both turn such rows away first.
    length = std::min(length, row.max_length - 1);
    int error = store_from_user(row.data, source, length);
    if (!error)
        static_cast<char*>(row.data)[length] = '\0';
    return error;
}

long take_line(sysctl_entry& row, user_ptr<const char> text, size_t size)
{
    size_t length = 0;
    for (char character; length < std::min(size, row.max_length); ++length) {
        if (user_read_value(character, text + length))
            return -EFAULT;
        if (character == '\0' || character == '\n')
            break;
    }
    int error = store_string(row, text, length);
    // Reports everything as consumed, even what was cut off, so that the writer does not send the
    // rest as a new value. With max_length 4, "abcdef" and a newline store "abc" and return 7.
    return error ? error : static_cast<long>(size);
}

long show_integers(const sysctl_entry& row, user_ptr<char> buffer, size_t room, int unit)
{
    owned_page page = owned_page::allocate();
    if (!page)
        return -ENOMEM;
    bounded_writer out{page.text(), PAGE_SIZE};
    for (int value : integers_of(row))
        out.print(out.length() ? "\t%d" : "%d", value / unit);
    return show_line(out.text(), buffer, room);
}

// Numbers in a user's text, separated by blanks.
class number_reader {
public:
    number_reader(user_ptr<const char> text, size_t size) : text_(text), size_(size) {}

    // The bytes consumed, or -EFAULT.
    long result() const { return faulted_ ? -EFAULT : static_cast<long>(used_); }

    void skip_blanks()
    {
        for (char character; used_ < size_ && !faulted_; ++used_) {
            faulted_ = user_read_value(character, text_ + used_);
            // Returns before the increment, so the first character that is not blank stays unread
            // for next().
            if (!is_space(character))
                return;
        }
    }

    // Nothing at the end, and for what is not a whole number.
    std::optional<u32> next()
    {
        constexpr size_t longest_number = 19;
        // Filled with zeros and one longer than what is copied, so the word is terminated even
        // when the text is not.
        char word[longest_number + 1] = {};
        skip_blanks();
        faulted_ =
            faulted_ || user_copy_in(word, text_ + used_, std::min(longest_number, size_ - used_));
        if (faulted_)
            return {};

        // A lone minus sign at the very end is not taken as a sign.
        bool negative = word[0] == '-' && size_ - used_ > 1;
        used_ += negative;
        const char* digits = word + negative;
        const char* end;
        u32 value = simple_strtoul(digits, &end, 0);
        // The number must start with a digit and end at a blank or at the end of the word, so
        // "12abc" gives nothing. At the end of the text the word is empty and fails here too.
        if (!is_digit(*digits) || (*end && !is_space(*end)))
            return {};
        used_ += end - digits;
        // Negation wraps in u32, and the caller's cast to int brings the sign back: "-5" becomes
        // 4294967291 and then -5.
        return negative ? -value : value;
    }

private:
    user_ptr<const char> text_;
    size_t size_;
    size_t used_ = 0;
    bool faulted_ = false;
};

// Whether take_integers holds each value against the row's limits.
enum class limits : bool { ignored, kept };

long take_integers(sysctl_entry& row, number_reader numbers, int unit, limits mode)
{
    bool stored = false;
    for (size_t index = 0; int& element : integers_of(row)) {
        std::optional<u32> number = numbers.next();
        if (!number)
            break;
        // Multiplies as u32, so a product that is too large wraps instead of overflowing a signed
        // integer.
        int value = static_cast<int>(*number * unit);
        // A value out of range is skipped and its element keeps the old value. With limits 0 to
        // 10, "5 99 7" stores the first and third only. The index advances only when limits are
        // kept, since nothing else uses it.
        if (mode == limits::ignored || is_within_limits(row, index++, value)) {
            element = value;
            stored = true;
        }
    }
    // Consumes the final newline as well, so that the count covers the whole write.
    numbers.skip_blanks();
    // A fault is reported even if some elements were stored, and those keep their new values.
    // -EINVAL means that nothing was stored.
    return stored || numbers.result() < 0 ? numbers.result() : -EINVAL;
}

int handle_integers(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                    size_t& length, int unit, limits mode)
{
    return handle_text(row, write, file, length, [&] {
        return write ? take_integers(row, {buffer, length}, unit, mode)
                     : show_integers(row, buffer, length, unit);
    });
}

int give_string(const sysctl_entry& row, const sysctl_request& request)
{
    size_t room;
    if (int error = user_read_value(room, request.old_length); error || room == 0)
        return error;

    // old_length holds the room on entry and the length without the terminator on return. "abc"
    // with room for 3 is copied without a terminator; with more room one follows, and the length
    // is 3 both times.
    size_t length = std::min(string_of(row).size(), room);
    if (user_copy_out(request.old_value, row.data, length))
        return -EFAULT;
    if (length < room && user_write_value('\0', request.old_value.as<char>() + length))
        return -EFAULT;
    return user_write_value(length, request.old_length);
}

} // namespace

int proc_dostring(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                  size_t& length)
{
    return handle_text(row, write, file, length, [&] {
        return write ? take_line(row, buffer, length) : show_line(string_of(row), buffer, length);
    });
}

int uts_string_handler(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                       size_t& length)
{
    // Held for the whole transfer, so a reader cannot see a half-written name.
    semaphore_guard steady{uts_sem};
    return proc_dostring(row, write, file, buffer, length);
}

int proc_dointvec(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                  size_t& length)
{
    return handle_integers(row, write, file, buffer, length, 1, limits::ignored);
}

int proc_dointvec_minmax(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                         size_t& length)
{
    return handle_integers(row, write, file, buffer, length, 1, limits::kept);
}

int proc_dointvec_jiffies(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                          size_t& length)
{
    // The row holds ticks while the text is in seconds: writing 3 stores 3 * HZ.
    return handle_integers(row, write, file, buffer, length, HZ, limits::ignored);
}

int sysctl_string(sysctl_entry& row, sysctl_request& request)
{
    constexpr int complete = 1;
    if (!row.data || !row.max_length)
        return -ENOTDIR;
    // The old string goes out before the new one is stored, so one request can exchange them. If
    // this fails, nothing is stored.
    if (int error = request.old_value ? give_string(row, request) : 0)
        return error;
    if (int error = request.writes() ? store_string(row, request.new_value, request.new_length) : 0)
        return error;
    return complete;
}

// Only checks a request and stores nothing itself. A return of 0, unlike the 1 of sysctl_string,
// does not claim that the transfer is complete.
int sysctl_intvec(sysctl_entry& row, sysctl_request& request)
{
    if (!request.writes())
        return 0;
    if (request.new_length % sizeof(int))
        return -EINVAL;
    if (!row.limit_min && !row.limit_max)
        return 0;

    // Stops at the shorter of the new value and the row, so no limit beyond the row's elements is
    // read. One bad value refuses the whole request, where take_integers would skip it.
    for (size_t index = 0; index < std::min(request.new_length, row.max_length) / sizeof(int);
         ++index) {
        int value;
        if (int error = user_read_value(value, request.new_value.as<const int>() + index))
            return error;
        if (!is_within_limits(row, index, value))
            return -EINVAL;
    }
    return 0;
}
