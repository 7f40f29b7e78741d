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

// A connection that ends in the middle of a reply is made again, and the read completes.
TEST_CASE(a_stream_closed_in_mid_record_is_connected_again)
{
    constexpr u32 SIZE = 3000;
    std::vector<u8> bytes(SIZE);
    for (u32 index = 0; index < SIZE; ++index)
        bytes[index] = u8(index * 11 + index / 256);
    {
        peer server(false, SERVER_ADDRESS, nfs::port);
        const handle file = create(server, export_root(server), "broken", procedure::create);
        xdr_reader in = server.nfs(procedure::write, [&](xdr_writer& out) {
            out.fixed(file.bytes);
            out.word(0);
            out.word(0);
            out.word(0);
            out.opaque(bytes);
        });
        REQUIRE_EQ(in.word(), nfs_status::ok);
    }
    mount_with("soft,nolock,tcp,timeo=7");
    const size_t start = log_size();
    fault("read close 100");
    int file = int(sys::open("/mnt/nfs/broken", O_RDONLY));
    REQUIRE(file >= 0, "open: %d", file);
    std::vector<u8> data(SIZE + 10);
    CHECK_EQ(sys::read(file, data.data(), data.size()), long(SIZE));
    data.resize(SIZE);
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
