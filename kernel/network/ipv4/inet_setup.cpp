// Starting the IPv4 stack: the family, the ICMP control socket and the net.ipv4 sysctl directory.
//
// `inet_proto_init` runs once, in the first process, from the socket layer's start-up.

#include "core/printk.h"
#include "core/sysctl.h"
#include "cpu_board/user_access.h"
#include "filesystems/procfs.h"
#include "network/arp.h"
#include "network/icmp.h"
#include "network/inet_address.h"
#include "network/inet_family.h"
#include "network/inet_protocol.h"
#include "network/inet_reports.h"
#include "network/ip_io.h"
#include "network/ip_reassembly.h"
#include "network/ip_route.h"
#include "network/ip_socket_options.h"
#include "network/ipv4_setup.h"
#include "network/snmp.h"
#include "network/socket_layer.h"
#include "network/tcp_setup.h"
#include "network/udp.h"

namespace {

constexpr int PORT_LOWEST = 1;
constexpr int PORT_HIGHEST = 65535;

int sysctl_ip_autoconfig;

bool is_port_range(const int (&range)[2])
{
    return range[0] >= PORT_LOWEST && range[1] <= PORT_HIGHEST && range[0] <= range[1];
}

// A range that the port search could not finish in is refused whole.
int port_range_text(sysctl_entry& row, bool write, open_file& file, user_ptr<char> buffer,
                    size_t& length)
{
    int range[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    sysctl_entry scratch = row;
    scratch.data = range;
    if (int error = proc_dointvec(scratch, write, file, buffer, length))
        return error;
    if (!write)
        return 0;
    if (!is_port_range(range))
        return -EINVAL;
    sysctl_local_port_range[0] = range[0];
    sysctl_local_port_range[1] = range[1];
    return 0;
}

int port_range_binary(sysctl_entry& row, sysctl_request& request)
{
    if (!request.writes())
        return 0;
    if (request.new_length % sizeof(int))
        return -EINVAL;
    int range[2] = {sysctl_local_port_range[0], sysctl_local_port_range[1]};
    size_t count = std::min<size_t>(request.new_length / sizeof(int), 2);
    if (user_copy_in(range, request.new_value, count * sizeof(int)))
        return -EFAULT;
    if (!is_port_range(range))
        return -EINVAL;

    // The range checked is the one stored: reading the caller's memory again would let another
    // thread of it slip an empty range past the check.
    sysctl_request reading = request;
    reading.new_value = {};
    reading.new_length = 0;
    if (int error = sysctl_copy_plainly(row, reading))
        return error;
    sysctl_local_port_range[0] = range[0];
    sysctl_local_port_range[1] = range[1];
    return 1;
}

constexpr int NO_LESS_THAN_ZERO = 0;

// The reassembly thresholds: a negative one would leave the evictor nothing to stop at.
constexpr sysctl_entry not_negative(int number, const char* name, int& variable)
{
    return {.number = number,
            .name = name,
            .data = &variable,
            .max_length = sizeof variable,
            .mode = 0644,
            .text_handler = proc_dointvec_minmax,
            .binary_handler = sysctl_intvec,
            .limit_min = &NO_LESS_THAN_ZERO};
}

constinit proc_node raw_entry = {
    .name = "raw",
    .mode = S_IFREG | 0444,
    .info_reader = [](proc_read& read) { return inet_netinfo_format(raw_transport, read, false); },
};

constinit proc_node udp_entry = {
    .name = "udp",
    .mode = S_IFREG | 0444,
    .info_reader = [](proc_read& read) { return inet_netinfo_format(udp_transport, read, false); },
};

constinit proc_node tcp_entry = {
    .name = "tcp",
    .mode = S_IFREG | 0444,
    .info_reader = [](proc_read& read) { return inet_netinfo_format(tcp_transport, read, true); },
};

constinit proc_node sockstat_entry = {
    .name = "sockstat",
    .mode = S_IFREG | 0444,
    .info_reader =
        [](proc_read& read) {
            return sockstat_proc_read(read, tcp_transport, udp_transport, raw_transport);
        },
};

constinit proc_node snmp_entry = {
    .name = "snmp",
    .mode = S_IFREG | 0444,
    .info_reader = snmp_proc_read,
};

constinit proc_node netstat_entry = {
    .name = "netstat",
    .mode = S_IFREG | 0444,
    .info_reader = netstat_proc_read,
};

} // namespace

constinit sysctl_entry ipv4_table[] = {
    sysctl_integers(33, "tcp_timestamps", 0644, sysctl_tcp_timestamps),
    sysctl_integers(34, "tcp_window_scaling", 0644, sysctl_tcp_window_scaling),
    sysctl_integers(35, "tcp_sack", 0644, sysctl_tcp_sack),
    sysctl_integers(36, "tcp_retrans_collapse", 0644, sysctl_tcp_retrans_collapse),
    {
        .number = 8,
        .name = "ip_forward",
        .data = &ipv4_devconf.forwarding,
        .max_length = sizeof ipv4_devconf.forwarding,
        .mode = 0644,
        .text_handler = ipv4_conf_forwarding_text,
        .binary_handler = ipv4_conf_forwarding_binary,
    },
    sysctl_integers(37, "ip_default_ttl", 0644, ip_statistics.DefaultTTL),
    sysctl_integers(38, "ip_autoconfig", 0644, sysctl_ip_autoconfig),
    sysctl_integers(39, "ip_no_pmtu_disc", 0644, sysctl_ip_no_pmtu_disc),
    sysctl_integers(40, "tcp_syn_retries", 0644, sysctl_tcp_syn_retries),
    not_negative(41, "ipfrag_high_thresh", sysctl_ipfrag_high_thresh),
    not_negative(42, "ipfrag_low_thresh", sysctl_ipfrag_low_thresh),
    sysctl_integers(9, "ip_dynaddr", 0644, sysctl_ip_dynaddr),
    sysctl_ticks(43, "ipfrag_time", 0644, sysctl_ipfrag_time),
    sysctl_integers(44, "tcp_max_ka_probes", 0644, sysctl_tcp_max_ka_probes),
    sysctl_ticks(45, "tcp_keepalive_time", 0644, sysctl_tcp_keepalive_time),
    sysctl_integers(46, "tcp_keepalive_probes", 0644, sysctl_tcp_keepalive_probes),
    {
        .number = 47,
        .name = "tcp_retries1",
        .data = &sysctl_tcp_retries1,
        .max_length = sizeof sysctl_tcp_retries1,
        .mode = 0644,
        .text_handler = proc_dointvec_minmax,
        .binary_handler = sysctl_intvec,
        .limit_min = &tcp_retries1_limit[0],
        .limit_max = &tcp_retries1_limit[1],
    },
    sysctl_integers(48, "tcp_retries2", 0644, sysctl_tcp_retries2),
    sysctl_ticks(49, "tcp_fin_timeout", 0644, sysctl_tcp_fin_timeout),
    sysctl_integers(52, "tcp_stdurg", 0644, sysctl_tcp_stdurg),
    sysctl_integers(53, "tcp_rfc1337", 0644, sysctl_tcp_rfc1337),
    sysctl_integers(55, "tcp_max_syn_backlog", 0644, sysctl_tcp_max_syn_backlog),
    {
        .number = 56,
        .name = "ip_local_port_range",
        .data = &sysctl_local_port_range,
        .max_length = sizeof sysctl_local_port_range,
        .mode = 0644,
        .text_handler = port_range_text,
        .binary_handler = port_range_binary,
    },
    sysctl_integers(57, "icmp_echo_ignore_all", 0644, sysctl_icmp_echo_ignore_all),
    sysctl_integers(58, "icmp_echo_ignore_broadcasts", 0644, sysctl_icmp_echo_ignore_broadcasts),
    sysctl_integers(64, "icmp_ignore_bogus_error_responses", 0644,
                    sysctl_icmp_ignore_bogus_error_responses),
    sysctl_integers(60, "icmp_destunreach_rate", 0644, sysctl_icmp_destunreach_time),
    sysctl_integers(61, "icmp_timeexceed_rate", 0644, sysctl_icmp_timeexceed_time),
    sysctl_integers(62, "icmp_paramprob_rate", 0644, sysctl_icmp_paramprob_time),
    sysctl_integers(63, "icmp_echoreply_rate", 0644, sysctl_icmp_echoreply_time),
    sysctl_directory(18, "route", ipv4_route_table),
    {},
};

constinit const net_family inet_family_ops = {.family = AF_INET, .create = inet_socket_create};

void inet_proto_init()
{
    printk("<6>Orvek IPv4: UDP, raw sockets and ICMP\n");

    udp_transport.socks.reset();
    raw_transport.socks.reset();
    tcp_transport.socks.reset();
    sock_register(inet_family_ops);

    printk("<6>IP Protocols: ");
    inet_protocol_base = &icmp_protocol;
    for (inet_protocol_handler* entry = inet_protocol_base; entry;) {
        inet_protocol_handler* next = entry->next;
        inet_add_protocol(*entry);
        printk("%s%s", entry->name, next ? ", " : "\n");
        entry = next;
    }

    arp_setup();
    ipv4_receive_init();
    tcp_control_socket_setup(inet_family_ops);
    tcp_init();
    icmp_control_socket_init(inet_family_ops);

    if (proc_net)
        for (proc_node* entry :
             {&raw_entry, &snmp_entry, &netstat_entry, &sockstat_entry, &tcp_entry, &udp_entry})
            proc_register(*proc_net, *entry);
}
