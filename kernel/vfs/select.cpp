// `select` and `poll`: waiting for any of several files.
//
// The first scan puts the task on the wait queues of all the files, and there it stays until the
// call ends. Its state is set before each scan, so an event between scan and sleep is not lost.

#include "abi/process.h"
#include "core/clock.h"
#include "core/scheduler.h"
#include "cpu_board/user_access.h"
#include "vfs/descriptors.h"
#include "vfs/poll.h"
#include "vfs/syscalls.h"

#include <algorithm>

// The queues that one call is on.
struct poll_wait_table : pinned {
    struct entry {
        ref<open_file> file; // keeps the queue in being
        wait_head& head;
        wait_entry queued{.task = current};

        ~entry() { wait_queue_remove(head, queued); }
    };

    struct page {
        static constexpr size_t capacity = 127;

        page* older;
        size_t used = 0;

        entry* entries() { return reinterpret_cast<entry*>(this + 1); }
    };
    static_assert(sizeof(page) + page::capacity * sizeof(entry) <= PAGE_SIZE);

    page* newest = nullptr;
    bool incomplete = false; // for lack of memory the task could sleep through an event

    bool add_page()
    {
        // Allocating may call the scheduler, and must not put the task to sleep for good.
        set_current_state(task_state::running);
        auto* added = construct_in<page>(pointer_to(__get_free_pages(ALLOC_KERNEL, 0)), newest);
        if (added)
            newest = added;
        return added != nullptr;
    }

    ~poll_wait_table()
    {
        while (page* last = newest) {
            while (last->used > 0)
                last->entries()[--last->used].~entry();
            newest = last->older;
            free_pages(address_of(last), 0);
        }
    }
};

void __pollwait(open_file& file, wait_head& head, poll_wait_table& table)
{
    if (table.newest->used == poll_wait_table::page::capacity && !table.add_page()) {
        table.incomplete = true;
        return;
    }

    void* place = &table.newest->entries()[table.newest->used++];
    auto* entry = new (place) poll_wait_table::entry{ref{&file}, head};
    wait_queue_add(head, entry->queued);
}

namespace {

constexpr unsigned ALWAYS_READY = POLLIN | POLLRDNORM | POLLOUT;
constexpr u32 MILLISECONDS_PER_TICK = 1000 / HZ;
constexpr u32 LONGEST_TIMED_WAIT = NO_TIMEOUT / HZ - 1; // in the unit of either call

// What each of select's three sets asks about.
constexpr unsigned SET_EVENTS[] = {
    POLLIN | POLLRDNORM | POLLRDBAND | POLLHUP | POLLERR,
    POLLOUT | POLLWRBAND | POLLERR,
    POLLPRI,
};
constexpr size_t SET_COUNT = std::size(SET_EVENTS);
constexpr unsigned WORD_BITS = descriptor_set::word_bits;

unsigned poll_file(open_file& file, poll_wait_table* table)
{
    auto poll = file.operation(&open_file_operations::poll);
    return poll ? poll(file, table) : ALWAYS_READY;
}

// Repeats `scan` until it counts something, the ticks run out or a signal comes.
template <typename Scan>
int scan_until_ready(long& ticks, Scan scan)
{
    poll_wait_table table;
    if (ticks && !table.add_page())
        return -ENOMEM;

    int ready;
    for (poll_wait_table* registering = ticks ? &table : nullptr;; registering = nullptr) {
        set_current_state(task_state::interruptible);
        ready = scan(registering);
        if (ready || !ticks || signal_pending() || table.incomplete)
            break;
        ticks = schedule_timeout(ticks);
    }
    set_current_state(task_state::running);
    return !ready && table.incomplete ? -ENOMEM : ready;
}

// The sets of one select call, as they were asked and as they are answered, in one block.
class selection {
public:
    using user_sets = user_ptr<u32>[SET_COUNT];

    explicit selection(unsigned count) : count_(count) {}

    int copy_in(const user_sets& sets)
    {
        if (count_ == 0)
            return 0;

        block_ = make_owned_array<u32>(ALLOC_KERNEL, 2 * SET_COUNT * words_);
        if (!block_)
            return -ENOMEM;
        std::fill_n(block_.get(), 2 * SET_COUNT * words_, 0);

        for (size_t set = 0; set < SET_COUNT; ++set) {
            if (sets[set] && user_copy_in(asked(set), sets[set], words_ * sizeof(u32)))
                return -EFAULT;
            if (count_ % WORD_BITS)
                asked(set)[words_ - 1] &= descriptor_set::bit(count_) - 1;
        }
        return 0;
    }

    int copy_out(const user_sets& sets) const
    {
        for (size_t set = 0; set < SET_COUNT; ++set)
            if (sets[set] && user_copy_out(sets[set], answered(set), words_ * sizeof(u32)))
                return -EFAULT;
        return 0;
    }

    bool all_open() const
    {
        for (size_t word = 0; word < words_; ++word)
            if (asked_in_any(word) & ~current->files->open.words[word])
                return false;
        return true;
    }

    int scan(poll_wait_table* table)
    {
        int ready = 0;
        for (size_t word = 0; word < words_; ++word)
            for (u32 left = asked_in_any(word); left; left &= left - 1)
                ready += answer(word * WORD_BITS + std::countr_zero(left), ready ? nullptr : table);
        return ready;
    }

private:
    u32* asked(size_t set) const { return block_.get() + set * words_; }
    u32* answered(size_t set) const { return asked(SET_COUNT + set); }
    u32 asked_in_any(size_t word) const { return asked(0)[word] | asked(1)[word] | asked(2)[word]; }

    // Returns in how many sets the descriptor is ready.
    int answer(unsigned descriptor, poll_wait_table* table)
    {
        ref<open_file> file = file_from_descriptor(descriptor);
        unsigned events = file ? poll_file(*file, table) : 0;
        unsigned word = descriptor_set::word(descriptor);
        u32 bit = descriptor_set::bit(descriptor);

        int ready = 0;
        for (size_t set = 0; set < SET_COUNT; ++set) {
            if ((events & SET_EVENTS[set]) && (asked(set)[word] & bit)) {
                answered(set)[word] |= bit;
                ++ready;
            }
        }
        return ready;
    }

    unsigned count_;
    size_t words_ = divide_up(count_, WORD_BITS);
    owned<u32> block_;
};

// Returns the ticks, or an error.
long read_select_timeout(user_ptr<const time_value> timeout)
{
    if (!timeout)
        return NO_TIMEOUT;

    time_value time;
    if (int error = user_read_value(time, timeout))
        return error;
    if (time.seconds < 0 || time.microseconds < 0)
        return -EINVAL;
    if (static_cast<u32>(time.seconds) >= LONGEST_TIMED_WAIT)
        return NO_TIMEOUT;

    u32 ticks = time.seconds * HZ + divide_up<u32>(time.microseconds, MICROSECONDS_PER_TICK);
    return std::min<u32>(ticks, NO_TIMEOUT);
}

// One tick more, because the present one is partly over.
long poll_timeout(u32 milliseconds)
{
    if (milliseconds == 0)
        return 0;
    if (milliseconds > LONGEST_TIMED_WAIT)
        return NO_TIMEOUT;
    return divide_up(milliseconds, MILLISECONDS_PER_TICK) + 1;
}

u16 returned_events(const poll_record& record, poll_wait_table* table)
{
    if (record.descriptor < 0)
        return 0;

    ref<open_file> file = file_from_descriptor(record.descriptor);
    return file ? poll_file(*file, table) & (record.events | POLLERR | POLLHUP) : POLLNVAL;
}

int poll_scan(std::span<poll_record> records, poll_wait_table* table)
{
    int ready = 0;
    for (poll_record& record : records) {
        record.returned_events = returned_events(record, ready ? nullptr : table);
        if (record.returned_events)
            ++ready;
    }
    return ready;
}

} // namespace

long sys_select(int count, user_ptr<u32> read_set, user_ptr<u32> write_set,
                user_ptr<u32> exception_set, user_ptr<time_value> timeout)
{
    long ticks = read_select_timeout(timeout);
    if (ticks < 0)
        return ticks;
    if (count < 0)
        return -EINVAL;

    const selection::user_sets user_sets = {read_set, write_set, exception_set};
    selection sets{std::min<unsigned>(count, OPEN_MAX)};
    if (int error = sets.copy_in(user_sets))
        return error;

    int ready = -EBADF;
    if (sets.all_open())
        ready = scan_until_ready(ticks, [&](poll_wait_table* table) { return sets.scan(table); });

    // A program may well keep its timeout in read-only memory.
    if (timeout && !(current->personality & PERSONALITY_STICKY_TIMEOUTS))
        (void)user_write_value(ticks_to_time_value(ticks), timeout);

    if (ready < 0)
        return ready;
    if (ready == 0 && signal_pending())
        return -ERESTARTNOHAND;
    if (int error = sets.copy_out(user_sets))
        return error;
    return ready;
}

long sys_poll(user_ptr<poll_record> user_records, unsigned count, u32 milliseconds)
{
    if (count > OPEN_MAX)
        return -EINVAL;

    owned<poll_record> block = make_owned_array<poll_record>(ALLOC_KERNEL, std::max(count, 1U));
    if (!block)
        return -ENOMEM;
    std::span records{block.get(), count};
    if (user_copy_in(records.data(), user_records, records.size_bytes()))
        return -EFAULT;

    long ticks = poll_timeout(milliseconds);
    int ready =
        scan_until_ready(ticks, [&](poll_wait_table* table) { return poll_scan(records, table); });
    if (ready < 0)
        return ready;

    for (const poll_record& record : records) {
        auto field = user_records.field(&poll_record::returned_events);
        if (int error = user_write_value(record.returned_events, field))
            return error;
        ++user_records;
    }
    return ready == 0 && signal_pending() ? -EINTR : ready;
}
