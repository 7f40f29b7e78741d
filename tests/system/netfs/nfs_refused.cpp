// A server's port that refuses the client's calls: the client asks the portmapper again, and a soft
// mount then gives up cleanly, leaving nothing queued behind.
// @helper nfs_server
// @seconds 60

#include "abi/nfs_mount.h"
#include "support/nfs_peer.h"

#include <string.h>

namespace {

using namespace nfs_test;

constexpr u32 CLOSED_PORT = 2051; // nothing listens there
constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr u32 TENTHS = 1;
constexpr u32 RETRIES = 1;

u32 map_nfs_over_udp(peer& portmapper, u32 number, u32 port)
{
    return portmapper
        .call(portmap::program, portmap::version, number,
              mapping_of(nfs::program, nfs::version, IPPROTO_UDP, port))
        .word();
}

nfs_mount_args soft_record(const handle& root)
{
    nfs_mount_args args = {};
    args.version = NFS_MOUNT_VERSION;
    args.flags = nfs_mount_flag::soft | nfs_mount_flag::nonlm;
    args.rsize = args.wsize = 4096;
    args.timeo = TENTHS;
    args.retrans = RETRIES;
    args.acregmin = 3;
    args.acregmax = 60;
    args.acdirmin = 30;
    args.acdirmax = 60;
    args.server = socket_address_of(SERVER_ADDRESS, 0); // the kernel asks the portmapper
    memcpy(args.root_handle, root.bytes, sizeof root.bytes);
    strcpy(args.hostname, "srv");
    return args;
}

long mount_nfs(const nfs_mount_args& args)
{
    return sys::mount("srv:/export", MOUNT_POINT, "nfs", MS_MAGIC,
                      reinterpret_cast<const char*>(&args));
}

} // namespace

TEST_CASE(a_refused_call_looks_the_port_up_again_and_a_soft_mount_gives_up)
{
    start_services();
    REQUIRE_EQ(sys::mkdir(MOUNT_POINT, 0755), 0);
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(server);
    peer portmapper(false, SERVER_ADDRESS, portmap::port);
    REQUIRE_EQ(map_nfs_over_udp(portmapper, portmap::unset, 0), 1U);
    REQUIRE_EQ(map_nfs_over_udp(portmapper, portmap::set, CLOSED_PORT), 1U);

    clear_kernel_log();
    CHECK(mount_nfs(soft_record(root)) < 0);
    std::string_view log = kernel_log();
    for (const char* broken : {"doubly enqueued", "still queued", "failed to add task"})
        CHECK(!log.contains(broken), "%s", log.data());

    // The transport and rpciod are whole: with the port mapped right, the next mount works.
    REQUIRE_EQ(map_nfs_over_udp(portmapper, portmap::unset, 0), 1U);
    REQUIRE_EQ(map_nfs_over_udp(portmapper, portmap::set, nfs::port), 1U);
    REQUIRE_EQ(mount_nfs(soft_record(root)), 0);
    stat_record status;
    CHECK_EQ(sys::stat(MOUNT_POINT, &status), 0);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}
