// The control messages of the IP level: those a send gives, and those a receive attaches.
//
// Tasks only. A send's control area is kernel memory by the time it reaches the family.

#include "abi/errno.h"
#include "memory/slab.h"
#include "network/inet_family.h"
#include "network/ip.h"
#include "network/ip_options_ops.h"
#include "network/ip_output.h"
#include "network/ip_socket_options.h"
#include "network/scm_messages.h"

#include <string.h>

namespace {

constexpr int IP_RETURN_OPTIONS = 7;
constexpr int IP_PACKET_INFO = 8;
constexpr int IP_TTL_MESSAGE = 2;
constexpr int IP_TOS_MESSAGE = 1;
constexpr int IP_OPTIONS_MESSAGE = 6;

struct packet_info {
    s32 interface_index;
    be32 specific_destination;
    be32 destination;
};
static_assert(sizeof(packet_info) == 12);

constexpr u32 PACKET_INFO_MESSAGE_LENGTH = sizeof(cmsghdr) + sizeof(packet_info);

} // namespace

int ip_control_message_parse(msghdr& message, ip_send_cookie& cookie, ip_options_record*& built)
{
    const u8* area = pointer_to<const u8>(message.control);
    u32 left = message.control_len;
    while (left >= sizeof(cmsghdr)) {
        cmsghdr header;
        memcpy(&header, area, sizeof header);
        if (header.cmsg_len < sizeof(cmsghdr) || header.cmsg_len > left)
            return -EINVAL;
        const u8* data = area + sizeof(cmsghdr);
        u32 data_length = header.cmsg_len - sizeof(cmsghdr);
        if (header.cmsg_level == IPPROTO_IP) {
            switch (header.cmsg_type) {
            case IP_RETURN_OPTIONS: {
                // A second set replaces the first, which is freed.
                ip_options_record* options = nullptr;
                if (int error = ip_options_from_user(options, data, data_length, false))
                    return error;
                kfree(built);
                built = options;
                cookie.options = options;
                break;
            }
            case IP_PACKET_INFO: {
                if (header.cmsg_len != PACKET_INFO_MESSAGE_LENGTH)
                    return -EINVAL;
                packet_info info;
                memcpy(&info, data, sizeof info);
                cookie.interface_index = info.interface_index;
                cookie.address = info.specific_destination;
                break;
            }
            default:
                return -EINVAL;
            }
        }
        u32 step = cmsg_align(header.cmsg_len);
        if (step >= left)
            break;
        area += step;
        left -= step;
    }
    return 0;
}

void ip_cmsg_recv(msghdr& message, skbuff& buffer)
{
    sock& sk = *buffer.sock;
    u32 flags = inet_area(sk).cmsg_flags;
    const auto& ip = *reinterpret_cast<const ip_header*>(buffer.network_header);

    if (flags & ip_cmsg_flag::packet_info) {
        packet_info info = {};
        if (buffer.dst) {
            const route_cache_entry& route = route_of(*buffer.dst);
            info.interface_index = route.input_interface;
            info.specific_destination = route.specific_destination;
        }
        info.destination = ip.destination;
        put_cmsg(message, IPPROTO_IP, IP_PACKET_INFO, sizeof info, &info);
    }
    if (flags & ip_cmsg_flag::ttl) {
        int ttl = ip.ttl;
        put_cmsg(message, IPPROTO_IP, IP_TTL_MESSAGE, sizeof ttl, &ttl);
    }
    if (flags & ip_cmsg_flag::tos)
        put_cmsg(message, IPPROTO_IP, IP_TOS_MESSAGE, 1, &ip.tos);
    if ((flags & ip_cmsg_flag::received_options) && ip.length() > IP_HEADER_MIN)
        put_cmsg(message, IPPROTO_IP, IP_OPTIONS_MESSAGE, ip.length() - IP_HEADER_MIN,
                 buffer.network_header + IP_HEADER_MIN);
    if (flags & ip_cmsg_flag::return_options) {
        alignas(ip_options_record) u8 room[sizeof(ip_options_record) + IP_OPTIONS_MAX];
        auto& reply = *reinterpret_cast<ip_options_record*>(room);
        if (ip_options_reply(reply, buffer)) {
            message.flags |= MSG_CTRUNC;
            return;
        }
        ip_options_restore_user(reply);
        put_cmsg(message, IPPROTO_IP, IP_RETURN_OPTIONS, reply.length, reply.data);
    }
}
