// The registry of I/O-port and memory ranges.
//
// Each kind has a list that is sorted by start and has no overlaps. The records come from a fixed
// pool, so that ranges can be registered before there is an allocator.

#include "core/resources.h"

#include "abi/errno.h"
#include "boot_options.h"
#include "core/printk.h"
#include "cpu_board/interrupts.h"
#include "lib/compiler.h"
#include "lib/format.h"
#include "lib/list.h"

#include <algorithm>
#include <utility>

namespace {

// Hands out and looks up ranges on two lists, whose records are linked in from `pool` and go back
// to it when unlinked. `request_resource` registers a range the caller chose, while
// `occupy_resource` searches for a free one. `release_resource` only clears the name and leaves
// the range on its list, whereas `vacate_resource` takes the record off. Both need the very start
// and size that were registered.
constexpr unsigned POOL_SIZE = 128;
constexpr size_t LONGEST_LISTING = 4000;
constexpr u64 ADDRESS_LIMIT = u64{1} << 32;

struct resource_range {
    address_t start = 0;
    size_t size = 0;
    const char* name = nullptr; // null once it is released
    list_link link = {};        // unlinked while the record is free

    // Widened before adding, so a range that reaches the top of the address space ends at 1 << 32
    // and not at 0.
    u64 end() const { return u64{start} + size; }
};

using range_list = list<resource_range, &resource_range::link>;

constinit resource_range pool[POOL_SIZE];
constinit range_list io_ports;
constinit range_list memory_ranges;

range_list& ranges_of(resource_kind kind)
{
    return kind == resource_kind::io_port ? io_ports : memory_ranges;
}

resource_range* free_record()
{
    for (resource_range& record : pool) {
        // Being unlinked is the only mark of a free record, whatever its other fields still hold.
        if (!record.link.linked())
            return &record;
    }
    return nullptr;
}

resource_range* find_exact(resource_kind kind, address_t start, size_t size)
{
    for (resource_range& range : ranges_of(kind)) {
        if (range.start == start && range.size == size)
            return &range;
    }
    return nullptr;
}

bool resource_fit(resource_kind kind, const resource_range& wanted)
{
    if (wanted.size == 0 || wanted.end() > ADDRESS_LIMIT)
        return false;
    for (const resource_range& range : ranges_of(kind)) {
        // Ends are exclusive, so neighbours may touch: 0x60 with size 0x10 does not clash with a
        // range that starts at 0x70.
        if (range.start < wanted.end() && wanted.start < range.end())
            return false;
    }
    return true;
}

void insert_sorted(resource_kind kind, resource_range& added)
{
    for (resource_range& range : ranges_of(kind)) {
        if (range.start > added.start) {
            added.link.link_before(range.link);
            return;
        }
    }
    ranges_of(kind).push_back(added);
}

} // namespace

void request_resource(resource_kind kind, address_t start, size_t size, const char* name)
{
    interrupt_guard masked;
    // A known range is just renamed. This is also how a released one is claimed again, and it
    // works with a full pool.
    if (resource_range* known = find_exact(kind, start, size)) {
        known->name = name;
        return;
    }
    resource_range* record = free_record();
    if (!record) {
        printk("warning: resource table is full\n");
        return;
    }
    *record = {.start = start, .size = size, .name = name};
    // A record that does not fit is never linked, and so is still free.
    if (resource_fit(kind, *record))
        insert_sorted(kind, *record);
}

void release_resource(resource_kind kind, address_t start, size_t size)
{
    // The nameless range still bars other ranges that overlap it.
    if (resource_range* range = find_exact(kind, start, size))
        range->name = nullptr;
}

int check_resource(resource_kind kind, address_t start, size_t size)
{
    const resource_range* known = find_exact(kind, start, size);
    // A released range is available only as a whole; a part of it still overlaps and is busy.
    bool available = known ? !known->name : resource_fit(kind, {start, size});
    return available ? 0 : -EBUSY;
}

address_t occupy_resource(resource_kind kind, address_t base, address_t end, size_t size,
                          size_t alignment, const char* name)
{
    interrupt_guard masked;
    resource_range* record = free_record();
    if (!record || size == 0)
        return 0;

    // Each gap is tried once. A range that would just touch the gap's end is not taken.
    u64 candidate = base;
    for (const resource_range& range : ranges_of(kind)) {
        if (candidate + size < range.start)
            break;
        // With 0x300 to 0x31f taken, a base of 0x300, and size and alignment of 0x10, the
        // candidate moves to 0x320. A range below the base leaves it at the base.
        candidate = std::max<u64>(align_up(range.end(), alignment), base);
    }
    // After the last range this is the only check against the caller's end. Zero stands for
    // failure.
    if (candidate + size >= std::min<u64>(end, ADDRESS_LIMIT - alignment))
        return 0;

    *record = {.start = static_cast<address_t>(candidate), .size = size, .name = name};
    insert_sorted(kind, *record);
    return record->start;
}

void vacate_resource(resource_kind kind, address_t start, size_t size)
{
    interrupt_guard masked;
    if (resource_range* range = find_exact(kind, start, size))
        range->link.unlink();
}

void list_resources(resource_kind kind, bounded_writer& out)
{
    int digits = kind == resource_kind::io_port ? 4 : 8;
    for (const resource_range& range : ranges_of(kind)) {
        // Tested before each line, so the listing can pass the limit by one line and the notice.
        if (out.length() >= LONGEST_LISTING) {
            out.append("4K limit reached!\n");
            break;
        }
        out.print("%0*lx-%0*lx : %s\n", digits, range.start, digits, range.start + range.size - 1,
                  range.name ? range.name : "occupied");
    }
}

// The numbers are pairs of a start and a size.
BOOT_CODE void reserve_option(char*, const option_numbers& numbers)
{
    // A start without a size is ignored: of three numbers only the first two count.
    for (int first = 0; first + 1 < numbers.count; first += 2) {
        request_resource(resource_kind::io_port, numbers.values[first], numbers.values[first + 1],
                         "reserved");
    }
}
