// Mounting an NFS export: the record the mount program passes, the mount's RPC client and the root
// inode; the superblock's operations; and the set-up at boot that registers the type "nfs".
//
// Mounting and the superblock's operations run in tasks and sleep.

#include "vfs/mount.h"
#include "abi/errno.h"
#include "abi/inet.h"
#include "core/printk.h"
#include "core/timer.h"
#include "cpu_board/user_access.h"
#include "lib/format.h"
#include "lib/scope_exit.h"
#include "lib/string.h"
#include "memory/slab.h"
#include "netfs/lockd/daemon.h"
#include "netfs/nfs/nfs_proc.h"
#include "netfs/rpc/auth.h"
#include "netfs/rpc/clnt.h"
#include "netfs/rpc/debug.h"
#include "netfs/rpc/sched.h"
#include "netfs/rpc/xprt.h"
#include "nfs_internal.h"

#include <algorithm>
#include <bit>

// A mount goes from nfs_read_super through start_mount, which copies the arguments, makes the RPC
// client, starts rpciod and fetches the root's attributes. The results live in the superblock's
// nfs_mount_info, which the later operations read. Until start_mount succeeds its scope guards
// undo each step; from then on nfs_super_put does. nfs_fs_setup must have made these caches before
// the first mount, because make_root allocates the root's handle from one of them.
kmem_cache* nfs_fh_cache;
kmem_cache* nfs_dcookie_cache;
kmem_cache* nfs_wreq_cache;

namespace {

constexpr u32 SMALLEST_BLOCK = 4096;
constexpr u32 LARGEST_BLOCK = 16384;
constexpr u32 SMALLEST_REQUEST = 1024;
constexpr u32 TICKS_PER_TENTH = HZ / 10;
constexpr u32 LONGEST_TCP_TIMEOUT = 600 * HZ;
constexpr u32 LONGEST_UDP_TIMEOUT = 6 * HZ;
constexpr u32 ZERO_TIMEO_TICKS = 5 * HZ; // what the transport uses for a time-out of 0
constexpr size_t HOST_NAME_MAX = NFS_MOUNT_HOSTNAME - 1;
constexpr u32 RETRANS_MASK = 0xffff;
constexpr u32 SECURE_FLAVOR = 3;
constexpr u32 KERBEROS_FLAVOR = 4;

// Sizes the mounts file leaves out.
constexpr u32 USUAL_TRANSFER = 4096;
constexpr u32 USUAL_ACREGMIN = 3 * HZ;
constexpr u32 USUAL_ACREGMAX = 60 * HZ;
constexpr u32 USUAL_ACDIRMIN = 30 * HZ;
constexpr u32 USUAL_ACDIRMAX = 60 * HZ;

u32 flavor_for(u32 flags)
{
    // When both flags are set, secure wins.
    if (flags & nfs_mount_flag::secure)
        return SECURE_FLAVOR;
    if (flags & nfs_mount_flag::kerberos)
        return KERBEROS_FLAVOR;
    return RPC_AUTH_UNIX;
}

bool check_version(nfs_mount_args& args)
{
    // A different version only draws a warning. Fields that an older record lacks are zeroed:
    // version 1 loses both namlen and bsize, version 2 only bsize, which nfs_round_block_size then
    // turns into 4096.
    if (args.version != NFS_MOUNT_VERSION) {
        printk("nfs warning: mount version %s than kernel\n",
               args.version > NFS_MOUNT_VERSION ? "newer" : "older");
        if (args.version < 2)
            args.namlen = 0;
        if (args.version < 3)
            args.bsize = 0;
    }
    if (!args.server.address) {
        printk("NFS: mount program didn't pass remote address!\n");
        return false;
    }
    return true;
}

// Fills the superblock and the mount's part from the record. False without memory.
bool take_arguments(superblock& super, const nfs_mount_args& args)
{
    nfs_mount_info& mount = nfs_server(super);
    super.magic = NFS_SUPER_MAGIC;
    super.flags |= MS_MOVES_DENTRIES;
    super.block_size = nfs_round_block_size(args.bsize, &super.block_size_bits);
    memcpy(mount.root.data, args.root_handle, sizeof mount.root.data);
    mount.flags = args.flags;
    mount.rsize = nfs_round_block_size(args.rsize, nullptr);
    mount.wsize = nfs_round_block_size(args.wsize, nullptr);
    bool cached = !(args.flags & nfs_mount_flag::noac);
    // The record gives seconds and the mount keeps ticks. With noac all four limits are 0, and
    // nfs_inode_init hands acregmin to each inode as its first time-out.
    mount.acregmin = cached ? args.acregmin * HZ : 0;
    mount.acregmax = cached ? args.acregmax * HZ : 0;
    mount.acdirmin = cached ? args.acdirmin * HZ : 0;
    mount.acdirmax = cached ? args.acdirmax * HZ : 0;

    // The bound keeps the scan inside the field when the name has no terminator. The mount needs
    // its own copy because the record lives on the stack of nfs_read_super.
    size_t length = strnlen(args.hostname, HOST_NAME_MAX);
    mount.host_name = static_cast<char*>(kmalloc(length + 1, ALLOC_KERNEL));
    if (!mount.host_name)
        return false;
    memcpy(mount.host_name, args.hostname, length);
    mount.host_name[length] = 0;
    return true;
}

rpc_client_handle* make_client(nfs_mount_info& mount, const nfs_mount_args& args)
{
    bool tcp = args.flags & nfs_mount_flag::tcp;
    int protocol = tcp ? IPPROTO_TCP : IPPROTO_UDP;
    // Without a time-out no retransmission would ever be timed, and a lost call would hang.
    u32 initial = args.timeo ? args.timeo * TICKS_PER_TENTH : ZERO_TIMEO_TICKS;
    // The record counts tenths of a second, so a timeo of 7 starts at 7 * (HZ / 10) ticks. Growth
    // is exponential, up to 6 seconds on UDP or 600 on TCP.
    rpc_retry_policy policy = {
        .current = initial,
        .initial = initial,
        .maximum = tcp ? LONGEST_TCP_TIMEOUT : LONGEST_UDP_TIMEOUT,
        .increment = 0,
        .slot_wait = 0,
        .retries = static_cast<s16>(args.retrans & RETRANS_MASK),
        .exponential = 1,
    };
    rpc_transport* transport = xprt_create_proto(protocol, args.server, &policy);
    if (!transport) {
        printk("<4>NFS: cannot create RPC transport.\n");
        return nullptr;
    }
    rpc_client_handle* client = rpc_create_client(transport, mount.host_name, nfs_program,
                                                  NFS_VERSION, flavor_for(args.flags));
    if (!client) {
        printk("<4>NFS: cannot create RPC client.\n");
        // No client took the transport over, so it has to be destroyed here.
        xprt_destroy(*transport);
        return nullptr;
    }
    if (args.flags & nfs_mount_flag::soft)
        client->flags |= rpc_client_flag::soft;
    if (args.flags & nfs_mount_flag::intr)
        client->flags |= rpc_client_flag::interruptible;
    client->flags |= rpc_client_flag::chatty;
    return client;
}

// Needs mount.client and the root handle in place, since it asks the server for the root's
// attributes. The handle allocated here is freed on every failure and belongs to the root dentry
// on success.
bool make_root(superblock& super)
{
    nfs_mount_info& mount = nfs_server(super);
    auto* fh = static_cast<nfs_fh*>(kmem_cache_alloc(nfs_fh_cache, ALLOC_KERNEL));
    if (!fh)
        return false;
    *fh = mount.root;
    nfs_attr_block attributes;
    if (nfs_proc_getattr(mount, *fh, attributes)) {
        printk("nfs_read_super: get root fattr failed\n");
        kmem_cache_free(nfs_fh_cache, fh);
        return false;
    }
    ref<inode> root = __nfs_fhget(super, attributes);
    if (root)
        super.root = d_alloc_root(std::move(root));
    // This one test covers both a missing inode and a failed d_alloc_root.
    if (!super.root) {
        printk("nfs_read_super: get root inode failed\n");
        kmem_cache_free(nfs_fh_cache, fh);
        // __nfs_fhget may have left an inode in the cache for this superblock, which must not
        // outlive the failed mount.
        invalidate_inodes(super);
        return false;
    }
    super.root->operations = &nfs_dentry_ops;
    // From here the dentry owns the handle, and nfs_dentry_fh finds it in this field.
    super.root->fs_data = fh;
    return true;
}

void forget_mount(superblock& super)
{
    nfs_mount_info& mount = nfs_server(super);
    kfree(mount.host_name);
    // Clears the freed name and the client pointer together, so no later reader of the mount's
    // part can follow them.
    mount = {};
    super.operations = nullptr;
    super.device = NO_DEVICE;
}

// The mount's arguments, its RPC client, `rpciod` and the root; on a failure nothing of them is
// left behind.
bool start_mount(superblock& super, const nfs_mount_args& args)
{
    nfs_mount_info& mount = nfs_server(super);
    // The guards run in reverse order of their making. If make_root fails, rpciod is released
    // first, then the client is shut down, and forget_mount comes last because it clears the
    // client pointer that the shutdown still needs.
    scope_exit forget{[&] { forget_mount(super); }};
    if (!take_arguments(super, args))
        return false;
    mount.client = make_client(mount, args);
    if (!mount.client)
        return false;
    scope_exit shut_down{[&] { rpc_shutdown_client(*mount.client); }};
    // A result other than 0 means failure. The guard that calls rpciod_down is made only after
    // this, so a failed start is not counted down.
    if (rpciod_up()) {
        printk("<4>NFS: couldn't start rpciod!\n");
        return false;
    }
    scope_exit stop_rpciod{[] { rpciod_down(); }};
    if (!make_root(super))
        return false;
    // The mount now keeps its client, its hold on rpciod and its host name until nfs_super_put
    // gives them back.
    stop_rpciod.dismiss();
    shut_down.dismiss();
    forget.dismiss();
    return true;
}

superblock* nfs_read_super(superblock& super, char* data, bool)
{
    if (!data) {
        printk("nfs_read_super: missing data argument\n");
        // No guard exists yet at this point, so the early exits mark the superblock as without a
        // device themselves; later failures leave that to forget_mount.
        super.device = NO_DEVICE;
        return nullptr;
    }
    nfs_mount_args args;
    memcpy(&args, data, sizeof args);
    if (!check_version(args)) {
        super.device = NO_DEVICE;
        return nullptr;
    }

    superblock_guard locked{super};
    // Must precede start_mount: the root inode is made there through iget, and a new inode is set
    // up by the read_inode operation.
    super.operations = &nfs_super_ops;
    // Starts from an empty record, so a failure before the host name or the client exists finds
    // null pointers and not leftovers.
    nfs_server(super) = {};
    if (!start_mount(super, args))
        return nullptr;
    nfs_mount_info& mount = nfs_server(super);
    // Without the daemon locks still work; only the server's grants and reboot notices go unheard.
    if (!(mount.flags & nfs_mount_flag::nonlm))
        lockd_up();
    return &super;
}

int nfs_statfs(superblock& super, user_ptr<fs_statistics> buffer, size_t size)
{
    nfs_mount_info& mount = nfs_server(super);
    nfs_fsinfo info = {};
    // A failed call is logged but not returned: the caller gets the type, the name length and
    // zeros for all the counts. The record is cleared again in case the reply was partly decoded.
    if (int error = nfs_proc_statfs(mount, mount.root, info)) {
        printk("nfs_statfs: statfs error = %d\n", -error);
        info = {};
    }
    fs_statistics figures = {};
    figures.type = NFS_SUPER_MAGIC;
    figures.block_size = info.block_size;
    figures.blocks = info.blocks;
    figures.free_blocks = info.free_blocks;
    figures.available_blocks = info.available_blocks;
    figures.name_length = NFS_MAXNAMLEN;
    // A caller with a smaller buffer gets only the leading part of the record, and a larger one is
    // filled no further than the record's size.
    return user_copy_out(buffer, &figures, std::min(size, sizeof figures)) ? -EFAULT : 0;
}

void nfs_super_put(superblock& super)
{
    nfs_mount_info& mount = nfs_server(super);
    // The client goes before rpciod, on which its tasks depend.
    if (mount.client)
        rpc_shutdown_client(*mount.client);
    // The same flag decided on lockd_up in nfs_read_super, so the two calls stay in balance.
    if (!(mount.flags & nfs_mount_flag::nonlm))
        lockd_down();
    rpciod_down();
    kfree(mount.host_name);
    mount.host_name = nullptr;
    mount.client = nullptr;
}

// Ends the calls in flight so that tasks waiting on a silent server can let go of the mount. The
// client itself stays until nfs_super_put.
void nfs_super_umount_begin(superblock& super)
{
    if (rpc_client_handle* client = nfs_server(super).client)
        rpc_killall_tasks(client);
}

// Writes only what differs from the usual values, each option with a leading comma so that it can
// follow earlier text. An rsize of 8192 gives ",rsize=8192", while 4096 gives nothing.
void nfs_list_options(const superblock& super, bounded_writer& out)
{
    const nfs_mount_info& mount = super.fs_part.as<nfs_mount_info>();
    if (mount.rsize != USUAL_TRANSFER)
        out.print(",rsize=%u", mount.rsize);
    if (mount.wsize != USUAL_TRANSFER)
        out.print(",wsize=%u", mount.wsize);
    const struct {
        u32 value;
        u32 usual;
        const char* name;
    } times[] = {{mount.acregmin, USUAL_ACREGMIN, "acregmin"},
                 {mount.acregmax, USUAL_ACREGMAX, "acregmax"},
                 {mount.acdirmin, USUAL_ACDIRMIN, "acdirmin"},
                 {mount.acdirmax, USUAL_ACDIRMAX, "acdirmax"}};
    // Ticks go back to seconds: 10 * HZ prints as 10. A noac mount shows all four times as 0,
    // besides the flag itself.
    for (const auto& time : times)
        if (time.value != time.usual)
            out.print(",%s=%u", time.name, time.value / HZ);
    const struct {
        u32 flag;
        const char* name;
    } flags[] = {{nfs_mount_flag::soft, "soft"},
                 {nfs_mount_flag::intr, "intr"},
                 {nfs_mount_flag::posix, "posix"},
                 {nfs_mount_flag::nocto, "nocto"},
                 {nfs_mount_flag::noac, "noac"}};
    for (const auto& flag : flags)
        if (mount.flags & flag.flag)
            out.print(",%s", flag.name);
    out.print(",addr=%s", mount.host_name ? mount.host_name : "");
}

constinit fs_type nfs_fs_type = {
    .name = "nfs",
    .flags = 0,
    .superblock_reader = nfs_read_super,
    .list_options = nfs_list_options,
};

} // namespace

// put_inode and delete_inode work as a pair: the first zeroes the link count at the last
// reference, which sends the inode to the second instead of leaving it cached.
constinit const superblock_operations nfs_super_ops = {
    .read_inode = nfs_inode_init,
    .write_inode = nullptr,
    .put_inode = nfs_inode_put,
    .delete_inode = nfs_inode_delete,
    .notify_change = nfs_notify_change,
    .put_super = nfs_super_put,
    .write_super = nullptr,
    .statfs = nfs_statfs,
    .remount = nullptr,
    .clear_inode = nullptr,
    .umount_begin = nfs_super_umount_begin,
};

// Gives a power of two from 4096 to 16384, and its exponent if asked. 0 becomes 4096 with 12 bits,
// 10000 becomes 8192 with 13, and 65536 becomes 16384 with 14.
u32 nfs_round_block_size(u32 size, u8* bits)
{
    u32 rounded =
        size < SMALLEST_REQUEST ? SMALLEST_BLOCK : std::bit_floor(std::min(size, LARGEST_BLOCK));
    // Sizes from 1024 to 4095 pass the first test and round down to 1024 or 2048, so they still
    // have to be raised.
    rounded = std::max(rounded, SMALLEST_BLOCK);
    if (bits)
        *bits = static_cast<u8>(std::countr_zero(rounded));
    return rounded;
}

int nfs_fs_setup()
{
    nfs_fh_cache =
        kmem_cache_create("nfs_fh", sizeof(nfs_fh), 0, CACHE_LINE_ALIGN, nullptr, nullptr);
    nfs_dcookie_cache = kmem_cache_create("nfs_dcookie", sizeof(nfs_dcookie), 0, CACHE_LINE_ALIGN,
                                          nullptr, nullptr);
    nfs_wreq_cache =
        kmem_cache_create("nfs_wreq", NFS_WREQ_SIZE, 0, CACHE_LINE_ALIGN, nullptr, nullptr);
    if (!nfs_fh_cache || !nfs_dcookie_cache || !nfs_wreq_cache)
        return -ENOMEM;

    rpc_register_sysctl();
    rpc_proc_init();
    rpc_proc_register(*nfs_program.stats);
    // Registered last, because a mount may follow at once and needs the caches.
    return register_filesystem(&nfs_fs_type);
}
