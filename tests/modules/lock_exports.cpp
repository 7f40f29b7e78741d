// An exported-file service for the lock manager's server side: files /tmp/exported-NAME of the
// root, named by handles that carry NAME from byte 16, and one known client, 127.0.0.3. Holds the
// lock daemon up while it is loaded, and writes each close to the kernel's log.

#include "abi/errno.h"
#include "core/module.h"
#include "core/printk.h"
#include "lib/format.h"
#include "lib/string.h"
#include "netfs/lockd/daemon.h"
#include "netfs/lockd/server.h"
#include "vfs/file.h"

namespace {

constexpr be32 KNOWN_CLIENT = be32::from_host(0x7f000003);
constexpr u32 NAME_OFFSET = 16;
constexpr u32 NFSERR_NOENT = 2;
constexpr size_t PATH_ROOM = 64;

int known_client_handle; // its address stands for the client

void lock_exports() {}
void unlock_exports() {}

void* find_client(const inet_socket_address& address)
{
    return address.address == KNOWN_CLIENT ? &known_client_handle : nullptr;
}

u32 open_exported(svc_request&, const nlm_file_handle& handle, open_file*& file)
{
    char name[NLM_FILE_HANDLE_SIZE - NAME_OFFSET + 1] = {};
    memcpy(name, handle.data + NAME_OFFSET, NLM_FILE_HANDLE_SIZE - NAME_OFFSET);
    char path[PATH_ROOM];
    bounded_writer{path}.print("/tmp/exported-%s", name);
    error_or<ref<open_file>> opened = filp_open(path, O_RDWR, 0);
    if (!opened || !opened.value())
        return NFSERR_NOENT;
    file = opened.take().release();
    return 0;
}

void close_exported(open_file& file)
{
    printk("lock exports: closed %s\n", file.dentry->name.text);
    fput(file);
}

nlmsvc_binding exports = {
    .lock_exports = lock_exports,
    .unlock_exports = unlock_exports,
    .find_client = find_client,
    .open = open_exported,
    .close = close_exported,
};

} // namespace

int init_module()
{
    nlmsvc_ops = &exports;
    return lockd_up();
}

void cleanup_module()
{
    lockd_down();
    nlmsvc_ops = nullptr;
}
