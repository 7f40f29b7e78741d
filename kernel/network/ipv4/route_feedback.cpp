// What the route cache learns from ICMP and tells the senders: redirects received and sent, and
// path MTUs that shrink. Runs in the bottom half.

#include "core/bottom_half.h"
#include "core/timer.h"
#include "lib/string.h"
#include "network/fib.h"
#include "network/icmp.h"
#include "network/inet_address.h"
#include "network/ip.h"
#include "network/ip_route.h"
#include "network/neighbour.h"
#include "network/netdevice.h"
#include "network/skbuff.h"
#include "route_cache.h"

#include <algorithm>

int sysctl_ip_no_pmtu_disc = 0;

namespace {

constexpr u16 MTU_PLATEAUS[] = {32000, 17914, 8166, 4352, 2002, 1492, 576, 296, 216, 128};

bool accepts_redirects(const ipv4_device_info& info)
{
    if (info.conf.forwarding)
        return ipv4_devconf.accept_redirects && info.conf.accept_redirects;
    return ipv4_devconf.accept_redirects || info.conf.accept_redirects;
}

u32 mtu_expiry()
{
    u32 expires = jiffies + static_cast<u32>(std::max(route_tunables.mtu_expires, 0));
    return expires ? expires : 1;
}

void keep_earlier_expiry(dst& entry, u32 expires)
{
    if (!entry.expires || static_cast<s32>(entry.expires - expires) > 0)
        entry.expires = expires;
}

u16 plateau_below(u32 old)
{
    for (u16 plateau : MTU_PLATEAUS) {
        if (old > plateau)
            return plateau;
    }
    return IP_MIN_MTU;
}

} // namespace

void route_redirect_received(be32 old_gateway, be32 destination, be32 new_gateway, be32 source,
                             u8 tos, netdevice& device)
{
    ipv4_device_info* info = device.ipv4_data;
    if (!info || new_gateway == old_gateway || !accepts_redirects(*info) ||
        ipv4_is_multicast(new_gateway) || ipv4_is_class_e(new_gateway) ||
        ipv4_is_zero_network(new_gateway))
        return;
    if (!ipv4_devconf.shared_media && !info->conf.shared_media) {
        if (!inet_address_onlink(*info, new_gateway, old_gateway))
            return;
        if ((ipv4_devconf.secure_redirects || info->conf.secure_redirects) &&
            fib_gateway_known(new_gateway, &device))
            return;
    } else if (fib_address_type(new_gateway) != route_type::unicast) {
        return;
    }
    // The output routes to the destination from this source or any, by this device or any, that
    // went by the old gateway.
    tos &= ROUTE_TOS_MASK;
    for (be32 from : {source, be32{}}) {
        for (s32 index : {device.ifindex, 0}) {
            unsigned chain = route_hash(destination, from, index, tos);
            bottom_half_guard held;
            for (dst* entry = route_cache_chains[chain]; entry; entry = entry->next) {
                route_cache_entry& route = route_of(*entry);
                const route_key& key = route.key;
                if (key.destination != destination || key.source != from || key.tos != tos ||
                    key.output_interface != index || key.input_interface)
                    continue;
                if (route.destination == destination && route.source == source && !route.error &&
                    route.gateway == old_gateway && route.dev == &device)
                    route_cache_redirect(chain, route, new_gateway);
                break;
            }
        }
    }
}

u16 route_frag_needed(const ip_header& header, u16 new_mtu)
{
    if (sysctl_ip_no_pmtu_disc)
        return 0;
    u16 old = header.total_length.host();
    u16 result = new_mtu;
    u8 tos = header.tos & ROUTE_TOS_MASK;
    for (be32 source : {header.source, be32{}}) {
        unsigned chain = route_hash(header.destination, source, 0, tos);
        bottom_half_guard held;
        for (dst* entry = route_cache_chains[chain]; entry; entry = entry->next) {
            route_cache_entry& route = route_of(*entry);
            if (route.key.destination != header.destination || route.key.source != source ||
                route.key.input_interface || route.key.output_interface ||
                route.destination != header.destination || route.source != header.source ||
                route.key.tos != tos || (route.lock_mask & dst_metric_lock::mtu))
                continue;
            u32 estimate = new_mtu;
            if (new_mtu < IP_MIN_MTU || new_mtu >= old) {
                u32 guess = old;
                if (new_mtu == 0 && guess >= route.pmtu && guess >= IP_MIN_MTU + header.length())
                    guess -= header.length();
                estimate = plateau_below(guess);
            }
            if (estimate > route.pmtu)
                continue;
            if (estimate < route.pmtu) {
                if (route.neighbour)
                    route.neighbour->confirmed = jiffies;
                route.pmtu = estimate;
                keep_earlier_expiry(route, mtu_expiry());
            }
            result = static_cast<u16>(estimate);
        }
    }
    return result;
}

void route_send_redirect(skbuff& buffer)
{
    route_cache_entry& route = route_of(*buffer.dst);
    ipv4_device_info* info = route.dev ? route.dev->ipv4_data : nullptr;
    if (!info || !(ipv4_devconf.send_redirects || info->conf.send_redirects))
        return;
    u32 now = jiffies;
    if (now - route.rate_last > static_cast<u32>(route_tunables.redirect_silence))
        route.rate_tokens = 0;
    if (route.rate_tokens >= static_cast<u32>(route_tunables.redirect_number)) {
        route.rate_last = now;
        return;
    }
    u32 spacing = static_cast<u32>(route_tunables.redirect_load) << route.rate_tokens;
    if (now - route.rate_last > spacing) {
        icmp_send(buffer, icmp_type::redirect, ICMP_REDIRECT_HOST, route.gateway.host());
        route.rate_last = now;
        ++route.rate_tokens;
    }
}
