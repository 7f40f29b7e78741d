// Whole files through an NFS mount over both transports: written, read back after a fresh mount,
// run as a program, and changed through a shared mapping, which must leave the size alone.
// @module lo_capture
// @helper nfs_server
// @helper report_start
// @capture nfs.pcap
// @after $TOP/tools/check-capture nfs.pcap any
// @seconds 200

#include "abi/mman.h"
#include "runtime/text.h"
#include "support/nfs_peer.h"

#include <string.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr const char* TRANSPORTS[] = {"udp", "tcp,port=2049"};
constexpr size_t PAGE = 4096;

void mount_export(const char* transport)
{
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock,%s srv:/export %s", transport,
                                   MOUNT_POINT)),
               0, "%s", transport);
}

std::vector<u8> pattern(size_t size, unsigned seed)
{
    std::vector<u8> bytes(size);
    for (size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<u8>(index * 7 + index / 509 + seed);
    return bytes;
}

// Writes in pieces that straddle pages; 0 or the first failure.
long write_whole(const char* path, const std::vector<u8>& bytes, size_t piece, mode_t mode = 0644)
{
    int file = static_cast<int>(sys::open(path, O_CREAT | O_TRUNC | O_WRONLY, mode));
    if (file < 0)
        return file;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        size_t count = std::min(piece, bytes.size() - at);
        long written = sys::write(file, bytes.data() + at, count);
        if (written != static_cast<long>(count)) {
            sys::close(file);
            return written < 0 ? written : -EIO;
        }
    }
    return sys::close(file);
}

std::vector<u8> read_whole(const char* path)
{
    std::vector<u8> bytes;
    int file = static_cast<int>(sys::open(path, O_RDONLY));
    if (file < 0)
        return bytes;
    u8 buffer[3000];
    for (long got; (got = sys::read(file, buffer, sizeof buffer)) > 0;)
        bytes.insert(bytes.end(), buffer, buffer + got);
    sys::close(file);
    return bytes;
}

// The server's log from `start` on, which may be longer than the harness's buffer.
std::string log_from(size_t start)
{
    std::string text;
    int log = static_cast<int>(sys::open(nfs_test::SERVER_LOG, O_RDONLY));
    REQUIRE(log >= 0);
    sys::lseek(log, static_cast<long>(start), SEEK_SET);
    char buffer[4096];
    for (long got; (got = sys::read(log, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    sys::close(log);
    return text;
}

size_t log_length()
{
    stat_record status;
    REQUIRE_EQ(sys::stat(nfs_test::SERVER_LOG, &status), 0);
    return status.size;
}

// The bytes that the logged calls of a procedure carried, and how many calls there were.
struct traffic {
    size_t calls = 0;
    size_t bytes = 0;
    size_t whole_pages = 0;
};

traffic traffic_of(std::string_view log, std::string_view procedure)
{
    traffic found;
    for (size_t at = log.find(procedure); at != log.npos; at = log.find(procedure, at + 1)) {
        std::string_view line = log.substr(at, log.find('\n', at) - at);
        long count = number_after(line, " count=");
        ++found.calls;
        found.bytes += static_cast<size_t>(count);
        found.whole_pages += count == PAGE;
    }
    return found;
}

} // namespace

TEST_CASE(services_start)
{
    nfs_test::start_services();
    REQUIRE_EQ(load_module("lo_capture"), 0);
}

// 300 KB go out a WRITE a page and come back equal through a mount that has none of it cached.
TEST_CASE(a_large_file_written_reads_back_after_a_remount)
{
    constexpr size_t SIZE = 300 * 1024;
    constexpr size_t PIECE = 3000;
    constexpr long HELD_TICKS = 50; // below the retransmission time-out
    constexpr size_t PAGES = SIZE / PAGE;
    unsigned seed = 0;
    for (const char* transport : TRANSPORTS) {
        std::vector<u8> bytes = pattern(SIZE, ++seed);
        mount_export(transport);
        size_t start = log_length();
        CHECK_EQ(write_whole("/mnt/nfs/large", bytes, PIECE), 0, "%s", transport);
        // Most pages go whole; a writer that outruns the server writes its pieces at once.
        traffic written = traffic_of(log_from(start), " write fh=");
        CHECK_EQ(written.bytes, SIZE, "%s: each byte once", transport);
        CHECK_RANGE(written.calls, PAGES, 2 * PAGES, "%s", transport);
        CHECK(written.whole_pages > PAGES / 2, "%s: %zu whole pages", transport,
              written.whole_pages);
        CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", transport);

        mount_export(transport);
        start = log_length();
        stat_record status;
        CHECK_EQ(sys::stat("/mnt/nfs/large", &status), 0);
        CHECK_EQ(status.size, SIZE, "%s", transport);
        bool stream = transport != TRANSPORTS[0];
        if (stream) // held answers show whether the next READs go out meanwhile
            nfs_test::fault(formatted("read delay %ld x4", HELD_TICKS));
        CHECK(read_whole("/mnt/nfs/large") == bytes, "%s: read back equal", transport);
        std::string calls = log_from(start);
        traffic read = traffic_of(calls, " read fh=");
        CHECK_EQ(read.calls, PAGES, "%s: one READ a page", transport);
        CHECK_EQ(read.whole_pages, PAGES, "%s: each asks a page", transport);
        if (stream) {
            size_t first = calls.find(" read fh=");
            size_t second = calls.find(" read fh=", first + 1);
            long apart = number_after(calls.substr(calls.rfind('\n', second) + 1), "ticks=") -
                         number_after(calls.substr(calls.rfind('\n', first) + 1), "ticks=");
            CHECK(apart < HELD_TICKS, "several READs in flight: %ld ticks apart", apart);
        }
        CHECK_EQ(sys::unlink("/mnt/nfs/large"), 0);
        CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", transport);
    }
}

// A program copied onto the mount runs from it, its pages read through the page cache.
TEST_CASE(a_program_runs_from_the_mount)
{
    std::string_view program = file_text("/bin/report_start");
    REQUIRE(program.size() > PAGE);
    std::vector<u8> bytes(program.begin(), program.end());
    for (const char* transport : TRANSPORTS) {
        mount_export(transport);
        REQUIRE_EQ(write_whole("/mnt/nfs/program", bytes, PAGE, 0755), 0, "%s", transport);
        sys::unlink("/tmp/report");
        CHECK_EQ(run_program({"/mnt/nfs/program", "from-the-mount"}), 0, "%s", transport);
        CHECK_CONTAINS(file_text("/tmp/report"), "[from-the-mount]", "%s", transport);
        CHECK_EQ(sys::unlink("/mnt/nfs/program"), 0);
        CHECK_EQ(sys::umount(MOUNT_POINT), 0, "%s", transport);
    }
}

TEST_CASE(a_directory_is_not_read_as_a_file)
{
    mount_export(TRANSPORTS[0]);
    REQUIRE_EQ(sys::mkdir("/mnt/nfs/folder", 0755), 0);
    for (const char* path : {MOUNT_POINT, "/mnt/nfs/folder"}) {
        descriptor folder{sys::open(path, O_RDONLY)};
        REQUIRE(folder >= 0, "%s", path);
        char byte;
        CHECK_EQ(sys::read(folder, &byte, 1), -EISDIR, "%s", path);
    }
    CHECK_EQ(sys::rmdir("/mnt/nfs/folder"), 0);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}

// msync writes a mapped page back only as far as the end of the file, and says so with 0; the
// page stays mapped and the file keeps its size.
TEST_CASE(msync_of_a_short_mapped_file_keeps_its_size)
{
    constexpr size_t SIZE = 100;
    mount_export("udp");
    std::vector<u8> bytes = pattern(SIZE, 3);
    REQUIRE_EQ(write_whole("/mnt/nfs/mapped", bytes, SIZE), 0);
    int file = static_cast<int>(sys::open("/mnt/nfs/mapped", O_RDWR));
    REQUIRE(file >= 0);
    long address = sys::mmap(0, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    REQUIRE(!is_error(static_cast<unsigned long>(address)), "mmap: %ld", address);
    u8* mapped = pointer_to<u8>(address);
    CHECK(memcmp(mapped, bytes.data(), SIZE) == 0);
    for (size_t index = 0; index < SIZE; index += 10)
        mapped[index] = bytes[index] = 'm';

    size_t start = log_length();
    CHECK_EQ(sys::msync(mapped, PAGE, 0), 0);
    std::string calls = log_from(start);
    CHECK_EQ(traffic_of(calls, " write fh=").calls, 1U);
    CHECK_CONTAINS(calls, " offset=0 count=100 -> 0");
    stat_record status;
    CHECK_EQ(sys::fstat(file, &status), 0);
    CHECK_EQ(status.size, SIZE);
    CHECK_EQ(sys::munmap(mapped, PAGE), 0);
    CHECK_EQ(sys::close(file), 0);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);

    mount_export("tcp,port=2049");
    CHECK(read_whole("/mnt/nfs/mapped") == bytes, "the server has the mapped change");
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}
