// Shows the mount record that the type "nfs" is handed in the kernel's log and then refuses the
// mount: the kernel's own type reads the record here while this is loaded, and a kernel without
// one gets this type in its place.

#include "abi/nfs_mount.h"
#include "core/module.h"
#include "core/printk.h"
#include "lib/format.h"
#include "lib/string.h"
#include "vfs/mount.h"

#include <utility>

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

constinit fs_type* own_type = nullptr;
constinit superblock* (*own_reader)(superblock&, char*, bool) = nullptr;

int init_module()
{
    if (fs_type* own = get_fs_type("nfs")) {
        own_type = own;
        own_reader = std::exchange(own->superblock_reader, read_super);
        return 0;
    }
    return register_filesystem(&record_type);
}

void cleanup_module()
{
    if (own_type)
        own_type->superblock_reader = own_reader;
    else
        unregister_filesystem(&record_type);
}
