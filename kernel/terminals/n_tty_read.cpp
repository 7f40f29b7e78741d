// The standard line discipline: reading and polling.
//
// One task reads at a time. It holds the flip area whenever it is not waiting for input, so that
// no tick changes the ring under it.

#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "memory/page_alloc.h"
#include "n_tty.h"
#include "tty_core.h"
#include "vfs/poll.h"

#include <algorithm>

namespace {

constexpr long TICKS_PER_VTIME = HZ / 10;
constexpr size_t WRITABLE_BELOW = 256;

bool input_available(const n_tty_state& state, size_t minimum = 1)
{
    return state.canonical ? state.canon_data > 0 : state.read_cnt >= minimum;
}

bool packet_event_waits(const tty_record& tty)
{
    return tty.packet && tty.link->ctrl_status;
}

// Assumes nothing about the bytes: the mode may have changed since they were copied.
void dequeue(n_tty_state& state, size_t length)
{
    interrupt_guard masked;
    length = std::min(length, state.canonical ? complete_input(state) : state.read_cnt);
    for (size_t at = 0; at < length && state.canon_data; ++at) {
        size_t index = ring_index(state.read_tail + at);
        if (state.read_flags.contains(index)) {
            state.read_flags.remove(index);
            --state.canon_data;
        }
    }
    state.read_tail = ring_index(state.read_tail + length);
    state.read_cnt -= length;
}

// One pass of a read.
class reader : pinned {
public:
    reader(tty_record& tty, open_file& file, user_ptr<u8> buffer, size_t count)
        : tty_(tty), state_(tty.n_tty), file_(file), buffer_(buffer), count_(count)
    {}

    // The error matters only if nothing was copied.
    int run();
    size_t copied() const { return copied_; }

private:
    size_t wanted() const { return count_ - copied_; }
    size_t contiguous() const;

    void choose_limits();
    int gather();
    int reason_not_to_wait() const;
    int copy_byte(u8 byte);
    int copy_packet_event();
    int take(size_t length, size_t hidden = 0);
    int copy_queued();
    int copy_line();

    tty_record& tty_;
    n_tty_state& state_;
    open_file& file_;
    user_ptr<u8> buffer_;
    size_t count_;
    size_t copied_ = 0;
    size_t minimum_ = 0;
    long timeout_ = NO_TIMEOUT;
    long gap_ = 0; // the time-out once input has begun
};

void reader::choose_limits()
{
    if (state_.canonical)
        return;

    minimum_ = tty_.termios->c_cc[VMIN];
    long time = tty_.termios->c_cc[VTIME] * TICKS_PER_VTIME;
    if (!minimum_) {
        timeout_ = time;
        state_.minimum_to_wake = minimum_ = 1;
    } else if (time) {
        gap_ = time;
        state_.minimum_to_wake = 1;
    } else if (!tty_.read_wait.has_sleepers() || minimum_ < state_.minimum_to_wake) {
        state_.minimum_to_wake = minimum_;
    }
}

int reader::copy_byte(u8 byte)
{
    if (int error = user_write_value(byte, buffer_ + copied_))
        return error;
    ++copied_;
    return 0;
}

int reader::copy_packet_event()
{
    u8 events = tty_.link->ctrl_status;
    if (int error = copy_byte(events))
        return error;
    tty_.link->ctrl_status &= ~events;
    return 0;
}

// How much can be taken without a wrap.
size_t reader::contiguous() const
{
    return std::min({wanted(), state_.read_cnt, RING_SIZE - state_.read_tail});
}

// Takes `length` bytes off the ring and copies all but the last `hidden` of them. What cannot be
// copied stays queued.
int reader::take(size_t length, size_t hidden)
{
    // The copy can sleep in a page fault, and the ring be flushed or closed meanwhile.
    ref<page_frame> ring{&page_at(address_of(state_.read_buf))};
    u32 flushes = state_.flushes;
    size_t visible = length - hidden;
    size_t undone = user_copy_out(buffer_ + copied_, state_.read_buf + state_.read_tail, visible);
    copied_ += visible - undone;
    if (state_.flushes == flushes)
        dequeue(state_, undone ? visible - undone : length);
    return undone ? -EFAULT : 0;
}

int reader::copy_queued()
{
    while (size_t length = state_.canonical ? 0 : contiguous())
        if (int error = take(length))
            return error;
    return 0;
}

int reader::copy_line()
{
    while (size_t length = state_.canon_data ? contiguous() : 0) {
        for (size_t at = 0; at < length; ++at) {
            size_t index = state_.read_tail + at;
            if (state_.read_flags.contains(index))
                return take(at + 1, state_.read_buf[index] == END_OF_FILE_MARK);
        }
        if (int error = take(length))
            return error;
    }
    return 0;
}

// An error, 0 for the end of the input, or 1 if there is none.
int reader::reason_not_to_wait() const
{
    if (tty_.has_flag(tty_flag::other_closed))
        return -EIO;
    if (tty_hung_up_p(file_) || !timeout_)
        return 0;
    if (file_.is_nonblocking())
        return -EAGAIN;
    return signal_pending() ? -ERESTARTSYS : 1;
}

int reader::gather()
{
    waiter queued{tty_.read_wait};
    while (wanted()) {
        if (packet_event_waits(tty_))
            return copied_ ? 0 : copy_packet_event();

        set_current_state(task_state::interruptible);
        if (copied_ < minimum_ && minimum_ - copied_ < state_.minimum_to_wake)
            state_.minimum_to_wake = minimum_ - copied_;
        if (!input_available(state_)) {
            if (int reason = reason_not_to_wait(); reason <= 0)
                return reason;
            tty_.clear_flag(tty_flag::hold_flip);
            timeout_ = schedule_timeout(timeout_);
            tty_.set_flag(tty_flag::hold_flip);
            continue;
        }
        set_current_state(task_state::running);

        int error = tty_.packet && !copied_ ? copy_byte(packet_status::data) : 0;
        if (!error)
            error = state_.canonical ? copy_line() : copy_queued();
        if (n_tty_chars_in_buffer(tty_) <= THROTTLE_MARGIN)
            n_tty_check_unthrottle(tty_);
        if (error || copied_ >= minimum_)
            return error;
        if (gap_)
            timeout_ = gap_;
    }
    return 0;
}

int reader::run()
{
    choose_limits();
    if (file_.is_nonblocking()) {
        if (sem_down_trylock(state_.read_sem))
            return -EAGAIN;
    } else if (sem_down_interruptible(state_.read_sem)) {
        return -ERESTARTSYS;
    }
    semaphore_guard turn{state_.read_sem, semaphore_guard::adopt{}};

    tty_.set_flag(tty_flag::hold_flip);
    int error = gather();
    tty_.clear_flag(tty_flag::hold_flip);
    if (!tty_.read_wait.has_sleepers())
        state_.minimum_to_wake = minimum_;
    return error;
}

} // namespace

long read_chan(tty_record& tty, open_file& file, user_ptr<u8> buffer, size_t count)
{
    for (;;) {
        if (!tty.n_tty.read_buf) {
            printk("n_tty_read_chan: called with read_buf == NULL?!?\n");
            return -EIO;
        }
        if (current->tty == &tty && !is_console_file(file))
            if (int error = tty_check_foreground(tty, SIGTTIN, -EIO, "read_chan"))
                return error;

        reader pass{tty, file, buffer, count};
        int error = pass.run();
        if (pass.copied()) {
            if (pass.copied() < count && tty.has_flag(tty_flag::push))
                tty.clear_flag(tty_flag::push);
            return pass.copied();
        }

        // A mark left over from a line that the last read took exactly is no end of file.
        if (!tty.clear_flag(tty_flag::push))
            return error;
    }
}

unsigned n_tty_poll(tty_record& tty, open_file& file, poll_wait_table* table)
{
    poll_wait(file, tty.read_wait, table);
    poll_wait(file, tty.write_wait, table);

    const u8* limits = tty.termios->c_cc;
    u16 minimum = limits[VMIN] && !limits[VTIME] ? limits[VMIN] : 1;

    unsigned events = 0;
    if (input_available(tty.n_tty, minimum))
        events |= POLLIN | POLLRDNORM;
    if (packet_event_waits(tty))
        events |= POLLPRI | POLLIN | POLLRDNORM;
    if (tty.has_flag(tty_flag::other_closed) || tty_hung_up_p(file))
        events |= POLLHUP;
    if (!events)
        tty.n_tty.minimum_to_wake = minimum;
    if (tty.call_driver(&tty_driver_ops::chars_in_buffer) < WRITABLE_BELOW)
        events |= POLLOUT;
    return events;
}
