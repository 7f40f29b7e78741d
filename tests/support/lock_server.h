// The lock manager of the NFS test server: versions 1 and 3 of its program over UDP and TCP,
// holding byte-range locks for each caller and svid, telling a blocked caller by GRANTED when its
// conflict has gone. Each call is a line of the log.
#pragma once

#include "runtime/rpc_wire.h"

namespace lock_server {

// Registers with the portmapper at `portmapper` and serves on `port` for ever, taking fault
// rules (nfs_faults.h, with this program's procedure names) as lines from `rules`.
[[noreturn]] void serve(be32 address, u16 port, be32 portmapper, int log, int rules);

} // namespace lock_server
