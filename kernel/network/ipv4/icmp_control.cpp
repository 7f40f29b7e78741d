// The parts of ICMP that senders and the transports share: the kernel's own sockets through
// which ICMP messages and TCP's answers leave, the errors that destination-unreachable codes stand
// for, and the token bucket that limits errors toward one destination.
//
// The rate limit runs in the bottom half and in tasks with bottom halves held off; its state is in
// the route.

#include "core/printk.h"
#include "core/timer.h"
#include "memory/page_alloc.h"
#include "network/icmp.h"
#include "network/inet_family.h"
#include "network/ip.h"
#include "network/socket_layer.h"
#include "vfs/inode.h"

#include <new>

int sysctl_icmp_echo_ignore_all = 0;
int sysctl_icmp_echo_ignore_broadcasts = 0;
int sysctl_icmp_ignore_bogus_error_responses = 0;
int sysctl_icmp_destunreach_time = HZ;
int sysctl_icmp_timeexceed_time = HZ;
int sysctl_icmp_paramprob_time = HZ;
int sysctl_icmp_echoreply_time = 0;

constinit const icmp_error_entry icmp_error_map[icmp_unreachable::highest + 1] = {
    {.error = ENETUNREACH, .fatal = 0},  // network unreachable
    {.error = EHOSTUNREACH, .fatal = 0}, // host unreachable
    {.error = ENOPROTOOPT, .fatal = 1},  // protocol unreachable
    {.error = ECONNREFUSED, .fatal = 1}, // port unreachable
    {.error = EMSGSIZE, .fatal = 0},     // fragmentation needed
    {.error = EOPNOTSUPP, .fatal = 0},   // source route failed
    {.error = ENETUNREACH, .fatal = 1},  // network unknown
    {.error = EHOSTDOWN, .fatal = 1},    // host unknown
    {.error = ENONET, .fatal = 1},       // host isolated
    {.error = ENETUNREACH, .fatal = 1},  // network prohibited
    {.error = EHOSTUNREACH, .fatal = 1}, // host prohibited
    {.error = ENETUNREACH, .fatal = 0},  // network unreachable for the type of service
    {.error = EHOSTUNREACH, .fatal = 0}, // host unreachable for the type of service
    {.error = EHOSTUNREACH, .fatal = 1}, // communication prohibited
    {.error = EHOSTUNREACH, .fatal = 1}, // precedence violation
    {.error = EHOSTUNREACH, .fatal = 1}, // precedence cut-off
};

namespace {

constexpr u32 BURST_FACTOR = 6;
constexpr u8 CONTROL_SOCKET_TTL = 255;
// Room for the fragments of the largest echo reply over Ethernet, with their heads and rounding.
constexpr s32 ICMP_SEND_ALLOWANCE = 2 * IP_MAX_LENGTH;

alignas(inode) u8 control_inode_storage[sizeof(inode)];

} // namespace

bool icmp_rate_allow(dst& route, u32 rate)
{
    if (!rate)
        return true;
    u32 now = jiffies;
    route.rate_tokens += now - route.rate_last;
    route.rate_last = now;
    if (route.rate_tokens > BURST_FACTOR * rate)
        route.rate_tokens = BURST_FACTOR * rate;
    if (route.rate_tokens < rate)
        return false;
    route.rate_tokens -= rate;
    return true;
}

socket* icmp_control_socket;

socket* inet_control_socket_create(const net_family& family, int protocol, void* inode_room,
                                   const char* name)
{
    auto* node = new (inode_room) inode{};
    node->mode = S_IFSOCK;
    node->uid = 0;
    node->gid = 0;
    node->holds_socket = true;

    auto* control = new (&socket_of(*node)) socket{};
    wait_head_init(control->wait);
    control->inode = node;
    control->state = socket_state::unconnected;
    control->type = SOCK_RAW;
    if (family.create(*control, protocol) < 0)
        panic("Failed to create the %s control socket.\n", name);

    sock& sk = *control->sock;
    sk.alloc_mask = ALLOC_ATOMIC;
    inet_area(sk).uc_ttl = CONTROL_SOCKET_TTL;
    sk.prot->unhash(sk);
    return control;
}

void icmp_control_socket_init(const net_family& family)
{
    icmp_control_socket =
        inet_control_socket_create(family, IPPROTO_ICMP, control_inode_storage, "ICMP");
    icmp_control_socket->sock->snd_buf = ICMP_SEND_ALLOWANCE;
}
