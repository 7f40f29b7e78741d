// Writing through an NFS mount: write-behind that merges a writer's ranges of a page and sends
// them later, synchronous writes, a failed delayed WRITE reported once, and the error numbers of
// the server's statuses. The server's log shows each WRITE and when it came; the capture must
// decode and hold exactly the WRITEs expected.
// @module lo_capture
// @helper nfs_server
// @capture nfs.pcap
// @after $TOP/tools/check-capture nfs.pcap any 'nfs.procedure_v2 == 8 && rpc.msgtyp == 0' 12 'nfs.write.totalcount == 200' 1 'nfs.write.totalcount == 5' 1
// @seconds 120

#include "runtime/text.h"
#include "support/nfs_peer.h"
#include "support/simulator.h"

#include <string.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr long WRITEBACK_DELAY_TICKS = 1000;
constexpr long LATE_TICKS = 50; // what may pass between the delay's end and the call
constexpr unsigned PAST_THE_DELAY_MS = 11000;
constexpr size_t SMALL = 100;

void mount_export()
{
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o soft,nolock srv:/export %s", MOUNT_POINT)), 0);
}

int open_file(const char* name, unsigned flags = 0)
{
    int file = static_cast<int>(
        sys::open(formatted("%s/%s", MOUNT_POINT, name), O_CREAT | O_RDWR | flags, 0644));
    REQUIRE(file >= 0, "open %s: %d", name, file);
    return file;
}

long write_at(int file, size_t offset, size_t count, char fill = 'w')
{
    std::string bytes(count, fill);
    REQUIRE_EQ(sys::lseek(file, static_cast<long>(offset), SEEK_SET), static_cast<long>(offset));
    return sys::write(file, bytes.data(), count);
}

// The log's WRITE lines since `start`.
std::vector<std::string> writes_after(size_t start)
{
    std::vector<std::string> lines;
    std::string_view log = nfs_test::log_after(start);
    for (size_t at = 0; at < log.size();) {
        size_t end = log.find('\n', at);
        std::string_view line = log.substr(at, end - at);
        if (line.contains(" write fh="))
            lines.emplace_back(line);
        at = end == log.npos ? log.size() : end + 1;
    }
    return lines;
}

} // namespace

TEST_CASE(services_start)
{
    nfs_test::start_services();
    REQUIRE_EQ(load_module("lo_capture"), 0);
    mount_export();
}

// Two touching ranges of a page by one writer go as one WRITE when the delay ends; a gap makes two.
TEST_CASE(adjacent_writes_merge_into_one_delayed_write)
{
    int file = open_file("merged");
    size_t start = nfs_test::log_size();
    long began = ticks();
    CHECK_EQ(write_at(file, 0, SMALL), static_cast<long>(SMALL));
    CHECK_EQ(write_at(file, SMALL, SMALL), static_cast<long>(SMALL));
    CHECK(writes_after(start).empty(), "nothing sent at once");
    stat_record status;
    CHECK_EQ(sys::fstat(file, &status), 0);
    CHECK_EQ(status.size, 2 * SMALL);
    sleep_ms(PAST_THE_DELAY_MS);
    std::vector<std::string> sent = writes_after(start);
    if (CHECK_EQ(sent.size(), 1U)) {
        CHECK_CONTAINS(sent[0], " offset=0 count=200 -> 0");
        long late = number_after(sent[0], "ticks=") - began;
        CHECK_RANGE(late, WRITEBACK_DELAY_TICKS, WRITEBACK_DELAY_TICKS + LATE_TICKS);
    }
    CHECK_EQ(sys::close(file), 0);

    file = open_file("gap");
    start = nfs_test::log_size();
    CHECK_EQ(write_at(file, 0, SMALL), static_cast<long>(SMALL));
    CHECK_EQ(write_at(file, 2 * SMALL, SMALL), static_cast<long>(SMALL));
    CHECK_EQ(sys::close(file), 0, "the close sends both");
    sent = writes_after(start);
    if (CHECK_EQ(sent.size(), 2U)) {
        CHECK_CONTAINS(sent[0], " offset=0 count=100 -> 0");
        CHECK_CONTAINS(sent[1], " offset=200 count=100 -> 0");
    }
    stat_record gap;
    CHECK_EQ(sys::stat("/mnt/nfs/gap", &gap), 0);
    CHECK_EQ(gap.size, 3 * SMALL);
}

// The task table that a write of the trace mask prints shows a waiting write's request.
TEST_CASE(the_task_dump_shows_a_pending_write)
{
    int file = open_file("dumped");
    CHECK_EQ(write_at(file, 10, 20), 20L);
    clear_kernel_log();
    REQUIRE_EQ(write_file("/proc/sys/sunrpc/rpc_debug", "0"), 0);
    std::string_view log = kernel_log();
    CHECK_CONTAINS(log, "-pid- proc flgs status");
    CHECK_CONTAINS(log, formatted(", pid=%d, pg=", static_cast<int>(sys::getpid())));
    CHECK_CONTAINS(log, ", off=(10, 20)\n");
    CHECK_CONTAINS(log, "/dumped\n");
    CHECK_EQ(sys::close(file), 0);
}

// With the synchronous-write flag the WRITE has its answer before write() returns; an odd count is
// padded with zeros, which the server checks.
TEST_CASE(synchronous_writes_are_sent_before_write_returns)
{
    int file = open_file("synchronous", O_SYNC);
    size_t start = nfs_test::log_size();
    CHECK_EQ(write_at(file, 0, 5), 5);
    std::vector<std::string> sent = writes_after(start);
    if (CHECK_EQ(sent.size(), 1U)) {
        CHECK_CONTAINS(sent[0], " offset=0 count=5 -> 0");
        CHECK(!sent[0].contains("padding=dirty"), "%s", sent[0].c_str());
    }
    CHECK_EQ(sys::close(file), 0);
    CHECK_EQ(writes_after(start).size(), 1U, "nothing left for the close");
}

// A delayed WRITE that fails is reported once, by whichever of fsync and close comes first, and
// the data is read again from the server.
TEST_CASE(a_failed_delayed_write_is_reported_once)
{
    int file = open_file("full");
    nfs_test::fault("write status 28");
    CHECK_EQ(write_at(file, 0, SMALL), static_cast<long>(SMALL), "accepted for later");
    CHECK_EQ(sys::fsync(file), -ENOSPC);
    CHECK_EQ(sys::fsync(file), 0);
    CHECK_EQ(sys::close(file), 0);

    file = open_file("full-at-close");
    nfs_test::fault("write status 28");
    CHECK_EQ(write_at(file, 0, SMALL), static_cast<long>(SMALL));
    CHECK_EQ(sys::close(file), -ENOSPC);
}

// A page's delayed WRITE goes before a READ of that page and before a truncation, which it would
// otherwise undo.
TEST_CASE(pending_writes_go_before_a_read_or_a_truncation)
{
    constexpr size_t KEPT = 150;
    int file = open_file("pending");
    size_t start = nfs_test::log_size();
    CHECK_EQ(write_at(file, 0, SMALL, 'a'), static_cast<long>(SMALL));
    char back[SMALL];
    REQUIRE_EQ(sys::lseek(file, 0, SEEK_SET), 0);
    CHECK_EQ(sys::read(file, back, SMALL), static_cast<long>(SMALL));
    CHECK_EQ(std::string_view(back, SMALL), std::string(SMALL, 'a'));
    std::string_view calls = nfs_test::log_after(start);
    CHECK(calls.contains(" write fh=") && calls.find(" write fh=") < calls.find(" read fh="), "%s",
          calls.data());

    start = nfs_test::log_size();
    CHECK_EQ(write_at(file, SMALL, SMALL, 'b'), static_cast<long>(SMALL));
    CHECK_EQ(sys::ftruncate(file, KEPT), 0);
    calls = nfs_test::log_after(start);
    CHECK(calls.contains(" offset=100 count=100 -> 0") &&
              calls.find(" write fh=") < calls.find(" setattr fh="),
          "%s", calls.data());
    CHECK_EQ(sys::close(file), 0);
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/pending", &status), 0);
    CHECK_EQ(status.size, KEPT);
}

// Without memory for a request the write fails and sends nothing; the next one goes as usual.
TEST_CASE(a_write_without_memory_for_its_request_fails)
{
    needs_simulator();
    int file = open_file("no-memory");
    size_t start = nfs_test::log_size();
    simulator("fail kmem_cache_alloc 1");
    CHECK_EQ(write_at(file, 0, SMALL), -ENOBUFS);
    CHECK_EQ(simulator("get failed"), 1);
    simulator("fail off");
    CHECK_EQ(write_at(file, 0, SMALL), static_cast<long>(SMALL));
    CHECK_EQ(sys::close(file), 0);
    std::vector<std::string> sent = writes_after(start);
    if (CHECK_EQ(sent.size(), 1U))
        CHECK_CONTAINS(sent[0], " offset=0 count=100 -> 0");
}

// The server's statuses as error numbers, for a synchronous WRITE and the calls that name files.
TEST_CASE(statuses_become_error_numbers)
{
    struct row {
        const char* rule;
        long error;
        long (*attempt)();
    };
    auto write_one = [] {
        int file = open_file("statuses", O_SYNC);
        long result = write_at(file, 0, SMALL);
        sys::close(file);
        return result;
    };
    REQUIRE_EQ(sys::mkdir("/mnt/nfs/nonempty", 0755), 0);
    const row rows[] = {
        {"write status 70", -ESTALE, write_one},
        {"rmdir status 66", -ENOTEMPTY, [] { return sys::rmdir("/mnt/nfs/nonempty"); }},
        {"create status 69", -EDQUOT,
         [] { return sys::open("/mnt/nfs/over-quota", O_CREAT | O_WRONLY, 0644); }},
        {"write status 99", -EIO, write_one}, // no status of the protocol
    };
    for (const row& each : rows) {
        nfs_test::fault(each.rule);
        CHECK_EQ(each.attempt(), each.error, "%s", each.rule);
    }
    CHECK_EQ(sys::rmdir("/mnt/nfs/nonempty"), 0);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}
