// Reading a disk's partition table: four primary entries in its first block, and a chain of further
// tables in each extended partition. What is found is logged on one line.
//
// The tables are untrusted. Their numbers only ever become the bounds of the unit's own minors.

#include "core/printk.h"
#include "disks.h"
#include "filesystems/block.h"

#include <algorithm>
#include <optional>

namespace {

constexpr unsigned PRIMARY_COUNT = 4;

// The type bytes that mark an extended partition.
constexpr u8 EXTENDED_TYPES[] = {0x05, 0x0f, 0x85};

struct [[gnu::packed]] table_entry {
    u8 boot_indicator;
    u8 first_position[3];
    u8 type;
    u8 last_position[3];
    u32 start;
    u32 count;

    bool is_extended() const { return std::ranges::contains(EXTENDED_TYPES, type); }
};

struct [[gnu::packed]] partition_table {
    u8 boot_code[252];
    u16 extra_signature;
    table_entry extra_entries[12]; // the first is at the end
    table_entry entries[PRIMARY_COUNT];
    u16 signature;
};
static_assert(sizeof(partition_table) == 512);

constexpr u16 SIGNATURE = 0xaa55;

// A chain that yields nothing for this long is taken for a loop.
constexpr unsigned MAX_EMPTY_LINKS = 100;

// What stays visible of an extended partition: its first table, and none of its contents.
constexpr s32 EXTENDED_STUB_SECTORS = 2;

unsigned partition_table_block_size(dev_t device)
{
    switch (unsigned size = device_block_size(device)) {
    case 256:
    case 512:
        return DEFAULT_BLOCK_SIZE;
    case 1024:
    case 2048:
    case 4096:
    case 8192:
        return size;
    default:
        panic("Strange blocksize for partition table\n");
    }
}

class table_scan {
public:
    table_scan(gendisk& disk, unsigned first_minor)
        : disk_(disk), first_minor_(first_minor), next_minor_(first_minor + 1 + PRIMARY_COUNT),
          end_minor_(first_minor + disk.max_p),
          factor_(hardware_sector_size(make_device(disk.major, first_minor)) / SECTOR_SIZE),
          unit_(disk.partitions[first_minor])
    {}

    void run()
    {
        ref<buffer_head> block = read_first_block(first_minor_);
        if (!block) {
            printk(" unable to read partition table\n");
            return;
        }
        const auto& table = *block->as<partition_table>();
        if (table.signature != SIGNATURE) {
            printk(" unknown partition table\n");
            return;
        }

        unsigned minor = first_minor_;
        for (const table_entry& entry : table.entries) {
            if (++minor < end_minor_ && entry.count != 0)
                add_primary(minor, entry);
        }
        if (table.extra_signature == SIGNATURE)
            add_extra(table);
        printk("\n");
    }

private:
    bool unit_is_full() const { return next_minor_ >= end_minor_; }

    ref<buffer_head> read_first_block(unsigned minor) const
    {
        dev_t device = make_device(disk_.major, minor);
        return bread(device, 0, partition_table_block_size(device));
    }

    // The part of the unit that an entry describes: none if it starts past the unit's end, and
    // cut at that end. A unit of unknown size ends where sector numbers do.
    std::optional<disk_partition> bounded(s64 start, s64 count) const
    {
        s64 end = unit_.count > 0 ? s64{unit_.start} + unit_.count : s64{INT32_MAX};
        if (start < 0 || start >= end)
            return std::nullopt;
        return disk_partition{static_cast<s32>(start),
                              static_cast<s32>(std::min(count, end - start))};
    }

    std::optional<disk_partition> extent_of(const table_entry& entry, s32 base) const
    {
        return bounded(s64{base} + s64{entry.start} * factor_, s64{entry.count} * factor_);
    }

    void record(unsigned minor, std::optional<disk_partition> extent)
    {
        if (!extent)
            return;
        disk_.partitions[minor] = *extent;
        printk(" %s", disk_name(disk_, minor));
    }

    void add_primary(unsigned minor, const table_entry& entry)
    {
        std::optional<disk_partition> extent = extent_of(entry, unit_.start);
        record(minor, extent);
        if (!extent || !entry.is_extended())
            return;

        printk(" <");
        scan_extended_partition(minor);
        printk(" >");
        s32& count = disk_.partitions[minor].count;
        count = std::min(count, EXTENDED_STUB_SECTORS);
    }

    void add_extra(const partition_table& table)
    {
        for (size_t index = std::size(table.extra_entries); index-- && !unit_is_full();) {
            const table_entry& entry = table.extra_entries[index];
            if (entry.start != 0 && entry.count != 0)
                record(next_minor_, bounded(entry.start, entry.count));
            ++next_minor_;
        }
    }

    // A link's last two entries often hold rubbish, and count only if they lie where they could.
    static bool is_plausible(const table_entry& entry, disk_partition link, disk_partition outer)
    {
        u64 start = u64{static_cast<u32>(link.start)} + entry.start;
        u64 outer_start = static_cast<u32>(outer.start);
        return u64{entry.start} + entry.count <= static_cast<u32>(link.count) ||
               (start >= outer_start &&
                start + entry.count <= outer_start + static_cast<u32>(outer.count));
    }

    // Records one link's partitions, and returns the next link: empty if there is none.
    disk_partition add_logical(const partition_table& table, disk_partition link,
                               disk_partition outer)
    {
        disk_partition next_link = {};
        for (const table_entry& entry : table.entries) {
            if (entry.count == 0 || unit_is_full())
                continue;
            if (entry.is_extended()) {
                if (next_link.count == 0)
                    next_link = extent_of(entry, outer.start).value_or(disk_partition{});
            } else if (&entry < table.entries + 2 || is_plausible(entry, link, outer)) {
                record(next_minor_++, extent_of(entry, link.start));
            }
        }
        return next_link;
    }

    // Each link is read through the next free minor, which stands for it meanwhile. Its block must
    // not stay in the cache, where it would pass for the first block of that minor's partition.
    void scan_extended_partition(unsigned extended_minor)
    {
        const disk_partition outer = disk_.partitions[extended_minor];
        disk_partition link = outer;
        unsigned empty_links = 0;
        while (link.count != 0 && !unit_is_full() && empty_links < MAX_EMPTY_LINKS) {
            unsigned borrowed = next_minor_;
            disk_.partitions[borrowed] = link;
            ref<buffer_head> block = read_first_block(borrowed);
            disk_.partitions[borrowed] = {};
            if (!block)
                return;

            const auto& table = *block->as<partition_table>();
            link =
                table.signature == SIGNATURE ? add_logical(table, link, outer) : disk_partition{};
            empty_links = next_minor_ == borrowed ? empty_links + 1 : 0;
            bforget(std::move(block));
        }
    }

    gendisk& disk_;
    unsigned first_minor_;
    unsigned next_minor_; // for the next partition that is not a primary one
    unsigned end_minor_;
    u32 factor_; // 512-byte sectors in one of the table's
    disk_partition unit_;
};

} // namespace

void scan_dos_partition_table(gendisk& disk, unsigned first_minor)
{
    table_scan{disk, first_minor}.run();
}
