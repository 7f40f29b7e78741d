// The ARP table's requests and its report, on the loopback device.

#include "abi/arp.h"
#include "abi/netdevice.h"
#include "support/harness.h"
#include "support/inet_accounting.h"

#include <string.h>
#include <string>

namespace {

// Builds ioctl records for the ARP table and compares the error codes, the /proc report and the
// proxy_arp switches with exact expected values. A record starts in request_for, is adjusted by
// the test where needed, and goes to the kernel through request_socket. The table is shared by the
// tests, so what one sets it also deletes, and the report must be back to its bare header.
constexpr uid_t ordinary_user = 1000;
constexpr unsigned SIOCDARP = 0x8953;
constexpr unsigned SIOCGARP = 0x8954;
constexpr unsigned SIOCSARP = 0x8955;
constexpr u32 PROXIED = 0x0a000009; // 10.0.0.9
constexpr const char* ARP_REPORT = "/proc/net/arp";
// An empty table prints exactly this, so equality with it proves that no entry is listed.
constexpr const char* REPORT_HEADER =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

arp_request_record request_for(u32 address, u32 flags, const char* device = "lo")
{
    arp_request_record record = {};
    record.protocol_address = {
        .family = AF_INET, .port = {}, .address = be32::from_host(address), .zero = {}};
    record.flags = flags;
    // The record was zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays
    // terminated even when it is cut.
    strncpy(record.device, device, IFNAMSIZ - 1);
    return record;
}

struct request_socket : pinned {
    request_socket() { REQUIRE(descriptor >= 0); }
    ~request_socket() { sys::close(descriptor); }

    // The record is taken by value: whatever the kernel writes back lands in the copy, and callers
    // see only the result, 0 or a negative error number.
    long ask(unsigned command, arp_request_record record) const
    {
        return sys::ioctl(descriptor, command, &record);
    }

    // This initializer runs before the constructor's body, which can therefore already check the
    // descriptor.
    int descriptor = static_cast<int>(sys::socket(AF_INET, SOCK_DGRAM, 0));
};

} // namespace

TEST_CASE(requests_check_their_record_first)
{
    // Declared before the socket and so destroyed after it, when the socket is already closed.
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
    // Calls ioctl directly, because ask would pass the address of a real record.
    CHECK_EQ(sys::ioctl(sock.descriptor, SIOCGARP, 0), -EFAULT);

    // Giving up root cannot be undone, so a child does it and the later tests keep their
    // privileges. Setting and deleting need privilege; reading does not, and gets as far as -ENXIO
    // for the absent entry.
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
    // The flags read 0xc although only ATF_PUBL (0x8) was asked for: the entry is also marked
    // ATF_PERM (0x4).
    CHECK_EQ(file_text(ARP_REPORT),
             std::string(REPORT_HEADER) +
                 "10.0.0.9         0x304       0xc         00:00:00:00:00:00     *                 "
                 "lo\n");
    CHECK_EQ(sock.ask(SIOCDARP, request_for(PROXIED, ATF_PUBL)), 0);
    CHECK_EQ(sock.ask(SIOCDARP, request_for(PROXIED, ATF_PUBL)), -ENOENT);
    CHECK_EQ(file_text(ARP_REPORT), REPORT_HEADER);
}

// A published network of mask 0 switches proxy ARP: on the device named, on the device whose link
// address is given, or on all devices; deleting it switches it off again.
TEST_CASE(a_published_network_switches_proxy_arp)
{
    inet_nothing_left check;
    request_socket sock;
    // The netmask stays zero from request_for, which is what makes this a network of mask 0.
    auto network = [](const char* device, u32 flags = 0) {
        arp_request_record record = request_for(PROXIED, ATF_PUBL | ATF_NETMASK | flags, device);
        record.hardware_address.family = ARPHRD_LOOPBACK; // lo's link address is all zeros
        return record;
    };
    auto proxy_arp = [](const char* device) {
        std::string path = std::string("/proc/sys/net/ipv4/conf/") + device + "/proxy_arp";
        return std::string(file_text(path.c_str()));
    };
    CHECK_EQ(sock.ask(SIOCSARP, network("lo")), -ENXIO); // lo has no IPv4 yet
    REQUIRE_EQ(run_program({"/sbin/ifconfig", "lo", "127.0.0.1", "up"}), 0);

    const struct {
        const char* device; // named in the request
        u32 flags;
        const char* switched; // whose switch it is
    } rows[] = {{"lo", 0, "lo"}, {"", 0, "all"}, {"", ATF_COM, "lo"}};
    for (auto [device, flags, switched] : rows) {
        // Besides the starting state, this shows for the third row that the first one left lo's
        // switch off.
        CHECK_EQ(proxy_arp(switched), "0\n", "%s", switched);
        CHECK_EQ(sock.ask(SIOCSARP, network(device, flags)), 0, "'%s' %#x", device, flags);
        CHECK_EQ(proxy_arp(switched), "1\n", "'%s' %#x", device, flags);
        // The deletion names the device even where ATF_COM found it by link address: the third row
        // sets with "" and deletes with "lo". The std::string makes this a comparison of text, not
        // of pointers.
        CHECK_EQ(sock.ask(SIOCDARP, network(switched == std::string("all") ? "" : switched)), 0);
        CHECK_EQ(proxy_arp(switched), "0\n", "'%s' %#x", device, flags);
    }
    // With no name given, the link address alone must pick the device, and none here has one
    // starting with 0x02.
    arp_request_record stranger = network("", ATF_COM);
    stranger.hardware_address.data[0] = 0x02;
    CHECK_EQ(sock.ask(SIOCSARP, stranger), -ENODEV);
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
    // The whole file is compared, hence the newline in the expected values.
    for (const auto& row : rows) {
        std::string path = std::string("/proc/sys/net/ipv4/neigh/default/") + row.name;
        CHECK_EQ(file_text(path.c_str()), row.value, "%s", row.name);
    }
}
