// The standard line discipline, as its files see each other.
//
// Input waits in a ring: complete lines from `read_tail` to `canon_head`, then the line being
// typed up to `read_head`. Receiving may interrupt a task, which therefore changes the ring only
// with interrupts masked or while it holds the flip area.
#pragma once

#include "terminals/tty.h"

constexpr size_t RING_SIZE = n_tty_state::ring_size;

// The last place of the ring is kept for the end of a line.
constexpr size_t INPUT_LIMIT = RING_SIZE - 1;

// The driver is throttled with less room than this, until no more than this is queued.
constexpr size_t THROTTLE_MARGIN = 128;

// Ends a line that the end-of-file character ended. Readers never see it.
constexpr u8 END_OF_FILE_MARK = 0;

constexpr unsigned TAB_WIDTH = 8;

extern const line_discipline n_tty_discipline;

inline size_t ring_index(size_t position)
{
    return position % RING_SIZE;
}

// The bytes of all complete lines.
inline size_t complete_input(const n_tty_state& state)
{
    if (!state.canon_data)
        return 0;
    return ring_index(state.canon_head - state.read_tail - 1) + 1;
}

// The bytes of the line being typed.
inline size_t incomplete_input(const n_tty_state& state)
{
    return state.read_cnt - complete_input(state);
}

// Makes all that is queued the line being typed. Interrupts are masked.
void n_tty_forget_lines(n_tty_state& state);

void n_tty_flush_buffer(tty_record& tty);
size_t n_tty_chars_in_buffer(tty_record& tty);
size_t n_tty_receive_room(tty_record& tty);
void n_tty_check_unthrottle(tty_record& tty);

void n_tty_receive_buf(tty_record& tty, const u8* characters, const tty_input* flags, size_t count);

enum class erase_kind { character, word, line };

void n_tty_echo_char(tty_record& tty, u8 character);
void n_tty_finish_erasing(tty_record& tty);
void n_tty_erase(tty_record& tty, erase_kind kind);

// False if the driver has no room for what the character becomes.
bool n_tty_output_char(tty_record& tty, u8 character);
long n_tty_write(tty_record& tty, open_file& file, user_ptr<const u8> buffer, size_t count);

long read_chan(tty_record& tty, open_file& file, user_ptr<u8> buffer, size_t count);
unsigned n_tty_poll(tty_record& tty, open_file& file, poll_wait_table* table);
