// Unpacking the root, writing dirty buffers back, and reading a device through the buffer cache.
// @builtin root_unpacking --wrap=_Z17load_initrd_imagev

#include "support/cost.h"
#include "support/harness.h"

namespace {

// Each sync measurement dirties a known amount of a RAM disk and then counts a single sync, once
// for 2 MB and once for 4 MB, so a cost that grows faster than the data shows as a ratio above
// 2.2. The device read then takes its data from the disk that the larger measurement wrote.
constexpr int set_dirty_limit = 5;

char block[64 * KB];

unsigned long cost_of_sync(const char* path, size_t bytes)
{
    descriptor disk{sys::open(path, O_WRONLY)};
    for (size_t done = 0; done < bytes; done += sizeof block)
        sys::write(disk, block, sizeof block);
    return measure(1, [] { sys::sync(); });
}

} // namespace

TEST_CASE(sync)
{
    memset(block, 1, sizeof block);
    REQUIRE_EQ(sys::bdflush(set_dirty_limit, 50000), 0);
    // Writes back what was dirty before the test, which the first measurement would otherwise pay
    // for.
    sys::sync();
    unsigned long once = cost_of_sync("/dev/ram1", 2 * MB);
    unsigned long twice = cost_of_sync("/dev/ram2", 4 * MB);
    report_cost("sync of twice the dirty buffers, ratio", twice, once, 2.2);
    report_cost("sync to a RAM disk, a byte", twice, 4 * MB);
}

TEST_CASE(device_read)
{
    descriptor disk{sys::open("/dev/ram2", O_RDONLY)};
    auto read_block = [&] { sys::read(disk, block, sizeof block); };
    // 16 reads of 64 KB make up the 1 MB that the cost is divided by.
    report_cost("cached read of a block device, a byte", measure(16, read_block), MB);
}
