// ifconfig and route: how a user sees and sets the interfaces and the routes, through the requests
// of an AF_INET datagram socket.

#include "abi/inet.h"
#include "abi/netdevice.h"
#include "abi/route.h"
#include "commands/addresses.h"
#include "commands/commands.h"
#include "runtime/text.h"

#include <string.h>
#include <string>
#include <vector>

namespace {

namespace request {
constexpr unsigned add_route = 0x890b;
constexpr unsigned delete_route = 0x890c;
constexpr unsigned list_interfaces = 0x8912;
constexpr unsigned get_flags = 0x8913;
constexpr unsigned set_flags = 0x8914;
constexpr unsigned get_address = 0x8915;
constexpr unsigned set_address = 0x8916;
constexpr unsigned get_netmask = 0x891b;
constexpr unsigned set_netmask = 0x891c;
constexpr unsigned get_mtu = 0x8921;
constexpr unsigned set_mtu = 0x8922;
} // namespace request

constexpr const char* DEVICE_REPORT = "/proc/net/dev";
constexpr const char* ROUTE_REPORT = "/proc/net/route";
constexpr const char* HOSTS = "/etc/hosts";
constexpr int OCTETS = 4;
constexpr unsigned OCTET_MAX = 255;
constexpr unsigned HEX = 16;
constexpr size_t LISTED_MOST = 32;

struct flag_name {
    u16 bit;
    const char* name;
};

constexpr flag_name FLAG_NAMES[] = {
    {IFF_UP, "UP"},
    {IFF_BROADCAST, "BROADCAST"},
    {IFF_LOOPBACK, "LOOPBACK"},
    {IFF_POINTOPOINT, "POINTOPOINT"},
    {IFF_RUNNING, "RUNNING"},
    {IFF_NOARP, "NOARP"},
    {IFF_PROMISC, "PROMISC"},
    {IFF_ALLMULTI, "ALLMULTI"},
    {IFF_MULTICAST, "MULTICAST"},
};

} // namespace

std::optional<be32> parse_address(std::string_view text)
{
    u32 value = 0;
    for (int octet = 0; octet < OCTETS; ++octet) {
        size_t dot = octet < OCTETS - 1 ? text.find('.') : text.size();
        if (dot == std::string_view::npos)
            return std::nullopt;
        std::optional<long> part = parse_number(text.substr(0, dot));
        if (!part || *part < 0 || static_cast<unsigned long>(*part) > OCTET_MAX)
            return std::nullopt;
        value = value << 8 | *part;
        text = octet < OCTETS - 1 ? text.substr(dot + 1) : std::string_view{};
    }
    return be32::from_host(value);
}

be32 address_operand(const char* text)
{
    std::optional<be32> address = parse_address(text);
    if (!address) {
        complain(text, "Not an address");
        exit_with_usage();
    }
    return *address;
}

std::optional<be32> host_address(std::string_view name)
{
    if (std::optional<be32> address = parse_address(name))
        return address;
    std::string hosts = file_contents(HOSTS);
    std::string_view rest = hosts;
    while (!rest.empty()) {
        std::string_view line = take_until(rest, '\n');
        line = line.substr(0, line.find('#'));
        std::string_view first = take_word(line);
        for (std::string_view alias = take_word(line); !alias.empty(); alias = take_word(line)) {
            std::optional<be32> address = alias == name ? parse_address(first) : std::nullopt;
            if (address)
                return address;
        }
    }
    return std::nullopt;
}

formatted dotted(be32 address)
{
    u32 value = address.host();
    return formatted("%u.%u.%u.%u", value >> 24, value >> 16 & OCTET_MAX, value >> 8 & OCTET_MAX,
                     value & OCTET_MAX);
}

namespace {

void put_address(be32 address)
{
    put(dotted(address));
}

socket_address inet_address(be32 address)
{
    inet_socket_address inet = {.family = AF_INET, .port = {}, .address = address, .zero = {}};
    socket_address generic;
    memcpy(&generic, &inet, sizeof generic);
    return generic;
}

be32 address_in(const socket_address& generic)
{
    inet_socket_address inet;
    memcpy(&inet, &generic, sizeof inet);
    return inet.address;
}

// The socket that carries the requests.
long request_socket()
{
    long sock = sys::socket(AF_INET, SOCK_DGRAM, 0);
    if (!check("socket", sock))
        sys::exit(1);
    return sock;
}

ifreq request_for(const char* name)
{
    ifreq wanted = {};
    strncpy(wanted.name, name, IFNAMSIZ - 1);
    return wanted;
}

void show_interface(int sock, const char* name)
{
    ifreq wanted = request_for(name);
    if (!check(name, sys::ioctl(sock, request::get_flags, &wanted)))
        return;
    u16 flags = wanted.flags;
    put_formatted("%s: flags=0x%x<", name, flags);
    const char* separator = "";
    for (const flag_name& each : FLAG_NAMES)
        if (flags & each.bit) {
            put_formatted("%s%s", separator, each.name);
            separator = ",";
        }
    wanted = request_for(name);
    long mtu = sys::ioctl(sock, request::get_mtu, &wanted) ? 0 : wanted.value;
    put_formatted("> mtu %ld\n", mtu);

    wanted = request_for(name);
    if (sys::ioctl(sock, request::get_address, &wanted))
        return;
    put("    inet ");
    put_address(address_in(wanted.address));
    wanted = request_for(name);
    if (!sys::ioctl(sock, request::get_netmask, &wanted)) {
        put(" netmask ");
        put_address(address_in(wanted.address));
    }
    put("\n");
}

// The names of the interfaces that have an address, aliases among them, as the kernel lists them.
std::vector<std::string> address_labels(int sock)
{
    ifreq entries[LISTED_MOST];
    ifconf list = {.length = sizeof entries, .buffer = address_of(entries)};
    std::vector<std::string> labels;
    if (sys::ioctl(sock, request::list_interfaces, &list) < 0)
        return labels;
    for (size_t each = 0; each < size_t(list.length) / sizeof(ifreq); ++each)
        labels.emplace_back(entries[each].name, strnlen(entries[each].name, IFNAMSIZ));
    return labels;
}

// Every interface the device report names, in its order, each followed by its aliases.
void show_every_interface(int sock)
{
    const std::vector<std::string> labels = address_labels(sock);
    std::string report = file_contents(DEVICE_REPORT);
    std::string_view rest = report;
    for (int header_lines = 2; header_lines && !rest.empty(); --header_lines)
        rest = rest.substr(std::min(rest.find('\n'), rest.size() - 1) + 1);
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest = rest.substr(std::min(line.size() + 1, rest.size()));
        size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            continue;
        std::string_view name = line.substr(0, colon);
        while (!name.empty() && name.front() == ' ')
            name.remove_prefix(1);
        std::string device(name);
        show_interface(sock, device.c_str());
        for (const std::string& label : labels)
            if (label.starts_with(device + ':'))
                show_interface(sock, label.c_str());
    }
}

bool set_address_of(int sock, const char* name, unsigned which, const char* text)
{
    ifreq wanted = request_for(name);
    wanted.address = inet_address(address_operand(text));
    return check(name, sys::ioctl(sock, which, &wanted));
}

bool change_flags(int sock, const char* name, bool up)
{
    ifreq wanted = request_for(name);
    if (!check(name, sys::ioctl(sock, request::get_flags, &wanted)))
        return false;
    if (up)
        wanted.flags |= IFF_UP | IFF_RUNNING;
    else
        wanted.flags &= ~IFF_UP;
    return check(name, sys::ioctl(sock, request::set_flags, &wanted));
}

// The words after the interface's name, in any order, each done as it comes.
void configure_interface(int sock, const char* name, argument_list words)
{
    for (size_t at = 0; at < words.size(); ++at) {
        std::string_view word = words[at];
        bool has_value = at + 1 < words.size();
        bool done;
        if (word == "up" || word == "down") {
            done = change_flags(sock, name, word == "up");
        } else if (word == "netmask" && has_value) {
            done = set_address_of(sock, name, request::set_netmask, words[++at]);
        } else if (word == "mtu" && has_value) {
            ifreq wanted = request_for(name);
            wanted.value = number_operand(words[++at]);
            done = check(name, sys::ioctl(sock, request::set_mtu, &wanted));
        } else if (parse_address(word)) {
            done = set_address_of(sock, name, request::set_address, words[at]);
        } else {
            exit_with_usage();
        }
        if (!done)
            return;
    }
}

formatted hex_address(std::string_view hex)
{
    std::optional<long> raw = parse_number(hex, HEX);
    return dotted(be32::from_raw(raw ? static_cast<u32>(*raw) : 0));
}

// The forwarding table as the route report has it, with its addresses in dotted form.
void show_routes()
{
    std::string report = file_contents(ROUTE_REPORT);
    std::string_view rest = report;
    rest = rest.substr(std::min(rest.find('\n'), rest.size() - 1) + 1);
    put("Destination     Gateway         Netmask         Flags Metric Iface\n");
    while (!rest.empty()) {
        std::string_view line = rest.substr(0, rest.find('\n'));
        rest = rest.substr(std::min(line.size() + 1, rest.size()));
        std::string_view fields[8];
        size_t count = 0;
        for (std::string_view left = line; !left.empty() && count < std::size(fields);) {
            size_t end = left.find_first_of(" \t");
            std::string_view field = left.substr(0, end);
            if (!field.empty())
                fields[count++] = field;
            left = end == std::string_view::npos ? std::string_view{} : left.substr(end + 1);
        }
        if (count < std::size(fields))
            continue;
        // Interface, destination, gateway, flags, references, use, metric, mask.
        put_formatted("%-15s %-15s %-15s %-5.*s %-6.*s %.*s\n", hex_address(fields[1]).c_str(),
                      hex_address(fields[2]).c_str(), hex_address(fields[7]).c_str(),
                      int(fields[3].size()), fields[3].data(), int(fields[6].size()),
                      fields[6].data(), int(fields[0].size()), fields[0].data());
    }
}

void change_route(int sock, bool add, argument_list words)
{
    route_entry_record route = {};
    bool host = false;
    size_t at = 0;
    if (at < words.size() &&
        (words[at] == std::string_view{"-net"} || words[at] == std::string_view{"-host"}))
        host = words[at++] == std::string_view{"-host"};
    if (at >= words.size())
        exit_with_usage();
    const char* target = words[at++];
    std::string_view target_text = target;
    be32 destination = target_text == "default" ? INADDR_ANY : address_operand(target);
    route.destination = {.family = AF_INET, .port = {}, .address = destination, .zero = {}};
    route.mask = {.family = AF_INET, .port = {}, .address = {}, .zero = {}};
    route.gateway = route.mask;
    route.flags = RTF_UP;
    if (host) {
        route.flags |= RTF_HOST;
        route.mask.address = INADDR_BROADCAST;
    }

    std::string device;
    for (; at < words.size(); ++at) {
        std::string_view word = words[at];
        if (at + 1 >= words.size())
            exit_with_usage();
        const char* value = words[++at];
        if (word == "netmask") {
            route.mask.address = address_operand(value);
        } else if (word == "gw") {
            route.gateway.address = address_operand(value);
            route.flags |= RTF_GATEWAY;
        } else if (word == "dev") {
            device = value;
        } else {
            exit_with_usage();
        }
    }
    if (!device.empty())
        route.device_name = address_of(device.c_str());
    check(target, sys::ioctl(sock, add ? request::add_route : request::delete_route, &route));
}

} // namespace

void command_ifconfig(const invocation& call)
{
    descriptor sock{request_socket()};
    if (call.operands.empty())
        return show_every_interface(sock);
    const char* name = call.operands[0];
    if (call.operands.size() == 1)
        return show_interface(sock, name);
    configure_interface(sock, name, call.operands.subspan(1));
}

void command_route(const invocation& call)
{
    if (call.operands.empty())
        return show_routes();
    std::string_view verb = call.operands[0];
    if (verb != "add" && verb != "del")
        exit_with_usage();
    descriptor sock{request_socket()};
    change_route(sock, verb == "add", call.operands.subspan(1));
}
