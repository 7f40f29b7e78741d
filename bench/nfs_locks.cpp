// What an uncontended lock and unlock of an NFS file cost: two calls to the server's lock manager,
// with all that the server and the machine do meanwhile.
// @helper nfs_server
// @seconds 120

#include "support/cost.h"
#include "support/nfs_locking.h"

namespace {

using namespace nfs_test;

constexpr unsigned ROUNDS = 16;
constexpr const char* MOUNT_POINT = "/mnt/nfs";

long set_lock(int file, u16 type)
{
    lock_record record = {.type = type,
                          .whence = SEEK_SET,
                          .start = 0,
                          .length = 1,
                          .system_id = 0,
                          .pid = 0,
                          .reserved = {}};
    return sys::fcntl(file, F_SETLK, &record);
}

size_t lock_calls(std::string_view log)
{
    size_t count = 0;
    for (size_t at = log.find("nlm "); at != log.npos; at = log.find("nlm ", at + 1))
        ++count;
    return count;
}

} // namespace

TEST_CASE(lock_and_unlock)
{
    needs_simulator();
    start_services(true);
    nfs_locking::start_status_monitor();
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft srv:/export %s", MOUNT_POINT)), 0);
    int file = int(sys::open("/mnt/nfs/bench", O_RDWR | O_CREAT, 0644));
    REQUIRE(file >= 0);
    // The first lock has the server watched; the rounds need no more of that.
    REQUIRE_EQ(set_lock(file, F_WRLCK), 0);
    REQUIRE_EQ(set_lock(file, F_UNLCK), 0);

    const size_t before = lock_calls(file_text(SERVER_LOG));
    unsigned long cost = measure(ROUNDS, [file] {
        set_lock(file, F_WRLCK);
        set_lock(file, F_UNLCK);
    });
    CHECK_EQ(lock_calls(file_text(SERVER_LOG)) - before, 2 * ROUNDS, "calls to the lock server");
    report_cost("lock and unlock an NFS file", cost, ROUNDS, 60000);
}
