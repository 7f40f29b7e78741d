// Looks up lock-manager hosts for 127.0.0.2 and asks the status monitor to watch one, writing what
// it finds to the kernel's log for the test to judge; it keeps no reference.

#include "abi/errno.h"
#include "core/module.h"
#include "core/printk.h"
#include "netfs/lockd/host.h"
#include "netfs/rpc/sched.h"

namespace {

constexpr be32 SERVER = be32::from_host(0x7f000002);
constexpr u16 UDP = 17;

} // namespace

int init_module()
{
    inet_socket_address server = {.family = AF_INET, .port = {}, .address = SERVER, .zero = {}};
    nlm_peer_host* first = nlmclnt_lookup_host(server, UDP, NLM_VERSION1);
    nlm_peer_host* again = nlmclnt_lookup_host(server, UDP, NLM_VERSION1);
    nlm_peer_host* other = nlmclnt_lookup_host(server, UDP, NLM_VERSION3);
    if (!first || !again || !other)
        return -ENOMEM;
    printk("lock hosts: same %d count %u other %d name %s port %u\n", first == again ? 1 : 0,
           first->count, other != first ? 1 : 0, first->name, first->address.port.host());

    // As a mount does, which the lock client serves.
    if (int error = rpciod_up())
        return error;
    int status = nsm_monitor(*first);
    printk("lock hosts: monitor %d watched %d state %u\n", status,
           (first->flags & nlm_host_flag::monitored) ? 1 : 0, nsm_local_state);
    if (status == 0) {
        status = nsm_unmonitor(*first);
        printk("lock hosts: unmonitor %d watched %d\n", status,
               (first->flags & nlm_host_flag::monitored) ? 1 : 0);
    }
    rpciod_down();
    nlm_host_put(*first);
    nlm_host_put(*again);
    nlm_host_put(*other);
    return 0;
}

void cleanup_module() {}
