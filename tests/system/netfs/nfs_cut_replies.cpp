// Replies that the test server cuts short on purpose, which no capture could decode, and what the
// kernel's client makes of them.
// @helper nfs_server

#include "runtime/text.h"
#include "support/nfs_peer.h"

using namespace nfs_test;

TEST_CASE(services_start)
{
    start_services();
}

TEST_CASE(a_cut_reply_arrives_cut_on_either_transport)
{
    constexpr u32 cut = 11;
    for (bool stream : {false, true}) {
        peer server(stream, SERVER_ADDRESS, nfs::port);
        const handle root = export_root(server);
        fault("getattr cut 11");
        CHECK_EQ(status_only(server.nfs(procedure::getattr, handle_of(root))), ~0U);
        CHECK_EQ(server.reply_length(), size_t(cut));
        CHECK_EQ(status_only(server.nfs(procedure::getattr, handle_of(root))), nfs_status::ok);
    }
}

namespace {

constexpr const char* MOUNT_POINT = "/mnt/nfs";

void mount_with(const char* options)
{
    sys::mkdir(MOUNT_POINT, 0755);
    REQUIRE_EQ(run_shell(formatted("mount -t nfs -o %s srv:/export %s", options, MOUNT_POINT)), 0,
               "%s", options);
}

constexpr u32 FILE_SIZE = 3000;

// Makes NAME on the server with FILE_SIZE bytes of a pattern, which it gives.
std::vector<u8> file_at_server(std::string_view name)
{
    std::vector<u8> bytes(FILE_SIZE);
    for (u32 index = 0; index < FILE_SIZE; ++index)
        bytes[index] = u8(index * 11 + index / 256);
    peer server(false, SERVER_ADDRESS, nfs::port);
    const handle file = create(server, export_root(server), name, procedure::create);
    xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
        out.fixed(file.bytes);
        out.word(0);
        out.word(0);
        out.word(0);
        out.opaque(bytes);
    });
    REQUIRE_EQ(in.word(), nfs_status::ok);
    return bytes;
}

} // namespace

// A reply of 11 bytes is too short to be one: the call fails at once.
TEST_CASE(a_cut_reply_fails_the_call)
{
    mount_with("soft,nolock,port=2049");
    clear_kernel_log();
    fault("lookup cut 11");
    stat_record status;
    CHECK_EQ(sys::stat("/mnt/nfs/cut", &status), -EIO);
    CHECK_CONTAINS(kernel_log(), "nfs: too small RPC reply size (11 bytes)\n");
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}

// A READ reply cut inside its data fails the read, and leaves nothing in the page cache: the
// next read asks again and gets the file.
TEST_CASE(a_read_reply_cut_inside_its_data_fails_the_read)
{
    // The reply's header, its status, the attributes and the count come before the data.
    constexpr u32 DATA_START = (6 + 1 + 17 + 1) * 4;
    constexpr u32 cuts[] = {DATA_START, DATA_START + 1, DATA_START + FILE_SIZE - 22};
    const std::vector<u8> bytes = file_at_server("cut-read");
    for (const char* options : {"soft,nolock,timeo=7", "soft,nolock,tcp,timeo=7"}) {
        for (u32 cut : cuts) {
            mount_with(options);
            clear_kernel_log();
            const size_t start = log_size();
            fault(formatted("read cut %u", cut));
            std::vector<u8> data(FILE_SIZE + 10);
            {
                descriptor file{sys::open("/mnt/nfs/cut-read", O_RDONLY)};
                REQUIRE(file >= 0, "open: %d", int(file));
                CHECK_EQ(sys::read(file, data.data(), data.size()), long(-EIO), "%s, cut %u",
                         options, cut);
                CHECK_CONTAINS(kernel_log(), "NFS: server cheating in read reply");
                CHECK_CONTAINS(log_after(start), formatted("[cut %u]", cut));
                CHECK_EQ(sys::read(file, data.data(), data.size()), long(FILE_SIZE),
                         "%s, cut %u: read again", options, cut);
            }
            data.resize(FILE_SIZE);
            CHECK(data == bytes, "%s, cut %u: the file's bytes", options, cut);
            CHECK_EQ(sys::umount(MOUNT_POINT), 0);
        }
    }
}

// A connection that ends in the middle of a reply is made again, and the read completes.
TEST_CASE(a_stream_closed_in_mid_record_is_connected_again)
{
    const std::vector<u8> bytes = file_at_server("broken");
    mount_with("soft,nolock,tcp,timeo=7");
    const size_t start = log_size();
    fault("read close 100");
    int file = int(sys::open("/mnt/nfs/broken", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    std::vector<u8> data(FILE_SIZE + 10);
    CHECK_EQ(sys::read(file, data.data(), data.size()), long(FILE_SIZE));
    data.resize(FILE_SIZE);
    CHECK(data == bytes);
    sys::close(file);

    // The same call twice, on two connections.
    std::string_view log = log_after(start);
    size_t first = log.find(" read fh=");
    REQUIRE(first != log.npos, "%s", log.data());
    size_t second = log.find(" read ", first + 1);
    REQUIRE(second != log.npos, "%s", log.data());
    auto line_of = [&](size_t at) { return log.substr(log.rfind('\n', at) + 1); };
    CHECK_CONTAINS(line_of(first), "[close 100]");
    std::string_view xid = line_of(first).substr(line_of(first).find(" xid="), 14);
    CHECK_CONTAINS(line_of(second), xid);
    CHECK_EQ(sys::umount(MOUNT_POINT), 0);
}
