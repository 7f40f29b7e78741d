// The NFS client's place at start-up, and mounting the test server's export over lo.
// @helper nfs_server
// @seconds 60

#include "abi/nfs_mount.h"
#include "runtime/text.h"
#include "support/nfs_peer.h"

#include <string.h>
#include <string_view>

namespace {

constexpr u32 SERVER = 0x7f000002;
constexpr u16 NFS_PORT = 2049;
constexpr u32 NFS_MAGIC = 0x6969;
constexpr const char* MOUNT_POINT = "/mnt/nfs";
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

size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

long mount_nfs(const nfs_mount_args& args)
{
    sys::mkdir(MOUNT_POINT, 0755);
    return sys::mount("srv:/export", MOUNT_POINT, "nfs", MS_MAGIC,
                      reinterpret_cast<const char*>(&args));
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

TEST_CASE(services_start)
{
    nfs_test::start_services();
    REQUIRE_EQ(write_file("/etc/hosts", "127.0.0.2\tsrv\n"), 0);
}

TEST_CASE(a_mount_with_an_unknown_flavour_fails_and_leaves_nothing)
{
    clear_kernel_log();
    CHECK_EQ(mount_nfs(mount_record(nfs_mount_flag::secure, SERVER)), -EINVAL);
    CHECK_CONTAINS(kernel_log(), "NFS: cannot create RPC client.\n");
    CHECK(!file_text("/proc/mounts").contains(" nfs "));
}

// Only the root's attributes are asked for: one GETATTR, then one STATFS for statfs.
TEST_CASE(a_mount_fetches_the_root_and_shows_its_options)
{
    // A stream connects as it is made, so it is given the port; datagrams ask the portmapper.
    for (const char* transport : {"udp", "tcp,port=2049"}) {
        const size_t start = nfs_test::log_size();
        REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock,%s,rsize=9000,wsize=1000,"
                                       "timeo=7 srv:/export %s",
                                       transport, MOUNT_POINT)),
                   0, "%s", transport);
        std::string_view mounts = file_text("/proc/mounts");
        CHECK_CONTAINS(
            mounts, formatted("srv:/export %s nfs rw,rsize=8192,soft,addr=srv 0 0\n", MOUNT_POINT),
            "%s", transport);

        stat_record root;
        CHECK_EQ(sys::stat(MOUNT_POINT, &root), 0);
        CHECK_EQ(root.mode & S_IFMT, S_IFDIR, "%s", transport);
        fs_statistics figures = {};
        CHECK_EQ(sys::statfs(MOUNT_POINT, &figures), 0);
        CHECK_EQ(figures.type, NFS_MAGIC);
        CHECK_EQ(figures.name_length, 255U);
        CHECK(figures.blocks > 0, "%s", transport);

        std::string_view calls = nfs_test::log_after(start);
        CHECK_EQ(occurrences(calls, " getattr fh="), 1U, "%s", transport);
        CHECK_EQ(occurrences(calls, " statfs fh="), 1U, "%s", transport);
        CHECK_CONTAINS(calls, "auth=1 uid=0 gid=0 groups=0 machine=(none)", "%s", transport);
        std::string_view getattr = calls.substr(calls.rfind('\n', calls.find(" getattr ")) + 1);
        CHECK(number_after(getattr, " port=") < 1024, "from a reserved port over %s", transport);
        CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", transport);
    }
    std::string_view stats = file_text("/proc/net/rpc/nfs");
    CHECK_CONTAINS(stats, "proc2 18 0 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 2\n");
}
