// The ARP table's requests and its report, on the loopback device.

#include "abi/arp.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>
#include <string>

namespace {

constexpr uid_t ordinary_user = 1000;
constexpr unsigned SIOCDARP = 0x8953;
constexpr unsigned SIOCGARP = 0x8954;
constexpr unsigned SIOCSARP = 0x8955;
constexpr u32 PROXIED = 0x0a000009; // 10.0.0.9
constexpr const char* ARP_REPORT = "/proc/net/arp";
constexpr const char* REPORT_HEADER =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

arp_request_record request_for(u32 address, u32 flags, const char* device = "lo")
{
    arp_request_record record = {};
    record.protocol_address = {
        .family = AF_INET, .port = {}, .address = be32::from_host(address), .zero = {}};
    record.flags = flags;
    strncpy(record.device, device, IFNAMSIZ - 1);
    return record;
}

struct request_socket : pinned {
    request_socket() { REQUIRE(descriptor >= 0); }
    ~request_socket() { sys::close(descriptor); }

    long ask(unsigned command, arp_request_record record) const
    {
        return sys::ioctl(descriptor, command, &record);
    }

    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0));
};

} // namespace

TEST_CASE(requests_check_their_record_first)
{
    inet_nothing_left check;
    request_socket sock;
    arp_request_record other_family = request_for(PROXIED, 0);
    other_family.protocol_address.family = AF_UNIX;
    CHECK_EQ(sock.ask(SIOCGARP, other_family), -EPFNOSUPPORT);
    CHECK_EQ(sock.ask(SIOCGARP, request_for(PROXIED, 0, "")), -ENODEV);
    CHECK_EQ(sock.ask(SIOCGARP, request_for(PROXIED, 0, "eth9")), -ENODEV);
    CHECK_EQ(sock.ask(SIOCGARP, request_for(PROXIED, 0)), -ENXIO);
    CHECK_EQ(sock.ask(SIOCSARP, request_for(PROXIED, ATF_NETMASK)), -EINVAL);
    CHECK_EQ(sock.ask(SIOCSARP, request_for(PROXIED, ATF_DONTPUB)), -EINVAL);

    arp_request_record subnet = request_for(PROXIED, ATF_PUBL | ATF_NETMASK);
    subnet.netmask.address = be32::from_host(0xffffff00);
    CHECK_EQ(sock.ask(SIOCSARP, subnet), -EINVAL);
    CHECK_EQ(sock.ask(0x8956, request_for(PROXIED, 0)), -EINVAL);
    CHECK_EQ(sys::ioctl(sock.descriptor, SIOCGARP, 0), -EFAULT);

    CHECK_EQ(in_child([&] {
                 REQUIRE_EQ(sys::setuid(ordinary_user), 0);
                 CHECK_EQ(sock.ask(SIOCSARP, request_for(PROXIED, ATF_PUBL)), -EPERM);
                 CHECK_EQ(sock.ask(SIOCDARP, request_for(PROXIED, ATF_PUBL)), -EPERM);
                 CHECK_EQ(sock.ask(SIOCGARP, request_for(PROXIED, 0)), -ENXIO);
             }),
             0);
}

TEST_CASE(a_proxy_entry_is_listed_until_it_is_deleted)
{
    inet_nothing_left check;
    request_socket sock;
    CHECK_EQ(file_text(ARP_REPORT), REPORT_HEADER);
    CHECK_EQ(sock.ask(SIOCSARP, request_for(PROXIED, ATF_PUBL)), 0);
    CHECK_EQ(file_text(ARP_REPORT),
             std::string(REPORT_HEADER) +
                 "10.0.0.9         0x304       0xc         00:00:00:00:00:00     *                 "
                 "lo\n");
    CHECK_EQ(sock.ask(SIOCDARP, request_for(PROXIED, ATF_PUBL)), 0);
    CHECK_EQ(sock.ask(SIOCDARP, request_for(PROXIED, ATF_PUBL)), -ENOENT);
    CHECK_EQ(file_text(ARP_REPORT), REPORT_HEADER);
}

TEST_CASE(the_default_parameters_are_published)
{
    inet_nothing_left check;
    struct {
        const char* name;
        const char* value;
    } const rows[] = {
        {"mcast_solicit", "3\n"}, {"ucast_solicit", "3\n"}, {"unres_qlen", "3\n"},
        {"gc_thresh1", "128\n"},  {"gc_thresh3", "1024\n"}, {"proxy_qlen", "64\n"},
    };
    for (const auto& row : rows) {
        std::string path = std::string("/proc/sys/net/ipv4/neigh/default/") + row.name;
        CHECK_EQ(file_text(path.c_str()), row.value, "%s", row.name);
    }
}
