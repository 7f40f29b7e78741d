// The main table as "route" under /proc/net shows it: fixed lines of 128 bytes, so that a reader
// can start at any line. Runs in a task; the walk reads chains that only `rtnl_sem` holders change.

#include "abi/route.h"
#include "abi/stat.h"
#include "core/bottom_half.h"
#include "fib_internal.h"
#include "filesystems/procfs.h"
#include "lib/format.h"
#include "lib/string.h"
#include "network/netdevice.h"

namespace {

// All ones reads the same in either byte order, so the raw form needs no conversion.
constexpr be32 HOST_MASK = be32::from_raw(0xffffffff);

u16 report_flags(const prefix_node& node, be32 mask)
{
    u16 flags = 0;
    if (node.type == route_type::unreachable || node.type == route_type::prohibit)
        flags = RTF_REJECT;
    if (node.attributes && node.attributes->next_hop.gateway)
        flags |= RTF_GATEWAY;
    if (mask == HOST_MASK)
        flags |= RTF_HOST;
    // Zombies are listed too, since `entries` counts them; the missing RTF_UP is what tells them
    // apart.
    if (!node.is_zombie())
        flags |= RTF_UP;
    return flags;
}

// One line, padded with spaces to its newline.
void report_line(const prefix_node& node, be32 mask, char* line)
{
    bounded_writer text(line, FIB_REPORT_LINE);
    u16 flags = report_flags(node, mask);
    if (const route_attributes* attributes = node.attributes) {
        const netdevice* device = attributes->next_hop.device;
        text.print("%s\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u",
                   device ? device->name : "*", node.key.raw(), attributes->next_hop.gateway.raw(),
                   flags, 0, 0U, static_cast<int>(attributes->priority), mask.raw(),
                   static_cast<int>(attributes->metrics[route_metric::mtu]),
                   attributes->metrics[route_metric::window],
                   attributes->metrics[route_metric::rtt]);
    } else {
        text.print("*\t%08X\t%08X\t%04X\t%d\t%u\t%d\t%08X\t%d\t%u\t%u", node.key.raw(), 0U, flags,
                   0, 0U, 0, mask.raw(), 0, 0U, 0U);
    }
    // Text of 60 bytes gets 67 spaces, then the newline at index 127. `route_proc_format` turns
    // offsets into line numbers by division, which needs this fixed length.
    memset(line + text.length(), ' ', FIB_REPORT_LINE - 1 - text.length());
    line[FIB_REPORT_LINE - 1] = '\n';
}

} // namespace

int fib_zone_get_info(forwarding_table& table, char* buffer, int first, int count)
{
    int position = 0;
    int written = 0;
    for (prefix_zone* zone = table.zone_list; zone; zone = zone->next) {
        if (zone->entries == 0)
            continue;
        // Skips a whole zone without walking it, so `entries` must equal the nodes in its chains.
        // With `first` 5 and zones of 3 and 4 entries, the first zone moves `position` to 3, two
        // nodes of the second are passed over, and its third is reported.
        if (position + zone->entries <= first) {
            position += zone->entries;
            continue;
        }
        for (prefix_node* head : std::span(zone->buckets, zone->divisor)) {
            for (prefix_node* node = head; node; node = node->next) {
                if (++position <= first)
                    continue;
                report_line(*node, zone->mask, buffer);
                buffer += FIB_REPORT_LINE;
                // Tested after the line is written, so `count` must be at least 1 and `buffer`
                // must hold that many full lines.
                if (++written >= count)
                    return written;
            }
        }
    }
    return written;
}

// The reader of "route": the header line, then the main table from the line at `offset`.
int route_proc_format(proc_read& read)
{
    // A read of 200 bytes at offset 300 gives `first` 2, `count` 2 and `skipped` 44: two lines are
    // made, 212 bytes remain after the skip, and 200 are returned.
    int first = static_cast<int>(read.offset / FIB_REPORT_LINE);
    int count = static_cast<int>((read.count + FIB_REPORT_LINE - 1) / FIB_REPORT_LINE);
    bounded_writer& page = read.page;
    size_t skipped = read.offset % FIB_REPORT_LINE;
    if (first == 0) {
        page.print("%-127s\n",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU"
                   "\tWindow\tIRTT");
        --count;
    } else {
        --first; // lines of the table are counted without the header
    }
    char line[FIB_REPORT_LINE];
    // Each call walks the table again from its first zone; a result other than 1 means that the
    // table has no such line.
    for (int made = 0; fib_main_table && made < count && page.room() >= FIB_REPORT_LINE; ++made) {
        if (fib_main_table->get_info(*fib_main_table, line, first + made, 1) != 1)
            break;
        page.append(std::string_view(line, FIB_REPORT_LINE));
    }
    // The clamp covers an offset past the end: nothing is then available and the read returns 0.
    read.start = page.data() + std::min(skipped, page.length());
    size_t available = page.length() > skipped ? page.length() - skipped : 0;
    read.end = available < read.count;
    return static_cast<int>(std::min(available, read.count));
}
