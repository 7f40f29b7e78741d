// The NFS client's place at start-up, and mounting the test server's export over lo.
// @helper nfs_server
// @seconds 60

#include "abi/nfs_mount.h"
#include "abi/dirent.h"
#include "runtime/text.h"
#include "support/nfs_peer.h"

#include <string.h>
#include <string>
#include <string_view>

namespace {

constexpr u32 NFS_MAXPATHLEN = 1024;

constexpr u32 SERVER = 0x7f000002;
constexpr u16 NFS_PORT = 2049;
constexpr u32 NFS_MAGIC = 0x6969;
// The tests also spell out paths such as /mnt/nfs/made, so a new value here needs those literals
// changed too.
constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr u32 TYPICAL_TIMEO = 7;

// Takes the address in host order and stores it big-endian; an address of 0 stands for a record
// that names no server. Callers may still alter a field before mounting, as the test with version
// 2 does.
nfs_mount_args mount_record(u32 flags, u32 address)
{
    nfs_mount_args args = {};
    args.version = NFS_MOUNT_VERSION;
    args.flags = flags;
    args.rsize = 9000;
    args.wsize = 1000;
    args.timeo = TYPICAL_TIMEO;
    args.retrans = 3;
    args.acregmin = 3;
    args.acregmax = 60;
    args.acdirmin = 30;
    args.acdirmax = 60;
    args.server.family = AF_INET;
    args.server.port = to_be16(NFS_PORT);
    args.server.address = to_be32(address);
    strcpy(args.hostname, "srv");
    return args;
}

// The search resumes one character after each match, so overlapping matches count: "aa" occurs
// twice in "aaa".
size_t occurrences(std::string_view text, std::string_view part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1))
        ++count;
    return count;
}

// Passes the record itself as the mount data, not an option string, and returns the raw result for
// comparison with a negative errno. The mkdir result is ignored because the directory may already
// exist. The later tests mount through the shell without making the directory, so they rely on an
// earlier call of this.
long mount_nfs(const nfs_mount_args& args)
{
    sys::mkdir(MOUNT_POINT, 0755);
    return sys::mount("srv:/export", MOUNT_POINT, "nfs", MS_MAGIC,
                      reinterpret_cast<const char*>(&args));
}

} // namespace

TEST_CASE(the_type_and_its_statistics_are_there_from_the_start)
{
    CHECK_CONTAINS(file_text("/proc/filesystems"), "\tnfs\n");
    // All counters are still zero only because no test has mounted anything yet, so this case has
    // to stay ahead of the mounting ones. The 18 after proc2 is the number of per-procedure
    // counters that follow.
    std::string_view idle = file_text("/proc/net/rpc/nfs");
    CHECK_EQ(idle, "net 0 0 0 0\nrpc 0 0 0\n"
                   "proc2 18 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    CHECK(sys::open("/proc/sys/sunrpc/nfs_debug", O_RDONLY) >= 0);
}

TEST_CASE(a_mount_without_an_address_fails)
{
    clear_kernel_log();
    nfs_mount_args no_address = mount_record(0, 0);
    // An older version only draws a warning: the mount goes on to the address check, and that is
    // what fails it. Hence both messages are expected from one call.
    no_address.version = 2;
    CHECK_EQ(mount_nfs(no_address), -EINVAL);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "nfs warning: mount version older than kernel\n");
    CHECK_CONTAINS(log, "NFS: mount program didn't pass remote address!\n");
    CHECK(!file_text("/proc/mounts").contains(" nfs "));
}

TEST_CASE(services_start)
{
    nfs_test::start_services();
    // The shell mounts below name the server as srv, so they depend on this entry and on the
    // services started above.
    REQUIRE_EQ(write_file("/etc/hosts", "127.0.0.2\tsrv\n"), 0);
}

TEST_CASE(a_mount_with_an_unknown_flavour_fails_and_leaves_nothing)
{
    clear_kernel_log();
    CHECK_EQ(mount_nfs(mount_record(nfs_mount_flag::secure, SERVER)), -EINVAL);
    CHECK_CONTAINS(kernel_log(), "NFS: cannot create RPC client.\n");
    CHECK(!file_text("/proc/mounts").contains(" nfs "));
}

// Only the root's attributes are asked for: one GETATTR, then one STATFS for statfs.
TEST_CASE(a_mount_fetches_the_root_and_shows_its_options)
{
    // A stream connects as it is made, so it is given the port; datagrams ask the portmapper.
    for (const char* transport : {"udp", "tcp,port=2049"}) {
        // Remembers where the log ends now, so that the counts below cover this transport's mount
        // and calls alone.
        const size_t start = nfs_test::log_size();
        REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock,%s,rsize=9000,wsize=1000,"
                                       "timeo=7 srv:/export %s",
                                       transport, MOUNT_POINT)),
                   0, "%s", transport);
        std::string_view mounts = file_text("/proc/mounts");
        // The rsize of 9000 that was asked for is shown as 8192, while wsize, timeo and nolock do
        // not appear in the line at all.
        CHECK_CONTAINS(
            mounts, formatted("srv:/export %s nfs rw,rsize=8192,soft,addr=srv 0 0\n", MOUNT_POINT),
            "%s", transport);

        stat_record root;
        CHECK_EQ(sys::stat(MOUNT_POINT, &root), 0);
        CHECK_EQ(root.mode & S_IFMT, S_IFDIR, "%s", transport);
        fs_statistics figures = {};
        CHECK_EQ(sys::statfs(MOUNT_POINT, &figures), 0);
        CHECK_EQ(figures.type, NFS_MAGIC);
        CHECK_EQ(figures.name_length, 255U);
        CHECK(figures.blocks > 0, "%s", transport);

        std::string_view calls = nfs_test::log_after(start);
        // The range covers the mount, the stat and the statfs, so a count of one shows that stat
        // was answered from the attributes the mount had fetched.
        CHECK_EQ(occurrences(calls, " getattr fh="), 1U, "%s", transport);
        CHECK_EQ(occurrences(calls, " statfs fh="), 1U, "%s", transport);
        CHECK_CONTAINS(calls, "auth=1 uid=0 gid=0 groups=0 machine=(none)", "%s", transport);
        // Cuts the log back to the start of the line that holds the GETATTR, so that the port read
        // next belongs to that call. If it is the very first line, rfind gives npos and adding 1
        // wraps to 0, which is the right start.
        std::string_view getattr = calls.substr(calls.rfind('\n', calls.find(" getattr ")) + 1);
        CHECK(number_after(getattr, " port=") < 1024, "from a reserved port over %s", transport);
        CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", transport);
    }
    std::string_view stats = file_text("/proc/net/rpc/nfs");
    // The counters run from start-up: two GETATTRs at index 1 and two STATFSs at index 17, one of
    // each per transport. A test placed earlier that makes NFS calls would change these figures.
    CHECK_CONTAINS(stats, "proc2 18 0 2 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 2\n");
}

// Names made and removed through the mount, as the server's log shows them.
TEST_CASE(names_are_made_looked_up_and_removed_on_the_server)
{
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock srv:/export %s", MOUNT_POINT)), 0);
    const size_t start = nfs_test::log_size();
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/missing", &status), -ENOENT);
    CHECK_EQ(sys::mkdir("/mnt/nfs/made", 0755), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/made", &status), 0);
    CHECK_EQ(status.mode & S_IFMT, S_IFDIR);
    CHECK_EQ(sys::mkdir("/mnt/nfs/made", 0755), -EEXIST);
    CHECK_EQ(sys::symlink("made", "/mnt/nfs/link"), 0);
    CHECK_EQ(sys::lstat("/mnt/nfs/link", &status), 0);
    CHECK_EQ(status.mode & S_IFMT, S_IFLNK);
    // The 8 spare bytes let a result longer than the limit show up in the returned length instead
    // of being cut to fit. readlink writes no terminator, so the text is compared by explicit
    // length.
    char text[NFS_MAXPATHLEN + 8];
    CHECK_EQ(sys::readlink("/mnt/nfs/link", text, sizeof text), 4);
    CHECK_EQ(std::string_view(text, 4), "made");
    CHECK_EQ(sys::stat("/mnt/nfs/link", &status), 0);
    CHECK_EQ(status.mode & S_IFMT, S_IFDIR, "followed");
    CHECK_EQ(sys::unlink("/mnt/nfs/link"), 0);

    // The longest text reads back whole; a longer one is refused before any call.
    std::string longest(NFS_MAXPATHLEN, 'p');
    CHECK_EQ(sys::symlink(longest.c_str(), "/mnt/nfs/long"), 0);
    CHECK_EQ(sys::readlink("/mnt/nfs/long", text, sizeof text), static_cast<long>(NFS_MAXPATHLEN));
    CHECK_EQ(std::string_view(text, NFS_MAXPATHLEN), longest);
    CHECK_EQ(sys::unlink("/mnt/nfs/long"), 0);
    // One more character makes 1025, the first length past the limit.
    longest += 'p';
    CHECK_EQ(sys::symlink(longest.c_str(), "/mnt/nfs/long"), -ENAMETOOLONG);
    CHECK_EQ(sys::lstat("/mnt/nfs/link", &status), -ENOENT);

    int file = static_cast<int>(sys::open("/mnt/nfs/file", O_CREAT | O_WRONLY, 0644));
    CHECK(file >= 0, "open: %d", file);
    CHECK_EQ(sys::stat("/mnt/nfs/file", &status), 0);
    CHECK_EQ(status.mode, S_IFREG | 0644);
    // The expected hidden name is .nfs, the inode number as eight hex digits and a counter: inode
    // 18 would give .nfs0000001200000001. The counter is 1 because this is the first open file
    // unlinked through the client, so a test that hides a file earlier would break the match.
    std::string hidden{std::string_view(formatted(".nfs%08x00000001", status.inode_number))};
    CHECK_EQ(sys::link("/mnt/nfs/file", "/mnt/nfs/second"), 0);
    CHECK_EQ(sys::unlink("/mnt/nfs/second"), 0);

    // Open elsewhere, the file only hides until its last close.
    CHECK_EQ(sys::unlink("/mnt/nfs/file"), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/file", &status), -ENOENT);
    // Read before the close, so it can show the RENAME to the hidden name but must not yet show
    // that name's removal. The check looks for the .nfs prefix because the removal of 'second' is
    // rightly in the log already.
    std::string_view calls = nfs_test::log_after(start);
    CHECK_CONTAINS(calls, formatted(" rename from=2 'file' to=2 '%s' -> 0\n", hidden.c_str()));
    CHECK(!calls.contains(" remove dir=2 '.nfs"), "not yet removed");
    if (file >= 0)
        sys::close(file);
    // The log is fetched again since the REMOVE is sent only by the close just above.
    CHECK_CONTAINS(nfs_test::log_after(start),
                   formatted(" remove dir=2 '%s' -> 0\n", hidden.c_str()));
    CHECK_EQ(sys::rmdir("/mnt/nfs/made"), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/made", &status), -ENOENT);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}

// A file the server was given directly reads back whole through the mount, a page a READ.
TEST_CASE(a_file_written_at_the_server_reads_back_through_the_mount)
{
    using namespace nfs_test;
    // Two full pages and 1808 bytes, so that both the writes and the later READs come to three,
    // the last one short.
    constexpr u32 FILE_SIZE = 10000;
    constexpr u32 PIECE = 4096;
    std::vector<u8> pattern(FILE_SIZE);
    for (u32 index = 0; index < FILE_SIZE; ++index)
        pattern[index] = static_cast<u8>(index * 13 + index / 251);
    {
        // Talks to the server directly, without the mount, so the client has cached nothing of
        // this file. The block ends the peer before the first mount.
        peer server(false, SERVER_ADDRESS, 2049);
        const handle root = export_root(server);
        const handle file = create(server, root, "given", procedure::create);
        for (u32 offset = 0; offset < FILE_SIZE; offset += PIECE) {
            // The words are those of a version 2 WRITE: beginoffset, offset and totalcount, of
            // which the protocol uses only the offset. The data carries its own length, 1808 bytes
            // for the last piece.
            xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
                out.fixed(file.bytes);
                out.word(offset);
                out.word(offset);
                out.word(0);
                out.opaque(std::span<const u8>(pattern).subspan(offset).first(
                    std::min(PIECE, FILE_SIZE - offset)));
            });
            REQUIRE_EQ(in.word(), nfs_status::ok);
        }
    }

    for (const char* transport : {"udp", "tcp,port=2049"}) {
        REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock,%s srv:/export %s", transport,
                                       MOUNT_POINT)),
                   0);
        const size_t start = log_size();
        int file = static_cast<int>(sys::open("/mnt/nfs/given", O_RDONLY));
        REQUIRE(file >= 0, "open: %d", file);
        stat_record status;
        CHECK_EQ(sys::fstat(file, &status), 0);
        CHECK_EQ(status.size, FILE_SIZE, "%s", transport);
        std::vector<u8> data(FILE_SIZE + 100);
        size_t total = 0;
        long got;
        // Reads of 3000 bytes do not line up with pages: the second spans bytes 3000 to 5999 and
        // crosses 4096. The results should be 3000 three times, 1000, then 0; an error also ends
        // the loop and is caught by the check on got.
        while ((got = sys::read(file, data.data() + total, 3000)) > 0)
            total += static_cast<size_t>(got);
        CHECK_EQ(got, 0, "%s", transport);
        CHECK_EQ(total, FILE_SIZE, "%s", transport);
        data.resize(total);
        CHECK(data == pattern, "%s", transport);
        std::string_view calls = log_after(start);
        // Five read calls cause just three READs, as parts of a page already fetched come from
        // memory. The same count on the second transport shows that the pages did not outlive the
        // unmount.
        CHECK_EQ(occurrences(calls, " read fh="), 3U, "%s: one READ a page", transport);
        sys::close(file);
        CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", transport);
    }
}

// Renames within a directory and across, over a name that another holds open, and one the server
// refuses, which must leave that open file its name.
TEST_CASE(renames_keep_what_others_hold_open)
{
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock srv:/export %s", MOUNT_POINT)), 0);
    REQUIRE_EQ(sys::mkdir("/mnt/nfs/other", 0755), 0);
    for (const char* name : {"/mnt/nfs/a", "/mnt/nfs/b"}) {
        int file = static_cast<int>(sys::open(name, O_CREAT | O_WRONLY, 0644));
        REQUIRE(file >= 0, "%s: %d", name, file);
        sys::close(file);
    }
    stat_record status;
    CHECK_EQ(sys::rename("/mnt/nfs/a", "/mnt/nfs/c"), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/a", &status), -ENOENT);
    CHECK_EQ(sys::stat("/mnt/nfs/c", &status), 0);
    CHECK_EQ(sys::rename("/mnt/nfs/c", "/mnt/nfs/other/d"), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/other/d", &status), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/c", &status), -ENOENT);

    // Over a target held open: it is hidden, and goes at its last close.
    int held = static_cast<int>(sys::open("/mnt/nfs/b", O_RDONLY));
    REQUIRE(held >= 0);
    CHECK_EQ(sys::rename("/mnt/nfs/other/d", "/mnt/nfs/b"), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/b", &status), 0);
    CHECK_EQ(sys::stat("/mnt/nfs/other/d", &status), -ENOENT);
    // Taken after the rename and before the close, so a REMOVE found in this range was caused by
    // the close.
    size_t start = nfs_test::log_size();
    sys::close(held);
    CHECK_CONTAINS(nfs_test::log_after(start), " remove dir=2 '.nfs");

    // A RENAME the server refuses gives the held target its name back.
    held = static_cast<int>(sys::open("/mnt/nfs/b", O_RDONLY));
    REQUIRE(held >= 0);
    sys::close(static_cast<int>(sys::open("/mnt/nfs/e", O_CREAT | O_WRONLY, 0644)));
    nfs_test::fault("rename status 28 after 1"); // the hiding RENAME passes, the real one not
    CHECK_EQ(sys::rename("/mnt/nfs/e", "/mnt/nfs/b"), -ENOSPC);
    // The target had already been hidden when the real RENAME failed, so finding it here means
    // that the client renamed it back.
    CHECK_EQ(sys::stat("/mnt/nfs/b", &status), 0, "the held file keeps its name");
    // With its name restored the file is no longer due for removal, so this close must send no
    // REMOVE, unlike the one above.
    start = nfs_test::log_size();
    sys::close(held);
    CHECK(!nfs_test::log_after(start).contains(" remove "), "nothing removed at the close");
    CHECK_EQ(sys::stat("/mnt/nfs/b", &status), 0);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}

namespace {

// The names of the directory, read in calls of `room` bytes, each as often as it came.
std::vector<std::string> listing(const char* path, size_t room)
{
    std::vector<std::string> names;
    int directory = static_cast<int>(sys::open(path, O_RDONLY));
    REQUIRE(directory >= 0, "open: %d", directory);
    // The caller's room must not exceed these 512 bytes. The alignment is needed because records
    // are read in place.
    alignas(4) char buffer[512];
    // An error ends the loop just as the end of the directory does, so a failed read shows only as
    // missing names; callers therefore check the count.
    for (long got; (got = sys::getdents(directory, buffer, room)) > 0;) {
        for (long at = 0; at < got;) {
            auto* record = reinterpret_cast<const directory_record*>(buffer + at);
            names.emplace_back(record->name);
            // Records vary in size with their names, so each one's own length leads to the next.
            at += record->length;
        }
    }
    sys::close(directory);
    return names;
}

} // namespace

// How often the client has called the procedure, from its statistics.
unsigned calls_of(unsigned procedure)
{
    std::string_view text = file_text("/proc/net/rpc/nfs");
    // Leaves the text starting at the space before the first counter, for example " 0 2 0".
    text.remove_prefix(text.find("proc2 ") + std::string_view("proc2 18").size());
    // Each pass drops one space and number; the search starts at 1 to step over the leading space.
    // For procedure 1, " 0 2 0" becomes " 2 0" and the result is 2. The procedure must be below
    // 18.
    for (unsigned index = 0; index < procedure; ++index)
        text.remove_prefix(text.find(' ', 1));
    return static_cast<unsigned>(number_after(text, " "));
}

// Many names fill several pages of the listing, each name comes once whatever the reader's
// buffer, and a second pass is served from the pages.
TEST_CASE(a_large_directory_is_listed_once_through_its_pages)
{
    constexpr unsigned NAMES = 300;
    constexpr size_t SMALL_ROOM = 64;
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock srv:/export %s", MOUNT_POINT)), 0);
    REQUIRE_EQ(sys::mkdir("/mnt/nfs/many", 0755), 0);
    for (unsigned index = 0; index < NAMES; ++index) {
        int file = static_cast<int>(
            sys::open(formatted("/mnt/nfs/many/name-%011u", index), O_CREAT | O_WRONLY, 0644));
        REQUIRE(file >= 0, "create %u: %d", index, file);
        sys::close(file);
    }

    // The counters are never reset, so each pass is measured as a difference.
    unsigned before = calls_of(nfs_test::procedure::readdir);
    std::vector<std::string> names = listing("/mnt/nfs/many", SMALL_ROOM);
    unsigned first_pass = calls_of(nfs_test::procedure::readdir) - before;
    CHECK(first_pass > 1, "several pages: %u", first_pass);
    std::vector<unsigned> seen(NAMES);
    for (const std::string& name : names) {
        if (name == "." || name == "..")
            continue;
        unsigned index = static_cast<unsigned>(number_after(name, "name-"));
        // CHECK gives back its condition, which keeps a bad name from indexing outside seen.
        // Sixteen is the five characters of "name-" and eleven digits.
        if (CHECK(index < NAMES && name.size() == 16, "%s", name.c_str()))
            ++seen[index];
    }
    for (unsigned index = 0; index < NAMES; ++index)
        CHECK_EQ(seen[index], 1U, "name %u", index);
    // The two extra entries are "." and "..", which the loop above skipped.
    CHECK_EQ(names.size(), NAMES + 2);

    before = calls_of(nfs_test::procedure::readdir);
    // A larger buffer than before, still within the 512 bytes of listing, must yield the same
    // number of names.
    CHECK_EQ(listing("/mnt/nfs/many", sizeof(directory_record) + 300).size(), names.size());
    CHECK_EQ(calls_of(nfs_test::procedure::readdir), before, "the second pass asks nothing");

    // A name made here drops the pages: the listing is read again from its start.
    int file = static_cast<int>(sys::open("/mnt/nfs/many/another", O_CREAT | O_WRONLY, 0644));
    sys::close(file);
    before = calls_of(nfs_test::procedure::readdir);
    CHECK_EQ(listing("/mnt/nfs/many", SMALL_ROOM).size(), names.size() + 1);
    // Equal counts mean the whole listing was fetched anew. This holds as long as the one added
    // name does not push the listing into a further READDIR, so take care when changing NAMES.
    CHECK_EQ(calls_of(nfs_test::procedure::readdir) - before, first_pass);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}
