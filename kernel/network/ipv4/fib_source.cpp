// Questions about sources: which address a route sends from, and whether a datagram's source may
// reach us by the device it came in on. Callable from the bottom half.

#include "abi/errno.h"
#include "fib_internal.h"
#include "network/inet_address.h"
#include "network/netdevice.h"

be32 fib_chosen_source(const forwarding_result& result)
{
    return inet_choose_source_address(fib_result_device(result), fib_result_gateway(result),
                                      result.scope);
}

namespace {

// 1 if the route has no gateway, going by the host scope that `fib_check_next_hop` gives such next
// hops, else 0. The result must have attributes.
int directly_attached(const forwarding_result& result)
{
    u8 scope = static_cast<u8>(result.attributes->next_hop.scope);
    return scope >= static_cast<u8>(route_scope::host) ? 1 : 0;
}

} // namespace

// Looks up the way back to the sender, with source and destination swapped. Returns 1 for a
// directly attached source, 0 for another accepted one, or -EINVAL.
int fib_source_check(be32 source, be32 destination, u8 tos, s32 interface_index, netdevice& device,
                     be32& specific_destination, u32& class_tag)
{
    ipv4_device_info* info = device.ipv4_data;
    if (!info)
        return -EINVAL;
    // Filtering needs both the global and the device's setting.
    bool reverse_path_filter = ipv4_devconf.rp_filter && info->conf.rp_filter;
    route_key key = {.destination = source,
                     .source = destination,
                     .input_interface = interface_index,
                     .tos = tos};
    forwarding_result result;
    class_tag = 0;
    if (forwarding_lookup(key, result) == 0) {
        // A source that resolves to a local, broadcast or other non-unicast route is refused even
        // with the filter off.
        if (result.type != route_type::unicast)
            return -EINVAL;
        specific_destination = fib_result_preferred_source(result);
        if (fib_result_device(result) == &device)
            return directly_attached(result);
        if (!info->addresses.empty()) {
            if (reverse_path_filter)
                return -EINVAL;
            // The best route back uses another device, so ask again for one through this device.
            // If none is found, the preferred source of the first lookup stands.
            key.output_interface = device.ifindex;
            if (forwarding_lookup(key, result) == 0 && result.type == route_type::unicast) {
                specific_destination = fib_result_preferred_source(result);
                return directly_attached(result);
            }
            return 0;
        }
    }
    // Reached with no route back, or when the route uses another device and this one has no
    // addresses.
    if (reverse_path_filter)
        return -EINVAL;
    specific_destination = inet_choose_source_address(&device, {}, route_scope::universe);
    return 0;
}
