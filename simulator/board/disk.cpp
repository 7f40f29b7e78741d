/*
 * Simulates a disk whose commands finish after a delay. Register writes fill `next_`; a command
 * copies it to `active_` and sets an alarm, and `complete` then moves the sectors between the
 * window and the host file. Status changes made here pass through `set_status`, which keeps the
 * interrupt line in step with `done`.
 */
#include "board/disk.h"

#include "support/log.h"

#include <fcntl.h>

namespace sim {

Disk::Disk(Bus& bus, Clock& clock, InterruptUnit& interrupts)
    : clock_(clock), interrupts_(interrupts), completion_(clock, [this] { complete(); }),
      window_(window_sectors * sector_size)
{
    bus.attach(base, transferred + sizeof(u32) - base, *this);
    bus.attach(window, window_sectors * sector_size, *this);
}

void Disk::insert(const std::string& path)
{
    file_ = Descriptor(open(path.c_str(), O_RDWR | O_CLOEXEC));
    const off_t size = file_.is_open() ? lseek(file_.get(), 0, SEEK_END) : -1;
    if (size < 0)
        throw system_failure(path);
    // A partial sector at the end is left out: a file of 1000 bytes has a capacity of 1.
    capacity_ = u32(std::min<u64>(size / sector_size, std::numeric_limits<u32>::max()));
    if (!capacity_)
        throw UsageError(path + ": smaller than one sector");
}

void Disk::stall(bool stalled)
{
    stalled_ = stalled;
    // An alarm that went off during the stall did nothing and will not return, so the request is
    // finished here. If the alarm is still set, it completes the request in its own time.
    if (status_ & busy && !completion_.is_set())
        complete();
}

void Disk::set_status(u32 bits)
{
    status_ = bits;
    interrupts_.set_line(line::disk, status_ & done);
}

void Disk::start()
{
    // The copy lets the driver prepare the next request's registers without disturbing the one
    // under way.
    active_ = next_;
    ++(active_.command == write_sectors ? counters_.writes : counters_.reads);
    counters_.last_size = active_.count;
    set_status((status_ & medium_changed) | busy);
    completion_.set(clock_.now + latency_);
}

bool Disk::transfer(u32 index)
{
    // 64 bits keep a large first sector plus the index from wrapping round to a valid sector.
    const u64 sector = u64(active_.first) + index;
    const auto spoils = [&](const Flaw& flaw) {
        // A sector below `first` wraps to a huge difference, so one comparison checks both ends:
        // first 100 and count 2 spoil 100 and 101, but not 99.
        return flaw.commands & active_.command && sector - flaw.first < flaw.count;
    };
    if (index >= window_sectors || sector >= capacity_ || std::ranges::any_of(flaws_, spoils))
        return false;

    u8* bytes = &window_[index * sector_size];
    const auto offset = off_t(sector * sector_size);
    if (active_.command == read_sectors)
        return pread(file_.get(), bytes, sector_size, offset) == sector_size;
    return active_.command == write_sectors &&
           pwrite(file_.get(), bytes, sector_size, offset) == sector_size;
}

void Disk::complete()
{
    if (stalled_)
        return;
    transferred_ = 0;
    // Stops at the first sector that fails. A request for 300 good sectors moves the 256 that the
    // window holds, then ends with `error` and 256 in `transferred`.
    while (transferred_ < active_.count && transfer(transferred_))
        ++transferred_;
    const bool failed = !active_.count || transferred_ < active_.count;
    set_status((status_ & medium_changed) | (failed ? done | error : done));
}

u32 Disk::read(u32 address, unsigned size)
{
    if (address >= window)
        return read_bytes(&window_[address - window], size);
    switch (address) {
    case capacity:
        return capacity_;
    case first_sector:
        return next_.first;
    case sector_count:
        return next_.count;
    case status:
        return status_;
    case transferred:
        return transferred_;
    default:
        return 0;
    }
}

void Disk::write(u32 address, unsigned size, u32 value)
{
    if (address >= window) {
        write_bytes(&window_[address - window], size, value);
    } else if (address == first_sector) {
        next_.first = value;
    } else if (address == sector_count) {
        next_.count = value;
    } else if (address == command && !(status_ & busy)) {
        next_.command = value;
        start();
    } else if (address == status) {
        // Writing a 1 clears that bit, except `busy`, which only completion may clear. Clearing
        // `done` also lowers the interrupt line.
        set_status(status_ & (~value | busy));
    }
}

} // namespace sim
