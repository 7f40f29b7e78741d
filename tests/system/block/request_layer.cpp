// The rules of the request layer and the buffer cache that only a driver can see.
// @module request_layer

#include "support/harness.h"

TEST_CASE(as_seen_by_a_driver)
{
    CHECK_EQ(load_module("request_layer"), 0);
    for (const char* line : {
             "attempt to access beyond end of device",
             "50:00: rw=0, want=1001, limit=1000",
             "ll_rw_block: device 50:00: only 1024-char blocks implemented (512)",
             "ll_rw_block: Trying to read nonexistent block-device 63:00 (7)",
             "Can't write to read-only device 50:00",
             "make_request: bad block dev cmd",
             "VFS: brelse: Trying to free free buffer",
         })
        CHECK_CONTAINS(kernel_log(), line);
}
