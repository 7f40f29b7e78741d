// The NFS procedures' encoders and decoders, tried by a module, and the messages they print.
// @module nfs_xdr

#include "support/harness.h"

#include <string_view>

TEST_CASE_IN_INIT(encoders_and_decoders)
{
    clear_kernel_log();
    REQUIRE_EQ(load_module("nfs_xdr"), 0);
    std::string_view log = kernel_log();
    CHECK(!log.contains("CHECK FAILED"));
    CHECK_CONTAINS(log, "NFS: server cheating in read reply: count 4096 > recvd 1000\n");
    CHECK_CONTAINS(log, "NFS: server cheating in read reply: count 4096 > recvd 100\n");
    CHECK_CONTAINS(log, "NFS: Odd RPC header size in read reply: 92\n");
    CHECK_CONTAINS(log, "nfs_stat_to_errno: bad nfs status return value: 99\n");
}
