// The touch panel. The unit samples by itself while the device is open; its interrupt turns pen
// changes and samples into events.
//
// Readers take events with the panel's interrupt line masked, and never wait for one. Opening and
// releasing take turns, since attaching the interrupt may sleep.

#include "abi/touch_panel.h"

#include "core/printk.h"
#include "core/scheduler.h"
#include "cpu_board/board_devices.h"
#include "cpu_board/irq.h"
#include "cpu_board/user_access.h"
#include "lib/compiler.h"
#include "shared_registers.h"
#include "terminals/misc.h"
#include "terminals/random.h"
#include "vfs/fasync.h"
#include "vfs/file.h"
#include "vfs/poll.h"

namespace {

namespace piu {
// Turns the panel unit's interrupts into events in a small ring, from which read hands out one at
// a time. The first open attaches the interrupt and starts sampling, later opens only count, and
// the last release masks the unit and detaches it. The interrupt handler adds events and then
// wakes pollers and signals asynchronous listeners. Readers keep the handler out with disable_irq
// while they change the ring, and `open_turn` guards `open_count`.
constexpr device_register<u16> interrupt_mask{0x0b00008e};
constexpr device_register<u16> control{0x0b000122};
constexpr device_register<u16> status{0x0b000124}; // writing a bit acknowledges it
constexpr device_register<u16> interval{0x0b000126};

constexpr u16 power_up = 0x0003;
constexpr u16 idle = 0x0322;
constexpr u16 sampling = 0x0326;
constexpr u16 rearm = 0x0040;
constexpr u16 pen_is_down = 0x2000;

constexpr u16 pen_changed = 0x0001;
constexpr u16 page_ready = 0x0008;
constexpr u16 other_causes = 0x0064;
// A status of 0x8018 delivers page 1 alone, while 0x0018 delivers page 0 and then page 1.
constexpr u16 skip_page_0 = 0x8010; // when both are set
constexpr u16 all_causes = 0x007d;
constexpr u16 handled_causes = pen_changed | page_ready | other_causes;

constexpr u16 sampling_interval = 333;
constexpr u16 sample_bits = 0x3ff;

constexpr address_t samples_1_to_4 = 0x0b0002a0; // of page 0, then of page 1
constexpr address_t samples_5 = 0x0b0002bc;
} // namespace piu

constexpr char DEVICE_NAME[] = "vr41xxtpanel";

// Keeps the newest events.
class event_ring {
public:
    bool empty() const { return !count_; }
    void clear() { count_ = 0; }

    // The ring must not be empty, or `count_` would wrap below zero. Callers check first.
    tpanel_event take()
    {
        --count_;
        return events_[std::exchange(tail_, (tail_ + 1) % capacity)];
    }

    // Back where it was taken from, unless newer events have taken its place meanwhile.
    void put_back(tpanel_event event)
    {
        if (count_ == capacity)
            return;
        // Steps the tail back by one, so that the event is the next to be taken. Adding the
        // capacity first keeps the unsigned value from wrapping: tail 0 becomes 41.
        tail_ = (tail_ + capacity - 1) % capacity;
        events_[tail_] = event;
        ++count_;
    }

    const tpanel_event& add(tpanel_event event)
    {
        // When full, the oldest event is discarded, which frees the very slot that the new one is
        // written to.
        if (count_ == capacity)
            take();
        return events_[(tail_ + count_++) % capacity] = event;
    }

private:
    static constexpr unsigned capacity = 42;

    tpanel_event events_[capacity] = {};
    unsigned tail_ = 0;
    // Events occupy `count_` slots from `tail_` onwards, modulo the capacity. Clearing therefore
    // only needs to reset the count.
    unsigned count_ = 0;
};

constinit event_ring tpanel_ring;
constinit wait_head readers;
constinit fasync_list listeners;
constinit counting_sem open_turn;
int open_count;

u16 read_sample(address_t first, unsigned index)
{
    return device_register<u16>{first + index * sizeof(u16)}.read() & piu::sample_bits;
}

tpanel_event take_page(unsigned page)
{
    u16 samples[4];
    // Page 1 follows page 0 directly, so its samples have indexes 4 to 7 and start at 0x0b0002a8.
    for (unsigned index = 0; index < std::size(samples); ++index)
        samples[index] = read_sample(piu::samples_1_to_4, page * std::size(samples) + index);
    tpanel_event event{
        .state = read_sample(piu::samples_5, page), .x = samples[0], .y = samples[3]};
    // Acknowledged only after the page's values have been read.
    piu::status.write(piu::page_ready);
    return event;
}

// Repeats until the status register reads zero, so causes raised while others are being handled
// are served in the same call. Each branch acknowledges what it has dealt with; a bit left set
// would keep the loop running.
void tpanel_interrupt(unsigned, void*, entry_frame&)
{
    // Read once, before the loop. The pen's position comes from this value, and the same value is
    // written back at the end with the rearm bit added.
    u16 control = piu::control.read();
    // Its state stays zero if the loop adds no event, for instance when only other causes were
    // raised, and then nobody is woken.
    tpanel_event last{};
    while (u16 status = piu::status.read()) {
        if (status & piu::pen_changed) {
            u16 down = control & piu::pen_is_down ? tpanel_event::pen_down : 0;
            last = tpanel_ring.add({static_cast<u16>(tpanel_event::pen_change | down)});
            piu::status.write(piu::pen_changed);
        }
        if (status & piu::other_causes)
            piu::status.write(status & piu::other_causes);
        if (status & piu::page_ready) {
            if ((status & piu::skip_page_0) != piu::skip_page_0)
                tpanel_ring.add(take_page(0));
            last = tpanel_ring.add(take_page(1));
        }
        // A cause the panel has no use for would otherwise stay raised and keep this loop going.
        if (u16 unhandled = status & ~piu::handled_causes)
            piu::status.write(unhandled);
    }

    if (last.state) {
        add_mouse_randomness(last.x << 16 | last.y);
        wake_interruptible_sleepers(readers);
        kill_fasync(listeners);
    }
    piu::control.write(control | piu::rearm);
}

int tpanel_open(inode&, open_file&)
{
    semaphore_guard turn{open_turn};
    // The unit is already running, so a further open must not clear the ring or program the
    // registers again.
    if (open_count)
        return ++open_count, 0;

    // No cause may interrupt until the handler is attached and the unit is set up. If attaching
    // fails, the count is still zero and the next open tries again.
    piu::interrupt_mask.write(0);
    if (request_irq(irq_line::touch_panel, tpanel_interrupt, 0, DEVICE_NAME, nullptr))
        return -EBUSY;
    ++open_count;

    // Keeps the handler from running on a half-programmed unit: the causes are enabled before old
    // ones are acknowledged and sampling starts.
    interrupt_guard masked;
    tpanel_ring.clear();
    piu::control.write(piu::idle);
    piu::interval.write(piu::sampling_interval);
    piu::interrupt_mask.write(piu::all_causes);
    piu::status.write(piu::all_causes);
    piu::control.write(piu::sampling);
    return 0;
}

int tpanel_fasync(int descriptor, open_file& file, bool on)
{
    int result = fasync_helper(descriptor, file, on, listeners);
    // A positive result from the helper only says that the list changed, so it is reported as
    // success.
    return result < 0 ? result : 0;
}

int tpanel_release(inode&, open_file* file)
{
    // Takes the file off the listeners before it goes away, as the list would otherwise keep a
    // stale entry. Descriptor -1 is the usual value for a removal.
    tpanel_fasync(-1, *file, false);
    semaphore_guard turn{open_turn};
    if (--open_count == 0) {
        // The unit is silenced before its handler is detached.
        piu::interrupt_mask.write(0);
        piu::control.clear(piu::rearm);
        free_irq(irq_line::touch_panel, nullptr);
    }
    return 0;
}

bool take_event(tpanel_event& event)
{
    // Both the test and the removal lie inside, because the handler may add an event or discard
    // the oldest at any moment.
    disable_irq(irq_line::touch_panel);
    bool waiting = !tpanel_ring.empty();
    if (waiting)
        event = tpanel_ring.take();
    enable_irq(irq_line::touch_panel);
    return waiting;
}

void put_event_back(tpanel_event event)
{
    disable_irq(irq_line::touch_panel);
    tpanel_ring.put_back(event);
    enable_irq(irq_line::touch_panel);
}

long tpanel_read(open_file&, user_ptr<char> buffer, size_t count, s64&)
{
    tpanel_event event;
    // A buffer too small for a whole event is refused before one is taken, so nothing is lost.
    if (count < sizeof event)
        return -EINVAL;
    if (!user_access_ok(buffer, count))
        return -EFAULT;
    if (!take_event(event))
        return -EAGAIN;
    // A fault, in the event's bytes or in those cleared after them, must not cost the reader its
    // event.
    if (user_copy_out(buffer, &event, sizeof event) ||
        user_clear(buffer + sizeof event, count - sizeof event)) {
        put_event_back(event);
        return -EFAULT;
    }
    // One event per call, however large the buffer. The rest of the buffer is cleared but not
    // counted.
    return sizeof event;
}

unsigned tpanel_poll(open_file& file, poll_wait_table* table)
{
    // Registers on the queue before looking at the ring, so an event that arrives between the two
    // steps still wakes the poller.
    poll_wait(file, readers, table);
    return tpanel_ring.empty() ? 0 : POLLIN | POLLRDNORM;
}

constexpr open_file_operations tpanel_operations = {
    .read = tpanel_read,
    .poll = tpanel_poll,
    .open = tpanel_open,
    .release = tpanel_release,
    .fasync = tpanel_fasync,
};

constinit misc_device_entry tpanel_device = {
    .minor = TPANEL_MINOR, .name = DEVICE_NAME, .operations = &tpanel_operations};

} // namespace

BOOT_CODE void tpanel_init()
{
    // The register also holds bits of other units, such as the serial port's 0x0102, so only the
    // panel's own bit is set.
    clock_supply::units.set(clock_supply::touch_panel);
    piu::control.set(piu::power_up);
    piu::interrupt_mask.write(piu::all_causes);
    piu::control.set(piu::sampling);
    printk("PIU CNTREG=0x%04x INTREG=0x%04x SIVLREG=0x%04x\n", piu::control.read(),
           piu::status.read(), piu::interval.read());
    printk("<6>Vr41xx touch panel initialized, using IRQ %d.\n", irq_line::touch_panel);
    misc_register(tpanel_device);
}
