// Holds the lock daemon up while it is loaded, as a mount would.

#include "core/module.h"
#include "netfs/lockd/daemon.h"

int init_module()
{
    return lockd_up();
}

void cleanup_module()
{
    lockd_down();
}
