// What NFS files cost over lo, the test server's own work included: a megabyte written and read
// sequentially over each transport, and small appends, which must cost one WRITE a page.
// @helper nfs_server
// @seconds 300

#include "runtime/text.h"
#include "support/cost.h"
#include "support/nfs_peer.h"

#include <string_view>

namespace {

// Mounts the test server's export, does file work through the system calls and divides the cost by
// bytes or by appends. The large file is written and read back over each transport, with a fresh
// mount in between. The append test also counts the WRITE calls in the server's log, from a
// position noted before the appends. It uses the services that the sequential test started, so it
// has to run after it.
constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr size_t MEGABYTE = 1024 * KB;
constexpr size_t PIECE = 16 * KB;
constexpr size_t APPEND = 100;
constexpr unsigned APPENDS = 410; // ten pages
constexpr size_t PAGE = 4096;

u8 block[PIECE];

void mount_export(const char* transport)
{
    // The result is ignored because the directory already exists from the second mount on.
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock,%s srv:/export %s", transport,
                                   MOUNT_POINT)),
               0);
}

void write_megabyte(const char* path)
{
    int file = static_cast<int>(sys::open(path, O_CREAT | O_TRUNC | O_WRONLY, 0644));
    REQUIRE(file >= 0, "open: %d", file);
    for (size_t done = 0; done < MEGABYTE; done += PIECE)
        REQUIRE_EQ(sys::write(file, block, PIECE), static_cast<long>(PIECE));
    // Closing belongs to the measured work, since an NFS client sends the data it still holds when
    // a file is closed.
    REQUIRE_EQ(sys::close(file), 0);
}

void read_megabyte(const char* path)
{
    int file = static_cast<int>(sys::open(path, O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    for (size_t done = 0; done < MEGABYTE; done += PIECE)
        REQUIRE_EQ(sys::read(file, block, PIECE), static_cast<long>(PIECE));
    REQUIRE_EQ(sys::close(file), 0);
}

// The log's size serves as a mark: what the server logs later lies beyond it.
size_t log_length()
{
    stat_record status;
    REQUIRE_EQ(sys::stat(nfs_test::SERVER_LOG, &status), 0);
    return status.size;
}

// The WRITEs that the server logged after `start`, which must be within the last 64 KB.
size_t writes_since(size_t start)
{
    int log = static_cast<int>(sys::open(nfs_test::SERVER_LOG, O_RDONLY));
    REQUIRE(log >= 0);
    sys::lseek(log, static_cast<long>(start), SEEK_SET);
    static char text[64 * KB];
    long length = sys::read(log, text, sizeof text);
    sys::close(log);
    // A full buffer could mean that the log goes on past what was read, so the count is trusted
    // only if some room is left.
    REQUIRE(length >= 0 && static_cast<size_t>(length) < sizeof text);
    std::string_view calls(text, static_cast<size_t>(length));
    size_t count = 0;
    // Each search starts one past the last match, so every occurrence counts once.
    for (size_t at = calls.find(" write fh="); at != calls.npos;
         at = calls.find(" write fh=", at + 1))
        ++count;
    return count;
}

} // namespace

TEST_CASE(sequential_files)
{
    needs_simulator();
    nfs_test::start_services();
    // Fills the block with a pattern that repeats every 256 bytes, as the product is cut to eight
    // bits: index 9 gives 279, stored as 23.
    for (unsigned index = 0; index < PIECE; ++index)
        block[index] = static_cast<u8>(index * 31);
    struct transport_row {
        const char* option;
        const char* write_row;
        const char* read_row;
        budget write_budget;
    };
    // Writes over a stream, which has one sender at a time, must not wait for one another's
    // time-outs.
    constexpr transport_row transports[] = {
        {"udp", "NFS over UDP: write 1 MB, a byte", "NFS over UDP: cold read of 1 MB, a byte", 0},
        {"tcp,port=2049", "NFS over TCP: write 1 MB, a byte",
         "NFS over TCP: cold read of 1 MB, a byte", 25},
    };
    for (const transport_row& row : transports) {
        mount_export(row.option);
        report_cost(row.write_row, measure(1, [] { write_megabyte("/mnt/nfs/large"); }), MEGABYTE,
                    row.write_budget);
        // Unmounting drops the client's cached pages, so the read that follows has to fetch the
        // file from the server.
        REQUIRE_EQ(sys::umount(MOUNT_POINT), 0);
        mount_export(row.option);
        report_cost(row.read_row, measure(1, [] { read_megabyte("/mnt/nfs/large"); }), MEGABYTE);
        REQUIRE_EQ(sys::unlink("/mnt/nfs/large"), 0);
        REQUIRE_EQ(sys::umount(MOUNT_POINT), 0);
    }
}

TEST_CASE(small_appends)
{
    needs_simulator();
    mount_export("udp");
    int file =
        static_cast<int>(sys::open("/mnt/nfs/appended", O_CREAT | O_APPEND | O_WRONLY, 0644));
    REQUIRE(file >= 0);
    // Taken just before the appends, so that WRITEs from earlier tests are not counted.
    size_t start = log_length();
    unsigned long cost = measure(
        APPENDS, [&] { REQUIRE_EQ(sys::write(file, block, APPEND), static_cast<long>(APPEND)); });
    // The file is closed before the log is read, so that WRITEs still held back by the client are
    // sent and logged.
    REQUIRE_EQ(sys::close(file), 0);
    // Rounded up: 410 appends of 100 bytes make 41,000 bytes, 40 more than ten pages, so this is
    // 11.
    constexpr size_t PAGES = (APPENDS * APPEND + PAGE - 1) / PAGE;
    report_cost("NFS append of 100 bytes", cost, APPENDS);
    // The budget of 1 allows one WRITE for each of the 11 pages; a client that sent every append
    // by itself would make 410.
    report_cost("NFS small appends, WRITEs a page", writes_since(start), PAGES, 1);
    REQUIRE_EQ(sys::umount(MOUNT_POINT), 0);
}
