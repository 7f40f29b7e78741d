// What the NFS client's caches save: a stat of a name whose dentry and attributes are fresh, and a
// second listing of a large directory, both served without a call to the test server.
// @helper nfs_server
// @seconds 1200

#include "abi/dirent.h"
#include "runtime/text.h"
#include "support/cost.h"
#include "support/nfs_peer.h"

namespace {

constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr unsigned NAMES = 300;
constexpr unsigned STAT_ROUNDS = 200;
constexpr unsigned LISTING_ROUNDS = 5;
// A name in a directory changed within this time is looked up afresh at every walk.
constexpr unsigned RECENT_CHANGE_MS = 901 * 1000;

// The calls the client has made.
long calls_made()
{
    std::string_view text = file_text("/proc/net/rpc/nfs");
    text.remove_prefix(text.find("\nrpc ") + 1);
    return parse_number(word_at(text, 1)).value_or(-1);
}

unsigned list(const char* path)
{
    int directory = int(sys::open(path, O_RDONLY));
    REQUIRE(directory >= 0, "open: %d", directory);
    alignas(4) static char buffer[4096];
    unsigned names = 0;
    for (long got; (got = sys::getdents(directory, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < got; ++names)
            at += reinterpret_cast<const directory_record*>(buffer + at)->length;
    }
    sys::close(directory);
    return names;
}

} // namespace

TEST_CASE(cached_names_and_listings)
{
    needs_simulator();
    nfs_test::start_services();
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell("mount -t nfs -o soft,nolock,port=2049 srv:/export /mnt/nfs"), 0);
    REQUIRE_EQ(sys::mkdir("/mnt/nfs/many", 0755), 0);
    for (unsigned index = 0; index < NAMES; ++index) {
        int file =
            int(sys::open(formatted("/mnt/nfs/many/name-%011u", index), O_CREAT | O_WRONLY, 0644));
        REQUIRE(file >= 0, "create %u: %d", index, file);
        sys::close(file);
    }
    sleep_ms(RECENT_CHANGE_MS);

    constexpr const char* path = "/mnt/nfs/many/name-00000000007";
    stat_record status;
    REQUIRE_EQ(sys::stat(path, &status), 0);
    REQUIRE_EQ(list("/mnt/nfs/many"), NAMES + 2);

    long before = calls_made();
    report_cost("NFS: stat of a cached name",
                measure(STAT_ROUNDS, [&] { sys::stat(path, &status); }), STAT_ROUNDS);
    CHECK_EQ(calls_made(), before, "a cached stat makes no call");

    before = calls_made();
    report_cost("NFS: second listing of 300 names",
                measure(LISTING_ROUNDS, [] { list("/mnt/nfs/many"); }), LISTING_ROUNDS);
    CHECK_EQ(calls_made(), before, "a second listing makes no call");
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}
