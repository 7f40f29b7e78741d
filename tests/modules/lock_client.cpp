// Takes, tests and releases locks on one file of the lock server at 127.0.0.2 through the lock
// client, as a mount would, and writes each result to the kernel's log for the test to judge.

#include "abi/errno.h"
#include "core/module.h"
#include "core/printk.h"
#include "core/task.h"
#include "netfs/lockd/lockd.h"
#include "netfs/rpc/sched.h"

namespace {

constexpr be32 SERVER = be32::from_host(0x7f000002);
constexpr u16 UDP = 17;
constexpr u8 HANDLE_BYTE = 0x5a;

void set_lock(file_lock& lock, u8 type, s32 start, s32 end)
{
    lock.flags = lock_flag::posix;
    lock.pid = current->pid;
    lock.type = type;
    lock.start = start;
    lock.end = end;
}

void report(const char* what, int status, const file_lock& lock)
{
    printk("lock client: %s %d type %u pid %d range %d-%d granted %u\n", what, status, lock.type,
           lock.pid, lock.start, lock.end, lock.manager_data[nlm_lock_data::flags]);
}

} // namespace

int init_module()
{
    inet_socket_address server = {.family = AF_INET, .port = {}, .address = SERVER, .zero = {}};
    nlm_peer_host* host = nlmclnt_lookup_host(server, UDP, NLM_VERSION1);
    if (!host)
        return -ENOMEM;
    if (int error = rpciod_up()) {
        nlm_host_put(*host);
        return error;
    }
    nlm_file_handle handle;
    for (u8& byte : handle.data)
        byte = HANDLE_BYTE;

    file_lock tested;
    set_lock(tested, F_WRLCK, 100, LOCK_TO_END);
    report("test", nlmclnt_request(*host, handle, nlm_command::get_lock, tested), tested);
    file_lock free_range;
    set_lock(free_range, F_RDLCK, 0, 9);
    report("test", nlmclnt_request(*host, handle, nlm_command::get_lock, free_range), free_range);

    file_lock taken;
    set_lock(taken, F_WRLCK, 0, 9);
    report("lock", nlmclnt_request(*host, handle, nlm_command::set_lock, taken), taken);
    file_lock refused;
    set_lock(refused, F_WRLCK, 20, 29);
    report("lock", nlmclnt_request(*host, handle, nlm_command::set_lock, refused), refused);
    taken.type = F_UNLCK;
    report("unlock", nlmclnt_request(*host, handle, nlm_command::set_lock, taken), taken);
    file_lock waited;
    set_lock(waited, F_WRLCK, 40, 49);
    report("wait", nlmclnt_request(*host, handle, nlm_command::set_lock_wait, waited), waited);
    file_lock odd;
    set_lock(odd, F_WRLCK, 0, 9);
    report("other", nlmclnt_request(*host, handle, 99, odd), odd);

    rpciod_down();
    nlm_host_put(*host);
    return 0;
}

void cleanup_module() {}
