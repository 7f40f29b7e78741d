// How deep the kernel stack goes under the network file system: walks through symbolic links nested
// as far as they may be, on the test server over both transports, with every reply received in a
// bottom half. An interrupt could come at the deepest point of such a walk, and the bottom halves
// on its way out must still leave room above the task's record.
// @helper nfs_server
// @seconds 60

#include "abi/stat.h"
#include "support/nfs_peer.h"
#include "support/simulator.h"

#include <string>

namespace {

constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr const char* UDP = "soft,nolock";
constexpr const char* TCP = "soft,nolock,tcp,port=2049";
constexpr int NESTED_LINKS = 5; // as many as a walk follows inside one another
constexpr int ROUNDS = 3;       // for each transport, with names of its own

// Of a task's 8 KB: its record, rounded up, and the room that must stay free.
constexpr long DEEPEST_ALLOWED = 8192 - 1024 - 1536;

void mount_with(const char* options)
{
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o %s srv:/export %s", options, MOUNT_POINT)), 0);
}

std::string chain_start(int round)
{
    return std::string(formatted("%s/r%d/link0", MOUNT_POINT, round));
}

// link0 names "d1/link1", which names "d2/link2" beside it, and so on down to a directory, so that
// each link is followed inside the walk of the one before.
void make_chain(int round)
{
    std::string directory(formatted("%s/r%d", MOUNT_POINT, round));
    REQUIRE_EQ(sys::mkdir(directory.c_str(), 0755), 0);
    for (int level = 0; level < NESTED_LINKS; ++level) {
        const std::string link(formatted("%s/link%d", directory.c_str(), level));
        const std::string target(formatted("d%d/link%d", level + 1, level + 1));
        REQUIRE_EQ(sys::symlink(target.c_str(), link.c_str()), 0);
        directory += std::string_view(formatted("/d%d", level + 1));
        REQUIRE_EQ(sys::mkdir(directory.c_str(), 0755), 0);
    }
    REQUIRE_EQ(sys::mkdir(formatted("%s/link%d", directory.c_str(), NESTED_LINKS), 0755), 0);
}

// On a fresh mount, so that every name and every link's text is fetched from the server.
void walk_over(const char* options, int first_round)
{
    mount_with(options);
    const size_t start = nfs_test::log_size();
    for (int round = first_round; round < first_round + ROUNDS; ++round) {
        const std::string path = chain_start(round);
        stat_record status;
        CHECK_EQ(sys::stat(path.c_str(), &status), 0, "%s", options);
        CHECK_EQ(status.mode & S_IFMT, S_IFDIR, "%s", options);
    }
    CHECK_CONTAINS(nfs_test::log_after(start), " readlink ", "%s: the links come from the server",
                   options);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", options);
}

} // namespace

TEST_CASE(services_start)
{
    nfs_test::start_services();
    REQUIRE_EQ(sys::mkdir(MOUNT_POINT, 0755), 0);
    mount_with(UDP);
    for (int round = 0; round < 2 * ROUNDS; ++round)
        make_chain(round);
    REQUIRE_EQ(sys::umount(MOUNT_POINT), 0);
}

TEST_CASE(the_deepest_walks_leave_room_for_bottom_halves_on_top)
{
    walk_over(UDP, 0);
    walk_over(TCP, ROUNDS);

    const long open = simulator("get stack.open");
    const long bottom_halves = simulator("get stack.bottom_half");
    print("kernel stack: %ld bytes deep where an interrupt can come, %ld more below it for bottom "
          "halves\n",
          open, bottom_halves);
    CHECK(bottom_halves > 0, "no bottom half was measured");
    CHECK(open + bottom_halves <= DEEPEST_ALLOWED, "%ld bytes", open + bottom_halves);
}
