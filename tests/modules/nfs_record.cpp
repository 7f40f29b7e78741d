// Stands in for the network file system while the kernel has none: a type "nfs" that shows the
// mount record it is handed in the kernel's log and then refuses the mount.

#include "abi/nfs_mount.h"
#include "core/module.h"
#include "core/printk.h"
#include "lib/format.h"
#include "lib/string.h"
#include "vfs/mount.h"

namespace {

superblock* read_super(superblock&, char* data, bool)
{
    nfs_mount_args record;
    memcpy(&record, data, sizeof record);
    record.hostname[sizeof record.hostname - 1] = '\0';
    printk("nfs record: version %u flags %x rsize %u wsize %u timeo %u retrans %u "
           "times %u %u %u %u\n",
           record.version, record.flags, record.rsize, record.wsize, record.timeo, record.retrans,
           record.acregmin, record.acregmax, record.acdirmin, record.acdirmax);
    printk("nfs record: family %u port %u address %08x host %s namlen %u bsize %u\n",
           record.server.family, record.server.port.host(), record.server.address.host(),
           record.hostname, record.namlen, record.bsize);
    char handle[2 * NFS_FHSIZE + 1];
    bounded_writer text(handle);
    for (u8 byte : record.root_handle)
        text.print("%02x", byte);
    printk("nfs record: handle %s\n", handle);
    return nullptr;
}

constinit fs_type record_type = {
    .name = "nfs",
    .flags = 0,
    .superblock_reader = read_super,
    .list_options = nullptr,
};

} // namespace

int init_module()
{
    return register_filesystem(&record_type);
}

void cleanup_module()
{
    unregister_filesystem(&record_type);
}
