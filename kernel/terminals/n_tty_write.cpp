// The standard line discipline: output processing, which also follows the cursor's column, and
// writing.

#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "lib/string.h"
#include "n_tty.h"
#include "tty_core.h"

#include <algorithm>

namespace {

constexpr size_t OUTPUT_BLOCK_SIZE = 80;
constexpr u8 SPACES[TAB_WIDTH + 1] = "        ";

// Whether a character can become more or fewer than one.
bool may_change_length(const tty_record& tty, u8 character)
{
    if (character == '\n')
        return tty.output_mode(ONLCR);
    // The answer depends on the current column, so it holds just until the next character is
    // translated: under ONOCR a return at column 2 is sent, and a second one right after it is
    // dropped.
    if (character == '\r')
        return tty.output_mode(ONOCR) && tty.n_tty.column == 0;
    return character == '\t';
}

// For a character that stays one: moves the column over it and returns what to send.
u8 translate(tty_record& tty, u8 character)
{
    n_tty_state& state = tty.n_tty;
    if (!has_class(character, character_class::control)) {
        // The column moves by one for each byte that is not a control character.
        ++state.column;
        return tty.output_mode(OLCUC) ? to_upper(character) : character;
    }

    if (character == '\n') {
        if (tty.output_mode(ONLRET))
            state.column = 0;
        // After a line break the next input line starts here. Without ONLRET a bare newline moves
        // down and keeps its column.
        state.canon_column = state.column;
    } else if (character == '\r') {
        // A return that is turned into a newline leaves the column alone, unless ONLRET says that
        // a newline also goes back to the first column.
        if (!tty.output_mode(OCRNL) || tty.output_mode(ONLRET))
            state.canon_column = state.column = 0;
        if (tty.output_mode(OCRNL))
            return '\n';
    } else if (character == '\b' && state.column) {
        --state.column;
    }
    return character;
}

bool output_tab(tty_record& tty, size_t room)
{
    // At column 5 the next stop is 8, so the width is 3. Under TAB3 those 3 blanks are sent
    // together or not at all; a partly sent tab could not be resumed.
    unsigned width = TAB_WIDTH - tty.n_tty.column % TAB_WIDTH;
    if ((tty.termios->c_oflag & TABDLY) != TAB3)
        tty.call_driver(&tty_driver_ops::put_char, '\t');
    else if (room >= width)
        tty.call_driver(&tty_driver_ops::write, tty_source{SPACES}, width);
    else
        return false;
    tty.n_tty.column += width;
    return true;
}

bool output_return_and_newline(tty_record& tty, size_t room)
{
    // With room for one, a lone return would go out and the retry would send it again.
    if (room < 2)
        return false;
    tty.call_driver(&tty_driver_ops::put_char, '\r');
    tty.call_driver(&tty_driver_ops::put_char, '\n');
    tty.n_tty.canon_column = tty.n_tty.column = 0;
    return true;
}

// Sends a run of characters that each stay one, in one call of the driver.
long n_tty_output_block(tty_record& tty, user_ptr<const u8> buffer, size_t count)
{
    u8 block[OUTPUT_BLOCK_SIZE];
    count = std::min({count, tty.call_driver(&tty_driver_ops::write_room), sizeof block});
    // A partly failed copy still sends what arrived. If nothing arrived, the 0 returned here lets
    // `write_processed` read the same byte itself and report the fault.
    count -= user_copy_in(block, buffer, count);
    if (!count)
        return 0;

    size_t length = 0;
    // The test and the translation must alternate, as each translated character can change the
    // column that the next test looks at.
    for (; length < count && !may_change_length(tty, block[length]); ++length)
        block[length] = translate(tty, block[length]);
    // Pushes out what `n_tty_output_char` handed over singly before the block follows.
    tty.call_driver(&tty_driver_ops::flush_chars);
    return length ? tty.call_driver(&tty_driver_ops::write, tty_source{block}, length) : 0;
}

struct write_progress {
    user_ptr<const u8> next;
    size_t left;

    // Takes a driver's result and gives back its error, if it is one.
    int advance(long result)
    {
        if (result < 0)
            return result;
        next += result;
        left -= result;
        return 0;
    }
};

// Goes on until all is sent or the driver is full.
int write_processed(tty_record& tty, write_progress& rest)
{
    while (rest.left) {
        if (int error = rest.advance(n_tty_output_block(tty, rest.next, rest.left)))
            return error;
        if (!rest.left)
            break;

        // The block ended at a character that may change length, or had no room. For "ab\ncd" with
        // ONLCR the block sends "ab", this part sends the newline as two characters, and the next
        // round sends "cd".
        u8 character;
        if (int error = user_read_value(character, rest.next))
            return error;
        if (!n_tty_output_char(tty, character))
            break;
        rest.advance(1);
    }
    return 0;
}

int write_what_fits(tty_record& tty, write_progress& rest)
{
    if (!tty.output_mode(OPOST) || tty.has_flag(tty_flag::hardware_cooks_output))
        return rest.advance(
            tty.call_driver(&tty_driver_ops::write, tty_source{rest.next}, rest.left));

    int error = write_processed(tty, rest);
    tty.call_driver(&tty_driver_ops::flush_chars);
    return error;
}

bool cut_off(const tty_record& tty, const open_file& file)
{
    // The file may belong to another terminal whose output is redirected here; once the
    // redirection points elsewhere, the writer must stop.
    bool redirect_ended = file.private_data != &tty && console_redirect != &tty;
    return tty_hung_up_p(file) || (tty.link && !tty.link->count) || redirect_ended;
}

int write_all(tty_record& tty, open_file& file, write_progress& rest)
{
    waiter queued{tty.write_wait};
    for (;;) {
        // The state is set before the attempt to write, so that a wake-up arriving between a full
        // driver and `schedule` is not lost.
        set_current_state(task_state::interruptible);
        if (signal_pending())
            return -ERESTARTSYS;
        if (cut_off(tty, file))
            return -EIO;

        int error = write_what_fits(tty, rest);
        if (error || !rest.left)
            return error;
        if (file.is_nonblocking())
            return -EAGAIN;
        schedule();
    }
}

} // namespace

bool n_tty_output_char(tty_record& tty, u8 character)
{
    size_t room = tty.call_driver(&tty_driver_ops::write_room);
    if (!room)
        return false;

    if (tty.output_mode(OPOST)) {
        if (!may_change_length(tty, character))
            character = translate(tty, character);
        else if (character == '\n')
            return output_return_and_newline(tty, room);
        else if (character == '\t')
            return output_tab(tty, room);
        else
            return true; // a return in the first column
    }
    tty.call_driver(&tty_driver_ops::put_char, character);
    return true;
}

long n_tty_write(tty_record& tty, open_file& file, user_ptr<const u8> buffer, size_t count)
{
    if (tty.local_mode(TOSTOP) && !is_console_file(file))
        if (int error = tty_check_change(tty))
            return error;

    write_progress rest{buffer, count};
    int error = write_all(tty, file, rest);
    // Progress outranks an error: if 30 of 100 bytes went out before a signal, the result is 30
    // and the error is not reported.
    return rest.left < count ? static_cast<long>(count - rest.left) : error;
}
