// The NFS client's place at start-up, and mounts that fail before any call is made.

#include "abi/nfs_mount.h"
#include "support/harness.h"

#include <string.h>
#include <string_view>

namespace {

constexpr u16 NFS_PORT = 2049;
constexpr u32 TYPICAL_TIMEO = 7;

nfs_mount_args mount_record(u32 flags, u32 address)
{
    nfs_mount_args args = {};
    args.version = NFS_MOUNT_VERSION;
    args.flags = flags;
    args.rsize = 9000;
    args.wsize = 1000;
    args.timeo = TYPICAL_TIMEO;
    args.retrans = 3;
    args.acregmin = 3;
    args.acregmax = 60;
    args.acdirmin = 30;
    args.acdirmax = 60;
    args.server.family = AF_INET;
    args.server.port = to_be16(NFS_PORT);
    args.server.address = to_be32(address);
    strcpy(args.hostname, "srv");
    return args;
}

long mount_nfs(const nfs_mount_args& args)
{
    sys::mkdir("/mnt", 0755);
    return sys::mount("srv:/export", "/mnt", "nfs", MS_MAGIC, reinterpret_cast<const char*>(&args));
}

} // namespace

TEST_CASE(the_type_and_its_statistics_are_there_from_the_start)
{
    CHECK_CONTAINS(file_text("/proc/filesystems"), "\tnfs\n");
    std::string_view idle = file_text("/proc/net/rpc/nfs");
    CHECK_EQ(idle, "net 0 0 0 0\nrpc 0 0 0\n"
                   "proc2 18 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    CHECK(sys::open("/proc/sys/sunrpc/nfs_debug", O_RDONLY) >= 0);
}

TEST_CASE(a_mount_without_an_address_fails)
{
    clear_kernel_log();
    nfs_mount_args no_address = mount_record(0, 0);
    no_address.version = 2;
    CHECK_EQ(mount_nfs(no_address), -EINVAL);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "nfs warning: mount version older than kernel\n");
    CHECK_CONTAINS(log, "NFS: mount program didn't pass remote address!\n");
    CHECK(!file_text("/proc/mounts").contains(" nfs "));
}
