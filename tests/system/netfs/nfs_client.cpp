// The NFS client against the test server, as the server's log shows it: how a call times out on a
// silent server, how seldom attributes are asked for, what a revalidation drops and whom it waits
// for, how an open file hides when it is unlinked, device nodes, stale handles and files that
// change type, which ids a call carries, a reply in fragments, a stream that the server stops
// reading, and a program run from the mount. Every message must decode.
// @module lo_capture
// @helper nfs_server
// @helper do_nothing
// @capture nfs.pcap
// @after $TOP/tools/check-capture nfs.pcap any 'portmap.proto == 6 && rpc.msgtyp == 0' 2 'rpc.fragment.count == 3' 1
// @seconds 600
// @skip gxemul the calls are timed in ticks

#include "abi/mount.h"
#include "runtime/files.h"
#include "runtime/text.h"
#include "support/nfs_peer.h"

#include <string>
#include <string_view>
#include <vector>

using namespace nfs_test;

namespace {

constexpr const char* MOUNT_POINT = "/mnt/nfs";
constexpr u32 PIECE = 4096;

void mount_with(const char* options)
{
    sys::mkdir(MOUNT_POINT, 0755);
    if (file_text("/proc/mounts").contains(" /mnt/nfs "))
        sys::umount(MOUNT_POINT); // left by a case that failed
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o %s srv:/export %s", options, MOUNT_POINT)), 0,
               "%s", options);
}

void unmount()
{
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}

// The server's log lines of calls since `start` that contain `part`, in order.
std::vector<std::string> calls_since(size_t start, std::string_view part)
{
    std::vector<std::string> found;
    std::string_view log = log_after(start);
    while (!log.empty()) {
        std::string_view line = take_until(log, '\n');
        if (line.contains(" ticks=") && line.contains(part))
            found.emplace_back(line);
    }
    return found;
}

long tick_of(std::string_view line)
{
    return number_after(line, "ticks=");
}

std::string_view xid_of(std::string_view line)
{
    size_t at = line.find(" xid=");
    return at == line.npos ? std::string_view() : line.substr(at + 5, 8);
}

// A figure of the client's "rpc" line: 1 the calls, 2 the retransmissions.
long rpc_figure(int index)
{
    std::string_view text = file_text("/proc/net/rpc/nfs");
    text.remove_prefix(text.find("\nrpc ") + 1);
    return parse_number(word_at(text, index)).value_or(-1);
}

// Makes a file on the server itself, past the client, and gives its number there.
u32 put_file(std::string_view name, std::span<const u8> bytes, u32 mode = 0644)
{
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(server);
    handle file;
    u32 attributes[ATTRIBUTE_WORDS] = {};
    REQUIRE_EQ(directory_result(server.nfs(procedure::create,
                                           [&](xdr_writer& out) {
                                               directory_name(root, name)(out);
                                               write_settable(out, mode);
                                           }),
                                &file, attributes),
               nfs_status::ok);
    for (u32 offset = 0; offset < bytes.size(); offset += PIECE) {
        xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
            out.fixed(file.bytes);
            out.word(offset);
            out.word(offset);
            out.word(0);
            out.opaque(bytes.subspan(offset).first(std::min<size_t>(PIECE, bytes.size() - offset)));
        });
        REQUIRE_EQ(in.word(), nfs_status::ok);
    }
    constexpr u32 FILE_ID = 10;
    return attributes[FILE_ID];
}

// Writes to a file on the server, past the client.
void write_at_server(std::string_view name, u32 offset, std::span<const u8> bytes)
{
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle root = export_root(server);
    handle file;
    REQUIRE_EQ(directory_result(server.nfs(procedure::lookup, directory_name(root, name)), &file),
               nfs_status::ok);
    xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
        out.fixed(file.bytes);
        out.word(offset);
        out.word(offset);
        out.word(0);
        out.opaque(bytes);
    });
    REQUIRE_EQ(in.word(), nfs_status::ok);
}

std::vector<u8> pattern(size_t size, u8 seed)
{
    std::vector<u8> bytes(size);
    for (size_t index = 0; index < size; ++index)
        bytes[index] = static_cast<u8>(seed + index * 7 + index / 253);
    return bytes;
}

std::vector<u8> read_through(int file, size_t room)
{
    std::vector<u8> data(room);
    size_t total = 0;
    for (long got; total < room && (got = sys::read(file, data.data() + total, room - total)) > 0;)
        total += size_t(got);
    data.resize(total);
    return data;
}

} // namespace

TEST_CASE(services_start)
{
    start_services();
    REQUIRE_EQ(load_module("lo_capture"), 0);
}

// One XID, sent again at each time-out as the time-out doubles, until the soft call gives up.
TEST_CASE(a_silent_server_times_a_soft_call_out)
{
    mount_with("soft,nolock,timeo=7,retrans=3,port=2049");
    const size_t start = log_size();
    const long retransmissions = rpc_figure(2);
    clear_kernel_log();
    fault("lookup drop always");
    stat_record status;
    const long before = ticks();
    CHECK_EQ(sys::stat("/mnt/nfs/unanswered", &status), -EIO);
    const long waited = ticks() - before;
    fault("clear");

    constexpr long GIVES_UP_AT = 1050;
    CHECK_RANGE(waited, GIVES_UP_AT, GIVES_UP_AT + 3);
    std::vector<std::string> sent = calls_since(start, " lookup");
    constexpr long SENT_AT[] = {0, 70, 210, 490};
    REQUIRE_EQ(sent.size(), std::size(SENT_AT), "%s", log_after(start).data());
    for (size_t each = 0; each < sent.size(); ++each) {
        CHECK_EQ(xid_of(sent[each]), xid_of(sent[0]), "%s", sent[each].c_str());
        // The server logs a call at the tick it reads it, which may be the next for any of them.
        CHECK_RANGE(tick_of(sent[each]) - tick_of(sent[0]), SENT_AT[each] - 1, SENT_AT[each] + 1);
    }
    CHECK_CONTAINS(kernel_log(), "nfs: server srv not responding, timed out\n");
    CHECK_EQ(rpc_figure(2) - retransmissions, 3);
    unmount();
}

// A mount without a time-out of its own waits 5 s for an answer, and then sends the call again.
TEST_CASE(a_call_without_a_time_out_is_sent_again_after_five_seconds)
{
    mount_with("hard,nolock,timeo=0,port=2049");
    const size_t start = log_size();
    fault("lookup drop");
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/answered_late", &status), -ENOENT);
    fault("clear");
    std::vector<std::string> sent = calls_since(start, " lookup");
    REQUIRE_EQ(sent.size(), 2U, "%s", log_after(start).data());
    CHECK_EQ(xid_of(sent[1]), xid_of(sent[0]));
    CHECK_RANGE(tick_of(sent[1]) - tick_of(sent[0]), 500L, 501L);
    unmount();
}

// A hard mount says once that the server is not answering, and then that it is back.
TEST_CASE(a_hard_mount_keeps_trying_until_the_server_answers)
{
    mount_with("hard,nolock,timeo=7,retrans=3,port=2049");
    clear_kernel_log();
    const size_t start = log_size();
    constexpr unsigned DROPPED = 5; // one beyond the first major time-out
    fault(formatted("lookup drop x%u", DROPPED));
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/late", &status), -ENOENT);
    CHECK_EQ(calls_since(start, " lookup").size(), DROPPED + 1);
    std::string_view log = kernel_log();
    constexpr std::string_view trying = "nfs: server srv not responding, still trying\n";
    size_t first = log.find(trying);
    CHECK(first != log.npos && log.find(trying, first + 1) == log.npos, "%s", log.data());
    CHECK(log.find("nfs: server srv OK\n") > first && log.contains("nfs: server srv OK\n"));
    unmount();
}

// A server that takes the first WRITE and then reads nothing more, though it keeps the stream
// open: the writes that wait for room on the stream, or for their turn to send, time out as a
// soft call does, and the writer learns of it.
TEST_CASE(a_soft_stream_whose_server_stops_reading_times_out)
{
    mount_with("soft,nolock,tcp,timeo=10,retrans=1,port=2049");
    const size_t start = log_size();
    fault("write stall");
    int file = int(sys::open("/mnt/nfs/stalled", O_CREAT | O_WRONLY, 0644));
    REQUIRE(file >= 0, "open: %d", file);
    constexpr size_t TOTAL = 512 * 1024;
    static const std::vector<u8> piece = pattern(PIECE, 3);
    const long before = ticks();
    long result = 0;
    for (size_t written = 0; written < TOTAL && result >= 0; written += PIECE)
        result = sys::write(file, piece.data(), PIECE);
    if (result >= 0)
        result = sys::close(file);
    else
        sys::close(file);
    const long waited = ticks() - before;
    CHECK_EQ(result, -EIO);
    // A call gives up 3 s after it was first sent: 1 s, and then 2 s. The writer waits for its
    // own WRITE once 63 wait, and that one for a slot behind those ahead of it, 16 at a time:
    // five rounds, and one more for the reconnections between them.
    constexpr long SOFT_SCHEDULE = 100 + 200;
    constexpr long WAITING_WRITES = 63, SLOTS = 16;
    constexpr long MOST_ROUNDS = (WAITING_WRITES + SLOTS - 1) / SLOTS + 2;
    CHECK_RANGE(waited, SOFT_SCHEDULE, MOST_ROUNDS * SOFT_SCHEDULE);
    CHECK_EQ(calls_since(start, " write fh=").size(), 1U, "%s", log_after(start).data());
    fault("clear");
    unmount();
}

TEST_CASE(a_forced_unmount_ends_a_hung_call)
{
    mount_with("hard,nolock,port=2049");
    fault("lookup drop always");
    pid_t caller = spawn([] {
        stat_record status;
        CHECK_EQ(sys::stat("/mnt/nfs/hung", &status), -EIO);
    });
    sleep_ms(2000);
    sys::umount_flags(MOUNT_POINT, UMOUNT_FORCE);
    CHECK_EQ(wait_for(caller), 0);
    fault("clear");
    if (file_text("/proc/mounts").contains(" /mnt/nfs "))
        unmount();
}

// The attributes of an unchanged file are asked for after 2 x acregmin, and then twice as late
// each time, up to acregmax.
TEST_CASE(attributes_are_asked_for_ever_later_while_a_file_stays_the_same)
{
    const u32 number = put_file("steady", pattern(100, 1));
    mount_with("soft,nolock,port=2049,acregmin=3,acregmax=60");
    const size_t start = log_size();
    int file = int(sys::open("/mnt/nfs/steady", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    constexpr long WATCHED = 215 * ticks_per_second;
    const long until = ticks() + WATCHED;
    stat_record status;
    while (ticks() < until) {
        CHECK_EQ(sys::fstat(file, &status), 0);
        sleep_ms(50);
    }
    sys::close(file);

    std::vector<std::string> looked_up = calls_since(start, " lookup dir=2 'steady'");
    std::vector<std::string> asked = calls_since(start, formatted(" getattr fh=%u ", number));
    REQUIRE_EQ(looked_up.size(), 1U);
    constexpr long GAPS[] = {600, 1200, 2400, 4800, 6000, 6000};
    constexpr long SLACK = 8; // the fstat's own pace
    REQUIRE_EQ(asked.size(), std::size(GAPS));
    long last = tick_of(looked_up[0]);
    for (size_t each = 0; each < asked.size(); ++each) {
        CHECK_RANGE(tick_of(asked[each]) - last, GAPS[each], GAPS[each] + SLACK, "after %zu", each);
        last = tick_of(asked[each]);
    }
    unmount();
}

// Without the cache each read asks for the attributes; a size changed at the server drops the
// cached pages, and the next read fetches them again.
TEST_CASE(without_an_attribute_cache_each_read_asks_and_a_new_size_drops_the_pages)
{
    constexpr size_t FIRST = 100, ADDED = 100;
    const std::vector<u8> start_bytes = pattern(FIRST, 3);
    const u32 number = put_file("growing", start_bytes);
    mount_with("soft,nolock,noac,port=2049");
    int file = int(sys::open("/mnt/nfs/growing", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    const size_t start = log_size();
    const std::string getattr = std::string(std::string_view(formatted(" getattr fh=%u ", number)));
    const std::string read = std::string(std::string_view(formatted(" read fh=%u ", number)));
    u8 data[FIRST + ADDED + 1];
    for (int pass = 0; pass < 2; ++pass) {
        sys::lseek(file, 0, SEEK_SET);
        CHECK_EQ(sys::read(file, data, sizeof data), long(FIRST));
    }
    CHECK_EQ(calls_since(start, getattr).size(), 2U);
    CHECK_EQ(calls_since(start, read).size(), 1U, "the page stays cached");

    const std::vector<u8> added = pattern(ADDED, 9);
    write_at_server("growing", FIRST, added);
    sys::lseek(file, 0, SEEK_SET);
    CHECK_EQ(sys::read(file, data, sizeof data), long(FIRST + ADDED));
    CHECK(std::equal(added.begin(), added.end(), data + FIRST));
    CHECK_EQ(calls_since(start, getattr).size(), 3U);
    CHECK_EQ(calls_since(start, read).size(), 2U, "the page was read again");
    sys::close(file);
    unmount();
}

// A server that counts no links for a file still has it found, as one inode.
TEST_CASE(a_file_that_the_server_gives_no_links_is_found)
{
    put_file("no_links", pattern(10, 2));
    mount_with("soft,nolock,port=2049");
    clear_kernel_log();
    fault("lookup links 0");
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/no_links", &status), 0);
    fault("clear");
    CHECK(!kernel_log().contains("still busy"), "%s", kernel_log().data());
    unmount();
}

// A listing reply that neither lists an entry nor ends the directory fails the read, rather than
// being asked for again and again; the page is not kept, so the next read asks afresh.
TEST_CASE(a_listing_reply_that_neither_lists_nor_ends_fails_the_read)
{
    mount_with("soft,nolock,port=2049");
    REQUIRE_EQ(sys::mkdir("/mnt/nfs/unended", 0755), 0);
    int directory = int(sys::open("/mnt/nfs/unended", O_RDONLY));
    REQUIRE(directory >= 0, "open: %d", directory);
    alignas(4) char buffer[512];
    const size_t start = log_size();
    clear_kernel_log();
    fault("readdir unended always");
    CHECK_EQ(sys::getdents(directory, buffer, sizeof buffer), -EIO);
    fault("clear");
    CHECK_EQ(calls_since(start, " readdir ").size(), 1U);
    CHECK(!kernel_log().contains("busy page"), "the failed page was let go first: %s",
          kernel_log().data());
    const long got = sys::getdents(directory, buffer, sizeof buffer);
    CHECK(got > 0, "getdents: %ld", got);
    sys::close(directory);
    CHECK_EQ(sys::rmdir("/mnt/nfs/unended"), 0);
    unmount();
}

// A link whose text cannot be read fails, and its page goes without a complaint; the next read
// asks the server again.
TEST_CASE(a_link_that_cannot_be_read_is_asked_for_again)
{
    mount_with("soft,nolock,port=2049");
    REQUIRE_EQ(sys::symlink("target", "/mnt/nfs/link"), 0);
    clear_kernel_log();
    char text[16] = {};
    fault("readlink status 5");
    CHECK_EQ(sys::readlink("/mnt/nfs/link", text, sizeof text), -EIO);
    CHECK(!kernel_log().contains("busy page"), "%s", kernel_log().data());
    CHECK_EQ(sys::readlink("/mnt/nfs/link", text, sizeof text), 6L);
    CHECK_EQ(std::string_view(text), "target");
    CHECK_EQ(sys::unlink("/mnt/nfs/link"), 0);
    unmount();
}

// A revalidation that finds the file changed drops its pages, also one that a READ still fills:
// it waits for that page, whose data came before the change.
TEST_CASE(a_revalidation_waits_for_a_page_under_io_and_drops_it)
{
    constexpr size_t SIZE = 100;
    constexpr long HELD_TICKS = 300;
    constexpr long SLACK_TICKS = 10;
    constexpr int TIME_STEP_MS = 1500; // so that the change moves the file's time
    put_file("changing", pattern(SIZE, 4));
    sleep_ms(TIME_STEP_MS);
    mount_with("soft,nolock,timeo=50,port=2049"); // the READ is not sent again meanwhile
    int file = int(sys::open("/mnt/nfs/changing", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    const size_t start = log_size();
    fault(formatted("read delay %ld", HELD_TICKS));
    pid_t reader = spawn([] {
        descriptor own{sys::open("/mnt/nfs/changing", O_RDONLY)};
        u8 data[SIZE];
        CHECK_EQ(sys::read(own, data, sizeof data), long(SIZE));
    });
    for (int waited = 0; calls_since(start, " read fh=").empty() && waited < 100; ++waited)
        sleep_ms(10);
    REQUIRE(!calls_since(start, " read fh=").empty());

    const std::vector<u8> changed = pattern(SIZE, 8);
    write_at_server("changing", 0, changed);
    const long before = ticks();
    // The reply's new time drops the cached pages.
    CHECK_EQ(sys::chmod("/mnt/nfs/changing", 0600), 0);
    CHECK(ticks() - before >= HELD_TICKS - SLACK_TICKS, "back after %ld ticks", ticks() - before);
    CHECK_EQ(wait_for(reader), 0);
    CHECK(read_through(file, SIZE + 1) == changed);
    sys::close(file);
    unmount();
}

// Two tasks write back pages of one file from their shared mappings, each holding its page locked
// while its WRITE is out; the server's file grows meanwhile, so each reply drops the file's pages.
// Neither may wait for the page that the other holds, or both wait for ever.
TEST_CASE(writers_of_mapped_pages_that_drop_the_pages_do_not_wait_for_each_other)
{
    constexpr size_t SIZE = 2 * PIECE;
    constexpr long HELD_TICKS = 300;
    constexpr long DONE_WITHIN_TICKS = 4 * HELD_TICKS;
    const std::vector<u8> tail = pattern(PIECE, 5);
    put_file("shared", pattern(SIZE, 6));
    mount_with("soft,nolock,timeo=50,port=2049"); // no WRITE is sent again meanwhile
    // Each of two children dirties one page of its mapping and writes it back when told.
    int go[2][2];
    pid_t writers[2];
    for (unsigned index = 0; index < 2; ++index) {
        REQUIRE_EQ(sys::pipe(go[index]), 0);
        writers[index] = spawn([&, index] {
            descriptor file{sys::open("/mnt/nfs/shared", O_RDWR)};
            long address = sys::mmap(0, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
            REQUIRE(!is_error(static_cast<unsigned long>(address)), "mmap: %ld", address);
            u8* page = pointer_to<u8>(address) + index * PIECE;
            page[1] = 'w';
            char told;
            REQUIRE_EQ(sys::read(go[index][0], &told, 1), 1L);
            CHECK_EQ(sys::msync(page, PIECE, 0), 0);
        });
    }
    // The file grows at the server before each WRITE, whose reply then tells of a new size.
    for (unsigned index = 0; index < 2; ++index) {
        write_at_server("shared", u32(SIZE + index * PIECE), tail);
        const size_t start = log_size();
        fault(formatted("write delay %ld", HELD_TICKS));
        REQUIRE_EQ(sys::write(go[index][1], "g", 1), 1L);
        for (int waited = 0; calls_since(start, " write fh=").empty() && waited < 100; ++waited)
            sleep_ms(10);
        REQUIRE(!calls_since(start, " write fh=").empty());
    }
    const long before = ticks();
    for (unsigned index = 0; index < 2; ++index) {
        int status = -1;
        long waited = 0;
        while (ticks() - before < DONE_WITHIN_TICKS &&
               (waited = sys::waitpid(writers[index], &status, WNOHANG)) == 0)
            sleep_ms(50);
        CHECK_EQ(waited, long(writers[index]), "writer %u still out after %ld ticks", index,
                 ticks() - before);
        CHECK_EQ(status, 0);
    }
    unmount();
}

// A device node is made at the server as a file whose mode says so, with its number in the size;
// it opens the device here.
TEST_CASE(a_device_node_is_made_at_the_server)
{
    constexpr u32 DEVICE = 0x0103; // the null device
    mount_with("soft,nolock,port=2049");
    const size_t start = log_size();
    REQUIRE_EQ(sys::mknod("/mnt/nfs/null", S_IFCHR | 0600, DEVICE), 0);
    std::vector<std::string> made = calls_since(start, " create ");
    REQUIRE_EQ(made.size(), 1U);
    CHECK_CONTAINS(made[0], formatted("'null' mode=%o device=%x -> 0", S_IFCHR | 0600, DEVICE));
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/null", &status), 0);
    CHECK_EQ(status.mode, mode_t(S_IFCHR | 0600));
    CHECK_EQ(status.special_device, DEVICE);
    {
        descriptor device{sys::open("/mnt/nfs/null", O_WRONLY)};
        CHECK(device >= 0, "open: %d", int(device));
        CHECK_EQ(sys::write(device, "abc", 3), 3L, "the null device takes it");
    }
    CHECK_EQ(sys::unlink("/mnt/nfs/null"), 0);
    unmount();
}

// A handle that the server calls stale fails the call with -ESTALE, and its name is looked up
// again in its directory.
TEST_CASE(a_handle_that_the_server_calls_stale_fails_and_is_looked_up)
{
    const u32 number = put_file("gone", pattern(10, 3));
    mount_with("soft,nolock,noac,port=2049");
    stat_record status;
    REQUIRE_EQ(sys::stat("/mnt/nfs/gone", &status), 0);
    const size_t start = log_size();
    fault(formatted("getattr status %u", nfs_status::stale));
    CHECK_EQ(sys::stat("/mnt/nfs/gone", &status), -ESTALE);
    std::string_view calls = log_after(start);
    const size_t refused =
        calls.find(std::string_view(formatted(" getattr fh=%u -> %u", number, nfs_status::stale)));
    REQUIRE(refused != calls.npos, "%s", calls.data());
    CHECK(calls.find(" 'gone' -> 0", refused) != calls.npos, "looked up after: %s", calls.data());
    unmount();
}

// A file whose type changes under its handle is made stale: the call fails, the write that was
// waiting to go is cancelled, and the file at the server keeps what it had.
TEST_CASE(a_file_whose_type_changes_is_made_stale_and_its_writes_are_cancelled)
{
    constexpr int WRITE_BEHIND_MS = 10000; // how long a delayed write waits
    const std::vector<u8> before = pattern(10, 5);
    const u32 number = put_file("turned", before);
    mount_with("soft,nolock,noac,port=2049");
    int file = int(sys::open("/mnt/nfs/turned", O_WRONLY));
    REQUIRE(file >= 0, "open: %d", file);
    CHECK_EQ(sys::write(file, "changed", 7), 7L);
    const size_t start = log_size();
    clear_kernel_log();
    fault(formatted("getattr mode %u", S_IFDIR | 0755));
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/turned", &status), -EIO);
    CHECK_CONTAINS(kernel_log(),
                   formatted("nfs_refresh_inode: inode %u mode changed, %07o to %07o\n", number,
                             S_IFREG | 0644, S_IFDIR | 0755));
    CHECK_EQ(sys::close(file), 0);
    sleep_ms(WRITE_BEHIND_MS);
    CHECK(calls_since(start, formatted(" write fh=%u ", number)).empty(), "%s",
          log_after(start).data());
    unmount();

    mount_with("soft,nolock,port=2049");
    int fresh = int(sys::open("/mnt/nfs/turned", O_RDONLY));
    REQUIRE(fresh >= 0, "open: %d", fresh);
    CHECK(read_through(fresh, before.size() + 1) == before);
    sys::close(fresh);
    unmount();
}

// An open file that is unlinked is renamed to a hidden name, still reads, cannot be unlinked by
// that name, and goes at its last close.
TEST_CASE(an_unlinked_open_file_hides_until_its_last_close)
{
    constexpr std::string_view TEXT = "still here";
    const u32 number =
        put_file("held", std::span(reinterpret_cast<const u8*>(TEXT.data()), TEXT.size()));
    mount_with("soft,nolock,port=2049");
    int file = int(sys::open("/mnt/nfs/held", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    const size_t start = log_size();
    CHECK_EQ(sys::unlink("/mnt/nfs/held"), 0);
    const std::string hidden = std::string(std::string_view(formatted(".nfs%08x00000001", number)));
    CHECK_EQ(calls_since(start, formatted(" rename from=2 'held' to=2 '%s' -> 0", hidden.c_str()))
                 .size(),
             1U);
    std::vector<u8> data = read_through(file, 64);
    CHECK_EQ(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), TEXT);
    CHECK_EQ(sys::unlink(formatted("/mnt/nfs/%s", hidden.c_str())), -EBUSY);
    CHECK(calls_since(start, " remove ").empty(), "nothing removed while it is open");
    sys::close(file);
    CHECK_EQ(calls_since(start, formatted(" remove dir=2 '%s' -> 0", hidden.c_str())).size(), 1U);
    unmount();
}

// A close cut short by a signal leaves the last use of a hidden file to its WRITE, which ends in
// rpciod: the REMOVE goes from there without rpciod waiting for the reply that only it reads.
TEST_CASE(a_hidden_file_whose_last_use_ends_in_rpciod_is_removed)
{
    mount_with("hard,nolock,tcp,timeo=100"); // no WRITE sent again before its late answer
    const size_t start = log_size();
    clear_kernel_log();
    fault("write delay 300");
    pid_t writer = spawn([] {
        int file = int(sys::open("/mnt/nfs/last_in_rpciod", O_WRONLY | O_CREAT, 0644));
        REQUIRE(file >= 0, "open: %d", file);
        CHECK_EQ(sys::write(file, "data", 4), 4L);
        CHECK_EQ(sys::unlink("/mnt/nfs/last_in_rpciod"), 0);
        sys::close(file); // waits for the WRITE, until the signal
    });
    sleep_ms(1000);
    CHECK_EQ(sys::kill(writer, SIGKILL), 0);
    wait_for(writer);
    REQUIRE_EQ(calls_since(start, " write fh=").size(), 1U, "%s", log_after(start).data());
    sleep_ms(4000); // the WRITE's answer, then the REMOVE's
    fault("clear");

    CHECK(calls_since(start, " remove dir=2 '.nfs").size() == 1, "%s", log_after(start).data());
    CHECK(!kernel_log().contains("waiting on sync task"), "%s", kernel_log().data());
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/after_the_remove", &status), -ENOENT);
    unmount();
}

// What the server is told of the caller, and what its refusals give.
TEST_CASE(calls_carry_the_callers_ids)
{
    mount_with("soft,nolock,port=2049");
    size_t start = log_size();
    CHECK_EQ(in_child([] {
                 gid_t many[20];
                 for (gid_t index = 0; index < 20; ++index)
                     many[index] = 100 + index;
                 stat_record status;
                 CHECK_EQ(sys::setgroups(20, many), 0);
                 CHECK_EQ(sys::stat("/mnt/nfs/twenty", &status), -ENOENT);
                 CHECK_EQ(sys::setgroups(2, many), 0);
                 CHECK_EQ(sys::stat("/mnt/nfs/two", &status), -ENOENT);
             }),
             0);
    std::vector<std::string> twenty = calls_since(start, "'twenty'");
    std::vector<std::string> two = calls_since(start, "'two'");
    REQUIRE(twenty.size() == 1 && two.size() == 1);
    CHECK_CONTAINS(twenty[0], " groups=16 ", "at most 16 are sent");
    CHECK_CONTAINS(two[0], " groups=2 ", "the cached credential is not used");

    // A set-uid caller refused is asked again once, with its real ids.
    start = log_size();
    fault("lookup status 13");
    CHECK_EQ(in_child([] {
                 constexpr uid_t OTHER = 500;
                 CHECK_EQ(sys::setresuid(~0U, OTHER, ~0U), 0);
                 stat_record status;
                 CHECK_EQ(sys::stat("/mnt/nfs/setuid", &status), -ENOENT);
             }),
             0);
    std::vector<std::string> asked = calls_since(start, "'setuid'");
    REQUIRE_EQ(asked.size(), 2U);
    CHECK_CONTAINS(asked[0], " uid=500 ");
    CHECK_CONTAINS(asked[1], " uid=0 ");
    CHECK_EQ(xid_of(asked[0]), xid_of(asked[1]));

    // Refusals of the credential and replies that make no sense.
    struct refusal {
        const char* rule;
        const char* name;
        int error;
        size_t sent;
    };
    for (const refusal& row : {refusal{"lookup auth 2", "/mnt/nfs/refused", -EACCES, 1},
                               refusal{"lookup garbage x3", "/mnt/nfs/garbled", -EIO, 3}}) {
        start = log_size();
        fault(row.rule);
        stat_record status;
        CHECK_EQ(sys::stat(row.name, &status), row.error, "%s", row.rule);
        CHECK_EQ(calls_since(start, " lookup").size(), row.sent, "%s", row.rule);
        fault("clear");
    }
    unmount();
}

// Over a stream, a reply that comes in three fragments is put together.
TEST_CASE(a_reply_in_fragments_is_put_together)
{
    constexpr size_t SIZE = 3000;
    const std::vector<u8> bytes = pattern(SIZE, 5);
    put_file("pieces", bytes);
    mount_with("soft,nolock,tcp");
    const size_t start = log_size();
    fault("read split 3");
    int file = int(sys::open("/mnt/nfs/pieces", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    CHECK(read_through(file, SIZE + 10) == bytes);
    sys::close(file);
    std::vector<std::string> reads = calls_since(start, " read fh=");
    REQUIRE_EQ(reads.size(), 1U);
    CHECK_CONTAINS(reads[0], "tcp port=");
    CHECK_CONTAINS(reads[0], "[split 3]");
    fault("clear");
    unmount();
}

TEST_CASE(a_program_runs_from_the_mount)
{
    static char program[256 * 1024];
    const long size = read_file("/bin/do_nothing", program);
    REQUIRE(size > 0 && size < long(sizeof program), "read: %ld", size);
    put_file("program", std::span(reinterpret_cast<const u8*>(program), size_t(size)), 0755);
    mount_with("soft,nolock,port=2049");
    CHECK_EQ(run_program({"/mnt/nfs/program"}), 0);
    unmount();
}
